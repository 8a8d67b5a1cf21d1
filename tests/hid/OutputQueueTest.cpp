// The output queue of a held device: reports go out in order, one at a time,
// nobody waits for the device, once it falls behind the newest value of a
// merge class wins, and once a write timed out the next one waits.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "ControllerRig.h"
#include "Pump.h"
#include "VirtualTime.h"

using testutil::Rig;
using testutil::settle;

namespace {

using namespace std::chrono_literals;

constexpr uint8_t kMerged = 'b';

// One card, claimed, on a clock the test moves and timers on it.
struct QueueRig : Rig {
    testutil::VirtualTime time;
    std::string card;
    hid::HidDevice* device = nullptr;
    std::vector<std::string> stalls;

    QueueRig() {
        controller.setClock(time.clock());
        controller.setTimers(time.timers());
        card = system.plug(fake::card("a\\0001"));
        attachLoggers();
        device = controller.claim();
        controller.setOnWriteStall([this](hid::HidDevice&, bool stalled) {
            stalls.push_back(stalled ? "stalled" : "taking");
        });
    }

    // Time passes with the event loop running, as between two notifications;
    // the queue's timers due meanwhile fire.
    void pass(std::chrono::milliseconds span) {
        time.advanceTo(time.now() + span);
        settle();
        while (time.fireDue()) {
            settle();
        }
    }

    // "p7": a report of the merge class carrying 7; "L7", "s7": reports of
    // no class (as limits reports and status requests are), "L7" going
    // again after a timeout as a limits report does.
    int send(const std::string& word, hid::SendDone done = {}) {
        const auto value = static_cast<uint8_t>(std::stoi(word.substr(1)));
        const uint8_t report[3] = {0, static_cast<uint8_t>(word[0]), value};
        return device->send(
            report, {word[0] == 'p' ? kMerged : uint8_t{0}, std::move(done), word[0] == 'L'});
    }
    void sendAll(const std::string& words) {
        std::istringstream in(words);
        for (std::string word; in >> word;) {
            ASSERT_EQ(send(word), 0) << word;
        }
    }
    // What the card received, in the notation of send().
    std::string wire() const {
        std::string out;
        for (const auto& bytes : system.writesTo(card)) {
            out += (out.empty() ? "" : " ") + std::string(1, static_cast<char>(bytes[1])) +
                   std::to_string(bytes[2]);
        }
        return out;
    }
};

struct OrderCase {
    const char* name;
    // Sent while the first report is being written, or once it timed out...
    const char* whileWriting;
    // ...after its write has waited this long.
    std::chrono::milliseconds waited;
    const char* wire;
    const char* first = "p0";
    // The first report's write times out before the others are sent: they
    // wait out the back-off that follows.
    bool timedOut = false;
};

void PrintTo(const OrderCase& c, std::ostream* os) {
    *os << c.name;
}

class QueueOrder : public ::testing::TestWithParam<OrderCase> {};

}  // namespace

// What a card receives of the reports sent while one write is in progress,
// or while the card waits out the back-off after a timeout.
TEST_P(QueueOrder, CardReceives) {
    const OrderCase& c = GetParam();
    QueueRig rig;
    ASSERT_NE(rig.device, nullptr);
    rig.system.setTakesReports(rig.card, false);
    ASSERT_EQ(rig.send(c.first), 0);
    ASSERT_TRUE(rig.system.writeWaiting(rig.card));
    if (c.timedOut) {
        rig.system.timeOutWrites(rig.card);
        settle();
        EXPECT_FALSE(rig.system.writeWaiting(rig.card)) << "not again at once";
    }
    rig.pass(c.waited);
    rig.sendAll(c.whileWriting);
    EXPECT_EQ(rig.wire(), "") << "nothing goes past the write in progress or the back-off";
    rig.system.setTakesReports(rig.card, true);
    settle();
    if (c.timedOut) {
        EXPECT_EQ(rig.wire(), "") << "the card takes reports again: the back-off still holds";
        rig.pass(hid::OutputQueue::kFirstBackOff);
    }
    EXPECT_EQ(rig.wire(), c.wire);
    EXPECT_EQ(rig.device->pendingReports(), 0U);
}

INSTANTIATE_TEST_SUITE_P(
    OutputQueue, QueueOrder,
    ::testing::Values(
        // A card that keeps up sees every report, in order.
        OrderCase{"keepingUpEveryReport", "p1 p2 p3 p4 p5 p6", 16ms, "p0 p1 p2 p3 p4 p5 p6"},
        OrderCase{"keepingUpMixed", "s1 p1 L1 p2", 0ms, "p0 s1 p1 L1 p2"},
        // Behind: the newest value replaces the unsent one directly before.
        OrderCase{"behindLatestWins", "p1 p2 p3 p4", 17ms, "p0 p4"},
        OrderCase{"behindLastValueExact", "p1 p2 p3 p4 p5 p6 p7 p8 p9", 4000ms, "p0 p9"},
        // Reports of no class are never dropped, merged or moved, and keep
        // a power report from merging across them.
        OrderCase{"behindStatusStays", "p1 s1 p2 p3", 17ms, "p0 p1 s1 p3"},
        OrderCase{"behindLimitsStay", "L1 L2 p1 p2 L3", 17ms, "p0 L1 L2 p2 L3"},
        OrderCase{"behindStatusNotMerged", "s1 s2 s3", 17ms, "p0 s1 s2 s3"},
        // Timed out: a power or limits report goes again, ahead of what was
        // sent after it, unless a newer power report takes its place; a
        // status request does not. During the back-off the card is behind:
        // the newest power wins, every status request and limits report
        // stays.
        OrderCase{"timedOutPowerGoesAgain", "s1 L1", 0ms, "p0 s1 L1", "p0", true},
        OrderCase{"timedOutLimitsGoAgain", "p1 s1", 0ms, "L0 p1 s1", "L0", true},
        OrderCase{"timedOutStatusDoesNot", "p1 L1", 0ms, "p1 L1", "s0", true},
        OrderCase{"timedOutPowerGivesWayToANewerOne", "p1 p2", 0ms, "p2", "p0", true},
        OrderCase{"backOffHoldsWhatIsDue", "p1 s1 L1 p2 p3 s2 L2", 400ms, "p1 s1 L1 p3 s2 L2", "p0",
                  true}),
    [](const auto& info) { return std::string(info.param.name); });

// The reports one call sends together (the six that answer a status) all go
// out, however long a busy machine keeps the GUI thread in that call: the
// event loop has not turned, so no write could be heard to end meanwhile.
TEST(OutputQueue, ReportsSentInOneGoAreNeverMergedHoweverLongTheGoTakes) {
    QueueRig rig;
    rig.system.setTakesReports(rig.card, false);
    ASSERT_EQ(rig.send("p0"), 0);
    rig.time.advanceTo(rig.time.now() + 40ms);  // the GUI thread kept from its work
    rig.sendAll("p1 p2 p3 p4 p5 p6");
    rig.system.setTakesReports(rig.card, true);
    settle();
    EXPECT_EQ(rig.wire(), "p0 p1 p2 p3 p4 p5 p6");
}

// A drag on a card that completes one write at a time: at most one report
// per write it completes, and the last value arrives.
TEST(OutputQueue, ASlowCardGetsOneReportPerWriteItCompletes) {
    QueueRig rig;
    rig.system.setTakesReports(rig.card, false);
    int value = 0;
    for (int write = 0; write < 5; ++write) {
        for (int i = 0; i < 5; ++i) {
            ASSERT_EQ(rig.send("p" + std::to_string(++value)), 0);
            rig.pass(10ms);  // a notification every 10 ms; the card takes 50
        }
        ASSERT_TRUE(rig.system.takeOneReport(rig.card));
        settle();
    }
    rig.system.setTakesReports(rig.card, true);
    settle();
    // p1 went out first; each later write took the newest value queued.
    EXPECT_EQ(rig.wire(), "p1 p5 p10 p15 p20 p25");
}

// Outcomes reach whoever asked, from the event loop, with what the system
// said; the controller tells of a stall once each way.
TEST(OutputQueue, OutcomesAndOneStallReportEachWay) {
    QueueRig rig;
    std::vector<std::string> fates;
    const auto record = [&](const std::string& word) {
        return [&fates, word](const hid::SendOutcome& o) {
            const char* names[] = {"written", "failed", "timedOut", "replaced"};
            fates.push_back(word + " " + names[static_cast<int>(o.fate)]);
        };
    };
    rig.system.setTakesReports(rig.card, false);
    ASSERT_EQ(rig.send("p1", record("p1")), 0);
    ASSERT_EQ(rig.send("p2", record("p2")), 0);
    rig.pass(20ms);
    ASSERT_EQ(rig.send("p3", record("p3")), 0);  // replaces p2
    ASSERT_EQ(rig.send("s1", record("s1")), 0);
    EXPECT_TRUE(fates.empty()) << "never inside send()";
    settle();
    EXPECT_EQ(fates, (std::vector<std::string>{"p2 replaced"}));

    rig.system.timeOutWrites(rig.card);  // p1: the system's limit ran out
    rig.pass(hid::OutputQueue::kFirstBackOff);
    rig.system.timeOutWrites(rig.card);  // p3 too
    settle();
    EXPECT_TRUE(rig.device->isStalled());
    EXPECT_EQ(rig.stalls, (std::vector<std::string>{"stalled"})) << "once per stall";
    rig.system.setTakesReports(rig.card, true);
    rig.pass(2 * hid::OutputQueue::kFirstBackOff);
    // p1 timed out with a newer value queued; p3, the newest, went again
    // (ahead of what was queued after it) and reached the card: its outcome
    // is that of its last try.
    EXPECT_EQ(fates,
              (std::vector<std::string>{"p2 replaced", "p1 timedOut", "p3 written", "s1 written"}));
    EXPECT_FALSE(rig.device->isStalled());
    EXPECT_EQ(rig.stalls, (std::vector<std::string>{"stalled", "taking"}));
    EXPECT_EQ(rig.wire(), "p3 s1");
}

// What became of a report that goes again is told once, at its last try; a
// status request that timed out is told at once (its answer would come too
// late for whoever asked).
TEST(OutputQueue, AReportThatGoesAgainIsToldOfOnceAtItsLastTry) {
    QueueRig rig;
    std::vector<std::string> fates;
    const auto record = [&](const std::string& word) {
        return [&fates, word](const hid::SendOutcome& o) {
            const char* names[] = {"written", "failed", "timedOut", "replaced"};
            fates.push_back(word + " " + names[static_cast<int>(o.fate)]);
        };
    };
    rig.system.setTakesReports(rig.card, false);
    ASSERT_EQ(rig.send("s1", record("s1")), 0);
    ASSERT_EQ(rig.send("L1", record("L1")), 0);
    ASSERT_EQ(rig.send("p1", record("p1")), 0);
    rig.system.timeOutWrites(rig.card);  // s1
    settle();
    EXPECT_EQ(fates, (std::vector<std::string>{"s1 timedOut"}));
    rig.pass(hid::OutputQueue::kFirstBackOff);
    rig.system.timeOutWrites(rig.card);  // L1, which goes again
    rig.pass(2 * hid::OutputQueue::kFirstBackOff);
    rig.system.timeOutWrites(rig.card);  // L1 again
    rig.pass(4 * hid::OutputQueue::kFirstBackOff);
    EXPECT_EQ(fates, (std::vector<std::string>{"s1 timedOut"}));
    rig.system.setTakesReports(rig.card, true);
    settle();
    EXPECT_EQ(fates, (std::vector<std::string>{"s1 timedOut", "L1 written", "p1 written"}));
    EXPECT_EQ(rig.wire(), "L1 p1");
}

struct BackOffCase {
    const char* name;
    // What the card does with each write in turn: 't' times it out, 'w'
    // takes it.
    const char* card;
    // How long the write after each of them waited to start, in seconds.
    std::vector<int> waits;
    // What the controller told of the stall meanwhile.
    std::vector<std::string> stalls;
};

void PrintTo(const BackOffCase& c, std::ostream* os) {
    *os << c.name;
}

class BackOff : public ::testing::TestWithParam<BackOffCase> {};

// After a timeout the card's next write waits: 1 s, twice as long after
// each timeout in a row, at most 30 s; a write the card takes ends it.
TEST_P(BackOff, TheNextWriteWaits) {
    const BackOffCase& c = GetParam();
    QueueRig rig;
    rig.system.setTakesReports(rig.card, false);
    int value = 0;
    ASSERT_EQ(rig.send("p" + std::to_string(++value)), 0);
    std::vector<int> waits;
    for (const char* what = c.card; *what != 0; ++what) {
        ASSERT_TRUE(rig.system.writeWaiting(rig.card));
        if (*what == 't') {
            rig.system.timeOutWrites(rig.card);  // the report goes again
        } else {
            ASSERT_TRUE(rig.system.takeOneReport(rig.card));
            settle();
            ASSERT_EQ(rig.send("p" + std::to_string(++value)), 0);
        }
        settle();
        const auto from = rig.time.now();
        if (!rig.system.writeWaiting(rig.card)) {
            const auto due = rig.time.nextDue();
            ASSERT_TRUE(due) << "a report waits, and nothing would send it";
            rig.pass(std::chrono::duration_cast<std::chrono::milliseconds>(*due - from) - 1ms);
            ASSERT_FALSE(rig.system.writeWaiting(rig.card)) << "a millisecond early";
            rig.pass(1ms);
            ASSERT_TRUE(rig.system.writeWaiting(rig.card));
        }
        waits.push_back(static_cast<int>(
            std::chrono::duration_cast<std::chrono::seconds>(rig.time.now() - from).count()));
    }
    EXPECT_EQ(waits, c.waits);
    EXPECT_EQ(rig.stalls, c.stalls) << "once each way, however many timeouts";
}

INSTANTIATE_TEST_SUITE_P(
    OutputQueue, BackOff,
    ::testing::Values(
        BackOffCase{"oneTimeout", "t", {1}, {"stalled"}},
        BackOffCase{"doublingToHalfAMinute", "ttttttt", {1, 2, 4, 8, 16, 30, 30}, {"stalled"}},
        BackOffCase{"aWriteTakenStartsAfresh",
                    "tttwtt",
                    {1, 2, 4, 0, 1, 2},
                    {"stalled", "taking", "stalled"}},
        BackOffCase{"aSlowCardThatTakesEveryWriteNeverWaits", "www", {0, 0, 0}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// A hung card with nothing due has no timer running (an idle panel wakes up
// zero times a second); one starts when a report is sent to it.
TEST(OutputQueue, ABackOffWithNothingDueRunsNoTimer) {
    QueueRig rig;
    rig.system.setTakesReports(rig.card, false);
    ASSERT_EQ(rig.send("s1"), 0);
    EXPECT_EQ(rig.time.running(), 1) << "the write's time limit";
    rig.system.timeOutWrites(rig.card);
    settle();
    EXPECT_EQ(rig.time.running(), 0);
    rig.pass(300ms);
    ASSERT_EQ(rig.send("p1"), 0);
    EXPECT_EQ(rig.time.running(), 1);
    EXPECT_EQ(rig.time.nextDue(), rig.time.now() + 700ms) << "1 s after the timeout";
}

// A report sent from inside the system's startWrite() (a callback of the
// system's) is queued behind the write being started, and the queue goes
// on: everything sent after it reaches the card too.
TEST(OutputQueue, ASendFromInsideStartWriteQueuesBehindIt) {
    QueueRig rig;
    bool sentInside = false;
    rig.system.setWriteHook([&](const fake::Write& write) {
        if (write.bytes[2] == 1 && !std::exchange(sentInside, true)) {
            EXPECT_EQ(rig.send("p2"), 0);
        }
    });
    ASSERT_EQ(rig.send("p1"), 0);
    ASSERT_TRUE(sentInside);
    settle();
    ASSERT_EQ(rig.send("p3"), 0);
    settle();
    EXPECT_EQ(rig.wire(), "p1 p2 p3");
    EXPECT_EQ(rig.device->pendingReports(), 0U);
}

// A write the system does not end by itself is given up after the time
// limit, and counts as timed out.
TEST(OutputQueue, AWriteOverTheTimeLimitIsCancelled) {
    Rig rig;
    rig.controller.setWriteTimeLimit(30ms);
    const std::string card = rig.system.plug(fake::card("a\\0001"));
    rig.attachLoggers();
    hid::HidDevice* device = rig.controller.claim();
    ASSERT_NE(device, nullptr);
    rig.system.setTakesReports(card, false);
    std::vector<hid::ReportFate> fates;
    const uint8_t report[2] = {0, 'a'};
    ASSERT_EQ(
        device->send(report, {0, [&](const hid::SendOutcome& o) { fates.push_back(o.fate); }}), 0);
    ASSERT_TRUE(testutil::pumpUntil([&] { return !fates.empty(); }));
    EXPECT_EQ(fates, (std::vector<hid::ReportFate>{hid::ReportFate::TimedOut}));
    EXPECT_EQ(rig.system.cancels(card), 1);
    EXPECT_TRUE(rig.system.writesTo(card).empty());
}

// Releasing (or losing) a device never waits for its card, and nothing of
// its queue is heard of afterwards.
TEST(OutputQueue, ReleaseAndUnplugWithReportsWaiting) {
    {
        SCOPED_TRACE("released");
        QueueRig rig;
        rig.system.setTakesReports(rig.card, false);
        int outcomes = 0;
        ASSERT_EQ(rig.send("p1", [&](const hid::SendOutcome&) { ++outcomes; }), 0);
        ASSERT_EQ(rig.send("L1", [&](const hid::SendOutcome&) { ++outcomes; }), 0);
        rig.controller.release(rig.device);
        EXPECT_EQ(rig.system.openHandles(rig.card), 0) << "closed with its write in progress";
        EXPECT_FALSE(rig.system.writeWaiting(rig.card));
        rig.system.setTakesReports(rig.card, true);
        settle();
        EXPECT_EQ(outcomes, 0);
        EXPECT_EQ(rig.wire(), "");
    }
    {
        SCOPED_TRACE("pulled out while a write waits");
        QueueRig rig;
        rig.system.setTakesReports(rig.card, false);
        std::vector<hid::SendOutcome> outcomes;
        ASSERT_EQ(rig.send("p1", [&](const hid::SendOutcome& o) { outcomes.push_back(o); }), 0);
        rig.system.unplug(rig.card, /*notify=*/false);
        settle();
        ASSERT_EQ(outcomes.size(), 1U);
        EXPECT_EQ(outcomes[0].fate, hid::ReportFate::Failed);
        EXPECT_EQ(outcomes[0].result.error, ENODEV);
    }
}

// A write that ended is not waiting, even before the event loop heard of it
// (the card may have answered it already): what follows is not merged.
TEST(OutputQueue, AWriteThatEndedUnheardDoesNotMakeTheCardBehind) {
    QueueRig rig;
    rig.system.setTakesReports(rig.card, false);
    ASSERT_EQ(rig.send("s0"), 0);
    rig.pass(40ms);
    ASSERT_TRUE(rig.system.takeOneReport(rig.card));  // no settle: unheard
    rig.sendAll("p1 p2 p3 p4 p5 p6");
    rig.system.setTakesReports(rig.card, true);
    settle();
    EXPECT_EQ(rig.wire(), "s0 p1 p2 p3 p4 p5 p6");
}
