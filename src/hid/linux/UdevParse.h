// Pure helpers of the hidraw/udev system: parsing of udev property text and
// the decisions that need no device. Nothing here calls udev or the kernel.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "DriverKeys.h"
#include "HidSystem.h"

namespace hid {

struct HidId {
    uint16_t bus = 0;
    uint16_t vendor = 0;
    uint16_t product = 0;

    friend bool operator==(const HidId&, const HidId&) = default;
};

// Parses the hid device's HID_ID property, "BBBB:VVVVVVVV:PPPPPPPP" in hex
// ("0003:00000000:00000016" is a USB device of vendor 0, product 0x16). Each
// field is 1 to 8 hex digits; the values are cut to 16 bits as the device
// carries them. nullopt when the text is not of that form.
std::optional<HidId> parseHidId(std::string_view text);

// Parses a hex number of at most 16 bits such as a USB device's bcdDevice
// ("0100"); surrounding white space is ignored.
std::optional<uint16_t> parseHex16(std::string_view text);

// What a refused open() of a hidraw node means. `appearedJustNow` is true
// when the node was added less than a moment ago: udev may not have applied
// its access rules yet.
OpenStatus classifyOpenError(int error, bool appearedJustNow);

// Devnodes the change monitor saw being added, with the time they were
// added, for as long as they count as new.
class RecentNodes {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kNewFor{1000};

    void added(const std::string& devnode, Clock::time_point when);
    void removed(const std::string& devnode);
    bool isNew(const std::string& devnode, Clock::time_point now) const;
    // Drops nodes that are no longer new.
    void prune(Clock::time_point now);

private:
    std::map<std::string, Clock::time_point> added_;
};

// The hidraw nodes of the last listing, by syspath, with their driver keys.
// A node keeps its description and its key for as long as listings show it.
class KnownNodes {
public:
    struct Node {
        DeviceInfo info;  // its driver key is given here
        std::string devnode;
        std::string identity;  // serial number, or physical path
    };
    // Describes a node not known yet; nullopt when it cannot be now.
    using Describe = std::function<std::optional<Node>(const std::string& syspath)>;

    // Takes in one listing, the syspaths in the system's order, and returns
    // the devices of those that are described, in that order. The nodes that
    // are gone are forgotten before the new ones get their keys. A node that
    // could not be described is tried again at the next listing.
    std::vector<DeviceInfo> update(const std::vector<std::string>& listed,
                                   const Describe& describe);
    const Node* find(const std::string& syspath) const;

private:
    std::map<std::string, Node> nodes_;
    DriverKeyRegistry driverKeys_;
};

}  // namespace hid
