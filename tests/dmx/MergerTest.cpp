// The receive rules as a table of scenarios. Each scenario sends packets
// (built as senders build them, read by the parsers) at given times on a
// virtual clock; between packets the clock runs to every deadline the merger
// asks for, as the program's timer would. A scenario ends with the values of
// universe 1's first slots, which of them are given, and the log of events
// with their times.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ArtNet.h"
#include "DmxPackets.h"
#include "Merger.h"
#include "Sacn.h"

namespace {

using namespace std::chrono_literals;
using dmx::Changes;
using dmx::Event;
using dmx::Merger;
using dmx::TimePoint;

const TimePoint kStart = TimePoint{} + 1h;

enum class Kind { Data, Sync, ArtDmx, ArtSync };

struct Step {
    int at = 0;  // ms from the start
    Kind kind = Kind::Data;
    // sACN sources are 'A'-'J' (their CID), Art-Net ones 'X'-'Z' (10.0.0.x:6454).
    char source = 'A';
    uint16_t universe = 1;  // Data, ArtDmx
    std::vector<uint8_t> slots{};
    uint8_t priority = 100;
    std::optional<uint8_t> sequence{};  // unset: one more than the source's last
    bool preview = false;
    bool terminated = false;
    uint8_t startCode = 0;
    uint16_t syncAddress = 0;  // Data: the address it names; Sync: the one it fires
};

dmx::Endpoint endpointOf(char source) {
    return {(10U << 24) | static_cast<uint32_t>(source), 6454};
}

// Runs steps on a merger of universes 1, 2 and 5; keeps the events as text.
class Rig {
public:
    Rig() : merger_(kUniverses) {}

    void run(const std::vector<Step>& steps, int endAt) {
        for (const Step& step : steps) {
            advance(step.at);
            record(step.at, send(step));
        }
        advance(endAt);
    }

    // Lets every deadline up to `at` pass.
    void advance(int at) {
        const TimePoint until = kStart + std::chrono::milliseconds(at);
        while (const auto due = merger_.nextDeadline()) {
            if (*due > until) {
                break;
            }
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*due - kStart);
            record(static_cast<int>(ms.count()), merger_.expire(*due));
            // A deadline that expire() leaves in place would be a timer that
            // fires for ever.
            if (merger_.nextDeadline() == due) {
                ADD_FAILURE() << "expire() at " << ms.count() << " ms left its deadline";
                break;
            }
        }
    }

    Changes send(const Step& s) {
        const TimePoint now = kStart + std::chrono::milliseconds(s.at);
        uint8_t& next = sequences_[{s.source, s.kind == Kind::Sync ? 0 : s.universe}];
        const uint8_t sequence = s.sequence.value_or(++next);
        next = sequence;
        switch (s.kind) {
            case Kind::Data: {
                dmxpackets::SacnData p;
                p.cid = dmxpackets::cid(static_cast<uint8_t>(s.source));
                p.sourceName = std::string("source ") + s.source;
                p.priority = s.priority;
                p.syncAddress = s.syncAddress;
                p.sequence = sequence;
                p.preview = s.preview;
                p.terminated = s.terminated;
                p.universe = s.universe;
                p.startCode = s.startCode;
                p.slots = s.slots;
                const auto packet = dmx::sacn::parse(p.bytes());
                EXPECT_TRUE(std::holds_alternative<dmx::sacn::Data>(packet));
                return merger_.feed(std::get<dmx::sacn::Data>(packet), now);
            }
            case Kind::Sync: {
                dmxpackets::SacnSync p;
                p.cid = dmxpackets::cid(static_cast<uint8_t>(s.source));
                p.sequence = sequence;
                p.syncAddress = s.syncAddress;
                const auto packet = dmx::sacn::parse(p.bytes());
                EXPECT_TRUE(std::holds_alternative<dmx::sacn::Sync>(packet));
                return merger_.feed(std::get<dmx::sacn::Sync>(packet), now);
            }
            case Kind::ArtDmx: {
                dmxpackets::ArtDmx p;
                p.sequence = s.sequence.value_or(0);
                p.portAddress = s.universe;
                p.slots = s.slots;
                const auto packet = dmx::artnet::parse(p.bytes());
                EXPECT_TRUE(std::holds_alternative<dmx::artnet::Dmx>(packet));
                return merger_.feed(std::get<dmx::artnet::Dmx>(packet), endpointOf(s.source), now);
            }
            case Kind::ArtSync: {
                const auto packet = dmx::artnet::parse(dmxpackets::artSync());
                EXPECT_TRUE(std::holds_alternative<dmx::artnet::Sync>(packet));
                return merger_.feed(std::get<dmx::artnet::Sync>(packet), endpointOf(s.source), now);
            }
        }
        return {};
    }

    std::vector<uint8_t> values(std::size_t n, uint16_t universe = 1) const {
        const auto u = merger_.current(universe);
        return {u->values.begin(), u->values.begin() + static_cast<std::ptrdiff_t>(n)};
    }

    std::string given(std::size_t n, uint16_t universe = 1) const {
        const auto u = merger_.current(universe);
        std::string bits;
        for (std::size_t i = 0; i < n; ++i) {
            bits += u->given[i] ? '1' : '0';
        }
        return bits;
    }

    const std::vector<std::string>& log() const { return log_; }
    Merger& merger() { return merger_; }

private:
    static std::string nameOf(const Event& e) {
        if (e.source.protocol == dmx::Protocol::ArtNet) {
            return std::string(1, static_cast<char>(e.source.endpoint.ipv4 & 0xFF));
        }
        return std::string(1, static_cast<char>(e.source.cid[0]));
    }

    void record(int at, const Changes& changes) {
        for (const Event& e : changes.events) {
            std::string line = std::to_string(at) + " ";
            switch (e.kind) {
                case Event::Kind::SourceAppeared:
                    line += "+" + nameOf(e);
                    break;
                case Event::Kind::SourceGone:
                    line += "-" + nameOf(e) +
                            (e.reason == Event::Reason::Terminated ? " terminated" : " silent");
                    break;
                case Event::Kind::SourceRefused:
                    line += "refused " + nameOf(e);
                    break;
                case Event::Kind::UniverseLost:
                    line += "lost";
                    break;
            }
            log_.push_back(line + " u" + std::to_string(e.universe));
        }
    }

    static constexpr std::array<uint16_t, 3> kUniverses = {1, 2, 5};
    Merger merger_;
    std::map<std::pair<char, uint16_t>, uint8_t> sequences_;
    std::vector<std::string> log_;
};

struct Scenario {
    const char* name;
    std::vector<Step> steps;
    int endAt;
    std::vector<uint8_t> values;  // universe 1's first slots at the end
    std::string given;            // which of them are given
    std::vector<std::string> log;
};

void check(const std::vector<Scenario>& scenarios) {
    for (const Scenario& s : scenarios) {
        SCOPED_TRACE(s.name);
        Rig rig;
        rig.run(s.steps, s.endAt);
        EXPECT_EQ(rig.values(s.values.size()), s.values);
        EXPECT_EQ(rig.given(s.given.size()), s.given);
        EXPECT_EQ(rig.log(), s.log);
    }
}

// Steps of each kind, briefly.
Step data(int at, char source, std::vector<uint8_t> slots, uint8_t priority = 100) {
    return {.at = at, .source = source, .slots = std::move(slots), .priority = priority};
}
Step art(int at, char source, std::vector<uint8_t> slots, uint8_t sequence = 0) {
    return {.at = at,
            .kind = Kind::ArtDmx,
            .source = source,
            .slots = std::move(slots),
            .sequence = sequence};
}

TEST(Merger, PriorityAndHighestTakesPrecedence) {
    check({
        {"one source", {data(0, 'A', {10, 20, 30})}, 10, {10, 20, 30}, "1110", {"0 +A u1"}},
        {"a higher priority wins",
         {data(0, 'A', {10, 20, 30}), data(10, 'B', {5, 0, 0}, 150)},
         20,
         {5, 0, 0},
         "111",
         {"0 +A u1", "10 +B u1"}},
        {"a lower priority arriving later is not used",
         {data(0, 'B', {5, 6, 7}, 150), data(10, 'A', {200, 200, 200})},
         20,
         {5, 6, 7},
         "111",
         {"0 +B u1", "10 +A u1"}},
        {"the same priority: the highest value per slot",
         {data(0, 'A', {10, 200, 0}), data(1, 'B', {100, 20, 0})},
         10,
         {100, 200, 0},
         "111",
         {"0 +A u1", "1 +B u1"}},
        {"the same priority: a slot only one source gives",
         {data(0, 'A', {10, 20}), data(1, 'B', {5, 5, 90})},
         10,
         {10, 20, 90, 0},
         "1110",
         {"0 +A u1", "1 +B u1"}},
        {"a shorter frame keeps the source's other slots",
         {data(0, 'A', {10, 20, 30}), data(10, 'A', {40})},
         20,
         {40, 20, 30},
         "111",
         {"0 +A u1"}},
        {"a shorter frame keeps the source's other slots in the merge",
         {data(0, 'A', {10, 20, 30}), data(1, 'B', {5, 5, 5}), data(10, 'A', {40})},
         20,
         {40, 20, 30},
         "111",
         {"0 +A u1", "1 +B u1"}},
        {"a higher priority giving fewer slots leaves the others as they were",
         {data(0, 'A', {10, 20, 30}), data(10, 'B', {5}, 150), data(20, 'A', {90, 90, 90})},
         30,
         {5, 20, 30},
         "111",
         {"0 +A u1", "10 +B u1"}},
        {"a source changes its priority",
         {data(0, 'A', {10}), data(1, 'B', {20}, 120), data(2, 'A', {30}, 150)},
         10,
         {30},
         "1",
         {"0 +A u1", "1 +B u1"}},
        {"the lower priority takes over when the higher one goes silent",
         {data(0, 'B', {5}, 150), data(0, 'A', {50, 60}), data(1000, 'A', {50, 60}),
          data(2000, 'A', {50, 60}), data(3000, 'A', {50, 60})},
         3000,
         {50, 60},
         "11",
         {"0 +B u1", "0 +A u1", "2500 -B silent u1"}},
        {"another universe's sources do not mix in",
         {data(0, 'A', {10}), {.at = 1, .source = 'B', .universe = 2, .slots = {200}}},
         10,
         {10},
         "1",
         {"0 +A u1", "1 +B u2"}},
        {"a universe not received here is ignored",
         {{.at = 0, .source = 'A', .universe = 3, .slots = {10}}},
         10,
         {0},
         "0",
         {}},
    });
}

TEST(Merger, PreviewAndStartCodes) {
    check({
        {"preview data alone is not a source",
         {{.at = 0, .slots = {99}, .preview = true}},
         10,
         {0},
         "0",
         {}},
        {"preview data from a live source is ignored",
         {data(0, 'A', {10}), {.at = 5, .slots = {99}, .preview = true}},
         10,
         {10},
         "1",
         {"0 +A u1"}},
        {"a non-zero start code alone is not a source",
         {{.at = 0, .slots = {200}, .startCode = 0xDD}},
         10,
         {0},
         "0",
         {}},
        {"a non-zero start code from a live source is ignored",
         {data(0, 'A', {10}), {.at = 5, .slots = {99}, .startCode = 0x17}},
         10,
         {10},
         "1",
         {"0 +A u1"}},
    });
}

TEST(Merger, StreamTerminated) {
    check({
        {"a terminated source leaves, the others stay",
         {data(0, 'A', {10, 0}),
          data(0, 'B', {0, 20}),
          {.at = 100, .source = 'A', .slots = {10, 0}, .terminated = true}},
         200,
         {0, 20},
         "11",
         {"0 +A u1", "0 +B u1", "100 -A terminated u1"}},
        // The sender repeats its last packet three times.
        {"the last source terminates: the universe is lost and forgets its values",
         {data(0, 'A', {10}),
          {.at = 100, .slots = {10}, .terminated = true},
          {.at = 110, .slots = {10}, .terminated = true},
          {.at = 120, .slots = {10}, .terminated = true}},
         200,
         {0},
         "0",
         {"0 +A u1", "100 -A terminated u1", "100 lost u1"}},
        {"a terminated packet from a source never seen",
         {{.at = 0, .slots = {10}, .terminated = true}},
         10,
         {0},
         "0",
         {}},
        {"a new source after the loss gives only its own slots",
         {data(0, 'A', {10, 20, 30}),
          {.at = 100, .slots = {10}, .terminated = true},
          data(200, 'B', {5})},
         300,
         {5, 0, 0},
         "100",
         {"0 +A u1", "100 -A terminated u1", "100 lost u1", "200 +B u1"}},
    });
}

TEST(Merger, SacnSequenceNumbers) {
    const auto seq = [](int at, uint8_t sequence, uint8_t value) {
        return Step{.at = at, .slots = {value}, .sequence = sequence};
    };
    check({
        {"a repeat is discarded", {seq(0, 10, 10), seq(1, 10, 20)}, 10, {10}, "1", {"0 +A u1"}},
        {"1 behind is discarded", {seq(0, 10, 10), seq(1, 9, 20)}, 10, {10}, "1", {"0 +A u1"}},
        {"19 behind is discarded", {seq(0, 100, 10), seq(1, 81, 20)}, 10, {10}, "1", {"0 +A u1"}},
        {"20 behind is taken", {seq(0, 100, 10), seq(1, 80, 20)}, 10, {20}, "1", {"0 +A u1"}},
        {"ahead across the wrap is taken",
         {seq(0, 250, 10), seq(1, 3, 20)},
         10,
         {20},
         "1",
         {"0 +A u1"}},
        {"behind across the wrap is discarded",
         {seq(0, 3, 10), seq(1, 252, 20)},
         10,
         {10},
         "1",
         {"0 +A u1"}},
        {"a discarded packet does not keep the source alive",
         {seq(0, 10, 10), seq(2000, 10, 10)},
         3000,
         {0},
         "0",
         {"0 +A u1", "2500 -A silent u1", "2500 lost u1"}},
        {"a late terminated packet is discarded too",
         {seq(0, 10, 10), Step{.at = 1, .slots = {10}, .sequence = 9, .terminated = true}},
         10,
         {10},
         "1",
         {"0 +A u1"}},
    });
}

TEST(Merger, SourceLossTiming) {
    check({
        {"silent for 2.5 s",
         {data(0, 'A', {10})},
         5000,
         {0},
         "0",
         {"0 +A u1", "2500 -A silent u1", "2500 lost u1"}},
        {"each packet restarts the 2.5 s",
         {data(0, 'A', {10}), data(2400, 'A', {10})},
         5000,
         {0},
         "0",
         {"0 +A u1", "4900 -A silent u1", "4900 lost u1"}},
        {"Art-Net: silent for 10 s",
         {art(0, 'X', {10, 20}), art(9000, 'X', {10, 20})},
         20000,
         {0},
         "0",
         {"0 +X u1", "19000 -X silent u1", "19000 lost u1"}},
        {"the universe is lost only when its last source goes",
         {data(0, 'A', {10}), art(0, 'X', {5, 5})},
         12000,
         {0},
         "0",
         {"0 +A u1", "0 +X u1", "2500 -A silent u1", "10000 -X silent u1", "10000 lost u1"}},
    });
}

TEST(Merger, SourceLimits) {
    std::vector<Step> nine;
    for (char c = 'A'; c <= 'I'; ++c) {
        nine.push_back(data(0, c, {static_cast<uint8_t>(c == 'I' ? 255 : c)}));
    }
    std::vector<Step> nineTwice = nine;
    nineTwice.push_back(data(5, 'I', {255}));
    std::vector<Step> oneLeaves = nine;
    oneLeaves.push_back({.at = 100, .source = 'A', .slots = {'A'}, .terminated = true});
    oneLeaves.push_back(data(200, 'I', {255}));
    // Refused again after a place was taken by another: reported again.
    std::vector<Step> refusedAgain = nine;
    refusedAgain.push_back({.at = 100, .source = 'A', .slots = {'A'}, .terminated = true});
    refusedAgain.push_back(data(150, 'J', {1}));
    refusedAgain.push_back(data(200, 'I', {255}));
    refusedAgain.push_back(data(210, 'I', {255}));
    // Art-Net's two are counted apart from sACN's eight.
    std::vector<Step> mixed(nine.begin(), nine.end() - 1);
    mixed.push_back(art(1, 'X', {1, 1}));
    mixed.push_back(art(1, 'Y', {1, 250}));
    mixed.push_back(art(2, 'Z', {255, 255}));
    const std::vector<std::string> eight = {"0 +A u1", "0 +B u1", "0 +C u1", "0 +D u1",
                                            "0 +E u1", "0 +F u1", "0 +G u1", "0 +H u1"};
    auto with = [&](std::vector<std::string> more) {
        std::vector<std::string> log = eight;
        log.insert(log.end(), more.begin(), more.end());
        return log;
    };
    check({
        {"a ninth sACN source is refused once",
         nineTwice,
         10,
         {'H'},
         "1",
         with({"0 refused I u1"})},
        {"a refused source is taken once a place is free",
         oneLeaves,
         300,
         {255},
         "1",
         with({"0 refused I u1", "100 -A terminated u1", "200 +I u1"})},
        {"refused again once another took the free place",
         refusedAgain,
         300,
         {'H'},
         "1",
         with({"0 refused I u1", "100 -A terminated u1", "150 +J u1", "200 refused I u1"})},
        {"two Art-Net sources merged, a third refused",
         {art(0, 'X', {10, 200}), art(1, 'Y', {100, 20}), art(2, 'Z', {255, 255}),
          art(3, 'Z', {255, 255})},
         10,
         {100, 200},
         "11",
         {"0 +X u1", "1 +Y u1", "2 refused Z u1"}},
        {"eight sACN and two Art-Net sources on one universe",
         mixed,
         10,
         {'H', 250},
         "11",
         with({"1 +X u1", "1 +Y u1", "2 refused Z u1"})},
    });
}

TEST(Merger, ArtNetSequenceNumbers) {
    check({
        {"older is discarded",
         {art(0, 'X', {10, 0}, 100), art(1, 'X', {20, 0}, 99)},
         10,
         {10},
         "1",
         {"0 +X u1"}},
        {"20 behind is discarded",
         {art(0, 'X', {10, 0}, 100), art(1, 'X', {20, 0}, 80)},
         10,
         {10},
         "1",
         {"0 +X u1"}},
        {"21 behind is a sender that started over",
         {art(0, 'X', {10, 0}, 100), art(1, 'X', {20, 0}, 79)},
         10,
         {20},
         "1",
         {"0 +X u1"}},
        {"the same number is taken",
         {art(0, 'X', {10, 0}, 5), art(1, 'X', {20, 0}, 5)},
         10,
         {20},
         "1",
         {"0 +X u1"}},
        {"255 then 1",
         {art(0, 'X', {10, 0}, 255), art(1, 'X', {20, 0}, 1)},
         10,
         {20},
         "1",
         {"0 +X u1"}},
        {"1 then 254 is behind",
         {art(0, 'X', {10, 0}, 1), art(1, 'X', {20, 0}, 254)},
         10,
         {10},
         "1",
         {"0 +X u1"}},
        {"0 is never discarded, and does not reset the order",
         {art(0, 'X', {10, 0}, 100), art(1, 'X', {20, 0}, 0), art(2, 'X', {30, 0}, 95),
          art(3, 'X', {40, 0}, 0)},
         10,
         {40},
         "1",
         {"0 +X u1"}},
        {"a discarded frame is only that source's",
         {art(0, 'X', {10, 0}, 100), art(1, 'Y', {20, 0}, 50)},
         10,
         {20},
         "1",
         {"0 +X u1", "1 +Y u1"}},
    });
}

TEST(Merger, BothProtocolsOnOneUniverse) {
    check({
        {"Art-Net merges with sACN of priority 100",
         {data(0, 'A', {10, 200}), art(1, 'X', {100, 20})},
         10,
         {100, 200},
         "11",
         {"0 +A u1", "1 +X u1"}},
        {"sACN of priority 101 wins over Art-Net",
         {data(0, 'A', {10, 10}, 101), art(1, 'X', {100, 100})},
         10,
         {10, 10},
         "11",
         {"0 +A u1", "1 +X u1"}},
        {"Art-Net wins over sACN of priority 99",
         {data(0, 'A', {200, 200}, 99), art(1, 'X', {100, 100})},
         10,
         {100, 100},
         "11",
         {"0 +A u1", "1 +X u1"}},
    });
}

Step sync(int at, char source, uint16_t address) {
    return {.at = at, .kind = Kind::Sync, .source = source, .syncAddress = address};
}
Step synced(int at, std::vector<uint8_t> slots, uint16_t address = 7) {
    return {.at = at, .source = 'A', .slots = std::move(slots), .syncAddress = address};
}

TEST(Merger, SacnSynchronisation) {
    // A's first packet names sync address 7 before any sync packet: applied
    // at once. The sync packet at 5 puts address 7 in use.
    const std::vector<Step> inUse = {synced(0, {10}), sync(5, 'A', 7)};
    const auto then = [&](std::vector<Step> more) {
        std::vector<Step> steps = inUse;
        steps.insert(steps.end(), more.begin(), more.end());
        return steps;
    };
    check({
        {"held until the sync packet", then({synced(20, {20})}), 30, {10}, "1", {"0 +A u1"}},
        {"applied at the sync packet",
         then({synced(20, {20}), sync(40, 'A', 7)}),
         41,
         {20},
         "1",
         {"0 +A u1"}},
        {"the latest held frame is the one applied",
         then({synced(20, {20}), synced(30, {30}), sync(40, 'A', 7)}),
         41,
         {30},
         "1",
         {"0 +A u1"}},
        {"still held 2.5 s after the last sync packet less 1 ms",
         then({synced(20, {20}), synced(1000, {20}), synced(2000, {20})}),
         2504,
         {10},
         "1",
         {"0 +A u1"}},
        {"applied 2.5 s after the last sync packet",
         then({synced(20, {20}), synced(1000, {20}), synced(2000, {20})}),
         2505,
         {20},
         "1",
         {"0 +A u1"}},
        {"once the sync packets stopped, applied at once",
         then({synced(20, {20}), synced(1000, {20}), synced(2000, {20}), synced(2600, {30})}),
         2601,
         {30},
         "1",
         {"0 +A u1"}},
        {"a sync packet for another address does not apply it",
         then({synced(20, {20}), sync(40, 'A', 8)}),
         41,
         {10},
         "1",
         {"0 +A u1"}},
        {"another source's sync packet does not apply it",
         then({{.at = 1, .source = 'B', .universe = 2, .slots = {1}},
               synced(20, {20}),
               sync(40, 'B', 7)}),
         41,
         {10},
         "1",
         {"0 +A u1", "1 +B u2"}},
        {"data naming no address is applied at once",
         then({synced(20, {20}, 0)}),
         21,
         {20},
         "1",
         {"0 +A u1"}},
        {"a sync packet from a source never seen is ignored",
         {sync(0, 'A', 7), synced(20, {20})},
         21,
         {20},
         "1",
         {"20 +A u1"}},
    });
}

Step artSync(int at, char source) {
    return {.at = at, .kind = Kind::ArtSync, .source = source};
}

TEST(Merger, ArtSync) {
    const std::vector<Step> inUse = {art(0, 'X', {10, 0}), artSync(5, 'X')};
    const auto then = [&](std::vector<Step> more) {
        std::vector<Step> steps = inUse;
        steps.insert(steps.end(), more.begin(), more.end());
        return steps;
    };
    check({
        {"held until ArtSync", then({art(20, 'X', {20, 0})}), 30, {10}, "1", {"0 +X u1"}},
        {"applied at ArtSync",
         then({art(20, 'X', {20, 0}), artSync(40, 'X')}),
         41,
         {20},
         "1",
         {"0 +X u1"}},
        {"still held 4 s after the last ArtSync less 1 ms",
         then({art(20, 'X', {20, 0})}),
         4004,
         {10},
         "1",
         {"0 +X u1"}},
        {"applied 4 s after the last ArtSync, then at once",
         then({art(20, 'X', {20, 0}), art(4010, 'X', {30, 0})}),
         4011,
         {30},
         "1",
         {"0 +X u1"}},
        {"4 s after the last ArtSync the held frame is applied",
         then({art(20, 'X', {20, 0})}),
         4005,
         {20},
         "1",
         {"0 +X u1"}},
        {"ignored while two Art-Net sources merge",
         then({art(10, 'Y', {0, 0}), art(20, 'X', {20, 0})}),
         30,
         {20},
         "1",
         {"0 +X u1", "10 +Y u1"}},
        {"another sender's ArtSync does not apply it",
         then({art(1, 'Y', {0, 0}, 0),
               {.at = 2, .kind = Kind::ArtDmx, .source = 'Y', .universe = 2, .slots = {0, 0}},
               art(20, 'X', {20, 0}),
               artSync(40, 'Y')}),
         41,
         {20},
         "1",
         {"0 +X u1", "1 +Y u1", "2 +Y u2"}},
        {"ArtSync from a sender that is no source is ignored",
         {artSync(0, 'X'), art(20, 'X', {20, 0})},
         21,
         {20},
         "1",
         {"20 +X u1"}},
    });
}

// What a single call returns, and when the program's timer must run.
TEST(MergerCalls, OneSyncPacketUpdatesEveryHeldUniverseAtOnce) {
    Rig rig;
    rig.run({{.at = 0, .universe = 5, .slots = {1}, .syncAddress = 9},
             {.at = 0, .universe = 2, .slots = {1}, .syncAddress = 9},
             sync(1, 'A', 9),
             {.at = 10, .universe = 5, .slots = {50}, .syncAddress = 9},
             {.at = 10, .universe = 2, .slots = {20}, .syncAddress = 9}},
            10);
    EXPECT_EQ(rig.values(1, 2), std::vector<uint8_t>{1});
    const Changes changes = rig.send(sync(11, 'A', 9));
    ASSERT_EQ(changes.updates.size(), 2U);
    EXPECT_EQ(changes.updates[0].universe, 2);
    EXPECT_EQ(changes.updates[0].values[0], 20);
    EXPECT_TRUE(changes.updates[0].given[0]);
    EXPECT_FALSE(changes.updates[0].given[1]);
    EXPECT_EQ(changes.updates[1].universe, 5);
    EXPECT_EQ(changes.updates[1].values[0], 50);
}

TEST(MergerCalls, AnUpdateOnlyWhenSomethingChanged) {
    Rig rig;
    Changes first = rig.send(data(0, 'A', {10, 20}));
    ASSERT_EQ(first.updates.size(), 1U);
    EXPECT_EQ(first.updates[0].universe, 1);
    EXPECT_TRUE(rig.send(data(20, 'A', {10, 20})).empty());
    // A second source below the first changes nothing either.
    const Changes second = rig.send(data(30, 'B', {5, 5}));
    EXPECT_TRUE(second.updates.empty());
    ASSERT_EQ(second.events.size(), 1U);
    EXPECT_EQ(second.events[0].name, "source B");
    EXPECT_EQ(rig.send(data(40, 'A', {10, 21})).updates.size(), 1U);
    // Art-Net sources are named by address.
    const Changes art = rig.send(
        Step{.at = 50, .kind = Kind::ArtDmx, .source = 'X', .universe = 2, .slots = {1, 2}});
    ASSERT_EQ(art.events.size(), 1U);
    EXPECT_EQ(art.events[0].name, "10.0.0.88:6454");
}

TEST(MergerCalls, NoDeadlineWithoutASource) {
    Rig rig;
    EXPECT_FALSE(rig.merger().nextDeadline().has_value());
    rig.send(data(0, 'A', {10}));
    EXPECT_EQ(rig.merger().nextDeadline(), kStart + 2500ms);
    rig.send(data(1000, 'A', {10}));
    EXPECT_EQ(rig.merger().nextDeadline(), kStart + 3500ms);
    rig.send(art(2000, 'X', {1, 1}));
    EXPECT_EQ(rig.merger().nextDeadline(), kStart + 3500ms);
    // Early calls change nothing.
    EXPECT_TRUE(rig.merger().expire(kStart + 3499ms).empty());
    EXPECT_FALSE(rig.merger().expire(kStart + 3500ms).empty());
    EXPECT_EQ(rig.merger().nextDeadline(), kStart + 12000ms);
    rig.advance(12000);
    EXPECT_FALSE(rig.merger().nextDeadline().has_value());
    // Packets it ignores start no timer.
    rig.send({.at = 13000, .slots = {1}, .preview = true});
    rig.send({.at = 13000, .universe = 3, .slots = {1}});
    rig.send(sync(13000, 'A', 1));
    EXPECT_FALSE(rig.merger().nextDeadline().has_value());
}

// The program's timer may fire late: the rules hold by the packets' times,
// not by when expire() last ran.
TEST(MergerCalls, ALateTimerChangesNothing) {
    Rig rig;
    rig.send(synced(0, {10}));
    rig.send(sync(5, 'A', 7));
    rig.send(synced(1000, {10}));
    rig.send(synced(2000, {10}));
    // 2.5 s after the last sync packet, before any expire(): applied at once.
    ASSERT_EQ(rig.send(synced(2600, {30})).updates.size(), 1U);
    EXPECT_EQ(rig.values(1), std::vector<uint8_t>{30});
    rig.send(art(2600, 'X', {1, 1}));
    rig.send(artSync(2601, 'X'));
    ASSERT_TRUE(rig.send(art(2602, 'X', {20, 1})).updates.empty());
    ASSERT_EQ(rig.send(art(6602, 'X', {40, 1})).updates.size(), 1U);
    EXPECT_EQ(rig.values(1), std::vector<uint8_t>{40});
}

// A source back after its time ran out, before the timer removed it: it has
// left and comes back new (its old sequence numbers no longer count).
TEST(MergerCalls, ASourceBackAfterItsTimeRanOut) {
    Rig rig;
    rig.send({.at = 0, .slots = {10}, .sequence = 50});
    const Changes back = rig.send({.at = 2500, .slots = {20}, .sequence = 40});
    ASSERT_EQ(back.events.size(), 3U);
    EXPECT_EQ(back.events[0].kind, Event::Kind::SourceGone);
    EXPECT_EQ(back.events[0].reason, Event::Reason::Silent);
    EXPECT_EQ(back.events[1].kind, Event::Kind::UniverseLost);
    EXPECT_EQ(back.events[2].kind, Event::Kind::SourceAppeared);
    EXPECT_EQ(rig.values(1), std::vector<uint8_t>{20});

    // Its stream-terminated packets, late as well: it went silent, and that
    // is reported by the call that found it out, not by a later one.
    const Changes ended = rig.send({.at = 5000, .slots = {20}, .terminated = true});
    ASSERT_EQ(ended.events.size(), 2U);
    EXPECT_EQ(ended.events[0].kind, Event::Kind::SourceGone);
    EXPECT_EQ(ended.events[0].reason, Event::Reason::Silent);
    EXPECT_EQ(ended.events[1].kind, Event::Kind::UniverseLost);
    EXPECT_TRUE(rig.send({.at = 5001, .slots = {20}, .terminated = true}).empty());
    EXPECT_TRUE(rig.send(data(5002, 'B', {1})).events.size() == 1U);
}

TEST(MergerCalls, PortStatusAndCurrentValues) {
    Rig rig;
    EXPECT_FALSE(rig.merger().current(3).has_value());
    EXPECT_FALSE(rig.merger().portStatus(1).receiving);
    rig.send(art(0, 'X', {1, 1}));
    EXPECT_TRUE(rig.merger().portStatus(1).receiving);
    EXPECT_FALSE(rig.merger().portStatus(1).merging);
    rig.send(art(0, 'Y', {1, 1}));
    EXPECT_TRUE(rig.merger().portStatus(1).merging);
    // A source of higher priority alone counts: no longer merging.
    rig.send(data(0, 'A', {1}, 200));
    EXPECT_FALSE(rig.merger().portStatus(1).merging);
    EXPECT_EQ(rig.merger().portStatus(1).portAddress, 1);
}

}  // namespace
