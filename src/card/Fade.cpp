#include "Fade.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

namespace fade {

namespace {

cardreports::Bytes powersOf(const cardreports::ReportBuffer& report) {
    // Power and limits reports both carry the powers in bytes 5 to 7.
    return {report[5], report[6], report[7]};
}

}  // namespace

struct Engine::Channel {
    bool active = false;
    uint8_t from = 0;
    uint8_t target = 0;
    // The lowest limit the channel had since the fade began.
    uint8_t cap = 255;
    Time start{};
    Duration duration{0};
    // Counts the fades of the channel: the outcome of a report that carried
    // the last value of an earlier fade ends nothing.
    unsigned generation = 0;

    Time end() const { return start + duration; }
};

struct Engine::Card {
    hid::HidDevice* device = nullptr;
    cardreports::Bytes limits{};
    // The powers last sent (or told by setState): what the card holds once
    // it has taken what was sent.
    cardreports::Bytes powers{};
    std::array<Channel, cardreports::kChannels> channels{};
    // A report of the engine's was refused: the card may hold older values,
    // so the next step goes out even when nothing changed.
    bool unsure = false;
    int inFlight = 0;
    // The engine's reports to the card so far: numbers them.
    unsigned sent = 0;
    // Fades whose last value went out and whose report's fate is not known.
    std::vector<Ending> endings;
    Time waitingSince{};
    std::optional<Time> lastSent;
    std::optional<Time> due;
    std::optional<Time> lastProgress;
};

// A channel whose fade ends with the report that carries its last value.
struct Engine::Ending {
    std::size_t channel = 0;
    unsigned generation = 0;
    uint8_t value = 0;
    // The number of the first report that carried it: any later report of
    // the engine's carries it too.
    unsigned sent = 0;
};

// What the listener is told once the engine's state is consistent again.
struct Engine::Event {
    hid::HidDevice* device = nullptr;
    bool progress = false;
    cardreports::Bytes powers{};
    std::size_t channel = 0;
    uint8_t value = 0;
    End end = End::Reached;
};

Engine::Engine() : Engine({}, {}) {}

Engine::Engine(std::function<Time()> clock, const TimerFactory& timers)
    : clock_(clock ? std::move(clock) : [] { return Clock::now(); }) {
    auto fire = [this] { onTimer(); };
    timer_ = timers ? timers(fire) : hid::makeQtTimer(clock_, fire);
}

Engine::~Engine() = default;

Engine::Card* Engine::find(const hid::HidDevice& device) const {
    const auto it = cards_.find(&device);
    return it == cards_.end() ? nullptr : it->second.get();
}

uint8_t Engine::valueAt(const Channel& channel, Time now) const {
    const Duration elapsed = now - channel.start;
    int line = channel.target;
    if (elapsed < channel.duration) {
        // Rounded to the nearest value, halves away from the start: the
        // values follow the line in order and the last is the target.
        const int64_t span = std::abs(channel.target - channel.from);
        const int64_t d = channel.duration.count();
        const int64_t e = std::max<int64_t>(elapsed.count(), 0);
        const auto k = static_cast<int>((2 * span * e + d) / (2 * d));
        line = channel.from + (channel.target >= channel.from ? k : -k);
    }
    return static_cast<uint8_t>(std::min(line, int{channel.cap}));
}

Time Engine::dueOf(const Card& card, const Channel& channel) const {
    const Time end = channel.end();
    const Time now = clock_();
    if (now >= end) {
        return end;
    }
    // Steps fall on one grid of kStep for all cards: a late timer does not
    // make the next step later, and cards fading together wake up together.
    const Time last =
        std::max(card.lastSent ? std::max(*card.lastSent, channel.start) : channel.start, anchor_);
    const Time rhythm = anchor_ + ((last - anchor_) / kStep + 1) * kStep;
    const auto i = static_cast<std::size_t>(&channel - card.channels.data());
    if (card.unsure || valueAt(channel, now) != card.powers[i]) {
        return std::min(end, rhythm);
    }
    // Nothing to send before the line reaches its next value: a slow fade
    // wakes up only when there is something to say.
    const int64_t span = std::abs(channel.target - channel.from);
    if (span == 0) {
        return end;
    }
    const bool up = channel.target >= channel.from;
    const int64_t d = channel.duration.count();
    const int64_t e = (now - channel.start).count();
    int64_t k = (2 * span * e + d) / (2 * d);  // steps of the line so far
    if (card.powers[i] == channel.cap) {
        // Held at a limit: going up it stays there to the end; going down
        // it moves once the line passes below it.
        if (up) {
            return end;
        }
        k = std::max<int64_t>(k, channel.from - channel.cap);
    }
    // The first elapsed time at which the rounded value reaches k + 1.
    const int64_t next = (d * (2 * k + 1) + 2 * span - 1) / (2 * span);
    return std::min(end, std::max(rhythm, channel.start + Duration{next}));
}

void Engine::updateDue(Card& card) {
    card.due.reset();
    for (const Channel& channel : card.channels) {
        if (channel.active) {
            const Time due = dueOf(card, channel);
            card.due = card.due ? std::min(*card.due, due) : due;
        }
    }
}

void Engine::step(Card& card, Time now, std::vector<Event>& events) {
    cardreports::Bytes powers = card.powers;
    std::vector<Ending> endings;
    for (std::size_t i = 0; i < card.channels.size(); ++i) {
        Channel& channel = card.channels[i];
        if (!channel.active) {
            continue;
        }
        powers[i] = valueAt(channel, now);
        if (now >= channel.end()) {
            channel.active = false;
            endings.push_back({i, channel.generation, powers[i]});
        }
    }
    if (powers != card.powers || card.unsure) {
        send(card, cardreports::powerReport(powers), endings, now, events);
    } else {
        // The card holds (or is about to take) these values already.
        for (const Ending& ending : endings) {
            events.push_back({card.device, false, {}, ending.channel, ending.value, End::Reached});
        }
    }
    updateDue(card);
}

int Engine::send(Card& card, const cardreports::ReportBuffer& report,
                 const std::vector<Ending>& endings, Time now, std::vector<Event>& events) {
    const cardreports::Bytes powers = powersOf(report);
    const unsigned number = ++card.sent;
    for (Ending ending : endings) {
        ending.sent = number;
        card.endings.push_back(ending);
    }
    std::weak_ptr<Card> weak = cards_.at(card.device);
    const int refused = cardreports::sendReport(
        *card.device, report, [this, weak, powers, number](const hid::SendOutcome& outcome) {
            onOutcome(weak, outcome, powers, number);
        });
    if (refused != 0) {
        fail(card, events);
        return refused;
    }
    if (card.inFlight == 0) {
        card.waitingSince = clock_();
    }
    ++card.inFlight;
    card.lastSent = now;
    card.unsure = false;
    card.powers = powers;
    return 0;
}

void Engine::onOutcome(const std::weak_ptr<Card>& weak, const hid::SendOutcome& outcome,
                       const cardreports::Bytes& powers, unsigned sent) {
    // The card may have been forgotten, and the engine gone with it.
    const std::shared_ptr<Card> card = weak.lock();
    if (!card) {
        return;
    }
    const Time now = clock_();
    --card->inFlight;
    card->waitingSince = now;
    std::vector<Event> events;
    switch (outcome.fate) {
        case hid::ReportFate::Written:
            if (listener_.progress &&
                (!card->lastProgress || now - *card->lastProgress >= progressInterval_)) {
                card->lastProgress = now;
                events.push_back({card->device, true, powers, 0, 0, End::Reached});
            }
            endUpTo(*card, sent, End::Reached, events);
            break;
        case hid::ReportFate::TimedOut:
        case hid::ReportFate::Replaced:
            // The output queue alone sends a report again: one that timed
            // out goes again until the card takes it, unless a newer one of
            // its class took its place. So this one lost to a newer report,
            // and is never sent again: a newer command always wins. When
            // the newer one is the engine's, it carries these fades' last
            // values too and ends them; else it is someone else's, and
            // the card ends with that.
            if (card->sent == sent) {
                endUpTo(*card, sent, End::Replaced, events);
            }
            break;
        case hid::ReportFate::Failed:
            fail(*card, events);
            break;
    }
    updateDue(*card);
    if ((pacing_ == Pacing::Timer || card->inFlight == 0) && card->due && *card->due <= now) {
        step(*card, now, events);
    }
    schedule();
    dispatch(events);
}

void Engine::endUpTo(Card& card, unsigned sent, End how, std::vector<Event>& events) {
    std::erase_if(card.endings, [&](const Ending& ending) {
        if (ending.sent > sent) {
            return false;
        }
        if (card.channels[ending.channel].generation == ending.generation) {
            events.push_back({card.device, false, {}, ending.channel, ending.value, how});
        }
        return true;
    });
}

void Engine::fail(Card& card, std::vector<Event>& events) {
    card.unsure = true;
    endUpTo(card, card.sent, End::Failed, events);
    for (std::size_t i = 0; i < card.channels.size(); ++i) {
        Channel& channel = card.channels[i];
        if (channel.active) {
            channel.active = false;
            events.push_back({card.device, false, {}, i, card.powers[i], End::Failed});
        }
    }
    card.due.reset();
}

void Engine::onTimer() {
    timerRunning_ = false;
    const Time now = clock_();
    std::vector<Event> events;
    for (auto& [device, card] : cards_) {
        // A step due within the timer's resolution goes out now, with the
        // values of its due time: the timer may fire that much early (see
        // QtTimer), and the steps keep to their grid either way.
        if (card->due && *card->due <= now + kTimerSlack &&
            (pacing_ == Pacing::Timer || card->inFlight == 0)) {
            step(*card, std::max(now, *card->due), events);
        }
    }
    schedule();
    dispatch(events);
}

void Engine::schedule() {
    std::optional<Time> earliest;
    for (const auto& [device, card] : cards_) {
        // A card that has not taken the last step is stepped by its outcome,
        // not by the timer.
        if (card->due && (pacing_ == Pacing::Timer || card->inFlight == 0)) {
            earliest = earliest ? std::min(*earliest, *card->due) : *card->due;
        }
    }
    if (!earliest) {
        if (timerRunning_) {
            timer_->stop();
            timerRunning_ = false;
        }
        return;
    }
    if (!timerRunning_ || timerDue_ != *earliest) {
        timerDue_ = *earliest;
        timerRunning_ = true;
        timer_->start(*earliest);
    }
}

void Engine::dispatch(std::vector<Event>& events) {
    for (const Event& event : events) {
        // An earlier handler may have forgotten the card.
        if (find(*event.device) == nullptr) {
            continue;
        }
        if (event.progress) {
            if (listener_.progress) {
                listener_.progress(*event.device, event.powers);
            }
        } else if (listener_.ended) {
            listener_.ended(*event.device, event.channel, event.value, event.end);
        }
    }
    events.clear();
}

void Engine::setState(hid::HidDevice& device, const cardreports::Status& status) {
    auto& slot = cards_[&device];
    if (!slot) {
        slot = std::make_shared<Card>();
        slot->device = &device;
        slot->limits = status.limits;
        slot->powers = status.powers;
        return;
    }
    Card& card = *slot;
    card.limits = status.limits;
    for (std::size_t i = 0; i < card.channels.size(); ++i) {
        Channel& channel = card.channels[i];
        if (channel.active) {
            channel.cap = std::min(channel.cap, status.limits[i]);
        } else {
            card.powers[i] = status.powers[i];
        }
    }
    updateDue(card);
    schedule();
}

std::optional<cardreports::Status> Engine::state(const hid::HidDevice& device) const {
    const Card* card = find(device);
    if (card == nullptr) {
        return std::nullopt;
    }
    return cardreports::Status{card->limits, card->powers};
}

bool Engine::fadeTo(hid::HidDevice& device, std::size_t channel, uint8_t target,
                    Duration duration) {
    Card* card = find(device);
    if (card == nullptr || channel >= card->channels.size()) {
        return false;
    }
    if (!fading()) {
        anchor_ = clock_();  // the grid of the steps starts with the first fade
    }
    Channel& c = card->channels[channel];
    c.active = true;
    ++c.generation;
    // From the value last sent: a fade that replaces another goes on from
    // where that one stands on the wire, without a jump.
    c.from = card->powers[channel];
    c.cap = card->limits[channel];
    c.target = std::min(target, c.cap);
    c.start = clock_();
    c.duration = std::max(duration, Duration{0});
    // The first step runs from the timer, never inside this call: the
    // channels set in one turn go out in one report.
    updateDue(*card);
    schedule();
    return true;
}

int Engine::setLimits(hid::HidDevice& device, const cardreports::Bytes& limits) {
    Card* card = find(device);
    if (card == nullptr) {
        return ENODEV;
    }
    const Time now = clock_();
    cardreports::Bytes powers = card->powers;
    for (std::size_t i = 0; i < card->channels.size(); ++i) {
        card->limits[i] = limits[i];
        powers[i] = std::min(powers[i], limits[i]);
        Channel& channel = card->channels[i];
        if (channel.active) {
            channel.cap = std::min(channel.cap, limits[i]);
        }
    }
    std::vector<Event> events;
    const int error = send(*card, cardreports::limitsReport(limits, powers), {}, now, events);
    updateDue(*card);
    schedule();
    dispatch(events);
    return error;
}

int Engine::setLimit(hid::HidDevice& device, std::size_t channel, uint8_t limit) {
    const Card* card = find(device);
    if (card == nullptr) {
        return ENODEV;
    }
    if (channel >= card->limits.size()) {
        return EINVAL;
    }
    cardreports::Bytes limits = card->limits;
    limits[channel] = limit;
    return setLimits(device, limits);
}

void Engine::cancel(hid::HidDevice& device, std::size_t channel) {
    Card* card = find(device);
    if (card == nullptr || channel >= card->channels.size() || !card->channels[channel].active) {
        return;
    }
    Channel& c = card->channels[channel];
    c.active = false;
    ++c.generation;
    std::vector<Event> events{
        {card->device, false, {}, channel, card->powers[channel], End::Cancelled}};
    updateDue(*card);
    schedule();
    dispatch(events);
}

void Engine::cancel(hid::HidDevice& device) {
    for (std::size_t i = 0; i < cardreports::kChannels; ++i) {
        cancel(device, i);
    }
}

void Engine::forget(hid::HidDevice& device) {
    cards_.erase(&device);
    schedule();
}

bool Engine::fading() const {
    return std::any_of(cards_.begin(), cards_.end(),
                       [](const auto& entry) { return entry.second->due.has_value(); });
}

bool Engine::fading(const hid::HidDevice& device) const {
    const Card* card = find(device);
    return card != nullptr && card->due.has_value();
}

std::optional<Time> Engine::waitingSince(const hid::HidDevice& device) const {
    const Card* card = find(device);
    if (card == nullptr || card->inFlight == 0) {
        return std::nullopt;
    }
    return card->waitingSince;
}

}  // namespace fade
