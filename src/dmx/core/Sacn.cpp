#include "Sacn.h"

#include <algorithm>
#include <array>

#include "Bytes.h"

namespace dmx::sacn {

namespace {

using bytes::be16;
using bytes::be32;

// Root layer: preamble size, postamble size, packet identifier.
constexpr std::array<uint8_t, 16> kRootHeader = {0x00, 0x10, 0x00, 0x00, 'A', 'S',  'C',  '-',
                                                 'E',  '1',  '.',  '1',  '7', 0x00, 0x00, 0x00};
constexpr uint32_t kVectorRootData = 0x00000004;
constexpr uint32_t kVectorRootExtended = 0x00000008;
constexpr uint32_t kVectorFramingData = 0x00000002;
constexpr uint32_t kVectorExtendedSync = 0x00000001;
constexpr uint32_t kVectorExtendedDiscovery = 0x00000002;
constexpr uint8_t kVectorDmpSetProperty = 0x02;
constexpr uint8_t kDmpAddressAndDataType = 0xA1;

// Where each layer starts, and the fixed sizes.
constexpr std::size_t kRootAt = 16;
constexpr std::size_t kFramingAt = 38;
constexpr std::size_t kDmpAt = 115;
constexpr std::size_t kStartCodeAt = 125;
constexpr std::size_t kSyncSize = 49;
constexpr std::size_t kDiscoveryMinSize = 120;
constexpr std::size_t kMaxDataSize = kStartCodeAt + 513;

constexpr uint8_t kOptionPreview = 0x80;
constexpr uint8_t kOptionTerminated = 0x40;
constexpr uint8_t kOptionForceSync = 0x20;

// A PDU's flags and length: the flags nibble is always 0x7 here, and the
// length counts from the field itself to the end of the datagram.
bool layerFits(std::span<const uint8_t> d, std::size_t at) {
    const uint16_t word = be16(d, at);
    return (word >> 12) == 0x7 && (word & 0x0FFFU) == d.size() - at;
}

bool isUniverse(uint16_t u) {
    return u >= kFirstUniverse && u <= kLastUniverse;
}

Packet parseData(std::span<const uint8_t> d) {
    if (d.size() < kStartCodeAt + 1) {
        return Malformed{"data packet truncated"};
    }
    if (d.size() > kMaxDataSize) {
        return Malformed{"data packet longer than 513 values"};
    }
    if (!layerFits(d, kFramingAt)) {
        return Malformed{"framing layer: flags or length"};
    }
    if (be32(d, kFramingAt + 2) != kVectorFramingData) {
        return Malformed{"framing layer: vector"};
    }
    if (!layerFits(d, kDmpAt)) {
        return Malformed{"DMP layer: flags or length"};
    }
    if (d[kDmpAt + 2] != kVectorDmpSetProperty) {
        return Malformed{"DMP layer: vector"};
    }
    if (d[kDmpAt + 3] != kDmpAddressAndDataType) {
        return Malformed{"DMP layer: address and data type"};
    }
    if (be16(d, kDmpAt + 4) != 0x0000) {
        return Malformed{"DMP layer: first property address"};
    }
    if (be16(d, kDmpAt + 6) != 0x0001) {
        return Malformed{"DMP layer: address increment"};
    }
    // The datagram's size is 126-638 bytes here: a count that matches it is
    // 1-513.
    const uint16_t count = be16(d, kDmpAt + 8);
    if (count != d.size() - kStartCodeAt) {
        return Malformed{"DMP layer: property value count and length differ"};
    }
    Data data;
    std::copy_n(d.begin() + 22, 16, data.cid.begin());
    data.sourceName = bytes::printable(d.subspan(44, 64));
    data.priority = d[108];
    if (data.priority > kMaxPriority) {
        return Malformed{"framing layer: priority above 200"};
    }
    data.syncAddress = be16(d, 109);
    if (data.syncAddress != 0 && !isUniverse(data.syncAddress)) {
        return Malformed{"framing layer: synchronisation address"};
    }
    data.sequence = d[111];
    const uint8_t options = d[112];
    data.preview = (options & kOptionPreview) != 0;
    data.terminated = (options & kOptionTerminated) != 0;
    data.forceSync = (options & kOptionForceSync) != 0;
    data.universe = be16(d, 113);
    if (!isUniverse(data.universe)) {
        return Malformed{"framing layer: universe"};
    }
    data.startCode = d[kStartCodeAt];
    data.slotCount = static_cast<uint16_t>(count - 1);
    std::copy_n(d.begin() + kStartCodeAt + 1, data.slotCount, data.slots.begin());
    return data;
}

Packet parseExtended(std::span<const uint8_t> d) {
    if (d.size() < kFramingAt + 6) {
        return Malformed{"extended packet truncated"};
    }
    if (!layerFits(d, kFramingAt)) {
        return Malformed{"framing layer: flags or length"};
    }
    const uint32_t vector = be32(d, kFramingAt + 2);
    if (vector == kVectorExtendedDiscovery) {
        if (d.size() < kDiscoveryMinSize) {
            return Malformed{"universe discovery truncated"};
        }
        return Ignored{"universe discovery"};
    }
    if (vector != kVectorExtendedSync) {
        return Malformed{"framing layer: vector"};
    }
    if (d.size() != kSyncSize) {
        return Malformed{"synchronisation packet size"};
    }
    Sync sync;
    std::copy_n(d.begin() + 22, 16, sync.cid.begin());
    sync.sequence = d[44];
    sync.syncAddress = be16(d, 45);
    if (!isUniverse(sync.syncAddress)) {
        return Malformed{"synchronisation address"};
    }
    return sync;
}

}  // namespace

Packet parse(std::span<const uint8_t> d) {
    if (d.size() < kFramingAt) {
        return Malformed{"shorter than a root layer"};
    }
    if (!std::equal(kRootHeader.begin(), kRootHeader.end(), d.begin())) {
        return Malformed{"not an ACN packet"};
    }
    if (!layerFits(d, kRootAt)) {
        return Malformed{"root layer: flags or length"};
    }
    switch (be32(d, kRootAt + 2)) {
        case kVectorRootData:
            return parseData(d);
        case kVectorRootExtended:
            return parseExtended(d);
        default:
            return Malformed{"root layer: vector"};
    }
}

}  // namespace dmx::sacn
