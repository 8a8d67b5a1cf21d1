// A clock that moves only when the test moves it, and timers on it: the
// output queues' waits (a write's time limit, a back-off) run without real
// waiting.
#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "Timer.h"

namespace testutil {

class VirtualTime {
public:
    hid::Time now() const { return now_; }
    hid::Clock clock() {
        return [this] { return now_; };
    }
    // Timers that fire only from fireDue().
    hid::TimerFactory timers() {
        return [this](std::function<void()> fire) {
            auto slot = std::make_shared<Slot>();
            slot->fire = std::move(fire);
            slots_.push_back(slot);
            return std::make_unique<Handle>(slot);
        };
    }

    // The earliest time a running timer is due.
    std::optional<hid::Time> nextDue() const {
        std::optional<hid::Time> earliest;
        for (const auto& weak : slots_) {
            if (const auto slot = weak.lock(); slot && slot->due) {
                earliest = earliest ? std::min(*earliest, *slot->due) : *slot->due;
            }
        }
        return earliest;
    }
    // How many timers are running now.
    int running() const {
        return static_cast<int>(std::count_if(slots_.begin(), slots_.end(), [](const auto& weak) {
            const auto slot = weak.lock();
            return slot && slot->due;
        }));
    }

    // Moves the clock on (never back).
    void advanceTo(hid::Time t) { now_ = std::max(now_, t); }
    // Fires the timers due by now, earliest first, each once; true when one
    // fired.
    bool fireDue() {
        bool fired = false;
        for (;;) {
            std::shared_ptr<Slot> first;
            for (const auto& weak : slots_) {
                const auto slot = weak.lock();
                if (slot && slot->due && *slot->due <= now_ &&
                    (!first || *slot->due < *first->due)) {
                    first = slot;
                }
            }
            if (!first) {
                return fired;
            }
            first->due.reset();
            fired = true;
            first->fire();
        }
    }

private:
    struct Slot {
        std::optional<hid::Time> due;
        std::function<void()> fire;
    };
    class Handle : public hid::Timer {
    public:
        explicit Handle(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}
        void start(hid::Time due) override { slot_->due = due; }
        void stop() override { slot_->due.reset(); }

    private:
        std::shared_ptr<Slot> slot_;
    };

    hid::Time now_{};
    std::vector<std::weak_ptr<Slot>> slots_;
};

}  // namespace testutil
