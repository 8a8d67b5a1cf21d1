#include "Bridge.h"

#include <QTimer>
#include <algorithm>
#include <cstring>
#include <random>
#include <utility>

#include "CommandParser.h"

namespace mqtt {

namespace {

constexpr int kQosState = 0;
constexpr int kQosRetainedInfo = 1;  // configs and availability: must arrive

std::string values(const cardreports::Status& s) {
    std::string text = "limits";
    for (std::size_t ch = 0; ch < cardreports::kChannels; ++ch) {
        text += std::string(" ") + static_cast<char>('A' + ch) + "=" + std::to_string(s.limits[ch]);
    }
    text += " powers";
    for (std::size_t ch = 0; ch < cardreports::kChannels; ++ch) {
        text += std::string(" ") + static_cast<char>('A' + ch) + "=" + std::to_string(s.powers[ch]);
    }
    return text;
}

// A payload in a log line: printable ASCII, at most 80 bytes.
std::string shown(const std::string& payload) {
    std::string s;
    for (const char c : payload.substr(0, 80)) {
        s += (c >= 0x20 && c < 0x7f) ? c : '?';
    }
    return payload.size() > 80 ? s + "..." : s;
}

}  // namespace

Bridge::Bridge(hid::HidSystem& system, MqttClient& client, Topics topics, Log log,
               Settings settings, QObject* parent)
    : QObject(parent),
      client_(client),
      topics_(std::move(topics)),
      log_(std::move(log)),
      settings_(settings) {
    client_.onConnected = [this] { onConnected(); };
    client_.onMessage = [this](const MqttClient::Message& m) { onMessage(m); };
    client_.onDrained = [this] { onDrained(); };
    CardLink::Events events;
    events.arrived = [this](hid::HidDevice& d) { arrived(d); };
    events.left = [this](hid::HidDevice& d) { left(d); };
    events.status = [this](hid::HidDevice& d, const cardreports::Status& s) { status(d, s); };
    events.stall = [this](hid::HidDevice& d, bool stalled) {
        if (Card* card = byDevice(d)) {
            log_(describe(*card) + (stalled
                                        ? " does not take reports: a report was not taken in time"
                                        : " takes reports again"));
        }
    };
    link_ = std::make_unique<CardLink>(system, std::move(events));
    // No progress: a fading light's state is its target from the start,
    // and the value it ended at once it is over.
    fade::Engine::Listener listener;
    listener.ended = [this](hid::HidDevice& d, std::size_t ch, uint8_t value, fade::End end) {
        fadeEnded(d, ch, value, end);
    };
    engine_.setListener(std::move(listener));
    syncTimer_ = new QTimer(this);
    syncTimer_->setSingleShot(true);
    connect(syncTimer_, &QTimer::timeout, this, [this] {
        if (syncing_ && !syncToken_.empty()) {
            log_("the broker did not send back the bridge's own message on " + topics_.sync() +
                 " within " + std::to_string(kSyncTimeoutMs / 1000) +
                 " s: going on without the retained states");
        }
        synced();
    });
    if (settings_.refreshSeconds > 0) {
        // One timer for every card: an idle bridge wakes up once per interval.
        refresh_ = new QTimer(this);
        refresh_->setInterval(settings_.refreshSeconds * 1000);
        connect(refresh_, &QTimer::timeout, this, &Bridge::refresh);
        refresh_->start();
    }
}

Bridge::~Bridge() {
    client_.onConnected = nullptr;
    client_.onMessage = nullptr;
    client_.onDrained = nullptr;
    engine_.setListener({});
    for (auto& [level, card] : cards_) {
        if (card->device != nullptr) {
            engine_.forget(*card->device);
        }
    }
    link_.reset();  // releases every card before the records go
}

std::string Bridge::describe(const Card& card) const {
    return "card " + card.description.identity;
}

Bridge::Card* Bridge::byDevice(const hid::HidDevice& device) {
    for (auto& [level, card] : cards_) {
        if (card->device == &device) {
            return card.get();
        }
    }
    return nullptr;
}

void Bridge::onConnected() {
    // Commands only from now on: a command retained on the broker would
    // otherwise be obeyed again at every connect.
    client_.subscribe(topics_.lightCommandFilter(), true);
    client_.subscribe(topics_.limitCommandFilter(), true);
    client_.subscribe(topics_.homeAssistantStatus(), true);
    // Retained ones wanted here: a card of this bridge's shown online that
    // is not here now.
    client_.subscribe(topics_.cardAvailabilityFilter(), false);
    for (auto& [level, card] : cards_) {
        subscribeConfigs(*card);
    }
    if (synced_) {
        publishAll();
        return;
    }
    // The first connect: the bridge's own retained states first, then a
    // message to itself, which comes back after them.
    syncing_ = true;
    client_.subscribe(topics_.lightStateFilter(), false);
    client_.subscribe(topics_.sync(), false);
    syncToken_ = std::to_string(std::random_device{}()) + "-" +
                 std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
    client_.publish(topics_.sync(), syncToken_, false, kQosRetainedInfo);
    syncTimer_->start(kSyncTimeoutMs);
}

void Bridge::synced() {
    if (!syncing_) {
        return;
    }
    syncing_ = false;
    synced_ = true;
    syncTimer_->stop();
    syncToken_.clear();
    client_.unsubscribe(topics_.lightStateFilter());
    client_.unsubscribe(topics_.sync());
    for (auto& [level, card] : cards_) {
        if (const auto it = retainedOn_.find(level); it != retainedOn_.end()) {
            for (std::size_t ch = 0; ch < cardreports::kChannels; ++ch) {
                if (card->lastOn[ch] == 0) {
                    card->lastOn[ch] = it->second[ch];
                }
            }
        }
    }
    if (client_.isConnected()) {
        publishAll();
    }
}

bool Bridge::works(const Card& card) {
    return card.device != nullptr && card.device->hasReadWriteAccess() && card.status.has_value();
}

void Bridge::publishAll() {
    client_.publish(topics_.bridgeAvailability(), "online", true, kQosRetainedInfo);
    for (auto& [level, card] : cards_) {
        card->light = {};
        card->limit = {};
        card->availability.clear();
        if (card->forgotten) {
            continue;
        }
        if (card->device != nullptr) {
            publishCard(*card);
        } else {
            // Held before, not now: it may be on another bridge, whose
            // configs must stay; only its own availability says offline.
            publishAvailability(*card);
        }
    }
}

void Bridge::publishAvailability(Card& card) {
    if (!client_.isConnected() || !synced_ || card.forgotten) {
        return;
    }
    const std::string now = works(card) ? "online" : "offline";
    if (now != card.availability) {
        client_.publish(topics_.cardAvailability(card.names.level), now, true, kQosRetainedInfo);
        card.availability = now;
    }
}

void Bridge::subscribeConfigs(const Card& card) {
    // Home Assistant deleting the device empties these: that card is not
    // announced again until it is plugged in again. Only messages from now
    // on (and not the bridge's own, on MQTT 5).
    for (const std::string& topic : topics_.configs(card.names.uniqueId)) {
        client_.subscribe(topic, true);
    }
}

void Bridge::publishCard(Card& card) {
    if (!client_.isConnected() || !synced_ || card.forgotten) {
        return;
    }
    for (int ch = 0; ch < 3; ++ch) {
        client_.publish(topics_.lightConfig(card.names.uniqueId + "_" + kChannelNames.at(ch)),
                        lightConfig(topics_, card.names, card.description, ch), true,
                        kQosRetainedInfo);
        client_.publish(
            topics_.numberConfig(card.names.uniqueId + "_limit_" + kChannelNames.at(ch)),
            numberConfig(topics_, card.names, card.description, ch), true, kQosRetainedInfo);
    }
    // Its states before it goes online: Home Assistant then never shows it
    // available with an unknown state.
    publishStates(card);
    publishAvailability(card);
}

void Bridge::publishStates(Card& card) {
    if (!card.status || !client_.isConnected() || !synced_ || card.forgotten) {
        return;
    }
    if (client_.isBacklogged()) {
        card.statePending = true;
        return;
    }
    card.statePending = false;
    for (int ch = 0; ch < 3; ++ch) {
        const std::string light = lightState(card.status->powers[ch], card.lastOn[ch]);
        if (light != card.light[ch]) {
            client_.publish(topics_.lightState(card.names.level, ch), light, true, kQosState);
            card.light[ch] = light;
        }
        const std::string limit = std::to_string(card.status->limits[ch]);
        if (limit != card.limit[ch]) {
            client_.publish(topics_.limitState(card.names.level, ch), limit, true, kQosState);
            card.limit[ch] = limit;
        }
    }
}

void Bridge::onDrained() {
    for (auto& [level, card] : cards_) {
        if (card->statePending && !client_.isBacklogged()) {
            publishStates(*card);
        }
    }
}

void Bridge::arrived(hid::HidDevice& device) {
    const CardNames names = cardNames(device.identity(), topics_.node());
    auto& slot = cards_[names.level];
    if (slot && slot->device != nullptr) {
        log_("card " + device.identity() + " on " + device.path() +
             ": another card present has the same identity; it is left alone");
        return;
    }
    if (!slot) {
        slot = std::make_unique<Card>();
        slot->resend = new QTimer(this);
        slot->resend->setSingleShot(true);
        Card* card = slot.get();
        connect(card->resend, &QTimer::timeout, this, [this, card] {
            // A fade under way ends with its own status check.
            if (card->device != nullptr && card->target && !engine_.fading(*card->device)) {
                sendTarget(*card);
            }
        });
    }
    Card& card = *slot;
    const bool known = card.device == nullptr && !card.names.level.empty();
    card.device = &device;
    card.names = names;
    card.description = {device.identity(), device.productName(), device.version()};
    card.status.reset();
    card.target.reset();
    card.asking = false;
    card.forgotten = false;  // plugged in again: announced again
    if (const auto it = retainedOn_.find(names.level); it != retainedOn_.end()) {
        for (std::size_t ch = 0; ch < cardreports::kChannels; ++ch) {
            if (card.lastOn[ch] == 0) {
                card.lastOn[ch] = it->second[ch];
            }
        }
    }
    // Its state goes out again once it has answered, changed or not.
    card.light = {};
    card.limit = {};
    log_(describe(card) + " arrived on " + device.path() +
         (device.hasReadWriteAccess() ? ""
                                      : " without read/write access: it stays offline until it "
                                        "can be opened to read and write (see ACCESS in "
                                        "pelgrid-mqtt(1))"));
    if (!known) {
        subscribeConfigs(card);
    }
    // Its configs, offline until it has answered a status request.
    publishCard(card);
    if (device.hasReadWriteAccess()) {
        send(card, cardreports::statusRequest());
    }
}

void Bridge::left(hid::HidDevice& device) {
    Card* card = byDevice(device);
    if (card == nullptr) {
        return;
    }
    log_(describe(*card) + " left");
    // Before the device is released: its fades stop with it.
    engine_.forget(device);
    card->timed = {};
    card->engineCommand = false;
    card->device = nullptr;
    card->target.reset();
    card->resend->stop();
    card->asking = false;
    publishAvailability(*card);
}

void Bridge::status(hid::HidDevice& device, const cardreports::Status& status) {
    Card* card = byDevice(device);
    if (card == nullptr) {
        return;
    }
    // The engine takes the limits, and the powers of what it does not fade.
    engine_.setState(device, status);
    const bool fading = engine_.fading(device);
    const cardreports::Status before = card->status.value_or(status);
    card->status = status;
    for (std::size_t ch = 0; ch < cardreports::kChannels; ++ch) {
        if (card->timed[ch]) {
            // Its state follows the fade (another program's status request
            // answered in the middle of one).
            card->status->powers[ch] = before.powers[ch];
        } else if (status.powers[ch] > 0) {
            card->lastOn[ch] = status.powers[ch];
        }
    }
    publishStates(*card);
    publishAvailability(*card);
    if (!card->target || fading || card->engineCommand) {
        // The status is checked once the engine is done.
        return;
    }
    if (*card->target == status) {
        card->target.reset();
        card->resend->stop();
    } else if (card->resends < kResends) {
        // Another program's report reached the card after the command; let
        // it answer this status too, then send the command again.
        card->resend->start(kSettleMs);
    } else {
        log_(describe(*card) + " does not keep the commanded " + values(*card->target) +
             " (another program writes to it): it holds " + values(status));
        card->target.reset();
    }
}

void Bridge::onMessage(const MqttClient::Message& m) {
    if (m.topic == topics_.sync()) {
        if (syncing_ && !syncToken_.empty() && m.payload == syncToken_) {
            // Its retained states have come; a little time for any that a
            // broker streams late.
            syncToken_.clear();
            syncTimer_->start(kSyncQuietMs);
        }
        return;
    }
    if (const auto [level, channel] = topics_.lightOfState(m.topic); channel >= 0) {
        if (syncing_ && m.retained) {
            retainedOn_[level][static_cast<std::size_t>(channel)] = lastOnOfState(m.payload);
            if (syncToken_.empty()) {
                syncTimer_->start(kSyncQuietMs);
            }
        }
        return;
    }
    if (m.payload.empty() && m.topic.rfind(topics_.discoveryPrefix() + "/", 0) == 0) {
        // A config deleted: Home Assistant removed the device (or someone
        // ran --forget). Not announced again until it is plugged in again.
        for (auto& [level, card] : cards_) {
            const auto topics = topics_.configs(card->names.uniqueId);
            if (!card->forgotten &&
                std::find(topics.begin(), topics.end(), m.topic) != topics.end()) {
                card->forgotten = true;
                log_(describe(*card) +
                     ": its configs were deleted (the device was removed from "
                     "Home Assistant): not announced again until it is plugged "
                     "in again");
            }
        }
        return;
    }
    if (const std::string level = topics_.cardOfAvailability(m.topic); !level.empty()) {
        // A card shown online by an earlier run that is not plugged in now.
        const auto it = cards_.find(level);
        if (m.retained && m.payload == "online" &&
            (it == cards_.end() || it->second->device == nullptr)) {
            client_.publish(m.topic, "offline", true, kQosRetainedInfo);
        }
        return;
    }
    if (m.payload.empty()) {
        // A retained message being deleted (which a broker with MQTT 3.1.1
        // sends on), or nothing at all: no command, and nothing to say.
        return;
    }
    if (m.retained) {
        // Subscriptions ask for no retained messages; a broker with MQTT
        // 3.1.1 sends them anyway. A retained command is an old one.
        if (m.topic.rfind(topics_.discoveryPrefix() + "/", 0) != 0) {
            log_("retained message on " + m.topic + " ignored");
        }
        return;
    }
    if (m.topic.rfind(topics_.discoveryPrefix() + "/", 0) == 0 &&
        m.topic != topics_.homeAssistantStatus()) {
        return;  // a config, this bridge's own on MQTT 3.1.1
    }
    if (m.topic == topics_.homeAssistantStatus()) {
        if (m.payload == "online") {
            log_("Home Assistant started: publishing every config and state again");
            publishAll();
        }
        return;
    }
    const Topics::Command command = topics_.parseCommandTopic(m.topic);
    if (command.kind == Topics::Command::None) {
        log_("message on " + m.topic + " ignored: not a command topic");
        return;
    }
    const auto it = cards_.find(command.card);
    if (it == cards_.end() || it->second->device == nullptr) {
        log_("command on " + m.topic + " ignored: no such card plugged in");
        return;
    }
    Card& card = *it->second;
    if (command.kind == Topics::Command::Light) {
        lightCommand(card, command.channel, m.payload);
    } else {
        limitCommand(card, command.channel, m.payload);
    }
}

void Bridge::lightCommand(Card& card, int channel, const std::string& payload) {
    const auto parsed = parseLightCommand(payload);
    if (const auto* error = std::get_if<ParseError>(&parsed)) {
        log_("command for " + describe(card) + " channel " + static_cast<char>('A' + channel) +
             " ignored: " + error->why + ": " + shown(payload));
        return;
    }
    if (!card.status) {
        log_("command for " + describe(card) + " ignored: its status is not known yet");
        return;
    }
    const LightCommand& c = std::get<LightCommand>(parsed);
    // On top of what an earlier command asked for, when the card has not
    // confirmed that yet: a command for B must not undo one for A.
    cardreports::Status want = card.target.value_or(*card.status);
    const std::size_t ch = static_cast<std::size_t>(channel);
    const uint8_t limit = want.limits[ch];
    if (!c.on) {
        want.powers[ch] = 0;
    } else if (c.brightness) {
        want.powers[ch] = std::min(*c.brightness, limit);
    } else if (want.powers[ch] == 0) {
        // ON alone: the last power the channel had, else full (its limit).
        const uint8_t last = card.lastOn[ch];
        want.powers[ch] = std::min(last > 0 ? last : limit, limit);
    }
    if (want.powers[ch] > 0) {
        card.lastOn[ch] = want.powers[ch];
    }
    card.target = want;
    card.resend->stop();
    const auto time = std::chrono::duration_cast<fade::Duration>(
        std::chrono::duration<double>(c.transition.value_or(0)));
    if (time > fade::Duration{0} || engine_.fading(*card.device)) {
        // Also a command at once while the card fades: the engine's next
        // step carries it with the other channels where they stand.
        card.timed[ch] = time > fade::Duration{0};
        card.resends = 1;
        card.engineCommand = engine_.fadeTo(*card.device, ch, want.powers[ch], time);
        if (!card.engineCommand) {
            card.timed[ch] = false;
            card.target.reset();
            return;
        }
        if (card.timed[ch]) {
            // Home Assistant's way with a transition: the target state at
            // once, the value it ended at once it is over, nothing between
            // (each state is a row in its recorder).
            card.status->powers[ch] = want.powers[ch];
            publishStates(card);
        }
        return;
    }
    card.timed[ch] = false;
    card.resends = 0;
    sendTarget(card);
}

void Bridge::limitCommand(Card& card, int channel, const std::string& payload) {
    const auto parsed = parseLimitCommand(payload);
    if (const auto* error = std::get_if<ParseError>(&parsed)) {
        log_("limit for " + describe(card) + " channel " + static_cast<char>('A' + channel) +
             " ignored: " + error->why + ": " + shown(payload));
        return;
    }
    if (!card.status) {
        log_("limit for " + describe(card) + " ignored: its status is not known yet");
        return;
    }
    cardreports::Status want = card.target.value_or(*card.status);
    const std::size_t ch = static_cast<std::size_t>(channel);
    want.limits[ch] = std::get<uint8_t>(parsed);
    // The power follows a limit set below it, as in the panel.
    want.powers[ch] = std::min(want.powers[ch], want.limits[ch]);
    card.target = want;
    card.resends = 1;
    card.resend->stop();
    // Through the engine, which pulls down what it fades from now on and
    // sends the limits report with the powers where they stand.
    if (const int error = engine_.setLimit(*card.device, ch, want.limits[ch]); error != 0) {
        log_(describe(card) + ": report 'c' not sent: " + std::strerror(error));
        card.target.reset();
        return;
    }
    if (!engine_.fading(*card.device)) {
        send(card, cardreports::statusRequest());
    }
    // Else the end of the fade asks for the status.
}

void Bridge::fadeEnded(hid::HidDevice& device, std::size_t channel, uint8_t value, fade::End end) {
    Card* card = byDevice(device);
    if (card == nullptr) {
        return;
    }
    card->timed[channel] = false;
    // Exactly where it ended: the target, or below it when a limit set
    // meanwhile held it down, or where a cancel stopped it. Also for a
    // command at once that the engine carried while another channel fades:
    // that fade may go on for an hour. A fade whose last value lost to a
    // newer report (a command at once) publishes nothing: the status read
    // back after that one tells.
    if ((end == fade::End::Reached || end == fade::End::Cancelled) && card->status) {
        card->status->powers[channel] = value;
        if (const auto held = engine_.state(device)) {
            card->status->limits = held->limits;
        }
        publishStates(*card);
    }
    if (end == fade::End::Failed) {
        // The system refused a report (the card went, or an error that a
        // status request would meet too): the command is given up, once.
        if (card->target) {
            log_(describe(*card) + ": the fade of channel " + static_cast<char>('A' + channel) +
                 " stopped at " + std::to_string(value) + ": a report to the card was refused");
        }
        card->target.reset();
        card->engineCommand = false;
        return;
    }
    if (card->engineCommand && !engine_.fading(device)) {
        card->engineCommand = false;
        if (card->target) {
            send(*card, cardreports::statusRequest());
        }
    }
}

void Bridge::sendTarget(Card& card) {
    const cardreports::Status& want = *card.target;
    // The limits report carries the powers too; the power report is enough
    // while the limits are what the card holds.
    const bool limitsChange = !card.status || card.status->limits != want.limits;
    const bool sent = send(card, limitsChange ? cardreports::limitsReport(want.limits, want.powers)
                                              : cardreports::powerReport(want.powers));
    if (sent) {
        ++card.resends;
        // The engine fades from what the card holds now.
        engine_.setState(*card.device, want);
        send(card, cardreports::statusRequest());
    } else {
        card.target.reset();
    }
}

void Bridge::refresh() {
    for (auto& [level, card] : cards_) {
        // Not while a request of the bridge's own waits in the card's queue
        // (a card that takes no reports holds it there: never more than one),
        // nor while a command or a fade of the bridge's is under way (it
        // asks when it is done).
        if (works(*card) && !card->asking && !card->target && !engine_.fading(*card->device)) {
            send(*card, cardreports::statusRequest());
        }
    }
}

bool Bridge::send(Card& card, const cardreports::ReportBuffer& report) {
    const char letter = static_cast<char>(report[1]);
    const bool ask = report == cardreports::statusRequest();
    // The queue never waits for the card: what became of the report comes
    // later. A card that stops taking reports is logged from the link, once
    // each way, for fades too; a write that fails otherwise is logged here,
    // once until one is written again.
    Card* c = &card;
    const bool wasAsking = card.asking;
    if (ask) {
        card.asking = true;  // before: the outcome may come at once
    }
    const int error = CardLink::send(
        *card.device, report, [this, c, letter, ask](const hid::SendOutcome& outcome) {
            if (ask) {
                c->asking = false;
            }
            switch (outcome.fate) {
                case hid::ReportFate::Written:
                    c->writeFailing = false;
                    break;
                case hid::ReportFate::Replaced:
                case hid::ReportFate::TimedOut:
                    break;  // a newer power report says it all; a stall is logged once
                case hid::ReportFate::Failed:
                    if (!std::exchange(c->writeFailing, true)) {
                        log_(describe(*c) + ": report '" + letter +
                             "' not written: " + std::strerror(outcome.result.error));
                    }
                    break;
            }
        });
    if (error != 0) {
        card.asking = wasAsking;
        log_(describe(card) + ": report '" + letter + "' not sent: " + std::strerror(error));
        return false;
    }
    return true;
}

}  // namespace mqtt
