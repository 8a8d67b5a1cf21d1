// What the cards receive from the network: clamped to their limits, by their
// patch, once per change, on arrival and replugging, when every source has
// gone; and what bad or hostile input, a poll and a stalled card make the
// receiver do.
#include <cstring>

#include "ReceiverFixture.h"

namespace {

using dmxpackets::ArtDmx;
using dmxpackets::SacnData;
using dmxtest::frame;
using dmxtest::Sender;

SacnData data(uint16_t universe, uint8_t sequence, std::vector<uint8_t> slots, uint8_t cid = 1) {
    SacnData d;
    d.cid = dmxpackets::cid(cid);
    d.universe = universe;
    d.sequence = sequence;
    d.slots = frame(std::move(slots));
    return d;
}

class Cards : public dmxtest::ReceiverFixture {
public:
    void send(const SacnData& d) { sender.send(d.bytes(), sacnPort()); }
    // Waits for what a frame causes, then for the event loop to be idle.
    bool waitFor(const std::string& instance, const std::string& powers) {
        const bool ok = waitPowers(instance, powers);
        testutil::settle();
        return ok;
    }
    Sender sender;
};

TEST_F(Cards, AValueIsClampedToItsChannelsLimitAndNoLimitIsEverSent) {
    const std::string a = plug("SER-A", 1, {{100, 255, 0}, {0, 0, 0}});
    start({});
    send(data(1, 1, {200, 200, 200}));
    ASSERT_TRUE(waitFor(a, "100 200 0")) << lastPowers(a);
    // The card says its limits went down (the panel set them): the power
    // follows at once, the limit stays the card's.
    cards[a].limits = {50, 255, 0};
    system.inject(a, 0, cardsim::statusReport(cards[a]));
    ASSERT_TRUE(waitFor(a, "50 200 0")) << lastPowers(a);
    send(data(1, 2, {20, 200, 200}));
    ASSERT_TRUE(waitFor(a, "20 200 0"));
    for (const auto& bytes : system.writesTo(a)) {
        EXPECT_NE(bytes[1], 'c') << "a limits report was sent";
    }
    EXPECT_EQ(cards[a].limits, (std::array<uint8_t, 3>{50, 255, 0}));
}

// Card n in card-number order takes slots ADDRESS+3(n-1) to +2; a card whose
// slots lie beyond 512 is left alone.
TEST_F(Cards, CardsTakeThreeSlotsEachByCardNumberFromTheAddress) {
    const std::string one = plug("SER-1", 1, {{255, 255, 255}, {0, 0, 0}});
    const std::string three = plug("SER-3", 3, {{255, 255, 255}, {0, 0, 0}});
    start({"--address", "5", "--universe", "7"});
    std::vector<uint8_t> slots(13, 0);
    for (uint8_t i = 5; i <= 13; ++i) {
        slots[i - 1] = i;
    }
    send(data(7, 1, slots));
    EXPECT_TRUE(waitFor(one, "5 6 7")) << lastPowers(one);
    EXPECT_TRUE(waitFor(three, "11 12 13")) << lastPowers(three);

    receiver.reset();
    system.clearWrites();
    const std::string beyond = plug("SER-2", 2, {{255, 255, 255}, {0, 0, 0}});
    start({"--address", "508"});
    send(data(1, 1, frame({})));
    EXPECT_TRUE(waitFor(one, "0 0 0")) << "slots 508-510";
    EXPECT_TRUE(system.writesTo(beyond).empty()) << "slots 511-513 do not exist";
    EXPECT_EQ(logged("card SER-2 (number 2) arrived on /dev/hidraw2: its slots lie beyond 512"), 1)
        << logText();
}

TEST_F(Cards, OncePatchesAreGivenOnlyPatchedCardsFollow) {
    const std::string a = plug("SER-A", 1, {{255, 255, 255}, {0, 0, 0}});
    const std::string b = plug("usb-0000:00:14.0-2/input0", 2, {{255, 255, 255}, {0, 0, 0}});
    start({"--patch", "usb-0000:00:14.0-2/input0=2/10"});
    std::vector<uint8_t> slots(12, 9);
    slots[9] = 10;
    slots[10] = 11;
    slots[11] = 12;
    send(data(1, 1, slots));
    send(data(2, 1, slots, 2));
    EXPECT_TRUE(waitFor(b, "10 11 12")) << lastPowers(b);
    EXPECT_TRUE(system.writesTo(a).empty()) << "an unpatched card is left alone";
}

TEST_F(Cards, OneReportPerCardOnlyWhenOneOfItsValuesChanged) {
    const std::string a = plug("SER-A", 1, {{255, 255, 255}, {0, 0, 0}});
    const std::string b = plug("SER-B", 2, {{255, 255, 255}, {0, 0, 0}});
    start({});
    send(data(1, 1, {1, 2, 3, 4, 5, 6}));
    ASSERT_TRUE(waitFor(b, "4 5 6"));
    ASSERT_TRUE(waitFor(a, "1 2 3"));
    send(data(1, 2, {1, 2, 3, 4, 5, 6}));      // the same again
    send(data(1, 3, {1, 2, 3, 4, 5, 7}));      // B's slot 6 only
    send(data(1, 4, {1, 2, 3, 4, 5, 7, 99}));  // a slot of nobody's
    send(data(1, 5, {1, 2, 8, 4, 5, 7}));      // A's slot 3
    ASSERT_TRUE(waitFor(a, "1 2 8"));
    EXPECT_EQ(powersSent(a), (std::vector<std::string>{"1 2 3", "1 2 8"}));
    EXPECT_EQ(powersSent(b), (std::vector<std::string>{"4 5 6", "4 5 7"}));
}

// A card plugged in asks for its status, then gets its slots' values at
// once; pulled out and put back it keeps its place and gets them again.
TEST_F(Cards, ACardArrivingGetsItsSlotsCurrentValues) {
    start({"--patch", "SER-A=1/4"});
    send(data(1, 1, {0, 0, 0, 40, 50, 60}));
    testutil::pumpUntil([&] { return logged("appeared") == 1; });
    const std::string a = plug("SER-A", 1, {{255, 255, 50}, {1, 2, 3}});
    ASSERT_TRUE(waitFor(a, "40 50 50"));
    const auto hex = [](const std::vector<uint8_t>& b) { return cardbytes::hex(b); };
    ASSERT_EQ(system.writesTo(a).size(), 2u);
    EXPECT_EQ(hex(system.writesTo(a)[0]), cardbytes::hex(cardbytes::statusRequest()));

    system.unplug(a);
    testutil::pumpUntil([&] { return logged("card SER-A left") == 1; });
    send(data(1, 2, {0, 0, 0, 70, 80, 90}));
    testutil::pumpUntil([&] { return logged("appeared") == 1 && system.allRead(); }, 200);
    system.clearWrites();
    const std::string again = plug("SER-A", 1, {{255, 255, 255}, {40, 50, 50}});
    ASSERT_TRUE(waitFor(again, "70 80 90")) << logText();
    EXPECT_EQ(hex(system.writesTo(again)[0]), cardbytes::hex(cardbytes::statusRequest()));
    EXPECT_EQ(logged("card SER-A (number 1) arrived on /dev/hidraw1: universe 1 slots 4-6"), 2)
        << logText();
}

TEST_F(Cards, WhenEverySourceHasGoneTheCardsHoldOrGoToZero) {
    struct Case {
        std::vector<std::string> args;
        std::string after;
        const char* line;
    };
    const Case cases[] = {
        {{}, "40 50 60", "every source has gone: its cards hold their values"},
        {{"--on-loss", "hold"}, "40 50 60", "every source has gone: its cards hold their values"},
        {{"--on-loss", "zero"}, "0 0 0", "every source has gone: its cards go to 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        receiver.reset();
        log.clear();
        system.clearWrites();
        const std::string a = plug("SER-A", 1, {{255, 255, 255}, {}});
        start(c.args);
        send(data(1, 1, {40, 50, 60}));
        ASSERT_TRUE(waitFor(a, "40 50 60"));
        SacnData end = data(1, 2, {40, 50, 60});
        end.terminated = true;
        send(end);
        ASSERT_TRUE(testutil::pumpUntil([&] { return logged(c.line) == 1; })) << logText();
        testutil::settle();
        EXPECT_EQ(lastPowers(a), c.after);
        system.unplug(a, false);
    }
}

// Nothing a sender puts in a datagram stops the receiver; what is not a
// packet is said once a minute per sender, and the next good frame counts.
TEST_F(Cards, BadInputIsIgnoredAndLoggedOncePerSender) {
    const std::string a = plug("SER-A", 1, {{255, 255, 255}, {}});
    start({});
    std::vector<uint8_t> truncated = data(1, 1, {9}).bytes();
    truncated.resize(100);
    std::vector<uint8_t> lying = data(1, 1, {9}).bytes();
    lying[dmxpackets::sacnat::kValueCount] = 0x7F;  // more values than it carries
    const std::vector<std::vector<uint8_t>> bad = {
        {},
        {0x00},
        truncated,
        lying,
        std::vector<uint8_t>(2000, 0x41),
        std::vector<uint8_t>(638, 0xFF),
    };
    for (const auto& bytes : bad) {
        sender.send(bytes, sacnPort());
        sender.send(bytes, artNetPort());
    }
    ArtDmx odd;
    odd.slots = frame({9});
    odd.length = 600;  // longer than a universe
    sender.send(odd.bytes(), artNetPort());
    Sender other("127.0.0.2");
    other.send(truncated, sacnPort());
    other.send(truncated, artNetPort());
    send(data(1, 1, {7, 8, 9}));
    ASSERT_TRUE(waitFor(a, "7 8 9")) << logText();
    testutil::pumpUntil([&] { return logged(" ignored: ") >= 2; }, 500);
    // A line for each sender address, whatever it sent.
    EXPECT_EQ(logged(" ignored: "), 2) << logText();
    EXPECT_EQ(logged("127.0.0.2:" + std::to_string(other.port()) + " ignored: "), 1) << logText();
}

// A hostile sender making up sources takes at most the universe's places,
// and cannot flood the log.
TEST_F(Cards, MadeUpSourcesAreBoundedInPlacesAndLogLines) {
    const std::string a = plug("SER-A", 1, {{255, 255, 255}, {}});
    start({});
    for (uint8_t cid = 1; cid <= 12; ++cid) {
        send(data(1, 1, {cid}, cid));
    }
    // HTP of the first eight: 8.
    ASSERT_TRUE(waitFor(a, "8 0 0")) << logText();
    EXPECT_EQ(logged(" appeared"), 8) << logText();
    for (uint8_t cid = 9; cid <= 12; ++cid) {
        send(data(1, 2, {cid}, cid));
    }
    send(data(1, 2, {7}, 8));
    ASSERT_TRUE(waitFor(a, "7 0 0")) << logText();
    // One line for each source refused, not for each of its packets.
    EXPECT_EQ(logged("ignored: the universe has all the sources it takes"), 4) << logText();

    for (int round = 0; round < 60; ++round) {
        const auto cid = static_cast<uint8_t>(100 + round);
        SacnData d = data(1, 1, {1}, cid);
        d.terminated = true;
        send(d);
    }
    send(data(1, 9, {66}, 1));
    ASSERT_TRUE(testutil::pumpUntil([&] { return system.allRead() && lastPowers(a) == "66 0 0"; }))
        << lastPowers(a);
    const int sourceLines = logged("sACN source");
    EXPECT_LE(sourceLines, 40) << logText();
}

TEST_F(Cards, ACardThatStopsTakingReportsIsLoggedOnceEachWay) {
    const std::string a = plug("SER-A", 1, {{255, 255, 255}, {}});
    start({});
    system.setTakesReports(a, false);
    for (uint8_t v = 1; v <= 5; ++v) {
        send(data(1, v, {v}));
        testutil::pumpUntil([&] { return system.writeWaiting(a); }, 200);
    }
    ASSERT_TRUE(testutil::pumpUntil([&] { return system.writeWaiting(a); }));
    system.timeOutWrites(a);
    ASSERT_TRUE(testutil::pumpUntil([&] { return logged("does not take reports") > 0; }))
        << logText();
    system.timeOutWrites(a);
    system.setTakesReports(a, true);
    send(data(1, 9, {9}));
    ASSERT_TRUE(testutil::pumpUntil([&] { return logged("takes reports again") == 1; }, 15000))
        << logText();
    ASSERT_TRUE(waitFor(a, "9 0 0"));
    EXPECT_EQ(logged("does not take reports"), 1) << logText();
}

TEST_F(Cards, ACardWithoutAccessIsSaidSoAndLeftAlone) {
    fake::DeviceSetup setup = fake::card("SER-A\\0001");
    setup.identity = "SER-A";
    setup.path = "/dev/hidraw4";
    setup.access = hid::OpenStatus::NoAccess;
    const std::string a = system.plug(setup);
    cards[a] = {};
    start({});
    send(data(1, 1, {5}));
    testutil::pumpUntil([&] { return logged("appeared") == 1; });
    testutil::settle();
    EXPECT_EQ(logged("without read/write access: see ACCESS in pelgrid-dmx(1)"), 1) << logText();
    EXPECT_TRUE(system.writesTo(a).empty());
}

// A console's poll, answered to the socket it came from: the node at its
// address facing the poller, its universes as output ports, four a reply.
TEST_F(Cards, APollIsAnsweredWithTheNodesPortsAndNames) {
    const std::string a = plug("SER-A", 1, {{255, 255, 255}, {}});
    plug("SER-B", 2, {{255, 255, 255}, {}});
    start({"--patch", "SER-A=1/1", "--patch", "SER-B=2/1", "--patch", "SER-C=17/1", "--name",
           "Stage left"});
    send(data(1, 1, {5}));
    ASSERT_TRUE(waitFor(a, "5 0 0"));
    Sender console;
    // Asked twice at once: a poller is answered at most four times a second.
    console.send(dmxpackets::ArtPoll{}.bytes(), artNetPort());
    console.send(dmxpackets::ArtPoll{}.bytes(), artNetPort());
    std::vector<std::vector<uint8_t>> replies;
    while (auto r = console.receive(replies.size() < 2 ? 5000 : 300)) {
        replies.push_back(*r);
    }
    ASSERT_EQ(replies.size(), 2u) << "universes 1 and 2 share a reply, 17 has its own";
    const auto text = [](const std::vector<uint8_t>& r, std::size_t at, std::size_t size) {
        return std::string(reinterpret_cast<const char*>(r.data() + at),
                           ::strnlen(reinterpret_cast<const char*>(r.data() + at), size));
    };
    for (std::size_t i = 0; i < replies.size(); ++i) {
        const auto& r = replies[i];
        SCOPED_TRACE("reply " + std::to_string(i + 1));
        ASSERT_EQ(r.size(), 239u);
        EXPECT_EQ(text(r, 0, 8), "Art-Net");
        EXPECT_EQ(r[8] | (r[9] << 8), 0x2100) << "OpPollReply";
        EXPECT_EQ((std::vector<uint8_t>(r.begin() + 10, r.begin() + 14)),
                  (std::vector<uint8_t>{127, 0, 0, 1}));
        EXPECT_EQ(r[14] | (r[15] << 8), 6454) << "the node's port";
        EXPECT_EQ(text(r, 26, 18), "Stage left");
        EXPECT_NE(text(r, 44, 64).find("Stage left on "), std::string::npos) << text(r, 44, 64);
        EXPECT_NE(text(r, 44, 64).find(", 2 cards"), std::string::npos) << text(r, 44, 64);
        const std::string report = text(r, 108, 64);
        EXPECT_EQ(report.substr(0, 14), "#0001 [0001] 2") << report;
        EXPECT_EQ(r[211], i + 1) << "bind index";
    }
    const auto& first = replies[0];
    EXPECT_EQ(first[18], 0) << "Net";
    EXPECT_EQ(first[19], 0) << "SubNet";
    EXPECT_EQ(first[173], 2) << "two ports";
    EXPECT_EQ(first[190], 1) << "universe 1";
    EXPECT_EQ(first[191], 2) << "universe 2";
    EXPECT_NE(first[182] & 0x80, 0) << "universe 1 has data";
    EXPECT_EQ(first[183] & 0x80, 0) << "universe 2 has none";
    const auto& second = replies[1];
    EXPECT_EQ(second[19], 1) << "SubNet of 17";
    EXPECT_EQ(second[173], 1);
    EXPECT_EQ(second[190], 1) << "17 = SubNet 1, Universe 1";

    console.send(dmxpackets::ArtPoll{}.bytes(), artNetPort());
    const auto again = console.receive(5000);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(text(*again, 108, 64).substr(0, 12), "#0001 [0002]");
}

}  // namespace
