// An MQTT client on the Qt event loop: libmosquitto without its thread. The
// client's socket sits on socket notifiers (read always, write while the
// library has something to send) that call loop_read and loop_write; a
// timer calls loop_misc for the keepalive pings. Connecting never blocks
// the loop: the TCP connect is non-blocking (mosquitto_connect_async), and
// the TLS handshake and the CONNECT exchange run from the notifiers. The
// library looks the broker's host name up itself, blocking; so a name is
// first looked up on a short-lived thread, and the library is called only
// once that lookup has answered (it then finds the answer at once, from
// /etc/hosts or the resolver's cache, or asks again the server that has
// just answered). A host that is an address is not looked up.
//
// It connects with MQTT 5 (3.1.1 when the broker has no 5), keeps trying
// with backoff while the broker cannot be reached, and reports a refusal
// that trying again would not change (credentials, certificate) as fatal.
#pragma once

#include <QObject>

#include <functional>
#include <memory>
#include <string>

#include "Backoff.h"
#include "Log.h"

class QSocketNotifier;
class QTimer;
struct mosquitto;

namespace mqtt {

using Log = common::Log;

class MqttClient : public QObject {
    Q_OBJECT

public:
    struct Settings {
        std::string host;
        int port = 1883;
        bool tls = false;
        std::string caFile;  // empty: the system's CAs
        std::string username;
        std::string password;
        std::string clientId;
        int keepalive = 60;
        // The last will: `willPayload` retained on `willTopic`.
        std::string willTopic;
        std::string willPayload;
    };
    struct Message {
        std::string topic;
        std::string payload;
        bool retained = false;
    };

    // After every successful connect: subscribe and publish from here.
    std::function<void()> onConnected;
    std::function<void()> onDisconnected;
    std::function<void(const Message&)> onMessage;
    // Everything published has gone to the socket (it was not, since the
    // last call).
    std::function<void()> onDrained;
    // A refusal that trying again would not change: an exit code and one line.
    std::function<void(int code, const std::string& why)> onFatal;

    MqttClient(Settings settings, Log log, QObject* parent = nullptr);
    ~MqttClient() override;
    MqttClient(const MqttClient&) = delete;
    MqttClient& operator=(const MqttClient&) = delete;

    // Starts connecting. False, with the reason logged, when the library
    // cannot be set up (then onFatal is not called).
    bool start();

    bool isConnected() const { return connected_; }
    // Packets wait for the socket to take them: the broker, or the network to
    // it, is slower than what is published.
    bool isBacklogged() const;
    // True for MQTT 5, false after falling back to 3.1.1.
    bool isV5() const { return v5_; }

    // Nothing happens while disconnected: nothing is queued for later.
    void publish(const std::string& topic, const std::string& payload, bool retain, int qos);
    // `fresh`: only messages published from now on (MQTT 5's retain
    // handling "do not send"); on 3.1.1 the caller drops retained ones.
    void subscribe(const std::string& filter, bool fresh);

    // Publishes the will's payload itself, disconnects cleanly (so the
    // broker does not send the will), and calls `done` once that is out, or
    // after 2 s when the broker does not take it.
    void stop(std::function<void()> done);

private:
    // The library's callbacks, into the members below.
    friend struct Callbacks;

    bool configure();
    void attempt();
    // Looks the host name up off the event loop, then connects or tries
    // again later.
    void lookUp();
    void scheduleAttempt(const std::string& why);
    void connected(int rc);
    void disconnected(int rc);
    void onReadable();
    void onWritable();
    bool abandonFailedConnect();
    void failedWithoutCallback(int rc, unsigned disconnectsBefore);
    // After every call into the library: notifiers for its current socket,
    // the write notifier on while it has something to send.
    void sync();
    void dropNotifiers();
    void fatal(int code, const std::string& why);
    void tlsRefused();

    Settings settings_;
    Log log_;
    mosquitto* mosq_ = nullptr;
    Backoff backoff_;
    bool v5_ = true;
    bool connected_ = false;
    bool everConnected_ = false;
    bool stopping_ = false;
    bool failed_ = false;
    std::string lastError_;  // logged once while it repeats
    std::string refusal_;    // why the broker refused the CONNECT just answered
    std::function<void()> stopped_;
    unsigned disconnects_ = 0;
    bool backlogged_ = false;
    bool lookedUp_ = false;  // the next attempt may call the library at once
    int fd_ = -1;
    QSocketNotifier* read_ = nullptr;
    QSocketNotifier* write_ = nullptr;
    QTimer* misc_ = nullptr;
    QTimer* retry_ = nullptr;
    QTimer* connectTimeout_ = nullptr;
    QTimer* stopTimeout_ = nullptr;
};

}  // namespace mqtt
