// The real panel while a card on the USB path takes no output reports (its
// interrupt OUT endpoint answers NAK, so a hidraw write to it waits in the
// kernel up to 5 s), checked from the logs of guest/usbstall.sh: where the
// panel's threads waited while a slider was moved (threads-stall.txt) and
// while card C was plugged in and pulled out (threads-plug.txt,
// threads-unplug.txt) and card D plugged in while another program's write
// waited (threads-foreign.txt, writes-foreign.jsonl, fourth-held), the
// reports the cards received (cards.jsonl: card 0 is A, card 1 is B), and
// how long card B and closing the window took (other-card-ms,
// window-gone-ms, panel-ended-ms).
//
// These need writes that never wait on the GUI thread; with writes made
// there, synchronously, they fail. The kernel also makes opening and
// closing a hidraw node wait while a write waits on any card.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "GuestPartTest.h"

namespace {

using namespace e2e;

// The kernel's time limit for an interrupt transfer usbhid waits for: a GUI
// thread caught in one write to the stalled card is held up to this long,
// so anything that takes this long did wait in such a write.
constexpr long kKernelWriteLimitMs = 5000;

class PanelWithStalledCard : public GuestPartTest {
protected:
    void SetUp() override {
        openPart("usbstall");
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        cards_ = log("cards");
    }

    // A number the script wrote, or a failure with what it wrote instead.
    long figure(const std::string& name) {
        const std::string text = readText(part_ + "/" + name);
        try {
            return std::stol(text);
        } catch (const std::exception&) {
            ADD_FAILURE() << name << ": " << text;
            return -1;
        }
    }

    // The samples of the panel's threads in `name` (sampled by the script).
    ThreadSamples samples(const std::string& name) {
        const std::string pid = readText(part_ + "/panel-pid");
        EXPECT_FALSE(pid.empty()) << "no panel-pid";
        const ThreadSamples s =
            readThreadSamples(part_ + "/" + name, pid.substr(0, pid.find('\n')));
        EXPECT_TRUE(s.read) << name;
        return s;
    }

    JsonLog cards_;
};

TEST_F(PanelWithStalledCard, GuiThreadNeverWaitsInAWrite) {
    ThreadSamples s = samples("threads-stall.txt");
    ASSERT_GE(s.gui, 20) << "too few samples of the GUI thread";
    EXPECT_GT(s.anyInWrite, 0)
        << "no thread of the panel ever waited for the stalled card: the stall did not happen";
    EXPECT_EQ(s.guiInWrite, 0) << "the GUI thread waited in a write in " << s.guiInWrite << " of "
                               << s.gui << " samples";
}

// Opening a hidraw node waits in the kernel (hidraw_open) while a write
// waits on any card, so the panel must not open a new card on its GUI thread
// then either.
TEST_F(PanelWithStalledCard, GuiThreadDoesNotWaitWhenACardIsPluggedInMeanwhile) {
    ThreadSamples s = samples("threads-plug.txt");
    ASSERT_GE(s.gui, 20) << "too few samples of the GUI thread";
    EXPECT_GT(s.anyInWrite, 0) << "no write waited on the stalled card meanwhile";
    EXPECT_EQ(s.guiInWrite + s.guiInHidraw, 0)
        << "the GUI thread waited in the kernel's hidraw code or a write in "
        << s.guiInWrite + s.guiInHidraw << " of " << s.gui << " samples";
}

// Closing a hidraw node waits in the kernel the same way.
TEST_F(PanelWithStalledCard, GuiThreadDoesNotWaitWhenACardIsPulledOutMeanwhile) {
    ThreadSamples s = samples("threads-unplug.txt");
    ASSERT_GE(s.gui, 20) << "too few samples of the GUI thread";
    EXPECT_GT(s.anyInWrite, 0) << "no write waited on the stalled card meanwhile";
    EXPECT_EQ(s.guiInWrite + s.guiInHidraw, 0)
        << "the GUI thread waited in the kernel's hidraw code or a write in "
        << s.guiInWrite + s.guiInHidraw << " of " << s.gui << " samples";
}

// Another program's write waiting on a card holds up the open of every
// hidraw node too; the panel, with no write of its own in the kernel, must
// not wait in one when a card is plugged in meanwhile, and takes that card
// once the write has ended.
TEST_F(PanelWithStalledCard, GuiThreadDoesNotWaitOnAnotherProgramsWriteWhenACardIsPluggedIn) {
    const JsonLog writes = log("writes-foreign");
    const bool waited = std::any_of(writes.lines.begin(), writes.lines.end(), [](const Json& w) {
        return w.is_object() && (w.contains("error") || w.value("ms", 0.0) > 1000);
    });
    EXPECT_TRUE(waited) << "no write of the other program waited on the stalled card:\n"
                        << readText(part_ + "/writes-foreign.jsonl");
    ThreadSamples s = samples("threads-foreign.txt");
    ASSERT_GE(s.gui, 20) << "too few samples of the GUI thread";
    EXPECT_EQ(s.guiInWrite + s.guiInHidraw, 0)
        << "the GUI thread waited in the kernel's hidraw code or a write in "
        << s.guiInWrite + s.guiInHidraw << " of " << s.gui << " samples";
    EXPECT_EQ(readText(part_ + "/fourth-held"), "yes\n") << "the panel did not take card D";
}

TEST_F(PanelWithStalledCard, LastValueArrivesOnceTheCardTakesReportsAgainNeverAnOlderOneAfter) {
    std::vector<Json> reports = reportsOf(step(cards_, "stall"), 0);
    for (const Json& r : reportsOf(step(cards_, "take-on"), 0)) {
        reports.push_back(r);
    }
    ASSERT_FALSE(reports.empty());
    int last = 50;
    for (const Json& r : reports) {
        SCOPED_TRACE(r.dump());
        const int a = usbPowerA(r);
        ASSERT_GE(a, 0) << "not a power report";
        EXPECT_GE(a, last) << "an older value after a newer one";
        last = std::max(last, a);
        EXPECT_EQ(r.value("bytes", "").substr(15), "32 32 00") << "powers B and C stay";
    }
    EXPECT_EQ(usbPowerA(reports.back()), 62) << "twelve steps up from 50, the last value last\n"
                                             << ::testing::PrintToString(bytesOf(reports));
}

TEST_F(PanelWithStalledCard, AnotherCardIsServedWhileOneTakesNoReports) {
    auto b = reportsOf(step(cards_, "other-card"), 1);
    ASSERT_FALSE(b.empty()) << "card B was never asked";
    EXPECT_EQ(b[0].value("bytes", ""), kUsbStatusRequest);
    EXPECT_LT(figure("other-card-ms"), kKernelWriteLimitMs)
        << "card B was asked only after the panel waited for card A";
}

TEST_F(PanelWithStalledCard, WindowClosesAtOnceWhileACardTakesNoReports) {
    // The window goes at once; the process may finish the write in progress
    // first (the kernel ends it within its limit), with a little room for
    // an emulated machine.
    EXPECT_LT(figure("window-gone-ms"), 2000);
    EXPECT_LT(figure("panel-ended-ms"), kKernelWriteLimitMs + 2000);
}

}  // namespace
