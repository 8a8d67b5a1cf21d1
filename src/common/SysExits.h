// The exit statuses the programs share, with the values of sysexits.h. Each
// program's own ExitCodes.h says which of them it uses and what each means
// for it (and its manual page documents them).
#pragma once

namespace common {

enum ExitCode : int {
    kOk = 0,
    kUsage = 64,         // EX_USAGE: bad command-line arguments
    kDataError = 65,     // EX_DATAERR: the input was wrong
    kUnavailable = 69,   // EX_UNAVAILABLE: what was asked for is not there
    kSystem = 71,        // EX_OSERR: the system refused what the program needs
    kIoError = 74,       // EX_IOERR: a read or a write failed
    kTempFail = 75,      // EX_TEMPFAIL: try again later
    kNoPermission = 77,  // EX_NOPERM: not allowed
    kConfig = 78,        // EX_CONFIG: a bad configuration
};

}  // namespace common
