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
        bool writeTrouble = false;
        // A state waits: the broker's socket was full when it changed.
        bool statePending = false;    // a report failed or timed out since the last one written
        cardreports::Bytes lastOn{};  // the last non-zero power of each channel
        // What was published last ("" for nothing since the last connect).
        std::array<std::string, 3> light;
        std::array<std::string, 3> limit;
        QTimer* resend = nullptr;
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
    std::unique_ptr<CardLink> link_;
};

}  // namespace mqtt
