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
// Every address the name has is tried, in the resolver's order (IPv6 and
// IPv4), before an attempt counts as failed: a broker that listens on
// 127.0.0.1 only is found as "localhost" on a machine whose resolver gives
// ::1 first. Without TLS the library is given each address itself; with
// TLS it must be given the name (the certificate is checked against it), so
// it is told the address family instead, and it takes the name's first
// address of that family.
//
// It connects with MQTT 5 (3.1.1 when the broker has no 5) and keeps trying
// with backoff (1 s doubling to 30 s) while the broker cannot be reached or
// refuses the login: a broker that refuses while it starts (Home Assistant's
// add-on before Home Assistant is up) lets the bridge in later. The backoff
// starts again from 1 s only after a connection that held for a while, so a
// broker that closes the connection right after each connect (another client
// took the client id) is not met again at once. Only a certificate that
// does not verify is fatal.
#pragma once

#include <QObject>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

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
    // How long it waits. Only the benchmarks change it (a soak of a thousand
    // broker restarts would otherwise wait hours).
    struct Timing {
        int backoffFirstMs = Backoff::kFirstMs;
        int backoffMaxMs = Backoff::kMaxMs;
        int stableMs = 60000;  // a connection held this long starts the backoff again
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
    // The broker acknowledged the QoS 1 message that publish() numbered so.
    std::function<void(int id)> onPublished;
    // A refusal that trying again would not change: an exit code and one line.
    std::function<void(int code, const std::string& why)> onFatal;

    MqttClient(Settings settings, Log log, Timing timing, QObject* parent = nullptr);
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
    // Connection attempts since the backoff last started again.
    int attempts() const { return backoff_.attempts(); }
    // A connection closed sooner than this after connecting is "at once".
    static constexpr int kShortMs = 10000;
    // This many such closes in a row: most likely a client with the same id.
    static constexpr int kShortInARow = 3;

    // Nothing happens while disconnected: nothing is queued for later.
    // Returns the message's id (for onPublished), or -1 when nothing was
    // sent.
    int publish(const std::string& topic, const std::string& payload, bool retain, int qos);
    // `fresh`: only messages published from now on (MQTT 5's retain
    // handling "do not send"); on 3.1.1 the caller drops retained ones.
    void subscribe(const std::string& filter, bool fresh);
    void unsubscribe(const std::string& filter);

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
    // This address did not answer: the next one of the name, or, once all
    // were tried, the attempt failed.
    void addressFailed(const std::string& why);
    // The connection the broker closed, after it had connected.
    void lost(int rc);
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
    Timing timing_;
    Backoff backoff_;
    bool v5_ = true;
    bool connected_ = false;
    bool everConnected_ = false;
    bool stopping_ = false;
    bool failed_ = false;
    bool fallingBack_ = false;  // to 3.1.1: the next attempt at once
    bool fresh_ = false;        // the next attempt on a library state of its own
    std::string lastError_;     // logged once while it repeats
    std::string refusal_;       // why the broker refused the CONNECT just answered
    std::function<void()> stopped_;
    unsigned disconnects_ = 0;
    bool backlogged_ = false;
    bool lookedUp_ = false;  // the next attempt may call the library at once
    struct Address {
        std::string text;
        int family = 0;
    };
    std::vector<Address> addresses_;  // of the name, as the resolver ordered them
    std::size_t address_ = 0;         // the one being tried
    std::vector<std::string> tried_;  // "address: why" for each that failed
    std::chrono::steady_clock::time_point connectedAt_;
    int shortConnections_ = 0;  // closed at once after connecting, in a row
    bool takenOver_ = false;    // said so; quiet until a connection holds
    int fd_ = -1;
    QSocketNotifier* read_ = nullptr;
    QSocketNotifier* write_ = nullptr;
    QTimer* misc_ = nullptr;
    QTimer* retry_ = nullptr;
    QTimer* connectTimeout_ = nullptr;
    QTimer* stopTimeout_ = nullptr;
};

}  // namespace mqtt
