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
#include <algorithm>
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

// A disconnect's reason: the broker's reason code (MQTT 5 DISCONNECT, 128 and
// up) or the library's error.
std::string disconnectText(int rc) {
    return rc >= 128 ? std::string(mosquitto_reason_string(rc)) : errorText(rc);
}

// Reason codes of a refused CONNECT that the user name or password decide.
bool credentialsRefused(int rc, bool v5) {
    if (v5) {
        return rc == MQTT_RC_BAD_USERNAME_OR_PASSWORD || rc == MQTT_RC_NOT_AUTHORIZED ||
               rc == MQTT_RC_BAD_AUTHENTICATION_METHOD;
    }
    return rc == 4 /* bad user name or password */ || rc == 5 /* not authorised */;
}

int addressFamily(const std::string& host) {
    in6_addr address{};
    if (::inet_pton(AF_INET, host.c_str(), &address) == 1) {
        return AF_INET;
    }
    return ::inet_pton(AF_INET6, host.c_str(), &address) == 1 ? AF_INET6 : 0;
}

bool isAddress(const std::string& host) {
    return addressFamily(host) != 0;
}

std::string joined(const std::vector<std::string>& parts) {
    std::string text;
    for (const std::string& part : parts) {
        text += (text.empty() ? "" : ", ") + part;
    }
    return text;
}

}  // namespace

struct Callbacks {
    static void connect(mosquitto*, void* self, int rc, int, const mosquitto_property*) {
        static_cast<MqttClient*>(self)->connected(rc);
    }
    static void disconnect(mosquitto*, void* self, int rc, const mosquitto_property*) {
        static_cast<MqttClient*>(self)->disconnected(rc);
    }
    static void published(mosquitto*, void* self, int id, int, const mosquitto_property*) {
        auto* client = static_cast<MqttClient*>(self);
        if (client->onPublished) {
            client->onPublished(id);
        }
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

MqttClient::MqttClient(Settings settings, Log log, Timing timing, QObject* parent)
    : QObject(parent),
      settings_(std::move(settings)),
      log_(std::move(log)),
      timing_(timing),
      backoff_(std::random_device{}(), timing.backoffFirstMs, timing.backoffMaxMs) {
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
        addressFailed("no answer within " + std::to_string(kConnectTimeoutMs / 1000) + " s");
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
    if (const int family = addressFamily(settings_.host); family != 0) {
        addresses_ = {{settings_.host, family}};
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
    mosquitto_publish_v5_callback_set(mosq_, &Callbacks::published);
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
        std::vector<Address> addresses;
        for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
            char text[INET6_ADDRSTRLEN] = {};
            const void* where = nullptr;
            if (a->ai_family == AF_INET) {
                where = &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr;
            } else if (a->ai_family == AF_INET6) {
                where = &reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr;
            }
            if (where != nullptr &&
                ::inet_ntop(a->ai_family, where, text, sizeof text) != nullptr) {
                const bool seen = std::any_of(addresses.begin(), addresses.end(),
                                              [&](const Address& x) { return x.text == text; });
                if (!seen) {
                    addresses.push_back({text, a->ai_family});
                }
            }
        }
        if (found != nullptr) {
            ::freeaddrinfo(found);
        }
        std::string why = rc == 0 ? std::string() : ::gai_strerror(rc);
        if (why.empty() && addresses.empty()) {
            why = "no IPv4 or IPv6 address";
        }
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, why, addresses = std::move(addresses)] {
                if (self.isNull() || self->stopping_ || self->failed_) {
                    return;
                }
                if (!why.empty()) {
                    self->scheduleAttempt("not reached (cannot look up " + self->settings_.host +
                                          ": " + why + ")");
                    return;
                }
                self->addresses_ = addresses;
                self->address_ = 0;
                self->tried_.clear();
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
    if (std::exchange(fresh_, false)) {
        // After a connection: the library would send again what the broker
        // had not acknowledged on it (configs, availability), after what
        // the bridge publishes anew, and keeps it queued meanwhile; a broker
        // that keeps going away would grow that queue. Every connection
        // starts from nothing instead.
        dropNotifiers();
        if (mosquitto_reinitialise(mosq_, settings_.clientId.c_str(), true, this) !=
                MOSQ_ERR_SUCCESS ||
            !configure()) {
            scheduleAttempt("not reached (the MQTT client could not be set up again)");
            fresh_ = true;
            return;
        }
    }
    if (address_ >= addresses_.size()) {
        address_ = 0;
    }
    if (address_ == 0) {
        tried_.clear();
    }
    const Address& address = addresses_.at(address_);
    // With TLS the name, which the certificate must carry, and the family,
    // which makes the library skip the name's addresses of the other one
    // (binding the wildcard address of one family fails on a socket of the
    // other).
    const bool byName = settings_.tls && !isAddress(settings_.host);
    const char* bind = !byName ? nullptr : address.family == AF_INET6 ? "::" : "0.0.0.0";
    const int rc =
        mosquitto_connect_bind_async(mosq_, byName ? settings_.host.c_str() : address.text.c_str(),
                                     settings_.port, settings_.keepalive, bind);
    if (settings_.tls && settings_.caFile.empty()) {
        // With the system's CAs, the library refuses its own TLS context at
        // the next attempt ("invalid arguments": it wants a CA file for a
        // context it did not make fresh); told to take that context as it
        // is, it does, with the CAs and checks it set up the first time.
        mosquitto_int_option(mosq_, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 0);
    }
    sync();
    if (rc == MOSQ_ERR_TLS) {
        // The handshake failed at once (a broker on this machine).
        tlsRefused();
        return;
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        addressFailed(errorText(rc));
        return;
    }
    connectTimeout_->start();
    misc_->start();
}

void MqttClient::addressFailed(const std::string& why) {
    connectTimeout_->stop();
    if (stopping_ || failed_) {
        return;
    }
    const bool named = !isAddress(settings_.host);
    tried_.push_back(named ? addresses_.at(address_).text + ": " + why : why);
    const bool byName = settings_.tls && named;
    ++address_;
    // By name, the library reaches only the first address of each family.
    while (byName && address_ < addresses_.size() &&
           std::any_of(addresses_.begin(), addresses_.begin() + static_cast<long>(address_),
                       [&](const Address& a) { return a.family == addresses_[address_].family; })) {
        ++address_;
    }
    if (address_ < addresses_.size()) {
        // The next address at once, from the event loop (this may run
        // inside the library's callback).
        lookedUp_ = true;
        retry_->start(0);
        return;
    }
    scheduleAttempt("not reached (" + joined(tried_) + ")");
}

void MqttClient::scheduleAttempt(const std::string& why) {
    connectTimeout_->stop();
    if (stopping_ || failed_) {
        return;
    }
    address_ = 0;
    const int delay = backoff_.next();
    // One line when the reason changes, never a line per attempt: a broker
    // that stays away for a day is one line in the journal.
    if (why != lastError_) {
        char when[96];
        std::snprintf(when, sizeof when,
                      ": trying again in %.1f s, then less often, up to every %d s", delay / 1000.0,
                      timing_.backoffMaxMs / 1000);
        log_("broker " + settings_.host + ":" + std::to_string(settings_.port) + " " + why + when);
        lastError_ = why;
    }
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
            // Again at once, once the library has closed this connection.
            fallingBack_ = true;
            return;
        }
        // Tried again like an unreachable broker: a broker that starts with
        // its users not yet set up lets us in later.
        refusal_ = "refused the login (" + std::string(mosquitto_reason_string(rc)) + ")" +
                   (credentialsRefused(rc, v5_) ? ": check --username and --password-file" : "");
        return;
    }
    connectTimeout_->stop();
    connected_ = true;
    everConnected_ = true;
    connectedAt_ = std::chrono::steady_clock::now();
    lastError_.clear();
    refusal_.clear();
    const std::string& address = addresses_.at(address_).text;
    tried_.clear();
    address_ = 0;
    if (!takenOver_) {
        log_("connected to " + settings_.host + ":" + std::to_string(settings_.port) +
             (address != settings_.host ? " (" + address + ", " : " (") +
             (v5_ ? "MQTT 5)" : "MQTT 3.1.1)"));
    }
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
        lost(rc);
        return;
    }
    if (std::exchange(fallingBack_, false)) {
        // The same address: it answered.
        connectTimeout_->stop();
        lookedUp_ = true;
        retry_->start(0);
        return;
    }
    if (!refusal_.empty()) {
        // The broker answered: its other addresses would answer the same.
        scheduleAttempt(std::exchange(refusal_, {}));
        return;
    }
    addressFailed(errorText(rc));
}

void MqttClient::lost(int rc) {
    fresh_ = true;
    const auto held = std::chrono::steady_clock::now() - connectedAt_;
    if (held >= std::chrono::milliseconds(timing_.stableMs)) {
        backoff_.reset();
        takenOver_ = false;
    }
    shortConnections_ = held < std::chrono::milliseconds(kShortMs) ? shortConnections_ + 1 : 0;
    // A broker may say why (MQTT 5's reason code); mosquitto 2.0 and any
    // broker on 3.1.1 only close, and a close right after each connect,
    // again and again, is most likely the same thing.
    const bool said = v5_ && rc == MQTT_RC_SESSION_TAKEN_OVER;
    const bool takeover = said || shortConnections_ >= kShortInARow;
    const std::string why = disconnectText(rc);
    if (takeover && !takenOver_) {
        takenOver_ = true;
        log_("the broker closed the connection: " +
             std::string(said ? "another client connected with the same client id " +
                                    settings_.clientId + " (" + why + ")"
                              : "closed " + std::to_string(shortConnections_) +
                                    " times in a row right after connecting; another client may "
                                    "use the same client id " +
                                    settings_.clientId) +
             ": trying again with backoff, up to every " +
             std::to_string(timing_.backoffMaxMs / 1000) +
             " s; give each bridge its own --client-id");
    } else if (!takenOver_) {
        log_("connection to the broker lost (" + why + ")");
    }
    lastError_ = "not reached (" + why + ")";
    if (onDisconnected) {
        onDisconnected();
    }
    scheduleAttempt(lastError_);
}

int MqttClient::publish(const std::string& topic, const std::string& payload, bool retain,
                        int qos) {
    if (!connected_) {
        return -1;
    }
    int id = -1;
    const int rc = mosquitto_publish(mosq_, &id, topic.c_str(), static_cast<int>(payload.size()),
                                     payload.data(), qos, retain);
    if (rc != MOSQ_ERR_SUCCESS && rc != MOSQ_ERR_NO_CONN) {
        log_("cannot publish to " + topic + ": " + errorText(rc));
    }
    sync();
    return rc == MOSQ_ERR_SUCCESS ? id : -1;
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

void MqttClient::unsubscribe(const std::string& filter) {
    if (!connected_) {
        return;
    }
    const int rc = mosquitto_unsubscribe(mosq_, nullptr, filter.c_str());
    if (rc != MOSQ_ERR_SUCCESS) {
        log_("cannot unsubscribe from " + filter + ": " + errorText(rc));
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
    addressFailed(error != 0 ? std::strerror(error) : "the connection was refused or reset");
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
