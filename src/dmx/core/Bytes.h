// Reading fixed-layout network packets: big-endian fields at byte offsets of
// a datagram whose size has been checked first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace dmx::bytes {

inline uint16_t be16(std::span<const uint8_t> d, std::size_t at) {
    return static_cast<uint16_t>((d[at] << 8) | d[at + 1]);
}

inline uint32_t be32(std::span<const uint8_t> d, std::size_t at) {
    return (static_cast<uint32_t>(d[at]) << 24) | (static_cast<uint32_t>(d[at + 1]) << 16) |
           (static_cast<uint32_t>(d[at + 2]) << 8) | d[at + 3];
}

inline uint16_t le16(std::span<const uint8_t> d, std::size_t at) {
    return static_cast<uint16_t>(d[at] | (d[at + 1] << 8));
}

// Text from a fixed field, up to its first NUL, safe to print: control
// characters and bytes that do not form UTF-8 become '?'.
std::string printable(std::span<const uint8_t> field);

}  // namespace dmx::bytes
