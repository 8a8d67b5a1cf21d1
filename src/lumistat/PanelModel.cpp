/*
 * Keeps a record for each card found and a view for each channel, and turns control moves and
 * status reports into reports to the current card. A move goes through place, which sets the
 * control, then through applyPower or applyLimit, which change the shown value and the record once
 * a status has come in. Reports are built from the record, not from the controls. A status goes
 * the other way: takeInStatus fills the records, then showStatus moves the controls under the same
 * rules, which answers the card with power reports. Signals run inside these steps, so a listener
 * can see a state halfway.
 */
#include "PanelModel.h"

#include <algorithm>
#include <cstdio>

namespace panel {

namespace {

// Keeps bits 0 to 7: 255 stays 255, but 300 would go out as 44. Positions from the controls fit,
// since place holds them within 0..255.
uint8_t lowByte(int32_t value) {
    return static_cast<uint8_t>(value);
}

cardreports::Bytes powersOf(const CardRecord& card) {
    return {lowByte(card[Channel::A].power), lowByte(card[Channel::B].power),
            lowByte(card[Channel::C].power)};
}

cardreports::Bytes limitsOf(const CardRecord& card) {
    return {lowByte(card[Channel::A].limit), lowByte(card[Channel::B].limit),
            lowByte(card[Channel::C].limit)};
}

}  // namespace

PanelModel::PanelModel(hid::HidSystem& system, QObject* parent) : QObject(parent) {
    // Only channel A's power starts with a shown value; the other shown values stay empty until
    // one is applied.
    views_[index(Channel::A)].powerShown = 0;
    controller_ = std::make_unique<hid::HidDeviceController>(system);
    controller_->setOnDeviceChange([this] { discover(); });
    controller_->setOnDeviceData(
        [this](hid::HidDevice& device, uint8_t reportId, const uint8_t* data, uint16_t size) {
            (void)reportId;  // any input report from a card is its status
            takeInStatus(device, {data, size});
        });
    controller_->setOnDeviceUnplug([this](hid::HidDevice& device) { unplugged(device); });
    // The panel shows no message of its own; a card that stops taking
    // reports is said once on standard error, and once when it takes them
    // again, whatever the number of reports lost meanwhile.
    controller_->setOnWriteStall([](hid::HidDevice& device, bool stalled) {
        // discover also keeps devices that are not cards claimed, so the kind is checked before a
        // card number is printed.
        if (IsCard(device)) {
            std::fprintf(
                stderr,
                stalled ? "card %u is not taking reports\n" : "card %u is taking reports again\n",
                static_cast<unsigned>(CardNumber(device)));
        }
    });
}

PanelModel::~PanelModel() = default;

// Also gives -1 while addCard announces the first card, because cardsChanged goes out before
// current_ is set.
int PanelModel::currentIndex() const {
    for (std::size_t i = 0; i < cards_.size(); ++i) {
        if (cards_[i].get() == current_) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// --- The user's intents -----------------------------------------------------

void PanelModel::start() {
    if (!startupPending_) {
        return;
    }
    // Cleared first, because discover claims nothing while it is set.
    startupPending_ = false;
    discover();
}

void PanelModel::setPower(Channel channel, int value) {
    // The result of place is not used: a notification at an unchanged position, such as the Right
    // arrow at 255, is still applied, and sends a power report when the limit allows it.
    place(channel, view(channel).powerSetting, value);
    applyPower(channel);
}

void PanelModel::setLimit(Channel channel, int value) {
    place(channel, view(channel).limitSetting, value);
    applyLimit(channel);
}

void PanelModel::refresh() {
    setStatusReceived(false);
    requestStatus();
}

void PanelModel::updateLimits() {
    if (current_ == nullptr) {
        return;
    }
    // This does not wait for a status: it sends what the record holds, which is zeros for a card
    // whose record nothing has filled yet.
    sendLimits();
    setStatusReceived(false);
    requestStatus();
}

void PanelModel::selectCard(int index) {
    if (index < 0 || static_cast<std::size_t>(index) >= cards_.size()) {
        return;
    }
    current_ = cards_[static_cast<std::size_t>(index)].get();
    emit currentCardChanged();
}

// --- The reports --------------------------------------------------------------

void PanelModel::send(const cardreports::ReportBuffer& report) {
    // A lost report stays lost: the panel looks at no write's result.
    // Queueing returns at once, whatever the card is doing.
    (void)cardreports::sendReport(*current_->device, report);
}

void PanelModel::requestStatus() {
    if (current_ != nullptr) {
        send(cardreports::statusRequest());
    }
}

void PanelModel::sendPower() {
    if (current_ != nullptr) {
        send(cardreports::powerReport(powersOf(*current_)));
    }
}

void PanelModel::sendLimits() {
    if (current_ != nullptr) {
        send(cardreports::limitsReport(limitsOf(*current_), powersOf(*current_)));
    }
}

// --- The channel rule -------------------------------------------------------------

void PanelModel::applyPower(Channel channel) {
    if (!statusReceived_ || current_ == nullptr) {
        return;
    }
    ChannelView& v = view(channel);
    const int power = v.powerSetting;
    // Measured against the limit in the record, not the limit control. Equal is accepted: a limit
    // of 100 takes power 100 and refuses 101.
    if (power > (*current_)[channel].limit) {
        return;  // above its limit: the control stays, nothing else changes
    }
    v.powerShown = power;
    (*current_)[channel].power = power;
    emit channelChanged(channel);
    sendPower();
}

// Takes the limit into the view and the record but sends no limits report; those go out through
// sendLimits. A power report leaves here only when the power has to come down.
void PanelModel::applyLimit(Channel channel) {
    if (!statusReceived_ || current_ == nullptr) {
        return;
    }
    ChannelView& v = view(channel);
    const int limit = v.limitSetting;
    v.limitShown = limit;
    (*current_)[channel].limit = limit;
    emit channelChanged(channel);
    if (limit < (*current_)[channel].power) {
        // With power 100 and a new limit of 80, the control moves to 80 and is applied, then the
        // next line applies it again, so two power reports go out. If the control already stands
        // at 80, place reports no move and the next line alone brings the power down.
        movePowerSetting(channel, limit);  // applies the power when it moves
        applyPower(channel);
    }
}

// `setting` must be a field of this channel's own view, since the signal names only the channel.
// The clamp comes before the comparison, so 300 on a control at 255 is no move.
bool PanelModel::place(Channel channel, int& setting, int value) {
    const int position = std::clamp(value, kLowest, kHighest);
    if (setting == position) {
        return false;
    }
    setting = position;
    emit channelChanged(channel);
    return true;
}

void PanelModel::movePowerSetting(Channel channel, int value) {
    if (place(channel, view(channel).powerSetting, value)) {
        applyPower(channel);
    }
}

void PanelModel::moveLimitSetting(Channel channel, int value) {
    if (place(channel, view(channel).limitSetting, value)) {
        applyLimit(channel);
    }
}

// Also applies positions that did not move. If the limit control already stands at 100 and a
// status gives power 150 and limit 100, the power is refused at first; applyLimit then finds 100
// below the recorded 150 and pulls the power down.
void PanelModel::applyEverySetting() {
    for (const Channel channel : kChannels) {
        applyPower(channel);
        applyLimit(channel);
    }
}

// --- The controller's events ----------------------------------------------------

void PanelModel::discover() {
    if (startupPending_) {
        return;
    }
    while (hid::HidDevice* device = controller_->claim()) {
        if (!IsCard(*device)) {
            continue;  // stays handed out, so it is not offered again
        }
        addCard(*device);
    }
}

void PanelModel::addCard(hid::HidDevice& device) {
    auto record = std::make_unique<CardRecord>();
    record->device = &device;
    record->number = CardNumber(device);
    CardRecord* added = record.get();
    cards_.push_back(std::move(record));
    emit cardsChanged();
    if (current_ != nullptr) {
        return;
    }
    current_ = added;
    emit currentCardChanged();
    // clearPanel leaves this flag as it was, so it is lowered here: the new record is still all
    // zeros, and the controls must not act on it before the card's status.
    setStatusReceived(false);
    requestStatus();
}

void PanelModel::unplugged(hid::HidDevice& device) {
    if (IsCard(device)) {
        const uint16_t number = CardNumber(device);
        if (current_ != nullptr && current_->number == number) {
            // current_ points to a record that cards_ owns, so it is dropped before the erase
            // below destroys that record.
            clearPanel();
        }
        const auto gone = std::remove_if(cards_.begin(), cards_.end(),
                                         [&](const auto& card) { return card->number == number; });
        if (gone != cards_.end()) {
            cards_.erase(gone, cards_.end());
            emit cardsChanged();
        }
    }
    // This also gives back the devices that are not cards, which discover claimed and kept.
    if (device.isCheckedOut()) {
        controller_->release(&device);
    }
}

// Empties the shown values only; the control positions and the card's limits stay as they were.
void PanelModel::clearPanel() {
    current_ = nullptr;
    emit currentCardChanged();
    for (const Channel channel : kChannels) {
        view(channel).powerShown.reset();
        view(channel).limitShown.reset();
        emit channelChanged(channel);
    }
}

void PanelModel::takeInStatus(hid::HidDevice& device, std::span<const uint8_t> data) {
    if (!IsCard(device)) {
        return;
    }
    const cardreports::Status status = cardreports::decodeStatus(data.data(), data.size());
    std::array<ChannelValues, 3> values;
    for (const Channel channel : kChannels) {
        values[index(channel)] = {status.powers[index(channel)], status.limits[index(channel)]};
    }
    const uint16_t number = CardNumber(device);
    bool current = false;
    for (const auto& card : cards_) {
        if (card->number == number) {
            // Stored before showStatus, because applyPower reads the limit from here: against an
            // old limit of 50, a status with power 100 and limit 200 would have its power refused.
            card->channels = values;
            current = current || card.get() == current_;
        }
    }
    // Another card's values wait in its record until the user picks it: the
    // panel shows and sends only the current card's.
    if (current) {
        showStatus(values);
    }
}

void PanelModel::showStatus(const std::array<ChannelValues, 3>& status) {
    for (const Channel channel : kChannels) {
        view(channel).cardLimit = status[index(channel)].limit;
        emit channelChanged(channel);
    }
    // Set before the controls move, because applyPower and applyLimit do nothing while it is
    // false.
    setStatusReceived(true);
    // With every control at 0 and a status of power 100 and limit 200 on each channel, this loop
    // sends three power reports and applyEverySetting sends three more.
    for (const Channel channel : kChannels) {
        movePowerSetting(channel, status[index(channel)].power);
        moveLimitSetting(channel, status[index(channel)].limit);
    }
    applyEverySetting();
}

void PanelModel::setStatusReceived(bool received) {
    if (statusReceived_ == received) {
        return;
    }
    statusReceived_ = received;
    emit statusReceivedChanged(received);
}

}  // namespace panel
