// A one-shot timer on a clock of the caller's: what the output queues and
// the fade engine wait on, so that tests can run them on a virtual clock.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace hid {

using Time = std::chrono::steady_clock::time_point;
using Clock = std::function<Time()>;

// start() replaces an earlier start; the handler given to the factory runs
// once at `due` (soon when it has passed; up to a millisecond before it, as
// Qt counts whole milliseconds), from the event loop, never inside start().
class Timer {
public:
    virtual ~Timer() = default;
    Timer() = default;
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    virtual void start(Time due) = 0;
    virtual void stop() = 0;
};
using TimerFactory = std::function<std::unique_ptr<Timer>(std::function<void()> fire)>;

// A precise QTimer on the given clock (the steady clock when empty), armed
// for the time left until `due`, rounded down to whole milliseconds.
std::unique_ptr<Timer> makeQtTimer(Clock clock, std::function<void()> fire);

}  // namespace hid
