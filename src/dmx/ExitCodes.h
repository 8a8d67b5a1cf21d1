// What pelgrid-dmx's exit status means (documented in pelgrid-dmx.1); the
// values are the shared sysexits.h ones. The service unit does not restart
// it after 78: a bad configuration stays bad.
#pragma once

#include "SysExits.h"

namespace dmx {

enum ExitCode : int {
    kOk = common::kOk,          // stopped by SIGTERM or SIGINT
    kUsage = common::kUsage,    // bad command-line options
    kSystem = common::kSystem,  // a port that cannot be bound, no such address, no pipe
    kConfig = common::kConfig,  // a bad configuration file
};

}  // namespace dmx
