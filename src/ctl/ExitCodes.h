// What pelgrid-ctl's exit status means; the values are those of sysexits.h
// (documented in pelgrid-ctl.1).
#pragma once

namespace ctl {

enum ExitCode : int {
    kOk = 0,
    kUsage = 64,         // EX_USAGE: bad arguments, a value outside 0..255
    kRefused = 65,       // EX_DATAERR: a power above its limit; nothing was sent
    kNoSuchCard = 69,    // EX_UNAVAILABLE: no card, no such card, or several to choose from
    kSystem = 71,        // EX_OSERR: the system refused what the program needs (a pipe)
    kCardGone = 74,      // EX_IOERR: the card went away, or a report could not be written
    kOutputFailed = 74,  // EX_IOERR: the standard output could not be written
    kTimeout = 75,       // EX_TEMPFAIL: no status report in time, or the change was undone
    kNoAccess = 77,      // EX_NOPERM: the card's node cannot be opened for reading and writing
};

// A fade stopped where it stood by a signal: 128 + the signal's number (130
// for SIGINT, 143 for SIGTERM, 129 for SIGHUP), as a shell reports it.
constexpr int interruptedBy(int signal) {
    return 128 + signal;
}

}  // namespace ctl
