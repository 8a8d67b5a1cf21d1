// What pelgrid-mqtt's exit status means (documented in pelgrid-mqtt.1); the
// values are the shared sysexits.h ones. The service unit does not restart it
// after 77 or 78: a certificate that does not verify or a bad configuration
// stays wrong. A refused login is no exit: the program tries again itself.
#pragma once

#include "SysExits.h"

namespace mqtt {

enum ExitCode : int {
    kOk = common::kOk,                    // stopped by SIGTERM or SIGINT, after publishing offline
    kUsage = common::kUsage,              // bad command-line options
    kUnavailable = common::kUnavailable,  // --forget did not reach the broker in time
    kSystem = common::kSystem,            // the system refused what the program needs
    kNoPermission = common::kNoPermission,  // the broker's certificate does not verify
    kConfig = common::kConfig,  // a bad configuration file, or an unreadable password file
};

}  // namespace mqtt
