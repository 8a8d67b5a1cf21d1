// sACN and Art-Net datagrams as senders put them on the wire, built here for
// the receiver's tests, fuzz seeds and benchmarks (independently of the
// receiver's own code, which they check). Each builder starts from a good
// packet; a test spoils one field, or patches bytes afterwards, to make a
// bad one.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace dmxpackets {

inline void put16be(std::vector<uint8_t>& b, std::size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v >> 8);
    b[at + 1] = static_cast<uint8_t>(v & 0xFF);
}

inline void put32be(std::vector<uint8_t>& b, std::size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
    }
}

using Cid = std::array<uint8_t, 16>;

// A CID whose bytes are all n: enough to tell test sources apart.
inline Cid cid(uint8_t n) {
    Cid c{};
    c.fill(n);
    return c;
}

// Byte offsets of an sACN data packet.
namespace sacnat {
inline constexpr std::size_t kRootFlagsLength = 16;
inline constexpr std::size_t kRootVector = 18;
inline constexpr std::size_t kCid = 22;
inline constexpr std::size_t kFramingFlagsLength = 38;
inline constexpr std::size_t kFramingVector = 40;
inline constexpr std::size_t kSourceName = 44;
inline constexpr std::size_t kPriority = 108;
inline constexpr std::size_t kSyncAddress = 109;
inline constexpr std::size_t kSequence = 111;
inline constexpr std::size_t kOptions = 112;
inline constexpr std::size_t kUniverse = 113;
inline constexpr std::size_t kDmpFlagsLength = 115;
inline constexpr std::size_t kDmpVector = 117;
inline constexpr std::size_t kAddressType = 118;
inline constexpr std::size_t kFirstAddress = 119;
inline constexpr std::size_t kIncrement = 121;
inline constexpr std::size_t kValueCount = 123;
inline constexpr std::size_t kStartCode = 125;
}  // namespace sacnat

// An sACN data packet (E1.31 root, framing and DMP layers).
struct SacnData {
    Cid cid = dmxpackets::cid(1);
    std::string sourceName = "test source";
    uint8_t priority = 100;
    uint16_t syncAddress = 0;
    uint8_t sequence = 0;
    bool preview = false;
    bool terminated = false;
    uint16_t universe = 1;
    uint8_t startCode = 0;
    std::vector<uint8_t> slots = std::vector<uint8_t>(512, 0);

    std::vector<uint8_t> bytes() const {
        const std::size_t size = 126 + slots.size();
        std::vector<uint8_t> b(size, 0);
        // Root layer.
        put16be(b, 0, 0x0010);
        put16be(b, 2, 0x0000);
        const char id[12] = {'A', 'S', 'C', '-', 'E', '1', '.', '1', '7', 0, 0, 0};
        for (int i = 0; i < 12; ++i) {
            b[4 + i] = static_cast<uint8_t>(id[i]);
        }
        put16be(b, 16, static_cast<uint16_t>(0x7000 | (size - 16)));
        put32be(b, 18, 0x00000004);
        for (int i = 0; i < 16; ++i) {
            b[22 + i] = cid[i];
        }
        // Framing layer.
        put16be(b, 38, static_cast<uint16_t>(0x7000 | (size - 38)));
        put32be(b, 40, 0x00000002);
        for (std::size_t i = 0; i < sourceName.size() && i < 63; ++i) {
            b[44 + i] = static_cast<uint8_t>(sourceName[i]);
        }
        b[108] = priority;
        put16be(b, 109, syncAddress);
        b[111] = sequence;
        b[112] = static_cast<uint8_t>((preview ? 0x80 : 0) | (terminated ? 0x40 : 0));
        put16be(b, 113, universe);
        // DMP layer.
        put16be(b, 115, static_cast<uint16_t>(0x7000 | (size - 115)));
        b[117] = 0x02;
        b[118] = 0xA1;
        put16be(b, 119, 0x0000);
        put16be(b, 121, 0x0001);
        put16be(b, 123, static_cast<uint16_t>(slots.size() + 1));
        b[125] = startCode;
        for (std::size_t i = 0; i < slots.size(); ++i) {
            b[126 + i] = slots[i];
        }
        return b;
    }
};

// An sACN synchronisation packet (49 bytes).
struct SacnSync {
    Cid cid = dmxpackets::cid(1);
    uint8_t sequence = 0;
    uint16_t syncAddress = 1;

    std::vector<uint8_t> bytes() const {
        std::vector<uint8_t> b(49, 0);
        put16be(b, 0, 0x0010);
        const char id[12] = {'A', 'S', 'C', '-', 'E', '1', '.', '1', '7', 0, 0, 0};
        for (int i = 0; i < 12; ++i) {
            b[4 + i] = static_cast<uint8_t>(id[i]);
        }
        put16be(b, 16, 0x7000 | (49 - 16));
        put32be(b, 18, 0x00000008);
        for (int i = 0; i < 16; ++i) {
            b[22 + i] = cid[i];
        }
        put16be(b, 38, 0x7000 | (49 - 38));
        put32be(b, 40, 0x00000001);
        b[44] = sequence;
        put16be(b, 45, syncAddress);
        return b;
    }
};

// An sACN universe discovery packet listing the given universes (one page).
inline std::vector<uint8_t> sacnDiscovery(const std::vector<uint16_t>& universes) {
    const std::size_t size = 120 + 2 * universes.size();
    std::vector<uint8_t> b(size, 0);
    put16be(b, 0, 0x0010);
    const char id[12] = {'A', 'S', 'C', '-', 'E', '1', '.', '1', '7', 0, 0, 0};
    for (int i = 0; i < 12; ++i) {
        b[4 + i] = static_cast<uint8_t>(id[i]);
    }
    put16be(b, 16, static_cast<uint16_t>(0x7000 | (size - 16)));
    put32be(b, 18, 0x00000008);
    put16be(b, 38, static_cast<uint16_t>(0x7000 | (size - 38)));
    put32be(b, 40, 0x00000002);
    put16be(b, 112, static_cast<uint16_t>(0x7000 | (size - 112)));
    put32be(b, 114, 0x00000001);
    for (std::size_t i = 0; i < universes.size(); ++i) {
        put16be(b, 120 + 2 * i, universes[i]);
    }
    return b;
}

inline std::vector<uint8_t> artHeader(uint16_t opCode, uint16_t protocol, std::size_t size) {
    std::vector<uint8_t> b(size, 0);
    const char id[8] = {'A', 'r', 't', '-', 'N', 'e', 't', 0};
    for (int i = 0; i < 8; ++i) {
        b[i] = static_cast<uint8_t>(id[i]);
    }
    b[8] = static_cast<uint8_t>(opCode & 0xFF);  // OpCode: low byte first
    b[9] = static_cast<uint8_t>(opCode >> 8);
    put16be(b, 10, protocol);  // ProtVer: high byte first
    return b;
}

// ArtDmx.
struct ArtDmx {
    uint16_t protocol = 14;
    uint8_t sequence = 0;
    uint8_t physical = 0;
    uint16_t portAddress = 1;
    std::vector<uint8_t> slots = std::vector<uint8_t>(512, 0);
    std::optional<uint16_t> length;  // the Length field, when it should lie

    std::vector<uint8_t> bytes() const {
        std::vector<uint8_t> b = artHeader(0x5000, protocol, 18 + slots.size());
        b[12] = sequence;
        b[13] = physical;
        b[14] = static_cast<uint8_t>(portAddress & 0xFF);  // SubUni
        b[15] = static_cast<uint8_t>(portAddress >> 8);    // Net
        put16be(b, 16, length.value_or(static_cast<uint16_t>(slots.size())));
        for (std::size_t i = 0; i < slots.size(); ++i) {
            b[18 + i] = slots[i];
        }
        return b;
    }
};

// ArtPoll; size 14 is the original short form, 22 the Art-Net 4 one.
struct ArtPoll {
    uint16_t protocol = 14;
    uint8_t flags = 0;
    uint8_t diagPriority = 0;
    uint16_t targetTop = 0;
    uint16_t targetBottom = 0;
    std::size_t size = 22;

    std::vector<uint8_t> bytes() const {
        std::vector<uint8_t> b = artHeader(0x2000, protocol, 22);
        b[12] = flags;
        b[13] = diagPriority;
        put16be(b, 14, targetTop);
        put16be(b, 16, targetBottom);
        b.resize(size);
        return b;
    }
};

inline std::vector<uint8_t> artSync(uint16_t protocol = 14) {
    return artHeader(0x5200, protocol, 14);
}

}  // namespace dmxpackets
