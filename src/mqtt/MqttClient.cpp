#include "MqttClient.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <QCoreApplication>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "ExitCodes.h"

namespace mqtt {

namespace {

constexpr int kConnectTimeoutMs = 10000;
constexpr int kStopTimeoutMs = 2000;

// The library's global set-up, once per process; it is never undone (the
// process ends with it).
void initLibrary() {
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

std::string errorText(int rc) {
    std::string text = rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc);
    if (!text.empty() && text.back() == '.') {
        text.pop_back();
    }
    return text;
}

// Reason codes of a refused CONNECT that another attempt would meet again.
bool refusedForGood(int rc, bool v5) {
    if (v5) {
        return rc == MQTT_RC_BAD_USERNAME_OR_PASSWORD || rc == MQTT_RC_NOT_AUTHORIZED ||
               rc == MQTT_RC_BANNED || rc == MQTT_RC_BAD_AUTHENTICATION_METHOD ||
               rc == MQTT_RC_CLIENTID_NOT_VALID;
    }
    return rc == 2 /* identifier rejected */ || rc == 4 /* bad user name or password */ ||
           rc == 5 /* not authorised */;
}

bool isAddress(const std::string& host) {
    in6_addr address{};
    return ::inet_pton(AF_INET, host.c_str(), &address) == 1 ||
           ::inet_pton(AF_INET6, host.c_str(), &address) == 1;
}

}  // namespace

struct Callbacks {
    static void connect(mosquitto*, void* self, int rc, int, const mosquitto_property*) {
        static_cast<MqttClient*>(self)->connected(rc);
    }
    static void disconnect(mosquitto*, void* self, int rc, const mosquitto_property*) {
        static_cast<MqttClient*>(self)->disconnected(rc);
    }
    static void message(mosquitto*, void* self, const mosquitto_message* m,
                        const mosquitto_property*) {
        auto* client = static_cast<MqttClient*>(self);
        if (client->onMessage && m->topic != nullptr) {
            MqttClient::Message message;
            message.topic = m->topic;
            if (m->payload != nullptr && m->payloadlen > 0) {
                message.payload.assign(static_cast<const char*>(m->payload),
                                       static_cast<std::size_t>(m->payloadlen));
            }
            message.retained = m->retain;
            client->onMessage(message);
        }
    }
};

MqttClient::MqttClient(Settings settings, Log log, QObject* parent)
    : QObject(parent), settings_(std::move(settings)), log_(std::move(log)) {
    misc_ = new QTimer(this);
    // loop_misc sends the keepalive ping once the keepalive has passed since
    // the last packet out; every half keepalive is soon enough for that, and
    // an idle bridge wakes up for nothing else.
    misc_->setInterval(settings_.keepalive * 1000 / 2);
    connect(misc_, &QTimer::timeout, this, [this] {
        if (mosq_ != nullptr) {
            mosquitto_loop_misc(mosq_);
            sync();
        }
    });
    retry_ = new QTimer(this);
    retry_->setSingleShot(true);
    connect(retry_, &QTimer::timeout, this, &MqttClient::attempt);
    connectTimeout_ = new QTimer(this);
    connectTimeout_->setSingleShot(true);
    connectTimeout_->setInterval(kConnectTimeoutMs);
    connect(connectTimeout_, &QTimer::timeout, this, [this] {
        // No CONNACK in time (a broker that drops our packets): give up on
        // this attempt, without waiting for TCP's own timeout.
        mosquitto_disconnect(mosq_);
        dropNotifiers();
        scheduleAttempt("no answer from the broker within " +
                        std::to_string(kConnectTimeoutMs / 1000) + " s");
    });
    stopTimeout_ = new QTimer(this);
    stopTimeout_->setSingleShot(true);
    connect(stopTimeout_, &QTimer::timeout, this, [this] {
        if (stopped_) {
            std::exchange(stopped_, nullptr)();
        }
    });
}

MqttClient::~MqttClient() {
    dropNotifiers();
    if (mosq_ != nullptr) {
        mosquitto_destroy(mosq_);
    }
}

bool MqttClient::start() {
    initLibrary();
    mosq_ = mosquitto_new(settings_.clientId.c_str(), true, this);
    if (mosq_ == nullptr) {
        log_("cannot set up the MQTT client: " + std::string(std::strerror(errno)));
        return false;
    }
    if (!configure()) {
        return false;
    }
    attempt();
    return true;
}

bool MqttClient::configure() {
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION,
                         v5_ ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311);
    mosquitto_connect_v5_callback_set(mosq_, &Callbacks::connect);
    mosquitto_disconnect_v5_callback_set(mosq_, &Callbacks::disconnect);
    mosquitto_message_v5_callback_set(mosq_, &Callbacks::message);
    int rc = MOSQ_ERR_SUCCESS;
    if (!settings_.username.empty()) {
        rc = mosquitto_username_pw_set(
            mosq_, settings_.username.c_str(),
            settings_.password.empty() ? nullptr : settings_.password.c_str());
        if (rc != MOSQ_ERR_SUCCESS) {
            log_("cannot use the user name: " + errorText(rc));
            return false;
        }
    }
    if (!settings_.willTopic.empty()) {
        rc = mosquitto_will_set(mosq_, settings_.willTopic.c_str(),
                                static_cast<int>(settings_.willPayload.size()),
                                settings_.willPayload.data(), 1, true);
        if (rc != MOSQ_ERR_SUCCESS) {
            log_("cannot set the last will: " + errorText(rc));
            return false;
        }
    }
    if (settings_.tls) {
        // No CA file: the system's certificate store (OpenSSL's default
        // paths, /etc/ssl/certs on Debian).
        rc = settings_.caFile.empty() ? mosquitto_int_option(mosq_, MOSQ_OPT_TLS_USE_OS_CERTS, 1)
                                      : mosquitto_tls_set(mosq_, settings_.caFile.c_str(), nullptr,
                                                          nullptr, nullptr, nullptr);
        if (rc == MOSQ_ERR_SUCCESS) {
            rc = mosquitto_tls_opts_set(mosq_, 1 /* SSL_VERIFY_PEER */, nullptr, nullptr);
        }
        if (rc != MOSQ_ERR_SUCCESS) {
            log_("cannot set up TLS: " + errorText(rc));
            return false;
        }
    }
    return true;
}

void MqttClient::lookUp() {
    // The answer comes back through the event loop, to this client if it
    // still exists (the pointer is looked at on the event loop only).
    const QPointer<MqttClient> self(this);
    std::thread([self, host = settings_.host] {
        addrinfo hints{};
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
        if (found != nullptr) {
            ::freeaddrinfo(found);
        }
        const std::string why = rc == 0 ? std::string() : ::gai_strerror(rc);
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, why] {
                if (self.isNull() || self->stopping_ || self->failed_) {
                    return;
                }
                if (!why.empty()) {
                    self->scheduleAttempt("cannot look up " + self->settings_.host + ": " + why);
                    return;
                }
                self->lookedUp_ = true;
                self->attempt();
            },
            Qt::QueuedConnection);
    }).detach();
}

void MqttClient::attempt() {
    if (stopping_ || failed_) {
        return;
    }
    if (!isAddress(settings_.host) && !std::exchange(lookedUp_, false)) {
        lookUp();
        return;
    }
    const int rc = mosquitto_connect_bind_async(mosq_, settings_.host.c_str(), settings_.port,
                                                settings_.keepalive, nullptr);
    sync();
    if (rc == MOSQ_ERR_TLS) {
        // The handshake failed at once (a broker on this machine).
        tlsRefused();
        return;
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        scheduleAttempt(errorText(rc));
        return;
    }
    connectTimeout_->start();
    misc_->start();
}

void MqttClient::scheduleAttempt(const std::string& why) {
    connectTimeout_->stop();
    if (stopping_ || failed_) {
        return;
    }
    const int attempt = backoff_.attempts() + 1;
    const int delay = backoff_.next();
    // One line per attempt; the reason is said again only when it changes.
    std::string line = "broker " + settings_.host + ":" + std::to_string(settings_.port);
    if (why != lastError_) {
        line += " not reached (" + why + "):";
        lastError_ = why;
    }
    char when[32];
    std::snprintf(when, sizeof when, " attempt %d in %.1f s", attempt, delay / 1000.0);
    log_(line + when);
    retry_->start(delay);
}

void MqttClient::connected(int rc) {
    if (rc != 0) {
        // The library closes the connection after a refusal and then calls
        // the disconnect callback, which tries again; the connect timeout
        // still runs in case it does not.
        if (v5_ && !everConnected_ && (rc == MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION || rc == 1)) {
            log_("the broker has no MQTT 5: using MQTT 3.1.1");
            v5_ = false;
            mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
            refusal_ = "the broker has no MQTT 5";
            backoff_.reset();
            return;
        }
        const std::string why = mosquitto_reason_string(rc);
        if (refusedForGood(rc, v5_)) {
            fatal(kNoPermission, "the broker refused the connection: " + why +
                                     ": check --username and --password-file");
            return;
        }
        refusal_ = "refused: " + why;
        return;
    }
    connectTimeout_->stop();
    connected_ = true;
    everConnected_ = true;
    backoff_.reset();
    lastError_.clear();
    refusal_.clear();
    log_("connected to " + settings_.host + ":" + std::to_string(settings_.port) +
         (v5_ ? " (MQTT 5)" : " (MQTT 3.1.1)"));
    if (onConnected) {
        onConnected();
    }
}

void MqttClient::failedWithoutCallback(int rc, unsigned disconnectsBefore) {
    // A failure is reported through the disconnect callback, except while
    // the TLS handshake runs: the library then closes the socket and only
    // returns the error.
    if (rc != MOSQ_ERR_SUCCESS && disconnects_ == disconnectsBefore &&
        mosquitto_socket(mosq_) < 0) {
        disconnected(rc);
    }
}

void MqttClient::disconnected(int rc) {
    ++disconnects_;
    const bool was = connected_;
    connected_ = false;
    dropNotifiers();
    if (stopping_) {
        if (stopped_) {
            stopTimeout_->stop();
            // Called from inside the library: finish from the event loop.
            QTimer::singleShot(0, this, [this] {
                if (stopped_) {
                    std::exchange(stopped_, nullptr)();
                }
            });
        }
        return;
    }
    if (failed_) {
        return;
    }
    if (!was && rc == MOSQ_ERR_TLS) {
        tlsRefused();
        return;
    }
    if (was) {
        log_("connection to the broker lost (" + errorText(rc) + ")");
        lastError_ = errorText(rc);
        if (onDisconnected) {
            onDisconnected();
        }
    }
    scheduleAttempt(refusal_.empty() ? errorText(rc) : std::exchange(refusal_, {}));
}

void MqttClient::publish(const std::string& topic, const std::string& payload, bool retain,
                         int qos) {
    if (!connected_) {
        return;
    }
    const int rc = mosquitto_publish(mosq_, nullptr, topic.c_str(),
                                     static_cast<int>(payload.size()), payload.data(), qos, retain);
    if (rc != MOSQ_ERR_SUCCESS && rc != MOSQ_ERR_NO_CONN) {
        log_("cannot publish to " + topic + ": " + errorText(rc));
    }
    sync();
}

void MqttClient::subscribe(const std::string& filter, bool fresh) {
    if (!connected_) {
        return;
    }
    const int options = v5_ && fresh ? MQTT_SUB_OPT_SEND_RETAIN_NEVER | MQTT_SUB_OPT_NO_LOCAL : 0;
    const int rc = mosquitto_subscribe_v5(mosq_, nullptr, filter.c_str(), 1, options, nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
        log_("cannot subscribe to " + filter + ": " + errorText(rc));
    }
    sync();
}

void MqttClient::stop(std::function<void()> done) {
    stopping_ = true;
    retry_->stop();
    connectTimeout_->stop();
    if (!connected_) {
        done();
        return;
    }
    stopped_ = std::move(done);
    if (!settings_.willTopic.empty()) {
        mosquitto_publish(mosq_, nullptr, settings_.willTopic.c_str(),
                          static_cast<int>(settings_.willPayload.size()),
                          settings_.willPayload.data(), 1, true);
    }
    // Goes out after the publish; the library closes the socket once it has
    // written it, and calls the disconnect callback.
    mosquitto_disconnect(mosq_);
    sync();
    stopTimeout_->start(kStopTimeoutMs);
}

void MqttClient::onReadable() {
    if (!connected_ && abandonFailedConnect()) {
        return;
    }
    const unsigned before = disconnects_;
    const int rc = mosquitto_loop_read(mosq_, 1);
    failedWithoutCallback(rc, before);
    sync();
}

void MqttClient::onWritable() {
    if (!connected_ && abandonFailedConnect()) {
        return;
    }
    const unsigned before = disconnects_;
    const int rc = mosquitto_loop_write(mosq_, 1);
    failedWithoutCallback(rc, before);
    sync();
}

bool MqttClient::abandonFailedConnect() {
    // A connect that failed after it was started (EINPROGRESS, then a
    // refusal): with TLS the library waits for a handshake on a socket that
    // only hangs up, and the read notifier would fire without end. The
    // socket says so: give up this attempt.
    if (fd_ < 0) {
        return false;
    }
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) != 1 || (p.revents & (POLLHUP | POLLERR)) == 0) {
        return false;
    }
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length);
    mosquitto_disconnect(mosq_);
    dropNotifiers();
    scheduleAttempt(error != 0 ? std::strerror(error) : "the connection was refused or reset");
    return true;
}

void MqttClient::sync() {
    if (mosq_ == nullptr) {
        return;
    }
    const int fd = mosquitto_socket(mosq_);
    if (fd != fd_) {
        dropNotifiers();
        if (fd >= 0) {
            fd_ = fd;
            read_ = new QSocketNotifier(fd, QSocketNotifier::Read, this);
            connect(read_, &QSocketNotifier::activated, this, &MqttClient::onReadable);
            write_ = new QSocketNotifier(fd, QSocketNotifier::Write, this);
            connect(write_, &QSocketNotifier::activated, this, &MqttClient::onWritable);
        }
    }
    const bool backlogged = write_ != nullptr && mosquitto_want_write(mosq_);
    if (write_ != nullptr) {
        write_->setEnabled(backlogged);
    }
    if (std::exchange(backlogged_, backlogged) && !backlogged && connected_ && onDrained) {
        onDrained();
    }
}

bool MqttClient::isBacklogged() const {
    return backlogged_;
}

void MqttClient::dropNotifiers() {
    // The library closed (or is about to close) the socket: the notifiers go
    // at once, before the loop could poll a descriptor that may be reused;
    // deleted later, since this may run inside one's own signal.
    for (QSocketNotifier** n : {&read_, &write_}) {
        if (*n != nullptr) {
            (*n)->setEnabled(false);
            (*n)->deleteLater();
            *n = nullptr;
        }
    }
    fd_ = -1;
    if (!connected_) {
        misc_->stop();
    }
}

void MqttClient::tlsRefused() {
    fatal(kNoPermission, "TLS with " + settings_.host + ":" + std::to_string(settings_.port) +
                             " failed: the broker's certificate was not accepted (check "
                             "--ca-file and the host name in --broker) or the broker refused ours");
}

void MqttClient::fatal(int code, const std::string& why) {
    failed_ = true;
    connectTimeout_->stop();
    retry_->stop();
    if (mosq_ != nullptr) {
        mosquitto_disconnect(mosq_);
    }
    dropNotifiers();
    if (onFatal) {
        onFatal(code, why);
    }
}

}  // namespace mqtt
