// pelgrid-dmx as a whole: options, then the receiver over the cards of a HID
// system until SIGTERM or SIGINT. main() runs it on the Linux system; the
// tests run it in process on the in-memory one.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "HidSystem.h"

namespace dmx {

// Returns the exit code.
int run(const std::vector<std::string>& args, hid::HidSystem& system, std::ostream& out,
        std::ostream& err);

}  // namespace dmx
