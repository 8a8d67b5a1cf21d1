// Parsing of the udev property and sysfs attribute texts the hidraw system
// reads. Nothing here calls udev or the kernel.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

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

}  // namespace hid
