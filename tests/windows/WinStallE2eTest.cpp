// The Windows HID system under Wine with a card on the USB path that stops
// taking output reports, checked from the logs of guest/winstall.sh: what
// the probe logged (probe.jsonl: its event loop's heartbeat, the outcome of
// every report it sent; divided into steps by probe-marks.jsonl) and what
// the card received (cards.jsonl). On the USB path a report arrives without
// its report ID 0: a power report as "62 00 00 00 PA PB PC 00".
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <string>

#include "GuestPartTest.h"

namespace {

using namespace e2e;

class WinStallUnderWine : public GuestPartTest {
protected:
    void SetUp() override {
        openPart("winstall");
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        cards_ = log("cards");
        probe_ = log("probe");
        JsonLog marks = log("probe-marks");
        for (const auto& m : marks.lines) {
            marks_[m.value("mark", "")] = m.value("line", std::size_t{0});
        }
        for (const char* name : {"start", "stall", "take-on", "close", "end"}) {
            ASSERT_TRUE(marks_.count(name)) << "no probe mark " << name << " in " << marks.path;
        }
    }

    std::vector<Json> probeStep(const std::string& from, const std::string& to) const {
        const std::size_t begin = std::min(marks_.at(from), probe_.lines.size());
        const std::size_t end = std::min(marks_.at(to), probe_.lines.size());
        return {probe_.lines.begin() + static_cast<long>(begin),
                probe_.lines.begin() + static_cast<long>(std::max(begin, end))};
    }

    std::string scriptLog() const { return "\nscript log:\n" + readText(part_ + "/script.log"); }

    JsonLog cards_;
    JsonLog probe_;
    std::map<std::string, std::size_t> marks_;
};

TEST_F(WinStallUnderWine, TheStatusRequestGoesOutOnTheUsbPathAndItsAnswerIsRead) {
    auto start = probeStep("start", "stall");
    auto writes = events(start, "write");
    ASSERT_EQ(writes.size(), 1u) << scriptLog();
    EXPECT_EQ(writes[0].value("bytes", ""), kStatusRequest);
    EXPECT_EQ(writes[0].value("fate", ""), "written") << writes[0].dump();
    auto received = reportsOf(step(cards_, "start"), 0);
    ASSERT_FALSE(received.empty());
    EXPECT_EQ(received[0].value("bytes", ""), kUsbStatusRequest);
    EXPECT_EQ(events(start, "data").size(), 1u) << "the card's answer was not read";
}

TEST_F(WinStallUnderWine, TheEventLoopGoesOnWhileAWriteWaitsForTheCard) {
    auto stall = probeStep("stall", "take-on");
    // A write did wait: some report of the drag did not go through while
    // the card took none.
    auto writes = events(stall, "write");
    const auto notWritten = std::count_if(writes.begin(), writes.end(), [](const Json& w) {
        const std::string fate = w.value("fate", "");
        return fate == "timed-out" || fate == "failed";
    });
    EXPECT_GE(notWritten, 1) << "no write waited for the card: " << writes.size() << " outcomes"
                             << scriptLog();
    // Meanwhile the loop ran its 100 ms timer throughout (about 12 s): a
    // write waited for on the GUI thread holds it the kernel's 5 s.
    auto beats = events(stall, "beat");
    EXPECT_GE(beats.size(), 40u) << scriptLog();
    long latest = 0;
    for (const auto& b : beats) {
        latest = std::max(latest, b.value("lateMs", 0L));
    }
    EXPECT_LT(latest, 2500) << "the event loop stood still for " << latest << " ms";
}

TEST_F(WinStallUnderWine, TheNewestPowerArrivesOnceTheCardTakesReportsAgainNeverAnOlderAfter) {
    std::vector<int> powers;
    for (const char* s : {"stall", "take-on"}) {
        for (const auto& r : reportsOf(step(cards_, s), 0)) {
            if (const int p = usbPowerA(r); p >= 0) {
                powers.push_back(p);
            }
        }
    }
    ASSERT_FALSE(powers.empty()) << scriptLog();
    EXPECT_EQ(powers.back(), 62) << ::testing::PrintToString(powers);
    EXPECT_TRUE(std::is_sorted(powers.begin(), powers.end())) << ::testing::PrintToString(powers);
    // The drag went on while the card was behind: newer values took the
    // place of older unsent ones.
    auto writes = events(probeStep("stall", "close"), "write");
    EXPECT_GE(std::count_if(writes.begin(), writes.end(),
                            [](const Json& w) { return w.value("fate", "") == "replaced"; }),
              1);
}

TEST_F(WinStallUnderWine, ClosingDoesNotWaitForAWriteInFlight) {
    auto close = probeStep("close", "end");
    // Eight reports sent to a card that takes a few and then none: some had
    // no outcome yet when the probe closed.
    EXPECT_LT(events(close, "write").size(), 8u) << "no write was in flight at the close";
    auto closed = events(close, "closed");
    ASSERT_EQ(closed.size(), 1u) << "the probe did not get to closing its devices" << scriptLog();
    EXPECT_LT(closed[0].value("ms", -1L), 5000) << "closing waited for the card";
    const std::string ended = readText(part_ + "/probe-ended-ms");
    EXPECT_TRUE(!ended.empty() && std::isdigit(static_cast<unsigned char>(ended[0])))
        << "the probe did not end: " << ended;
}

}  // namespace
