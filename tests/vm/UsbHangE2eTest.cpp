// The real panel holding a card on the USB path that takes no reports for a
// long time, checked from the logs of guest/usbhang.sh: how long another
// program's opens of another device's node waited meanwhile (opens.jsonl;
// the kernel makes every hidraw open wait while a write waits on any card),
// when the panel took a card plugged in at the first stalled write
// (late-held-ms), whether the last value reached the card once it took
// reports again (cards.jsonl), and where the panel's threads waited while
// cards were plugged in and pulled out meanwhile (threads-hang.txt;
// threads-before.txt is for the measurements of docs/performance.md).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "GuestPartTest.h"

namespace {

using namespace e2e;

// usbhid's time limit for a write: the longest any open can wait behind one
// of the panel's writes, with a little room for an emulated machine.
constexpr double kLongestOpenMs = 5600;

class PanelWithHungCard : public GuestPartTest {
protected:
    void SetUp() override {
        openPart("usbhang");
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        cards_ = log("cards");
        opens_ = log("opens");
        start_ = figure("hang-start-ms");
        end_ = figure("hang-end-ms");
    }

    // A number the script wrote, or a failure with what it wrote instead.
    long long figure(const std::string& name) {
        const std::string text = readText(part_ + "/" + name);
        try {
            return std::stoll(text);
        } catch (const std::exception&) {
            ADD_FAILURE() << name << ": " << text;
            return -1;
        }
    }

    struct Open {
        long long at = 0;  // the guest's clock, ms
        double ms = 0;
    };
    // The other program's opens that began in [from, to).
    std::vector<Open> opensBetween(long long from, long long to) const {
        std::vector<Open> opens;
        for (const Json& j : opens_.lines) {
            if (!j.is_object() || !j.contains("open")) {
                continue;
            }
            EXPECT_FALSE(j.contains("error")) << j.dump();
            const Open o{j.value("unix_ms", 0LL), j.value("ms", 0.0)};
            if (o.at >= from && o.at < to) {
                opens.push_back(o);
            }
        }
        return opens;
    }

    JsonLog cards_;
    JsonLog opens_;
    long long start_ = 0;
    long long end_ = 0;
};

// From the stall's 20th second on, the panel keeps its writes to the hung
// card rare: most of another program's opens go through at once, and none
// waits longer than one write can hold it.
TEST_F(PanelWithHungCard, AnotherProgramsOpensMostlyDoNotWait) {
    const std::vector<Open> all = opensBetween(start_, end_);
    EXPECT_TRUE(std::any_of(all.begin(), all.end(), [](const Open& o) { return o.ms > 1000; }))
        << "no open ever waited: the card did not hold up a write";
    const std::vector<Open> late = opensBetween(start_ + 20000, end_);
    ASSERT_GE(late.size(), 20u) << "too few opens from the stall's 20th second on";
    const auto quick =
        std::count_if(late.begin(), late.end(), [](const Open& o) { return o.ms <= 50; });
    double longest = 0;
    for (const Open& o : late) {
        longest = std::max(longest, o.ms);
    }
    EXPECT_GE(4 * quick, 3 * static_cast<long>(late.size()))
        << quick << " of " << late.size() << " opens within 50 ms";
    EXPECT_LE(longest, kLongestOpenMs);
}

// Card C was plugged in while the first write to the hung card waited. The
// kernel lets its node appear, and the panel open it, only once that write
// has ended; the panel must take it then, before its next write to the hung
// card holds the kernel up again.
TEST_F(PanelWithHungCard, ACardPluggedInMeanwhileIsTakenOnceTheFirstStalledWriteEnds) {
    const long long held = figure("late-held-ms");
    ASSERT_GT(held, start_);
    // The first of the other program's opens that waited ended with that
    // write.
    long long firstEnd = -1;
    for (const Open& o : opensBetween(start_, end_)) {
        if (o.ms > 1000) {
            firstEnd = o.at + static_cast<long long>(o.ms);
            break;
        }
    }
    ASSERT_GT(firstEnd, 0) << "no open waited for the first stalled write";
    EXPECT_LE(held - firstEnd, 2000)
        << "card C was taken " << held - firstEnd << " ms after the first stalled write ended";
}

// However long the card took nothing, the slider's last value reaches it
// once it takes reports again (after the back-off the panel is in), and no
// older value after it.
TEST_F(PanelWithHungCard, TheLastValueArrivesOnceTheCardTakesReportsAgain) {
    const int expected = 50 + static_cast<int>(figure("presses"));
    const std::vector<Json> after = step(cards_, "take-on");
    const auto takeOn = std::find_if(after.begin(), after.end(), [](const Json& j) {
        return j.value("event", "") == "take" && j.value("card", -1) == 0;
    });
    ASSERT_NE(takeOn, after.end()) << "the card never took reports again";
    std::vector<Json> powers;
    for (const Json& r : reportsOf(after, 0)) {
        if (usbPowerA(r) >= 0) {
            powers.push_back(r);
        }
    }
    ASSERT_FALSE(powers.empty()) << "no power report once the card took reports again";
    EXPECT_EQ(usbPowerA(powers.back()), expected) << ::testing::PrintToString(bytesOf(powers));
    const auto last = std::find_if(powers.begin(), powers.end(),
                                   [&](const Json& r) { return usbPowerA(r) == expected; });
    ASSERT_NE(last, powers.end());
    EXPECT_LE(last->value("t_ms", 0LL) - takeOn->value("t_ms", 0LL), 40000)
        << "the last value came that long after the card took reports again";
}

// Card C plugged in at the first stalled write, card D pulled out and put
// back in every second from the 20th, keys pressed: over the whole stall
// the GUI thread never waits in the kernel for a node or a write.
TEST_F(PanelWithHungCard, PluggingCardsMeanwhileNeverHoldsTheWindow) {
    const std::string pid = readText(part_ + "/panel-pid");
    const std::string gui = pid.substr(0, pid.find('\n'));
    // The panel's threads, sampled every 0.1 s.
    const ThreadSamples storm = readThreadSamples(part_ + "/threads-hang.txt", gui);
    EXPECT_TRUE(storm.read) << "threads-hang.txt";
    ASSERT_GE(storm.gui, 40) << "too few samples of the GUI thread";
    EXPECT_GT(storm.anyInWrite, 0) << "no write waited on the hung card meanwhile";
    const int guiWaiting = storm.guiInWrite + storm.guiInHidraw;
    EXPECT_EQ(guiWaiting, 0) << "the GUI thread waited in the kernel's hidraw code or a "
                                "write in "
                             << guiWaiting << " of " << storm.gui << " samples";
}

}  // namespace
