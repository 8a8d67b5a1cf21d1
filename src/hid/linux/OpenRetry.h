// How a refused open of a hidraw node is judged: a node refused right after
// it appeared may only be waiting for udev to apply its access rules, and is
// tried again soon; one refused later is present without access.
#pragma once

#include <chrono>
#include <map>
#include <string>

#include "HidSystem.h"

namespace hid {

// What a refused open() of a hidraw node means. `appearedJustNow` is true
// when the node was added less than a moment ago: udev may not have applied
// its access rules yet.
OpenStatus classifyOpenError(int error, bool appearedJustNow);

// Devnodes the change monitor saw being added, with the time they were
// added, for as long as they count as new.
class RecentNodes {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kNewFor{1000};

    void added(const std::string& devnode, Clock::time_point when);
    void removed(const std::string& devnode);
    bool isNew(const std::string& devnode, Clock::time_point now) const;
    // Drops nodes that are no longer new.
    void prune(Clock::time_point now);

private:
    std::map<std::string, Clock::time_point> added_;
};

}  // namespace hid
