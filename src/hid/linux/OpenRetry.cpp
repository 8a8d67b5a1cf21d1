#include "OpenRetry.h"

#include <cerrno>

namespace hid {

OpenStatus classifyOpenError(int error, bool appearedJustNow) {
    if (error == EACCES || error == EPERM) {
        return appearedJustNow ? OpenStatus::NotYet : OpenStatus::NoAccess;
    }
    // ENOENT, ENODEV, ENXIO: gone between the listing and the open; anything
    // else: not usable now. Either way it is left out of this refresh.
    return OpenStatus::Failed;
}

void RecentNodes::added(const std::string& devnode, Clock::time_point when) {
    added_[devnode] = when;
}

void RecentNodes::removed(const std::string& devnode) {
    added_.erase(devnode);
}

bool RecentNodes::isNew(const std::string& devnode, Clock::time_point now) const {
    const auto it = added_.find(devnode);
    return it != added_.end() && now - it->second < kNewFor;
}

void RecentNodes::prune(Clock::time_point now) {
    std::erase_if(added_, [now](const auto& entry) { return now - entry.second >= kNewFor; });
}

}  // namespace hid
