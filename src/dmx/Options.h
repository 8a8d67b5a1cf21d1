// pelgrid-dmx's options: from the command line and from a configuration file
// whose keys are the long option names ("universe = 3"); the command line
// wins over the file. A --patch on the command line replaces the file's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "CommandLine.h"

namespace dmx {

// Universe numbers: sACN universes are 1-63999; Art-Net port-addresses
// 0-32767 (universe 0 is Art-Net only).
inline constexpr int kMaxUniverse = 63999;
inline constexpr int kMaxArtNetUniverse = 0x7FFF;
// A card takes three slots: its first is at most 510.
inline constexpr int kMaxAddress = 510;

// One card put at a universe and address of its own.
struct Patch {
    std::string card;  // a serial, or the port of a card without one
    uint16_t universe = 1;
    uint16_t address = 1;  // the slot of channel A, 1-510
    friend bool operator==(const Patch&, const Patch&) = default;
};
// "CARD=U/A" (or "CARD U/A", as the file writes it); nullopt when malformed.
std::optional<Patch> parsePatch(const std::string& text);

enum class OnLoss { Hold, Zero };

struct Options {
    uint16_t universe = 1;
    uint16_t address = 1;
    std::vector<Patch> patches;  // once any is given, only these cards follow
    bool sacn = true;
    bool artNet = true;
    std::optional<std::string> bind;  // an IPv4 address of this machine; unset: all
    std::string name = "Pelgrid dimmer";
    OnLoss onLoss = OnLoss::Hold;
    // The ports, fixed by the protocols; the tests take free ones (0 asks
    // the system for one). Art-Net replies go to the poller's address at
    // artNetReplyPort, 0 meaning the port the poll came from.
    uint16_t sacnPort = 5568;
    uint16_t artNetPort = 6454;
    uint16_t artNetReplyPort = 6454;

    // The universes the cards are on, each once, in order.
    std::vector<uint16_t> universes() const;
};

// The exit code, output and error line are for when the program should not run.
struct Parsed : common::Ending {
    std::optional<Options> options;  // set when the program should run
};

// Parses the arguments (without the program name) and the configuration file
// that --config names, if any. Bad options give 64, a bad or unreadable
// configuration file 78.
Parsed parseOptions(const std::vector<std::string>& args);

}  // namespace dmx
