// What pelgrid-ctl's exit status means (documented in pelgrid-ctl.1); the
// values are the shared sysexits.h ones.
#pragma once

#include "SysExits.h"

namespace ctl {

enum ExitCode : int {
    kOk = common::kOk,
    kUsage = common::kUsage,             // bad arguments, a value outside 0..255
    kRefused = common::kDataError,       // a power above its limit; nothing was sent
    kNoSuchCard = common::kUnavailable,  // no card, no such card, or several to choose from
    kSystem = common::kSystem,           // the system refused what the program needs (a pipe)
    kCardGone = common::kIoError,        // the card went away, or a report could not be written
    kOutputFailed = common::kIoError,    // the standard output could not be written
    kTimeout = common::kTempFail,        // no status report in time, or the change was undone
    kNoAccess = common::kNoPermission,   // the card's node cannot be opened for reading and writing
};

// A fade stopped where it stood by a signal: 128 + the signal's number (130
// for SIGINT, 143 for SIGTERM, 129 for SIGHUP), as a shell reports it.
constexpr int interruptedBy(int signal) {
    return 128 + signal;
}

}  // namespace ctl
