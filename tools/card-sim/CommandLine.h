// The simulator's command line. The per-card settings (name, limits, ...)
// come from one table: each KEY is both an option --KEY VALUE, which sets it
// for every card, and a key of --card KEY=VALUE,..., which sets it for one
// card and wins over the option.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "Card.h"
#include "UsbCard.h"

namespace cardsim {

struct Options {
    std::vector<CardConfig> cards;  // at least one
    std::string uhid = "/dev/uhid";
    // --usb: every card a USB gadget on a software device controller
    // (dummy_hcd) instead of a uhid device.
    bool usb = false;
    UsbPaths usbPaths;
    bool ignoreStdin = false;
    bool help = false;  // --help: print usage() and do nothing else
};

class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reads the command line, argv[0] being the program. Throws UsageError with
// a message for the user when it cannot.
Options parseCommandLine(int argc, const char* const* argv);

// The text --help prints.
std::string usage();

}  // namespace cardsim
