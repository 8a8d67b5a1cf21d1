// The receive rules end to end: datagrams from real sockets on 127.0.0.1
// through the receiver's sockets and merge to the power reports a card gets.
// Each case is a list of steps; an expectation first waits until the marker
// card on universe 2 has taken a frame sent after everything before it (a
// socket's datagrams are read in the order they arrived).
#include <chrono>
#include <thread>

#include "ReceiverFixture.h"

namespace {

using dmxpackets::ArtDmx;
using dmxpackets::SacnData;
using dmxpackets::SacnSync;
using dmxtest::frame;

struct Step {
    enum Kind { Sacn, Sync, Art, ArtSync, Expect, Keep, Wait } kind = Expect;
    SacnData sacn;
    SacnSync sync;
    ArtDmx art;
    int sender = 0;  // Art-Net: which of the test's sockets sends
    std::string powers;
    int ms = 0;
};

SacnData data(uint8_t cid, uint8_t priority, uint8_t sequence, std::vector<uint8_t> slots) {
    SacnData d;
    d.cid = dmxpackets::cid(cid);
    d.sourceName = "source " + std::to_string(cid);
    d.priority = priority;
    d.sequence = sequence;
    d.universe = 1;
    d.slots = frame(std::move(slots));
    return d;
}
Step sacn(SacnData d) {
    Step s;
    s.kind = Step::Sacn;
    s.sacn = std::move(d);
    return s;
}
Step sacn(uint8_t cid, uint8_t priority, uint8_t sequence, std::vector<uint8_t> slots) {
    return sacn(data(cid, priority, sequence, std::move(slots)));
}
template <typename Change>
Step sacn(uint8_t cid, uint8_t priority, uint8_t sequence, std::vector<uint8_t> slots,
          Change change) {
    SacnData d = data(cid, priority, sequence, std::move(slots));
    change(d);
    return sacn(std::move(d));
}
Step sync(uint8_t cid, uint8_t sequence, uint16_t address) {
    Step s;
    s.kind = Step::Sync;
    s.sync.cid = dmxpackets::cid(cid);
    s.sync.sequence = sequence;
    s.sync.syncAddress = address;
    return s;
}
Step art(int sender, uint8_t sequence, std::vector<uint8_t> slots) {
    Step s;
    s.kind = Step::Art;
    s.sender = sender;
    s.art.sequence = sequence;
    s.art.portAddress = 1;
    s.art.slots = frame(std::move(slots));
    return s;
}
Step artSync(int sender) {
    Step s;
    s.kind = Step::ArtSync;
    s.sender = sender;
    return s;
}
Step expect(std::string powers) {
    Step s;
    s.kind = Step::Expect;
    s.powers = std::move(powers);
    return s;
}
// Sends the step's packet every 100 ms for `ms`, its sequence stepping.
Step keep(Step step, int ms) {
    step.kind = Step::Keep;
    step.ms = ms;
    return step;
}
Step wait(int ms) {
    Step s;
    s.kind = Step::Wait;
    s.ms = ms;
    return s;
}

struct Case {
    const char* id;  // the test's name
    const char* name;
    std::vector<Step> steps;
    // Powers channel A..C must never have been sent.
    std::vector<std::string> never{};
};

class ReceiveRules : public dmxtest::ReceiverFixture, public ::testing::WithParamInterface<Case> {
public:
    void SetUp() override {
        card = plug("SER-A", 1, {{255, 255, 255}, {0, 0, 0}});
        marker = plug("MARK", 2, {{255, 255, 255}, {0, 0, 0}});
        start({"--patch", "SER-A=1/1", "--patch", "MARK=2/1"});
    }

    // Until the marker card took frames sent now on both sockets.
    void sync() {
        ++mark_;
        SacnData m = data(0xEE, 100, mark_, {mark_});
        m.universe = 2;
        markerSender.send(m.bytes(), sacnPort());
        ArtDmx a;
        a.portAddress = 2;
        a.slots = frame({0, mark_});
        markerSender.send(a.bytes(), artNetPort());
        const std::string want = std::to_string(mark_) + " " + std::to_string(mark_) + " 0";
        ASSERT_TRUE(waitPowers(marker, want)) << lastPowers(marker) << "\n" << logText();
    }

    void run(const Case& c) {
        SCOPED_TRACE(c.name);
        for (const Step& step : c.steps) {
            send(step);
            if (step.kind == Step::Expect) {
                sync();
                EXPECT_EQ(lastPowers(card), step.powers) << logText();
            }
        }
        for (const std::string& powers : c.never) {
            for (const std::string& sent : powersSent(card)) {
                EXPECT_NE(sent, powers);
            }
        }
    }

    void send(const Step& step) {
        switch (step.kind) {
            case Step::Sacn:
                senders[0].send(step.sacn.bytes(), sacnPort());
                break;
            case Step::Sync:
                senders[0].send(step.sync.bytes(), sacnPort());
                break;
            case Step::Art:
                senders[step.sender].send(step.art.bytes(), artNetPort());
                break;
            case Step::ArtSync:
                senders[step.sender].send(dmxpackets::artSync(), artNetPort());
                break;
            case Step::Keep: {
                Step each = step;
                each.kind = Step::Sacn;
                const auto end =
                    std::chrono::steady_clock::now() + std::chrono::milliseconds(step.ms);
                while (std::chrono::steady_clock::now() < end) {
                    send(each);
                    ++each.sacn.sequence;
                    testutil::pumpUntil([] { return false; }, 100);
                }
                break;
            }
            case Step::Wait:
                testutil::pumpUntil([] { return false; }, step.ms);
                break;
            case Step::Expect:
                break;
        }
    }

    std::string card;
    std::string marker;
    dmxtest::Sender senders[3];
    dmxtest::Sender markerSender;

private:
    uint8_t mark_ = 0;
};

const Case kCases[] = {
    {"SacnPriority",
     "the highest priority wins, even with a lower value",
     {sacn(1, 100, 1, {50}), sacn(2, 150, 1, {20}), expect("20 0 0")}},
    {"SacnHtp",
     "sources at one priority merge highest-takes-precedence per slot",
     {sacn(1, 100, 1, {50, 10}), sacn(2, 100, 1, {20, 30}), expect("50 30 0")}},
    {"SacnPreview",
     "preview data is not output",
     {sacn(1, 100, 1, {40}), sacn(1, 100, 2, {99}, [](SacnData& d) { d.preview = true; }),
      expect("40 0 0")},
     {"99 0 0"}},
    {"SacnTerminated",
     "a terminated stream leaves at once: the lower priority takes over",
     {sacn(1, 150, 1, {10}), sacn(2, 100, 1, {60}), expect("10 0 0"),
      sacn(1, 150, 2, {10}, [](SacnData& d) { d.terminated = true; }), expect("60 0 0")}},
    {"SacnSequenceBehind",
     "a packet a few steps behind is discarded",
     {sacn(1, 100, 10, {40}), sacn(1, 100, 5, {99}), sacn(1, 100, 10, {98}), expect("40 0 0")},
     {"99 0 0", "98 0 0"}},
    {"SacnSequenceRestart",
     "a packet far behind (a restarted sender) is taken, and the count wraps",
     {sacn(1, 100, 30, {40}), sacn(1, 100, 9, {77}), expect("77 0 0"), sacn(1, 100, 120, {41}),
      sacn(1, 100, 250, {43}), sacn(1, 100, 3, {42}), expect("42 0 0")}},
    {"SacnStartCode",
     "only start code 0 is dimmer data",
     {sacn(1, 100, 1, {40}), sacn(1, 100, 2, {99}, [](SacnData& d) { d.startCode = 0xDD; }),
      expect("40 0 0")},
     {"99 0 0"}},
    {"SacnShortFrame",
     "slots a frame does not carry keep their values",
     {sacn(1, 100, 1, {10, 20, 30}), sacn(1, 100, 2, {}, [](SacnData& d) { d.slots = {40}; }),
      expect("40 20 30")}},
    {"SacnSync",
     "data naming a synchronisation address waits for its sync packet",
     {sacn(1, 100, 1, {10}), sync(1, 1, 7),
      sacn(1, 100, 2, {40}, [](SacnData& d) { d.syncAddress = 7; }), expect("10 0 0"),
      sync(1, 2, 7), expect("40 0 0")}},
    {"SacnSyncLost",
     "held data is applied when its sync packet does not come",
     {sacn(1, 100, 1, {10}), sync(1, 1, 7),
      sacn(1, 100, 2, {40}, [](SacnData& d) { d.syncAddress = 7; }), expect("10 0 0"), wait(3000),
      expect("40 0 0")}},
    {"SacnSourceLoss",
     "a silent source leaves: the lower priority takes over",
     {sacn(1, 150, 1, {10}), keep(sacn(2, 100, 1, {60}), 3500), expect("60 0 0")}},
    {"ArtNetMerge",
     "two Art-Net sources merge highest-takes-precedence; a third is ignored",
     {art(0, 0, {50, 10}), art(1, 0, {20, 30}), expect("50 30 0"), art(2, 0, {99, 99, 99}),
      expect("50 30 0")},
     {"99 30 0", "99 99 99"}},
    {"ArtNetSequence",
     "an Art-Net frame older than the last is discarded; 0 never is",
     {art(0, 10, {40}), art(0, 5, {99}), expect("40 0 0"), art(0, 0, {41}), expect("41 0 0")},
     {"99 0 0"}},
    {"ArtNetAsSacn100",
     "an Art-Net source merges with sACN ones as priority 100",
     {sacn(1, 100, 1, {10, 40}), expect("10 40 0"), art(0, 0, {30, 20}), expect("30 40 0"),
      sacn(1, 101, 2, {5, 5}), expect("5 5 0")}},
    {"ArtSync",
     "a sender of ArtSync has its frames held until the next one",
     {art(0, 0, {10}), artSync(0), art(0, 0, {40}), expect("10 0 0"), artSync(0),
      expect("40 0 0")}},
};

TEST_P(ReceiveRules, Case) {
    run(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Rules, ReceiveRules, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.id); });

}  // namespace
