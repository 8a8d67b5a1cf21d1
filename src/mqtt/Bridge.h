// The cards on the broker: discovery, availability and state out, commands
// in. The bridge holds what it learnt of each card (its last status, the
// last non-zero power of each channel, what a command asked for) and
// publishes a state only when it changed.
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
    // A fading light's state goes out at most this often (and once more,
    // exactly, at the end of the fade).
    static constexpr std::chrono::milliseconds kFadeStateInterval{100};

    Bridge(hid::HidSystem& system, MqttClient& client, Topics topics, Log log,
           QObject* parent = nullptr);
    ~Bridge() override;

    // What the broker should have: configs, availability and states of
    // every card known, the bridge online. Run on every connect and when
    // Home Assistant says it started.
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
    };

    void onConnected();
    void onMessage(const MqttClient::Message& message);
    void arrived(hid::HidDevice& device);
    void left(hid::HidDevice& device);
    void status(hid::HidDevice& device, const cardreports::Status& status);

    void lightCommand(Card& card, int channel, const std::string& payload);
    void limitCommand(Card& card, int channel, const std::string& payload);
    // Sends what `card.target` holds and asks for the status back.
    void sendTarget(Card& card);
    // What the fade engine tells: the card took a step, a fade ended.
    void fadeProgress(hid::HidDevice& device, const cardreports::Bytes& powers);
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
    std::map<std::string, std::unique_ptr<Card>> cards_;  // by topic level
    // Every card's powers and limits go out through the engine while it
    // fades the card (a command of the bridge's at once then would undo
    // the other channels' fades); the bridge tells it what it sends besides.
    fade::Engine engine_;
    std::unique_ptr<CardLink> link_;
};

}  // namespace mqtt
