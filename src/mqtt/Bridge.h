// The cards on the broker: discovery, availability and state out, commands
// in. The bridge holds what it learnt of each card (its last status, the
// last non-zero power of each channel, what a command asked for) and
// publishes a state only when it changed.
//
// It speaks only for the cards it holds now: several bridges share a
// broker, and a card moved from one machine to another must be announced by
// the one it is on. A card it held and lost gets offline on its own
// availability topic, nothing else. A card is online once the bridge can
// read and write it and knows its status. At its first connect the bridge
// reads its own retained states back (the last non-zero power of each
// channel, for an ON without brightness) before it announces anything.
#pragma once

#include <QObject>

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "CardLink.h"
#include "CardReports.h"
#include "Fade.h"
#include "MqttClient.h"
#include "Topics.h"

class QTimer;

namespace mqtt {

class Bridge : public QObject {
    Q_OBJECT

public:
    // How often a command is sent again when the status read back differs
    // (another program's report reached the card after it), and how long the
    // other program gets to answer that status first.
    static constexpr int kResends = 3;
    static constexpr int kSettleMs = 100;
    // How long the bridge waits for its own marker message at start, and
    // how long it lets retained states still come after it (a broker may
    // send a subscription's retained messages from a stream of its own).
    static constexpr int kSyncTimeoutMs = 3000;
    static constexpr int kSyncQuietMs = 200;

    struct Settings {
        // Seconds between the status requests to each card; 0: none.
        int refreshSeconds = 60;
    };

    Bridge(hid::HidSystem& system, MqttClient& client, Topics topics, Log log, Settings settings,
           QObject* parent = nullptr);
    ~Bridge() override;

    // What the broker should have: configs, availability and states of
    // every card held, offline for the cards held before, the bridge online.
    // Run on every connect (the first once the retained states were read)
    // and when Home Assistant says it started.
    void publishAll();

private:
    struct Card {
        hid::HidDevice* device = nullptr;  // null while unplugged
        CardNames names;
        CardDescription description;
        std::optional<cardreports::Status> status;  // as the card last reported it
        std::optional<cardreports::Status> target;  // what the last command asked for
        int resends = 0;
        bool writeFailing = false;  // a write failed since the last one written
        // A state waits: the broker's socket was full when it changed.
        bool statePending = false;
        cardreports::Bytes lastOn{};  // the last non-zero power of each channel
        // What was published last ("" for nothing since the last connect).
        std::array<std::string, 3> light;
        std::array<std::string, 3> limit;
        QTimer* resend = nullptr;
        // The channels fading over a time: their state follows the fade's
        // steps, not the status reports (and their last non-zero power is
        // the command's, not a step on the way to 0).
        std::array<bool, 3> timed{};
        // The engine has a command of the bridge's to carry out: once it
        // has, the status is asked for and checked against `target`.
        bool engineCommand = false;
        // A status request is queued and not yet written: no other is added.
        bool asking = false;
        // Home Assistant deleted its configs: nothing is announced for it
        // until it is plugged in again.
        bool forgotten = false;
        // The availability published last ("" for nothing since the connect).
        std::string availability;
    };

    void onConnected();
    // The bridge's own retained states have come: announce.
    void synced();
    void refresh();
    // Read and written, its status known: what online means.
    static bool works(const Card& card);
    void publishAvailability(Card& card);
    void subscribeConfigs(const Card& card);
    void onMessage(const MqttClient::Message& message);
    void arrived(hid::HidDevice& device);
    void left(hid::HidDevice& device);
    void status(hid::HidDevice& device, const cardreports::Status& status);

    void lightCommand(Card& card, int channel, const std::string& payload);
    void limitCommand(Card& card, int channel, const std::string& payload);
    // Sends what `card.target` holds and asks for the status back.
    void sendTarget(Card& card);
    // What the fade engine tells: a fade ended.
    void fadeEnded(hid::HidDevice& device, std::size_t channel, uint8_t value, fade::End end);
    bool send(Card& card, const cardreports::ReportBuffer& report);

    void publishCard(Card& card);
    // Publishes what changed; once the broker's socket is full, only marks
    // the card, and the newest state goes out when the socket has drained
    // (a state that is replaced before then is never sent).
    void publishStates(Card& card);
    void onDrained();
    Card* byDevice(const hid::HidDevice& device);
    std::string describe(const Card& card) const;

    MqttClient& client_;
    Topics topics_;
    Log log_;
    Settings settings_;
    std::map<std::string, std::unique_ptr<Card>> cards_;  // by topic level
    // The last non-zero power of each channel, from the retained states of
    // the bridge's previous run, by topic level.
    std::map<std::string, cardreports::Bytes> retainedOn_;
    bool synced_ = false;    // the retained states were read (at the first connect)
    bool syncing_ = false;   // waiting for them
    std::string syncToken_;  // the marker's payload
    QTimer* syncTimer_ = nullptr;
    QTimer* refresh_ = nullptr;
    // Every card's powers and limits go out through the engine while it
    // fades the card (a command of the bridge's at once then would undo
    // the other channels' fades); the bridge tells it what it sends besides.
    fade::Engine engine_;
    std::unique_ptr<CardLink> link_;
};

}  // namespace mqtt
