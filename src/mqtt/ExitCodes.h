// What pelgrid-mqtt's exit status means; the values are those of sysexits.h
// (documented in pelgrid-mqtt.1). The service unit does not restart it after
// 77 or 78: a certificate that does not verify or a bad configuration stays
// wrong. A refused login is no exit: the program tries again itself.
#pragma once

namespace mqtt {

enum ExitCode : int {
    kOk = 0,             // stopped by SIGTERM or SIGINT, after publishing offline
    kUsage = 64,         // EX_USAGE: bad command-line options
    kUnavailable = 69,   // EX_UNAVAILABLE: --forget did not reach the broker in time
    kSystem = 71,        // EX_OSERR: the system refused what the program needs
    kNoPermission = 77,  // EX_NOPERM: the broker's certificate does not verify
    kConfig = 78,        // EX_CONFIG: a bad configuration file, or an unreadable password file
};

}  // namespace mqtt
