// The real panel against cards on the USB path (USB gadgets on dummy_hcd,
// through usbcore, usbhid, the interrupt endpoints and hidraw), checked from
// the logs of guest/panelusb.sh: the bytes each card received in each step
// (cards.jsonl: card 0 is A, card 1 is B). On this path a card receives the
// 8 data bytes of a report, without the report ID the panel writes first.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "GuestPartTest.h"

namespace {

using namespace e2e;

using Strings = std::vector<std::string>;

const std::string kRequest = kUsbStatusRequest;
const std::string kPower50 = onUsb(cardbytes::power(50, 50, 50));
const std::string kPower51 = onUsb(cardbytes::power(51, 50, 50));

class PanelOnUsbPath : public GuestPartTest {
protected:
    void SetUp() override {
        openPart("panelusb");
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        cards_ = log("cards");
    }

    JsonLog cards_;
};

TEST_F(PanelOnUsbPath, AtStartOnlyTheFirstCardIsAskedForItsStatus) {
    auto start = beforeFirstMark(cards_);
    auto a = reportsOf(start, 0);
    ASSERT_EQ(a.size(), 1u) << ::testing::PrintToString(bytesOf(a)) << "\npanel output:\n"
                            << readText(part_ + "/panel.log");
    EXPECT_EQ(a[0].value("bytes", ""), kRequest);
    EXPECT_EQ(a[0].value("length", -1), 8) << "the report ID stays on the host";
    EXPECT_TRUE(reportsOf(start, 1).empty())
        << ::testing::PrintToString(bytesOf(reportsOf(start, 1)));
}

TEST_F(PanelOnUsbPath, StatusAnswerBringsSixPowerReports) {
    auto lines = step(cards_, "status");
    EXPECT_EQ(bytesOf(reportsOf(lines, 0)), Strings(E2E_STATUS_ANSWER_REPORTS, kPower50));
    EXPECT_TRUE(reportsOf(lines, 1).empty());
}

TEST_F(PanelOnUsbPath, ArrowRightOnPowerSliderSendsPowerPlusOne) {
    EXPECT_EQ(bytesOf(reportsOf(step(cards_, "arrow"), 0)), Strings(E2E_ARROW_REPORTS, kPower51));
}

TEST_F(PanelOnUsbPath, UnpluggingTheCurrentCardWritesNothing) {
    auto lines = step(cards_, "unplug");
    EXPECT_EQ(events(lines, "destroyed", 0).size(), 1u);
    EXPECT_TRUE(reportsOf(lines, 0).empty());
    EXPECT_TRUE(reportsOf(lines, 1).empty())
        << "card B was written to: " << ::testing::PrintToString(bytesOf(reportsOf(lines, 1)));
    EXPECT_EQ(readText(part_ + "/alive-after-unplug"), "alive\n");
}

TEST_F(PanelOnUsbPath, PluggedBackCardBecomesCurrentAndIsAsked) {
    auto lines = step(cards_, "plug");
    // The status request, then the answer's three power reports: the
    // sliders were left where the card's values put them.
    const Strings expected = {kRequest, kPower51, kPower51, kPower51};
    EXPECT_EQ(bytesOf(reportsOf(lines, 0)), expected);
    EXPECT_TRUE(reportsOf(lines, 1).empty());
    EXPECT_EQ(readText(part_ + "/alive-at-end"), "alive\n");
}

}  // namespace
