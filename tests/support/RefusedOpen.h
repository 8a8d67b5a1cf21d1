// The ways a node can refuse to open, for the controller's and the panel's
// tests alike: a node that failed outright is tried again at the next device
// change; one that refused access right after it appeared (its permissions
// may not be in place yet) is tried again soon by the controller on its own.
#pragma once

#include <ostream>
#include <string>

#include "FakeHidSystem.h"
#include "Pump.h"

namespace testutil {

struct RefusedOpen {
    const char* name;
    hid::OpenStatus status;
    bool retriedUnasked;  // tried again without a device change
};

inline void PrintTo(const RefusedOpen& c, std::ostream* os) {
    *os << c.name;
}

inline const RefusedOpen kRefusedOpens[] = {
    {"failed", hid::OpenStatus::Failed, false},
    {"notYet", hid::OpenStatus::NotYet, true},
};

// The node `instance`, plugged in with `c.status`, opens from now on. The
// retry the controller makes on its own is waited for until `listed` holds;
// otherwise a device change sets it off. False when the retry never came.
template <typename Predicate>
bool letOpen(fake::FakeHidSystem& system, const std::string& instance, const RefusedOpen& c,
             Predicate listed) {
    system.setOpenStatus(instance, hid::OpenStatus::ReadWrite);
    if (c.retriedUnasked) {
        return pumpUntil(listed);
    }
    system.notifyChange();
    return true;
}

}  // namespace testutil
