#include "Broker.h"

#include <arpa/inet.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace mqtttest {

namespace {

std::string makeDir(const char* name) {
    std::string templ = std::string("/tmp/") + name + "-XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    // mosquitto drops from root to its own user, which must read what is here.
    ::chmod(templ.c_str(), 0755);
    return templ;
}

void write(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
    ::chmod(path.c_str(), 0644);
}

bool run(const std::string& command) {
    return std::system(command.c_str()) == 0;
}

bool accepts(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

const std::string& scratchDir() {
    static const struct Scratch {
        std::string path = makeDir("pelgrid-mqtt-test");
        ~Scratch() { run("rm -rf '" + path + "'"); }
    } scratch;
    return scratch.path;
}

std::string aedesDir() {
    const char* dir = std::getenv("PELGRID_TEST_AEDES");
    return dir != nullptr ? dir : "";
}

int freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

const Certificates& certificates() {
    static const Certificates certs = [] {
        const std::string d = scratchDir() + "/certs";
        ::mkdir(d.c_str(), 0755);
        const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        write(d + "/san.ext", "subjectAltName=DNS:localhost\n");
        const bool ok = run("openssl req -x509 " + ec + " -keyout " + d + "/ca.key -out " + d +
                            "/ca.crt -days 2 -subj '/CN=Pelgrid test CA' 2>/dev/null") &&
                        run("openssl req -x509 " + ec + " -keyout " + d + "/wrong.key -out " + d +
                            "/wrong.crt -days 2 -subj '/CN=Pelgrid test CA' 2>/dev/null") &&
                        run("openssl req " + ec + " -keyout " + d + "/server.key -out " + d +
                            "/server.csr -subj /CN=localhost 2>/dev/null") &&
                        run("openssl x509 -req -in " + d + "/server.csr -CA " + d +
                            "/ca.crt -CAkey " + d + "/ca.key -CAcreateserial -out " + d +
                            "/server.crt -days 2 -extfile " + d + "/san.ext 2>/dev/null");
        if (!ok) {
            throw std::runtime_error("openssl could not make the test certificates");
        }
        ::chmod((d + "/server.key").c_str(), 0644);
        return Certificates{d + "/ca.crt", d + "/wrong.crt", d + "/server.crt", d + "/server.key"};
    }();
    return certs;
}

Broker::Broker(Setup setup) : setup_(std::move(setup)) {
    dir_ = makeDir("pelgrid-mqtt-broker");
    if (!setup_.user.empty()) {
        const std::string file = dir_ + "/passwords";
        run("mosquitto_passwd -b -c " + file + " '" + setup_.user + "' '" + setup_.password +
            "' 2>/dev/null");
        run("mosquitto_passwd -b " + file + " " + kWatcherUser + " " + kWatcherPassword +
            " 2>/dev/null");
        ::chmod(file.c_str(), 0644);
    }
    configure();
}

void Broker::configure() {
    port_ = freePort();
    std::string conf = "per_listener_settings false\npersistence false\nlog_dest stderr\n";
    conf += "log_type error\nlog_type warning\nlog_type notice\nlog_type information\n";
    conf += "listener " + std::to_string(port_) + " 127.0.0.1\n";
    if (setup_.tls) {
        tlsPort_ = freePort();
        const Certificates& c = certificates();
        conf += "listener " + std::to_string(tlsPort_) + " 127.0.0.1\n";
        conf += "cafile " + c.caFile + "\ncertfile " + c.certFile + "\nkeyfile " + c.keyFile + "\n";
    }
    if (setup_.user.empty()) {
        conf += "allow_anonymous true\n";
    } else {
        conf += "allow_anonymous false\npassword_file " + dir_ + "/passwords\n";
    }
    write(dir_ + "/mosquitto.conf", conf);
}

Broker::~Broker() {
    stop();
    run("rm -rf '" + dir_ + "'");
}

bool Broker::start() {
    // A port found free can be taken by another test process before the
    // broker binds it: the first start tries other ports; a restart keeps
    // its port, as a restarted broker does.
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (startOnce()) {
            started_ = true;
            return true;
        }
        if (started_) {
            return false;
        }
        configure();
    }
    return false;
}

bool Broker::startOnce() {
    stop();
    process_ = std::make_unique<QProcess>();
    process_->setProcessChannelMode(QProcess::MergedChannels);
    if (const std::string aedes = aedesDir(); !aedes.empty()) {
        process_->start(QStringLiteral("node"),
                        {QString::fromStdString(aedes + "/server.js"), QString::number(port_)});
    } else {
        process_->start(QStringLiteral("/usr/sbin/mosquitto"),
                        {QStringLiteral("-c"), QString::fromStdString(dir_ + "/mosquitto.conf")});
    }
    if (!process_->waitForStarted(5000)) {
        return false;
    }
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 15000) {
        if (process_->state() != QProcess::Running) {
            return false;
        }
        if (accepts(port_) && (tlsPort_ == 0 || accepts(tlsPort_))) {
            return true;
        }
        QThread::msleep(10);
    }
    return false;
}

void Broker::stop() {
    if (process_ && process_->state() != QProcess::NotRunning) {
        process_->terminate();
        if (!process_->waitForFinished(5000)) {
            process_->kill();
            process_->waitForFinished(5000);
        }
    }
}

bool Broker::addUser(const std::string& user, const std::string& password) {
    const std::string file = dir_ + "/passwords";
    if (!run("mosquitto_passwd -b " + file + " '" + user + "' '" + password + "' 2>/dev/null")) {
        return false;
    }
    ::chmod(file.c_str(), 0644);
    if (!process_ || process_->state() != QProcess::Running) {
        return false;
    }
    ::kill(static_cast<pid_t>(process_->processId()), SIGHUP);
    // It says so in its log once it has read the files again.
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 10000) {
        process_->waitForReadyRead(20);
        reloadLog_ += process_->readAll().toStdString();
        if (reloadLog_.find("Reloading config") != std::string::npos) {
            reloadLog_.clear();
            QThread::msleep(100);  // the log line comes just before the files are read
            return true;
        }
    }
    return false;
}

std::string Broker::log() const {
    return process_ ? process_->readAll().toStdString() : std::string();
}

Watcher::Watcher(int port, const std::string& filter, const std::string& clientId)
    : filter_(filter) {
    mosquitto_lib_init();
    mosq_ = mosquitto_new(clientId.empty() ? nullptr : clientId.c_str(), true, this);
    // Known to a broker with passwords; ignored by an anonymous one.
    mosquitto_username_pw_set(mosq_, kWatcherUser, kWatcherPassword);
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION,
                         aedesDir().empty() ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311);
    mosquitto_message_callback_set(mosq_, &Watcher::onMessage);
    mosquitto_connect_callback_set(mosq_, &Watcher::onConnect);
    mosquitto_subscribe_callback_set(mosq_, [](mosquitto*, void* self, int, int, const int*) {
        auto* w = static_cast<Watcher*>(self);
        const std::lock_guard lock(w->mutex_);
        w->connected_ = true;
    });
    mosquitto_connect(mosq_, "127.0.0.1", port, 60);
    mosquitto_loop_start(mosq_);
    QElapsedTimer timer;
    timer.start();
    while (!connected() && timer.elapsed() < 15000) {
        QThread::msleep(5);
    }
}

Watcher::~Watcher() {
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, false);  // ends once disconnected; no thread cancelling
    mosquitto_destroy(mosq_);
}

void Watcher::onConnect(mosquitto* m, void* self, int rc) {
    if (rc == 0) {
        mosquitto_subscribe(m, nullptr, static_cast<Watcher*>(self)->filter_.c_str(), 1);
    }
}

void Watcher::onMessage(mosquitto*, void* self, const mosquitto_message* m) {
    auto* w = static_cast<Watcher*>(self);
    Message message{
        m->topic,
        std::string(static_cast<const char*>(m->payload), static_cast<std::size_t>(m->payloadlen)),
        m->retain, std::chrono::steady_clock::now()};
    const std::lock_guard lock(w->mutex_);
    w->messages_.push_back(std::move(message));
}

bool Watcher::connected() const {
    const std::lock_guard lock(mutex_);
    return connected_;
}

void Watcher::publish(const std::string& topic, const std::string& payload, bool retain) {
    mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                      payload.data(), 1, retain);
}

std::vector<Message> Watcher::messages() const {
    const std::lock_guard lock(mutex_);
    return messages_;
}

void Watcher::clear() {
    const std::lock_guard lock(mutex_);
    messages_.clear();
}

std::vector<Message> Watcher::on(const std::string& topic) const {
    std::vector<Message> found;
    for (const Message& m : messages()) {
        if (m.topic == topic) {
            found.push_back(m);
        }
    }
    return found;
}

std::string Watcher::last(const std::string& topic) const {
    const auto found = on(topic);
    return found.empty() ? std::string() : found.back().payload;
}

bool Watcher::waitFor(const std::function<bool(const std::vector<Message>&)>& done,
                      int timeoutMs) const {
    QElapsedTimer timer;
    timer.start();
    while (!done(messages())) {
        if (timer.elapsed() > timeoutMs) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
    return true;
}

bool Watcher::waitFor(const std::string& topic, const std::string& payload, int timeoutMs) const {
    return waitFor(
        [&](const std::vector<Message>& all) {
            for (auto it = all.rbegin(); it != all.rend(); ++it) {
                if (it->topic == topic) {
                    return it->payload == payload;
                }
            }
            return false;
        },
        timeoutMs);
}

}  // namespace mqtttest
