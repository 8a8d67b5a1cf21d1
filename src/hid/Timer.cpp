#include "Timer.h"

#include <QTimer>

#include <algorithm>

namespace hid {

namespace {

class QtTimer : public Timer {
public:
    QtTimer(Clock clock, std::function<void()> fire) : clock_(std::move(clock)) {
        timer_.setSingleShot(true);
        // A coarse timer may fire up to 5 % late: a step of 20 ms a whole
        // millisecond.
        timer_.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer_, &QTimer::timeout, std::move(fire));
    }
    void start(Time due) override {
        // Whole milliseconds, rounded down: a caller that must not be late
        // takes what is due within a millisecond when it fires, and a wait
        // does not come a millisecond late each time.
        const auto left = std::chrono::floor<std::chrono::milliseconds>(due - clock_());
        timer_.start(std::max(left, std::chrono::milliseconds{0}));
    }
    void stop() override { timer_.stop(); }

private:
    Clock clock_;
    QTimer timer_;
};

}  // namespace

std::unique_ptr<Timer> makeQtTimer(Clock clock, std::function<void()> fire) {
    if (!clock) {
        clock = [] { return std::chrono::steady_clock::now(); };
    }
    return std::make_unique<QtTimer>(std::move(clock), std::move(fire));
}

}  // namespace hid
