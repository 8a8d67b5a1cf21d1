// The panel without its window: the cards it found, the current card, what
// each channel shows, and the rules that turn the user's intents and the
// cards' status reports into reports to the current card.
//
// The window (TForm1) shows this model and forwards the user's actions to it;
// nothing here knows a widget. Every change is announced by a signal, right
// when it happens, also in the middle of an intent or of a status intake.
#pragma once

#include <QObject>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "CardReports.h"
#include "HidDevice.h"
#include "HidDeviceController.h"
#include "HidSystem.h"

namespace panel {

enum class Channel : uint8_t { A, B, C };
inline constexpr std::array<Channel, 3> kChannels{Channel::A, Channel::B, Channel::C};
inline constexpr std::size_t index(Channel channel) {
    return static_cast<std::size_t>(channel);
}

// The lowest and highest position of a power or limit control.
inline constexpr int kLowest = 0;
inline constexpr int kHighest = 255;

// One channel's power and limit as the panel holds them for a card.
struct ChannelValues {
    int32_t power = 0;
    int32_t limit = 0;
};

// One card that discovery found; created with every value zero.
struct CardRecord {
    hid::HidDevice* device = nullptr;  // not owned
    uint16_t number = 0;
    std::array<ChannelValues, 3> channels{};

    ChannelValues& operator[](Channel channel) { return channels[index(channel)]; }
    const ChannelValues& operator[](Channel channel) const { return channels[index(channel)]; }
};

// What the panel shows of one channel. The controls stand where the user
// or the last status put them, also above what the card accepts; the shown
// values are those the panel took (empty once the panel was cleared); the
// card's limit is the one its last status report gave.
struct ChannelView {
    int powerSetting = 0;
    int limitSetting = 0;
    std::optional<int> powerShown;
    std::optional<int> limitShown;
    int cardLimit = 0;

    friend bool operator==(const ChannelView&, const ChannelView&) = default;
};

class PanelModel : public QObject {
    Q_OBJECT

public:
    // Creates the controller on `system`. The cards are looked for only from
    // start() on: device changes before it find nothing.
    explicit PanelModel(hid::HidSystem& system, QObject* parent = nullptr);
    ~PanelModel() override;

    PanelModel(const PanelModel&) = delete;
    PanelModel& operator=(const PanelModel&) = delete;

    // --- The user's intents -------------------------------------------------

    // The panel is ready for its cards (the window's first activation):
    // discovery runs once, the first card found becomes current and is asked
    // for its status. Later calls do nothing.
    void start();
    // A power or limit control was moved to `value` (clamped to 0..255), or
    // notified at its place. Before the current card's status has come in, or
    // without a current card, only the control moves. A power above the
    // channel's limit is not taken; a limit below the power pulls the power
    // down to it.
    void setPower(Channel channel, int value);
    void setLimit(Channel channel, int value);
    // REFRESH: asks the current card for its status; until it comes, the
    // controls only move.
    void refresh();
    // UPDATE LIMITS: sends the current card its limits and powers, then asks
    // for its status.
    void updateLimits();
    // The user picked the card at `index` of cards(): it becomes current,
    // measured against its own record from now on; nothing is sent and
    // nothing shown changes. An index outside the list does nothing.
    void selectCard(int index);

    // --- The reports to the current card; each does nothing without one ---
    //
    // Each is queued for the card with the length the device gives as its
    // output report length; a report that could not be queued stays lost
    // (the panel shows no message). Values go out as their low byte.
    void requestStatus();
    void sendPower();
    void sendLimits();

    // --- What the panel holds ----------------------------------------------

    // The cards found, in the order they came: the selector's entries.
    const std::vector<std::unique_ptr<CardRecord>>& cards() const { return cards_; }
    // The current card; nullptr when none is.
    CardRecord* currentCard() const { return current_; }
    // Its index in cards(), -1 when none is current.
    int currentIndex() const;
    const ChannelView& channel(Channel channel) const { return views_[index(channel)]; }
    // True from the current card's status report until a refresh, an update
    // of the limits or a new current card asks for the next one: only then
    // do the controls reach the card.
    bool statusReceived() const { return statusReceived_; }
    // True until start().
    bool startupPending() const { return startupPending_; }

    hid::HidDeviceController& controller() { return *controller_; }

    // --- The controller's events, as the model takes them -------------------

    // Discovery: claims every device on offer and keeps the cards; the first
    // card while none is current becomes current and is asked for its status.
    void discover();
    // A device went away: every record of its card number goes (the panel
    // is cleared when the current card is one of them); the device is given
    // back.
    void unplugged(hid::HidDevice& device);
    // Status intake: any input report from a card is its status. Every
    // record of the card's number takes its values; only those of the
    // current card are shown (showStatus).
    void takeInStatus(hid::HidDevice& device, std::span<const uint8_t> data);

signals:
    // A card was listed or taken out.
    void cardsChanged();
    // Another card (or none) is current.
    void currentCardChanged();
    // Something channel() gives for `channel` changed.
    void channelChanged(panel::Channel channel);
    void statusReceivedChanged(bool received);

private:
    // The current card's status on the panel: the card's limits, then every
    // control where the status puts it (each move applied as the user's
    // would be), then applyEverySetting(). The power reports this sends are
    // the card's answer to its status, as the card expects them: one for
    // each power control the status moves, three from the final pass, more
    // when a power above its limit is pulled down.
    void showStatus(const std::array<ChannelValues, 3>& status);
    // Each channel's power setting, then its limit setting, applied in turn.
    void applyEverySetting();
    // Puts a control of `channel` at `value` (held within 0..255); true when
    // it moved.
    bool place(Channel channel, int& setting, int value);
    // A control moved by the program: applied only when it moves.
    void movePowerSetting(Channel channel, int value);
    void moveLimitSetting(Channel channel, int value);
    void applyPower(Channel channel);
    void applyLimit(Channel channel);

    void addCard(hid::HidDevice& device);
    void clearPanel();
    void setStatusReceived(bool received);
    void send(const cardreports::ReportBuffer& report);
    ChannelView& view(Channel channel) { return views_[index(channel)]; }

    std::vector<std::unique_ptr<CardRecord>> cards_;
    CardRecord* current_ = nullptr;
    std::array<ChannelView, 3> views_{};
    bool statusReceived_ = false;
    bool startupPending_ = true;
    // Last: destroyed first, so that nothing of it is delivered to the rest.
    std::unique_ptr<hid::HidDeviceController> controller_;
};

}  // namespace panel
