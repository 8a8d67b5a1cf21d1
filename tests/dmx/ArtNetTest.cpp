// Reading Art-Net datagrams (ArtDmx, ArtPoll, ArtSync, the rest left alone),
// and the ArtPollReply a poll gets, checked byte by byte against the
// packet's layout.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ArtNet.h"
#include "DmxPackets.h"

namespace {

using Bytes = std::vector<uint8_t>;
using dmxpackets::put16be;

dmx::artnet::Packet parse(const Bytes& b) {
    return dmx::artnet::parse(b);
}

TEST(ArtNetParse, DmxFields) {
    dmxpackets::ArtDmx p;
    p.sequence = 42;
    p.physical = 3;
    p.portAddress = 0x7ABC;
    p.slots = {1, 2, 3, 4, 5, 6};
    const auto packet = parse(p.bytes());
    const auto* dmx = std::get_if<dmx::artnet::Dmx>(&packet);
    ASSERT_NE(dmx, nullptr);
    EXPECT_EQ(dmx->sequence, 42);
    EXPECT_EQ(dmx->physical, 3);
    EXPECT_EQ(dmx->portAddress, 0x7ABC);
    ASSERT_EQ(dmx->slotCount, 6);
    EXPECT_EQ(dmx->slots[5], 6);
    EXPECT_EQ(dmx->slots[6], 0);
}

TEST(ArtNetParse, DmxLengths) {
    struct Case {
        std::size_t slots;
        std::optional<uint16_t> lengthField;
        std::size_t extraBytes;
        bool taken;
    };
    const std::vector<Case> cases = {
        {2, {}, 0, true},    {3, {}, 0, true},     {511, {}, 0, true},
        {512, {}, 0, true},  {0, {}, 0, false},    {1, {}, 0, false},
        {513, {}, 0, false}, {24, 25, 0, false},    // the field says more than came
        {24, 22, 0, true},                          // trailing bytes after the data are allowed
        {24, {}, 10, true},  {512, 514, 2, false},  // the field above 512, the bytes there
    };
    for (const Case& c : cases) {
        dmxpackets::ArtDmx p;
        p.slots.assign(c.slots, 0x33);
        p.length = c.lengthField;
        Bytes b = p.bytes();
        b.resize(b.size() + c.extraBytes, 0xEE);
        const auto packet = parse(b);
        const auto* dmx = std::get_if<dmx::artnet::Dmx>(&packet);
        const std::string what = std::to_string(c.slots) + " slots, field " +
                                 std::to_string(c.lengthField.value_or(c.slots));
        if (!c.taken) {
            EXPECT_TRUE(std::holds_alternative<dmx::artnet::Malformed>(packet)) << what;
            continue;
        }
        ASSERT_NE(dmx, nullptr) << what;
        const std::size_t n = c.lengthField.value_or(c.slots);
        EXPECT_EQ(dmx->slotCount, n) << what;
        EXPECT_EQ(dmx->slots[n - 1], 0x33) << what;
        if (n < 512) {
            EXPECT_EQ(dmx->slots[n], 0) << what;
        }
    }
}

TEST(ArtNetParse, PollForms) {
    // The original 14-byte poll.
    dmxpackets::ArtPoll shortPoll;
    shortPoll.size = 14;
    shortPoll.flags = 0x22;  // targeted, but too short to say where
    shortPoll.diagPriority = 0x40;
    auto packet = parse(shortPoll.bytes());
    auto* poll = std::get_if<dmx::artnet::Poll>(&packet);
    ASSERT_NE(poll, nullptr);
    EXPECT_EQ(poll->flags, 0x22);
    EXPECT_EQ(poll->diagPriority, 0x40);
    EXPECT_FALSE(poll->targeted);

    dmxpackets::ArtPoll targeted;
    targeted.flags = 0x20;
    targeted.targetTop = 0x0123;
    targeted.targetBottom = 0x0010;
    packet = parse(targeted.bytes());
    poll = std::get_if<dmx::artnet::Poll>(&packet);
    ASSERT_NE(poll, nullptr);
    EXPECT_TRUE(poll->targeted);
    EXPECT_EQ(poll->targetTop, 0x0123);
    EXPECT_EQ(poll->targetBottom, 0x0010);
    for (const auto& [address, wanted] : std::vector<std::pair<uint16_t, bool>>{
             {0x000F, false}, {0x0010, true}, {0x0100, true}, {0x0123, true}, {0x0124, false}}) {
        EXPECT_EQ(dmx::artnet::pollWants(*poll, address), wanted) << address;
    }
    dmx::artnet::Poll untargeted;
    EXPECT_TRUE(dmx::artnet::pollWants(untargeted, 0x7FFF));
}

TEST(ArtNetParse, SyncAndOtherOpCodes) {
    EXPECT_TRUE(std::holds_alternative<dmx::artnet::Sync>(parse(dmxpackets::artSync())));
    for (const uint16_t op : {0x2100, 0x6000, 0x5100, 0x9700, 0x0000, 0xFFFF}) {
        const auto packet = parse(dmxpackets::artHeader(op, 14, 40));
        const auto* ignored = std::get_if<dmx::artnet::Ignored>(&packet);
        ASSERT_NE(ignored, nullptr) << op;
        EXPECT_EQ(ignored->opCode, op);
    }
    // Another node's ArtPollReply is left alone whatever its protocol field
    // holds (the field is not where a reply keeps it).
    Bytes reply = dmxpackets::artHeader(0x2100, 0, 239);
    EXPECT_TRUE(std::holds_alternative<dmx::artnet::Ignored>(parse(reply)));
}

TEST(ArtNetParse, MalformedDatagrams) {
    struct Case {
        const char* what;
        Bytes bytes;
    };
    Bytes wrongId = dmxpackets::ArtDmx{}.bytes();
    wrongId[7] = '!';
    Bytes lowerCase = dmxpackets::ArtDmx{}.bytes();
    lowerCase[0] = 'a';
    Bytes netHighBit = dmxpackets::ArtDmx{}.bytes();
    netHighBit[15] = 0x80;
    dmxpackets::ArtDmx oldDmx;
    oldDmx.protocol = 13;
    dmxpackets::ArtPoll oldPoll;
    oldPoll.protocol = 0;
    dmxpackets::ArtPoll cutPoll;
    cutPoll.size = 13;
    Bytes cutSync = dmxpackets::artSync();
    cutSync.pop_back();
    const Bytes sync = dmxpackets::artSync();
    const Bytes good = dmxpackets::ArtDmx{}.bytes();
    const std::vector<Case> cases = {
        {"empty", {}},
        {"11 bytes", Bytes(sync.begin(), sync.begin() + 11)},
        {"wrong ID", wrongId},
        {"ID in another case", lowerCase},
        {"ArtDmx, protocol 13", oldDmx.bytes()},
        {"ArtDmx, header cut", Bytes(good.begin(), good.begin() + 17)},
        {"ArtDmx, Net's bit 7", netHighBit},
        {"ArtPoll, protocol 0", oldPoll.bytes()},
        {"ArtPoll, 13 bytes", cutPoll.bytes()},
        {"ArtSync, protocol 13", dmxpackets::artSync(13)},
        {"ArtSync, 13 bytes", cutSync},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(std::holds_alternative<dmx::artnet::Malformed>(parse(c.bytes))) << c.what;
    }
    // A newer protocol version is taken.
    dmxpackets::ArtDmx newer;
    newer.protocol = 0x0100;
    EXPECT_TRUE(std::holds_alternative<dmx::artnet::Dmx>(parse(newer.bytes())));
}

// The reply for a node with two ports on 0x0123 and 0x0125, one of them
// receiving from two merged sources.
class PollReply : public testing::Test {
protected:
    dmx::artnet::NodeInfo node() const {
        dmx::artnet::NodeInfo n;
        n.ip = {192, 168, 7, 20};
        n.mac = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
        n.firmwareVersion = 0x0102;
        n.oem = 0x1234;
        n.estaCode = 0x7FF0;
        n.shortName = "Pelgrid dimmer";
        n.longName = "Pelgrid dimmer on stagebox, 2 cards";
        n.reportCode = 0x0001;
        n.reportCounter = 12345;  // shown modulo 10000
        n.reportText = "2 cards";
        n.zeroOnLoss = true;
        return n;
    }
    const std::vector<dmx::artnet::OutputPort> ports_ = {{0x0123, true, true},
                                                         {0x0125, false, false}};
};

TEST_F(PollReply, EveryFieldAtItsOffset) {
    const auto r = dmx::artnet::buildPollReply(node(), 3, ports_);
    ASSERT_EQ(r.size(), 239U);
    struct Field {
        std::size_t offset;
        Bytes expected;
        const char* what;
    };
    const std::vector<Field> fields = {
        {0, {'A', 'r', 't', '-', 'N', 'e', 't', 0}, "ID"},
        {8, {0x00, 0x21}, "OpCode, low byte first"},
        {10, {192, 168, 7, 20}, "IP"},
        {14, {0x36, 0x19}, "port 6454, low byte first"},
        {16, {0x01, 0x02}, "firmware version"},
        {18, {0x01}, "NetSwitch"},
        {19, {0x02}, "SubSwitch"},
        {20, {0x12, 0x34}, "OEM"},
        {22, {0x00}, "UBEA"},
        {23, {0xD0}, "Status1: indicators normal, addresses set on the node"},
        {24, {0xF0, 0x7F}, "ESTA code, low byte first"},
        {172, {0x00, 0x02}, "NumPorts"},
        {174, {0x80, 0x80, 0x00, 0x00}, "PortTypes: DMX512 outputs"},
        {178, {0x00, 0x00, 0x00, 0x00}, "GoodInput"},
        {182, {0x88, 0x00, 0x00, 0x00}, "GoodOutputA: data, merging"},
        {186, {0x00, 0x00, 0x00, 0x00}, "SwIn"},
        {190, {0x03, 0x05, 0x00, 0x00}, "SwOut"},
        {194, {0x00, 0x00, 0x00}, "AcnPriority, SwMacro, SwRemote"},
        {197, {0x00, 0x00, 0x00}, "spare"},
        {200, {0x00}, "Style: node"},
        {201, {0x02, 0x11, 0x22, 0x33, 0x44, 0x55}, "MAC"},
        {207, {192, 168, 7, 20}, "BindIp"},
        {211, {0x03}, "BindIndex"},
        {212, {0x08}, "Status2: 15-bit port-addresses"},
        {213, {0x80, 0x80, 0x00, 0x00}, "GoodOutputB: no RDM, delta"},
        {217, {0x40}, "Status3: outputs to zero without data"},
    };
    for (const Field& f : fields) {
        const Bytes got(r.begin() + f.offset, r.begin() + f.offset + f.expected.size());
        EXPECT_EQ(got, f.expected) << f.what << " at " << f.offset;
    }
    const auto text = [&](std::size_t offset, std::size_t size) {
        const std::string field(r.begin() + offset, r.begin() + offset + size);
        EXPECT_EQ(field.back(), '\0') << "field at " << offset << " ends with a NUL";
        return std::string(field.c_str());
    };
    EXPECT_EQ(text(26, 18), "Pelgrid dimmer");
    EXPECT_EQ(text(44, 64), "Pelgrid dimmer on stagebox, 2 cards");
    EXPECT_EQ(text(108, 64), "#0001 [2345] 2 cards");
    for (std::size_t i = 218; i < 239; ++i) {
        EXPECT_EQ(r[i], 0) << "byte " << i;
    }
}

TEST_F(PollReply, HoldOnLossAndLongNames) {
    dmx::artnet::NodeInfo n = node();
    n.zeroOnLoss = false;
    n.shortName = "a-name-longer-than-seventeen";
    // 62 ASCII bytes, then a two-byte character that does not fit.
    n.longName = std::string(62, 'x') + "\xC3\xA9";
    n.reportCode = 0xBEEF;
    n.reportCounter = 7;
    n.reportText = std::string(100, 'r');
    const auto r = dmx::artnet::buildPollReply(n, 1, {});
    EXPECT_EQ(r[217], 0x00);
    EXPECT_EQ(r[173], 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&r[26])), "a-name-longer-tha");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&r[44])), std::string(62, 'x'));
    const std::string report(reinterpret_cast<const char*>(&r[108]));
    EXPECT_EQ(report.size(), 63U);
    EXPECT_EQ(report.substr(0, 14), "#beef [0007] r");
}

// Ports of one Net and SubNet share a reply, four at most; each reply has its
// own bind index and describes its own ports.
TEST_F(PollReply, SplitIntoRepliesOfFour) {
    struct Case {
        std::vector<uint16_t> addresses;
        std::vector<std::vector<uint16_t>> replies;  // the ports of each reply
    };
    const std::vector<Case> cases = {
        {{}, {{}}},
        {{1}, {{1}}},
        {{4, 1, 3, 2}, {{1, 2, 3, 4}}},
        {{1, 2, 3, 4, 5}, {{1, 2, 3, 4}, {5}}},
        {{0x0F, 0x10}, {{0x0F}, {0x10}}},          // SubNet differs
        {{0x0101, 0x0001}, {{0x0001}, {0x0101}}},  // Net differs
        {{7, 7, 8}, {{7, 8}}},                     // a port-address once
        {{1, 2, 3, 4, 5, 6, 7, 8, 9}, {{1, 2, 3, 4}, {5, 6, 7, 8}, {9}}},
        {{0x7FFF, 0x8000}, {{0x7FFF}}},  // not a port-address
    };
    for (const Case& c : cases) {
        std::vector<dmx::artnet::OutputPort> ports;
        for (const uint16_t a : c.addresses) {
            ports.push_back({a, false, false});
        }
        const auto replies = dmx::artnet::buildPollReplies(node(), ports);
        ASSERT_EQ(replies.size(), c.replies.size()) << c.addresses.size() << " ports";
        for (std::size_t i = 0; i < replies.size(); ++i) {
            const auto& r = replies[i];
            EXPECT_EQ(r[211], i + 1) << "bind index";
            const auto& want = c.replies[i];
            ASSERT_EQ(r[173], want.size());
            for (std::size_t p = 0; p < want.size(); ++p) {
                const uint16_t got =
                    static_cast<uint16_t>((r[18] << 8) | (r[19] << 4) | r[190 + p]);
                EXPECT_EQ(got, want[p]) << "reply " << i << " port " << p;
                EXPECT_EQ(r[174 + p], 0x80);
            }
            for (std::size_t p = want.size(); p < 4; ++p) {
                EXPECT_EQ(r[174 + p], 0) << "no port " << p;
            }
        }
    }
}

// A node with many universes: one reply per four, never more than 255.
TEST_F(PollReply, AtMost255Replies) {
    std::vector<dmx::artnet::OutputPort> ports;
    for (uint16_t a = 0; a < 2000; ++a) {
        ports.push_back({a, false, false});
    }
    const auto replies = dmx::artnet::buildPollReplies(node(), ports);
    ASSERT_EQ(replies.size(), 255U);
    EXPECT_EQ(replies.back()[211], 255);
}

// Ports given to one reply that do not share the first's Net and SubNet are
// left out rather than shown at a wrong port-address.
TEST_F(PollReply, PortsOfAnotherSubNetAreLeftOut) {
    const std::vector<dmx::artnet::OutputPort> mixed = {
        {0x21, false, false}, {0x31, false, false}, {0x22, false, false}};
    const auto r = dmx::artnet::buildPollReply(node(), 1, mixed);
    EXPECT_EQ(r[173], 2);
    EXPECT_EQ(r[19], 0x02);
    EXPECT_EQ(r[190], 0x01);
    EXPECT_EQ(r[191], 0x02);
}

}  // namespace
