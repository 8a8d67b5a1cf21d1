// sACN (ANSI E1.31) datagrams as they arrive on UDP port 5568: a data packet
// (root, framing and DMP layers), a synchronisation packet, or something this
// receiver does not use. Nothing here trusts a length field: every layer's
// length must match the datagram exactly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>

#include "Universe.h"

namespace dmx::sacn {

inline constexpr uint16_t kPort = 5568;
// Data universes, and the addresses sync packets may name.
inline constexpr uint16_t kFirstUniverse = 1;
inline constexpr uint16_t kLastUniverse = 63999;
inline constexpr uint8_t kMaxPriority = 200;
inline constexpr uint8_t kDefaultPriority = 100;

// A data packet (root vector 0x00000004, framing vector 0x00000002).
struct Data {
    Cid cid{};
    // The sender's name up to its first NUL, made safe to print: control
    // characters and bytes that are not UTF-8 become '?'.
    std::string sourceName;
    uint8_t priority = kDefaultPriority;  // 0-200
    uint16_t syncAddress = 0;             // 0: apply at once
    uint8_t sequence = 0;
    bool preview = false;     // options bit 0x80: for visualisers, not for output
    bool terminated = false;  // options bit 0x40: the source stops sending
    bool forceSync = false;   // options bit 0x20
    uint16_t universe = 0;    // 1-63999
    uint8_t startCode = 0;
    uint16_t slotCount = 0;  // property value count - 1: 0-512
    SlotValues slots{};      // slots[0..slotCount) from the packet, the rest 0
};

// A synchronisation packet (root vector 0x00000008, framing vector 0x00000001).
struct Sync {
    Cid cid{};
    uint8_t sequence = 0;
    uint16_t syncAddress = 0;  // 1-63999
};

// Well formed but not for this receiver (universe discovery).
struct Ignored {
    const char* reason;
};

// Not a well-formed sACN packet; the reason is a short static text for the
// log ("DMP layer: property value count 0").
struct Malformed {
    const char* reason;
};

using Packet = std::variant<Data, Sync, Ignored, Malformed>;

// Reads one datagram. Never throws; any bytes give one of the four.
Packet parse(std::span<const uint8_t> datagram);

}  // namespace dmx::sacn
