// The panel's Windows program under Wine against a virtual card, checked
// from the logs of guest/winpanel.sh: the bytes the card received in each
// step (cards.jsonl), with the expectations of the Linux panel's checks.
#include <gtest/gtest.h>

#include <string>

#include "GuestPartTest.h"

namespace {

using namespace e2e;

// GoogleTest builds a new fixture object for each test, so the log is read afresh every time and
// no test relies on another having run.
class WinPanelUnderWine : public GuestPartTest {
protected:
    void SetUp() override {
        openPart("winpanel");
        // A skip or fatal failure inside openPart only returns from openPart itself, so SetUp has
        // to check for both before it reads any log.
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        cards_ = log("cards");
        // Without the mark 'end' the log may stop early, and the tests would judge an incomplete
        // record.
        bool found = false;
        segment(cards_, "end", &found);
        ASSERT_TRUE(found) << "no mark 'end' in " << cards_.path;
    }

    std::string panelOutput() const { return "\npanel output:\n" + readText(part_ + "/panel.log"); }

    JsonLog cards_;
};

TEST_F(WinPanelUnderWine, FindsTheCardAtStartAndSendsExactlyTheStatusRequest) {
    auto a = reportsOf(beforeFirstMark(cards_), 0);
    // The count must be an ASSERT, because a[0] below would be out of bounds on an empty list.
    ASSERT_EQ(a.size(), 1u) << ::testing::PrintToString(bytesOf(a)) << panelOutput();
    EXPECT_EQ(a[0].value("bytes", ""), kStatusRequest);
    EXPECT_EQ(a[0].value("length", -1), 9) << "output length 9: report ID and 8 bytes";
}

TEST_F(WinPanelUnderWine, StatusAnswerBringsSixPowerReports) {
    auto lines = step(cards_, "status");
    EXPECT_EQ(events(lines, "status-sent", 0).size(), 1u);
    auto a = reportsOf(lines, 0);
    // A wrong count does not stop the test here, so the contents are still compared below.
    EXPECT_EQ(a.size(), std::size_t{E2E_STATUS_ANSWER_REPORTS})
        << ::testing::PrintToString(bytesOf(a)) << panelOutput();
    expectAllReports(a, kPower50);
}

TEST_F(WinPanelUnderWine, ArrowRightOnPowerSliderSendsPowerPlusOne) {
    auto a = reportsOf(step(cards_, "arrow"), 0);
    ASSERT_EQ(a.size(), std::size_t{E2E_ARROW_REPORTS})
        << ::testing::PrintToString(bytesOf(a)) << "\nscript log:\n"
        << readText(part_ + "/script.log");
    EXPECT_EQ(a[0].value("bytes", ""), kPower51);
    EXPECT_EQ(readText(part_ + "/alive-at-end"), "alive\n");
}

}  // namespace
