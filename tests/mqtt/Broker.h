// A real mosquitto broker for the tests, on 127.0.0.1 and a free port, with
// a configuration of the test's own in a directory of its own; and an MQTT
// client that watches it from a thread of libmosquitto's, so that it does
// not share the event loop with the bridge under test.
//
// With PELGRID_TEST_AEDES=DIR (DIR holding npm's aedes and server.js), the
// broker is aedes instead: MQTT 3.1.1 only, as some brokers still are, and
// the watcher speaks 3.1.1 too. It has no passwords or TLS here.
#pragma once

#include <QProcess>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct mosquitto;
struct mosquitto_message;

namespace mqtttest {

// The watcher's credentials, which every broker with passwords knows.
constexpr const char* kWatcherUser = "watcher";
constexpr const char* kWatcherPassword = "watcher";

// A directory of this process's own below /tmp, removed when it ends: for
// the files the tests write (passwords, configurations, certificates).
const std::string& scratchDir();

// A free TCP port on 127.0.0.1 (bound and closed again).
int freePort();

// PELGRID_TEST_AEDES, or empty: the tests run against mosquitto.
std::string aedesDir();

// Certificates made with openssl for the process: a CA, a server
// certificate it signed for localhost (the name only), and a CA that did not
// sign it.
struct Certificates {
    std::string caFile;
    std::string wrongCaFile;
    std::string certFile;
    std::string keyFile;
};
const Certificates& certificates();

class Broker {
public:
    struct Setup {
        // A user and password: anonymous clients are then refused.
        std::string user;
        std::string password;
        // A second listener with TLS (the certificates above), on tlsPort().
        bool tls = false;
    };

    explicit Broker(Setup setup);
    Broker() : Broker(Setup{}) {}
    ~Broker();
    Broker(const Broker&) = delete;
    Broker& operator=(const Broker&) = delete;

    int port() const { return port_; }
    int tlsPort() const { return tlsPort_; }
    std::string url() const { return "mqtt://127.0.0.1:" + std::to_string(port_); }

    // Starts it and waits until it takes connections; false when it did not.
    bool start();
    // With aedes: whether this setup needs nothing aedes lacks here.
    bool aedesCanServe() const { return setup_.user.empty() && !setup_.tls; }
    // Stops it (SIGTERM) and waits for it to end.
    void stop();
    // Adds a user to its password file and makes it read the file again
    // (SIGHUP), as an administrator does; true once it has.
    bool addUser(const std::string& user, const std::string& password);
    std::string log() const;

private:
    // Picks the ports and writes the configuration.
    void configure();
    bool startOnce();

    Setup setup_;
    bool started_ = false;
    std::string dir_;
    int port_ = 0;
    int tlsPort_ = 0;
    std::unique_ptr<QProcess> process_;
    std::string reloadLog_;
};

struct Message {
    std::string topic;
    std::string payload;
    bool retained = false;
    std::chrono::steady_clock::time_point arrived;
};

class Watcher {
public:
    // Connects to the broker on `port` (MQTT 5) and subscribes to `filter`;
    // with a client id of its own when one is given.
    explicit Watcher(int port, const std::string& filter = "#", const std::string& clientId = {});
    ~Watcher();
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;

    bool connected() const;
    void publish(const std::string& topic, const std::string& payload, bool retain = false);
    std::vector<Message> messages() const;
    void clear();
    // The last payload on `topic`; empty when none came.
    std::string last(const std::string& topic) const;
    std::vector<Message> on(const std::string& topic) const;

    // Serves the Qt event loop (the bridge's) until `done` holds, at most
    // `timeoutMs` (generous: only a failing test waits that long).
    bool waitFor(const std::function<bool(const std::vector<Message>&)>& done,
                 int timeoutMs = 15000) const;
    // Until `topic` has had `payload` as its last message.
    bool waitFor(const std::string& topic, const std::string& payload, int timeoutMs = 15000) const;

private:
    static void onMessage(mosquitto*, void* self, const mosquitto_message* m);
    static void onConnect(mosquitto*, void* self, int rc);

    mosquitto* mosq_ = nullptr;
    std::string filter_;
    mutable std::mutex mutex_;
    std::vector<Message> messages_;
    bool connected_ = false;
};

}  // namespace mqtttest
