// What the receiver's parsers and merger share: a universe's 512 slot values,
// which of them a source has given, and who sent a packet.
//
// Everything under src/dmx/core is pure: no sockets, no event loop, no clock
// read. The program hands in the bytes of a datagram, the sender's address
// and the time it was received, and gets back what to do.
#pragma once

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <string>

namespace dmx {

// The slots of one DMX universe, slot 1 at index 0.
inline constexpr std::size_t kSlotCount = 512;
using SlotValues = std::array<uint8_t, kSlotCount>;
// Bit i set: slot i+1 has a value from the network.
using SlotMask = std::bitset<kSlotCount>;

// An sACN component identifier (the sender's CID).
using Cid = std::array<uint8_t, 16>;

// A UDP sender: IPv4 address in host order (a.b.c.d is a<<24 | b<<16 | c<<8 | d)
// and port.
struct Endpoint {
    uint32_t ipv4 = 0;
    uint16_t port = 0;
    friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// "a.b.c.d:port".
std::string toString(const Endpoint& endpoint);

}  // namespace dmx
