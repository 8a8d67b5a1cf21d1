// Reading sACN datagrams: a good data packet's fields, the sync packet, and
// every way a datagram can be spoiled, each of which must give Malformed
// (never a Data with wrong values, never a crash).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "DmxPackets.h"
#include "Sacn.h"

namespace {

using dmxpackets::put16be;
using dmxpackets::put32be;
namespace at = dmxpackets::sacnat;
using Bytes = std::vector<uint8_t>;

dmx::sacn::Packet parse(const Bytes& b) {
    return dmx::sacn::parse(b);
}

TEST(SacnParse, DataPacketFields) {
    dmxpackets::SacnData p;
    p.cid = dmxpackets::cid(0x5A);
    p.cid[15] = 0x01;
    p.sourceName = "Desk A";
    p.priority = 150;
    p.syncAddress = 7;
    p.sequence = 201;
    p.universe = 63999;
    p.slots = {10, 20, 30};
    const auto packet = parse(p.bytes());
    const auto* data = std::get_if<dmx::sacn::Data>(&packet);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->cid, p.cid);
    EXPECT_EQ(data->sourceName, "Desk A");
    EXPECT_EQ(data->priority, 150);
    EXPECT_EQ(data->syncAddress, 7);
    EXPECT_EQ(data->sequence, 201);
    EXPECT_EQ(data->universe, 63999);
    EXPECT_EQ(data->startCode, 0);
    EXPECT_FALSE(data->preview);
    EXPECT_FALSE(data->terminated);
    EXPECT_FALSE(data->forceSync);
    ASSERT_EQ(data->slotCount, 3);
    EXPECT_EQ(data->slots[0], 10);
    EXPECT_EQ(data->slots[1], 20);
    EXPECT_EQ(data->slots[2], 30);
    EXPECT_EQ(data->slots[3], 0);
}

TEST(SacnParse, OptionBitsAndStartCode) {
    struct Case {
        uint8_t options;
        bool preview, terminated, forceSync;
    };
    for (const Case c : {Case{0x80, true, false, false}, Case{0x40, false, true, false},
                         Case{0x20, false, false, true}, Case{0xE0, true, true, true},
                         Case{0x1F, false, false, false}}) {
        dmxpackets::SacnData p;
        p.startCode = 0xDD;
        Bytes b = p.bytes();
        b[at::kOptions] = c.options;
        const auto packet = parse(b);
        const auto* data = std::get_if<dmx::sacn::Data>(&packet);
        ASSERT_NE(data, nullptr) << int(c.options);
        EXPECT_EQ(data->preview, c.preview) << int(c.options);
        EXPECT_EQ(data->terminated, c.terminated) << int(c.options);
        EXPECT_EQ(data->forceSync, c.forceSync) << int(c.options);
        EXPECT_EQ(data->startCode, 0xDD);
    }
}

// Property value counts 1 (the start code alone) to 513 are taken; the slot
// at the end is where a count off by one would show.
TEST(SacnParse, EverySlotCountFromZeroTo512) {
    for (std::size_t n = 0; n <= 512; ++n) {
        dmxpackets::SacnData p;
        p.slots.assign(n, 0);
        for (std::size_t i = 0; i < n; ++i) {
            p.slots[i] = static_cast<uint8_t>(i * 7 + 1);
        }
        const auto packet = parse(p.bytes());
        const auto* data = std::get_if<dmx::sacn::Data>(&packet);
        ASSERT_NE(data, nullptr) << n;
        ASSERT_EQ(data->slotCount, n);
        if (n > 0) {
            EXPECT_EQ(data->slots[n - 1], p.slots[n - 1]) << n;
        }
        if (n < 512) {
            EXPECT_EQ(data->slots[n], 0) << n;
        }
    }
}

TEST(SacnParse, SourceNameIsMadeSafeToPrint) {
    struct Case {
        Bytes field;
        std::string expected;
    };
    std::vector<Case> cases = {
        {{'A', 'b', 0, 'x'}, "Ab"},                            // ends at the first NUL
        {{'a', '\n', 'b', 0x1B, '[', 0x7F}, "a?b?[?"},         // control characters
        {{0xC3, 0xA9, 't', 0xC3, 0xA9}, "\xC3\xA9t\xC3\xA9"},  // UTF-8 kept
        {{0xE2, 0x82, 0xAC}, "\xE2\x82\xAC"},
        {{0xF0, 0x9F, 0x92, 0xA1}, "\xF0\x9F\x92\xA1"},
        {{0xC3, 'x'}, "?x"},                 // a lead byte alone
        {{0x80, 0xBF}, "??"},                // continuation bytes alone
        {{0xC0, 0xAF}, "??"},                // overlong '/'
        {{0xED, 0xA0, 0x80}, "???"},         // a surrogate
        {{0xF4, 0x90, 0x80, 0x80}, "????"},  // above U+10FFFF
        {{0xC2, 0x85}, "?"},                 // a C1 control
    };
    // A sequence cut by the field's end (no NUL in all 64 bytes).
    Bytes full(62, 'a');
    full.push_back(0xE2);
    full.push_back(0x82);
    cases.push_back({full, std::string(62, 'a') + "??"});
    for (const Case& c : cases) {
        dmxpackets::SacnData p;
        Bytes b = p.bytes();
        std::fill(b.begin() + at::kSourceName, b.begin() + at::kSourceName + 64, 0);
        std::copy(c.field.begin(), c.field.end(), b.begin() + at::kSourceName);
        const auto packet = parse(b);
        const auto* data = std::get_if<dmx::sacn::Data>(&packet);
        ASSERT_NE(data, nullptr);
        EXPECT_EQ(data->sourceName, c.expected) << "expected " << c.expected;
    }
}

TEST(SacnParse, SyncPacket) {
    dmxpackets::SacnSync s;
    s.cid = dmxpackets::cid(9);
    s.sequence = 77;
    s.syncAddress = 4242;
    const auto packet = parse(s.bytes());
    const auto* sync = std::get_if<dmx::sacn::Sync>(&packet);
    ASSERT_NE(sync, nullptr);
    EXPECT_EQ(sync->cid, s.cid);
    EXPECT_EQ(sync->sequence, 77);
    EXPECT_EQ(sync->syncAddress, 4242);
}

TEST(SacnParse, UniverseDiscoveryIsIgnored) {
    EXPECT_TRUE(
        std::holds_alternative<dmx::sacn::Ignored>(parse(dmxpackets::sacnDiscovery({1, 2}))));
    EXPECT_TRUE(std::holds_alternative<dmx::sacn::Ignored>(parse(dmxpackets::sacnDiscovery({}))));
}

// Each case spoils one thing in a good packet.
struct Spoil {
    const char* what;
    std::function<Bytes()> make;
};

Bytes data(const std::function<void(dmxpackets::SacnData&)>& edit = {}) {
    dmxpackets::SacnData p;
    p.slots.assign(24, 0x55);
    if (edit) {
        edit(p);
    }
    return p.bytes();
}

Bytes patched(Bytes b, const std::function<void(Bytes&)>& edit) {
    edit(b);
    return b;
}

Bytes sync(const std::function<void(Bytes&)>& edit) {
    return patched(dmxpackets::SacnSync{}.bytes(), edit);
}

TEST(SacnParse, MalformedDatagrams) {
    const std::vector<Spoil> cases = {
        {"empty", [] { return Bytes{}; }},
        {"shorter than a root layer", [] { return Bytes(37, 0); }},
        {"preamble size", [] { return patched(data(), [](Bytes& b) { put16be(b, 0, 0x0011); }); }},
        {"postamble size", [] { return patched(data(), [](Bytes& b) { put16be(b, 2, 0x0001); }); }},
        {"packet identifier", [] { return patched(data(), [](Bytes& b) { b[8] = 'F'; }); }},
        {"identifier's padding", [] { return patched(data(), [](Bytes& b) { b[15] = 1; }); }},
        {"root flags",
         [] { return patched(data(), [](Bytes& b) { b[at::kRootFlagsLength] ^= 0x10; }); }},
        {"root length one short",
         [] { return patched(data(), [](Bytes& b) { b[at::kRootFlagsLength + 1] -= 1; }); }},
        {"root length one long",
         [] { return patched(data(), [](Bytes& b) { b[at::kRootFlagsLength + 1] += 1; }); }},
        {"root vector",
         [] { return patched(data(), [](Bytes& b) { put32be(b, at::kRootVector, 0x00000003); }); }},
        {"framing flags",
         [] { return patched(data(), [](Bytes& b) { b[at::kFramingFlagsLength] = 0x30; }); }},
        {"framing length",
         [] { return patched(data(), [](Bytes& b) { b[at::kFramingFlagsLength + 1] += 1; }); }},
        {"framing vector",
         [] { return patched(data(), [](Bytes& b) { put32be(b, at::kFramingVector, 1); }); }},
        {"priority 201", [] { return data([](auto& p) { p.priority = 201; }); }},
        {"priority 255", [] { return data([](auto& p) { p.priority = 255; }); }},
        {"universe 0", [] { return data([](auto& p) { p.universe = 0; }); }},
        {"universe 64000", [] { return data([](auto& p) { p.universe = 64000; }); }},
        {"universe 65535", [] { return data([](auto& p) { p.universe = 65535; }); }},
        {"sync address 64000", [] { return data([](auto& p) { p.syncAddress = 64000; }); }},
        {"DMP flags",
         [] { return patched(data(), [](Bytes& b) { b[at::kDmpFlagsLength] = 0xF0; }); }},
        {"DMP length",
         [] { return patched(data(), [](Bytes& b) { b[at::kDmpFlagsLength + 1] -= 1; }); }},
        {"DMP vector", [] { return patched(data(), [](Bytes& b) { b[at::kDmpVector] = 0x01; }); }},
        {"address and data type",
         [] { return patched(data(), [](Bytes& b) { b[at::kAddressType] = 0xA2; }); }},
        {"first property address",
         [] { return patched(data(), [](Bytes& b) { put16be(b, at::kFirstAddress, 1); }); }},
        {"address increment",
         [] { return patched(data(), [](Bytes& b) { put16be(b, at::kIncrement, 2); }); }},
        {"value count above the data",
         [] { return patched(data(), [](Bytes& b) { put16be(b, at::kValueCount, 26); }); }},
        {"value count below the data",
         [] { return patched(data(), [](Bytes& b) { put16be(b, at::kValueCount, 24); }); }},
        // Every length field agrees with a datagram that stops at the start
        // code's place: a count of 0 is still wrong.
        {"value count 0",
         [] {
             Bytes b = data([](auto& p) { p.slots.clear(); });
             b.pop_back();
             put16be(b, at::kRootFlagsLength, static_cast<uint16_t>(0x7000 | (b.size() - 16)));
             put16be(b, at::kFramingFlagsLength, static_cast<uint16_t>(0x7000 | (b.size() - 38)));
             put16be(b, at::kDmpFlagsLength, static_cast<uint16_t>(0x7000 | (b.size() - 115)));
             put16be(b, at::kValueCount, 0);
             return b;
         }},
        // 514 values, every length consistent.
        {"value count 514",
         [] {
             Bytes b = data([](auto& p) { p.slots.assign(513, 1); });
             return b;
         }},
        {"cut inside the framing layer",
         [] {
             Bytes b = data();
             b.resize(100);
             return b;
         }},
        {"cut at the DMP layer, lengths matching",
         [] {
             Bytes b = data();
             b.resize(at::kDmpFlagsLength);
             put16be(b, at::kRootFlagsLength, static_cast<uint16_t>(0x7000 | (b.size() - 16)));
             put16be(b, at::kFramingFlagsLength, static_cast<uint16_t>(0x7000 | (b.size() - 38)));
             return b;
         }},
        {"one byte added",
         [] {
             Bytes b = data();
             b.push_back(0);
             return b;
         }},
        {"one slot cut",
         [] {
             Bytes b = data();
             b.pop_back();
             return b;
         }},
        {"sync: framing vector 3", [] { return sync([](Bytes& b) { put32be(b, 40, 3); }); }},
        {"sync: address 0", [] { return sync([](Bytes& b) { put16be(b, 45, 0); }); }},
        {"sync: address 64000", [] { return sync([](Bytes& b) { put16be(b, 45, 64000); }); }},
        {"sync: one byte added",
         [] {
             return sync([](Bytes& b) {
                 b.push_back(0);
                 put16be(b, 16, static_cast<uint16_t>(0x7000 | (b.size() - 16)));
                 put16be(b, 38, static_cast<uint16_t>(0x7000 | (b.size() - 38)));
             });
         }},
        {"sync: truncated",
         [] {
             return sync([](Bytes& b) {
                 b.resize(43);
                 put16be(b, 16, static_cast<uint16_t>(0x7000 | (b.size() - 16)));
                 put16be(b, 38, static_cast<uint16_t>(0x7000 | (b.size() - 38)));
             });
         }},
        {"discovery: truncated",
         [] {
             Bytes b = dmxpackets::sacnDiscovery({});
             b.resize(110);
             put16be(b, 16, static_cast<uint16_t>(0x7000 | (b.size() - 16)));
             put16be(b, 38, static_cast<uint16_t>(0x7000 | (b.size() - 38)));
             return b;
         }},
        {"data vector on a sync packet",
         [] { return sync([](Bytes& b) { put32be(b, at::kRootVector, 0x00000004); }); }},
    };
    for (const Spoil& c : cases) {
        const auto packet = parse(c.make());
        EXPECT_TRUE(std::holds_alternative<dmx::sacn::Malformed>(packet)) << c.what;
    }
}

// The limits themselves are taken.
TEST(SacnParse, BoundaryValuesAreTaken) {
    const std::vector<Spoil> cases = {
        {"priority 0", [] { return data([](auto& p) { p.priority = 0; }); }},
        {"priority 200", [] { return data([](auto& p) { p.priority = 200; }); }},
        {"universe 1", [] { return data([](auto& p) { p.universe = 1; }); }},
        {"universe 63999", [] { return data([](auto& p) { p.universe = 63999; }); }},
        {"sync address 63999", [] { return data([](auto& p) { p.syncAddress = 63999; }); }},
    };
    for (const Spoil& c : cases) {
        const auto packet = parse(c.make());
        EXPECT_TRUE(std::holds_alternative<dmx::sacn::Data>(packet)) << c.what;
    }
}

}  // namespace
