// Fades: a card's powers moving from where they stand to a target over a
// time, linearly in the power value, as a stream of power reports. The card
// has no fade of its own; every step is a report from the host.
//
// One engine serves any number of cards and their three channels, each
// channel on its own time line. Each step is one power report carrying all
// three powers of a card, sent every kStep (on one grid for all cards, so
// that they wake up together) and at the end of each channel's time, and
// only when a value changed since the last one. A card that is slower than that gets the next
// step only once the outcome of the previous report came: one report per
// write the card completes, always the newest value, never a backlog. The
// last report of a fade carries exactly its target, at the end of its time
// (or, on a slower card, with the first write after it).
//
// The engine runs on the event loop of the thread that uses the devices. It
// has a timer only while something fades; nothing wakes it up otherwise.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>

#include "CardReports.h"
#include "HidDevice.h"
#include "Timer.h"

namespace fade {

using Clock = std::chrono::steady_clock;
using Time = Clock::time_point;
using Duration = std::chrono::nanoseconds;

// The one timer the engine runs on (see hid::Timer); a step due within
// Engine::kTimerSlack goes out when it fires.
using Timer = hid::Timer;
using TimerFactory = hid::TimerFactory;

// How a channel's fade ended.
enum class End {
    Reached,    // the card took the report with the last value
    Cancelled,  // stopped where it stood (cancel())
    Failed,     // the system refused a report to the card (it went, or an error)
    // A newer report of someone else's took the place of the one with the
    // last value: the card gets that one, not the engine's.
    Replaced,
};

// When the next step goes out.
enum class Pacing {
    // Once the previous report's outcome came (the default): one report
    // in the card's queue at a time.
    Outcome,
    // Every step on time, whatever the card has taken: the output queue's
    // newest-value-wins merges what a slow card has not. Kept to measure
    // against the default.
    Timer,
};

class Engine {
public:
    // The interval of the steps while the card keeps up: 50 a second.
    static constexpr std::chrono::milliseconds kStep{20};
    // How early the timer may fire: a step due within this goes out when it
    // fires, carrying the values of its due time.
    static constexpr std::chrono::milliseconds kTimerSlack{1};

    struct Listener {
        // The card took a power or limits report of the engine's: the powers
        // it holds now. At most once per progress interval per card
        // (setProgressInterval); the end of each fade is told by `ended`.
        std::function<void(hid::HidDevice&, const cardreports::Bytes& powers)> progress;
        // A channel's fade is over, at `value`. A fade replaced by a newer
        // fadeTo() of the same channel does not end: the newer one does.
        std::function<void(hid::HidDevice&, std::size_t channel, uint8_t value, End)> ended;
    };

    // On the steady clock and Qt's timers.
    Engine();
    // On a clock and timers of the caller's (tests run on a virtual clock).
    Engine(std::function<Time()> clock, const TimerFactory& timers);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // The listener may call any of the engine's functions.
    void setListener(Listener listener) { listener_ = std::move(listener); }
    void setProgressInterval(Duration interval) { progressInterval_ = interval; }
    void setPacing(Pacing pacing) { pacing_ = pacing; }

    // What the card holds, from its status report: the engine fades a card
    // only once it knows it. Later calls (a status that someone else asked
    // for) take the limits (clamping what fades, as setLimits() does, but
    // sending nothing) and the powers of the channels that are not fading.
    void setState(hid::HidDevice& device, const cardreports::Status& status);
    // The limits and the powers as the engine last sent or was told them;
    // nothing for a card it does not know.
    std::optional<cardreports::Status> state(const hid::HidDevice& device) const;

    // Fades `channel` from the value it stands at (the one last sent, also
    // in the middle of a fade) to `target` (clamped to the channel's limit)
    // over `duration`; 0 sets it with the next report. Calls made in one
    // turn of the event loop share their reports. False for a card that is
    // not known or a channel out of range.
    bool fadeTo(hid::HidDevice& device, std::size_t channel, uint8_t target, Duration duration);
    // Sends the limits report now (the card's powers pulled down to the new
    // limits) and clamps what fades: the rest of a fade stays at or below
    // the limit and ends at it when its target is higher. A limit raised
    // later does not raise the rest of a fade that was clamped. Returns 0 or
    // the error of the send (ENODEV for a card that is not known).
    int setLimits(hid::HidDevice& device, const cardreports::Bytes& limits);
    // The same for one channel's limit, the others as they are (EINVAL for
    // a channel out of range).
    int setLimit(hid::HidDevice& device, std::size_t channel, uint8_t limit);
    // Stops a channel's fade (or all of the card's) where it stands: the
    // card keeps the value last sent.
    void cancel(hid::HidDevice& device, std::size_t channel);
    void cancel(hid::HidDevice& device);
    // Forgets the card (released or unplugged): its fades stop silently and
    // the outcomes of reports sent to it are ignored.
    void forget(hid::HidDevice& device);

    // A channel (of any card, or of this one) has steps to go.
    bool fading() const;
    bool fading(const hid::HidDevice& device) const;
    // Since when the engine has been waiting for the card to take a report
    // of its own; nothing when it is not waiting.
    std::optional<Time> waitingSince(const hid::HidDevice& device) const;

private:
    struct Channel;
    struct Card;
    struct Ending;
    struct Event;

    Card* find(const hid::HidDevice& device) const;
    uint8_t valueAt(const Channel& channel, Time now) const;
    // The time the channel's next step is due.
    Time dueOf(const Card& card, const Channel& channel) const;
    void updateDue(Card& card);
    void step(Card& card, Time now, std::vector<Event>& events);
    // Queues a report of the engine's, which carries the last values of
    // `endings`; the error when the system refused it.
    int send(Card& card, const cardreports::ReportBuffer& report,
             const std::vector<Ending>& endings, Time now, std::vector<Event>& events);
    // `sent` numbers the report among the card's reports of the engine's.
    void onOutcome(const std::weak_ptr<Card>& weak, const hid::SendOutcome& outcome,
                   const cardreports::Bytes& powers, unsigned sent);
    // Ends the fades whose last value went out with a report up to `sent`.
    void endUpTo(Card& card, unsigned sent, End how, std::vector<Event>& events);
    void fail(Card& card, std::vector<Event>& events);
    void onTimer();
    void schedule();
    void dispatch(std::vector<Event>& events);

    std::function<Time()> clock_;
    std::unique_ptr<Timer> timer_;
    bool timerRunning_ = false;
    Time timerDue_{};
    // Where the grid of the steps began: the start of the first fade after
    // a time without any.
    Time anchor_{};
    Listener listener_;
    Duration progressInterval_{0};
    Pacing pacing_ = Pacing::Outcome;
    std::unordered_map<const hid::HidDevice*, std::shared_ptr<Card>> cards_;
};

}  // namespace fade
