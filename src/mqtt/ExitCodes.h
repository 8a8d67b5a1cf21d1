// What pelgrid-mqtt's exit status means; the values are those of sysexits.h
// (documented in pelgrid-mqtt.1). The service unit does not restart it after
// 77 or 78: a wrong password or a bad configuration stays wrong.
#pragma once

namespace mqtt {

enum ExitCode : int {
    kOk = 0,             // stopped by SIGTERM or SIGINT, after publishing offline
    kUsage = 64,         // EX_USAGE: bad command-line options
    kSystem = 71,        // EX_OSERR: the system refused what the program needs
    kNoPermission = 77,  // EX_NOPERM: the broker refused the credentials, or TLS failed
    kConfig = 78,        // EX_CONFIG: a bad configuration file, or an unreadable password file
};

}  // namespace mqtt
