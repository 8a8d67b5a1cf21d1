// The real panel on a real kernel, checked from the logs of guest/panel.sh:
// the bytes each virtual card received in each step (cards.jsonl: card 0 is
// A, card 1 is B; other.jsonl: a HID device that is not a card; late.jsonl:
// a card plugged in at the end) and screenshots of the window.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <string_view>

#include "GuestPartTest.h"
#include "WindowLayout.h"

namespace {

using namespace e2e;

class PanelOnKernel : public GuestPartTest {
protected:
    void SetUp() override {
        openPart("panel");
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        cards_ = log("cards");
        other_ = log("other");
    }

    Image shot(const std::string& name) {
        Image img = readPpm(part_ + "/" + name + ".ppm");
        EXPECT_TRUE(img.valid()) << "no screenshot " << name
                                 << ".ppm: " << readText(part_ + "/screenshot.err");
        return img;
    }

    JsonLog cards_;
    JsonLog other_;
};

TEST_F(PanelOnKernel, AtStartOnlyTheFirstCardIsAskedForItsStatus) {
    auto start = beforeFirstMark(cards_);
    auto a = reportsOf(start, 0);
    ASSERT_EQ(a.size(), 1u) << ::testing::PrintToString(bytesOf(a));
    EXPECT_EQ(a[0].value("bytes", ""), kStatusRequest);
    EXPECT_EQ(a[0].value("length", -1), 9) << "output length 9: report ID and 8 bytes";
    EXPECT_TRUE(reportsOf(start, 1).empty())
        << ::testing::PrintToString(bytesOf(reportsOf(start, 1)));
}

TEST_F(PanelOnKernel, StatusAnswerBringsSixPowerReports) {
    auto lines = step(cards_, "status");
    auto a = reportsOf(lines, 0);
    EXPECT_EQ(a.size(), std::size_t{E2E_STATUS_ANSWER_REPORTS})
        << ::testing::PrintToString(bytesOf(a));
    expectAllReports(a, kPower50);
    EXPECT_TRUE(reportsOf(lines, 1).empty());
}

TEST_F(PanelOnKernel, ArrowRightOnPowerSliderSendsPowerPlusOne) {
    auto a = reportsOf(step(cards_, "arrow"), 0);
    ASSERT_EQ(a.size(), std::size_t{E2E_ARROW_REPORTS}) << ::testing::PrintToString(bytesOf(a));
    EXPECT_EQ(a[0].value("bytes", ""), kPower51);
}

TEST_F(PanelOnKernel, UpdateLimitsSendsLimitsThenStatusRequest) {
    auto lines = step(cards_, "update-limits");
    auto a = reportsOf(lines, 0);
    // limits report, status request, then the three power reports that
    // follow the card's answer (no slider moves: it reports what is shown)
    const std::vector<std::string> expected = {"00 63 c8 96 64 33 32 32 00", kStatusRequest,
                                               kPower51, kPower51, kPower51};
    EXPECT_EQ(bytesOf(a), expected);
    EXPECT_TRUE(reportsOf(lines, 1).empty());
}

// Dark pixels (text) inside a box, its frame left out.
int darkPixels(const Image& img, int x, int y, int w, int h) {
    int n = 0;
    for (int yy = y + 4; yy < y + h - 4; ++yy) {
        for (int xx = x + 4; xx < x + w - 4; ++xx) {
            Rgb p = img.at(xx, yy);
            if (p.r + p.g + p.b < 3 * 110) {
                ++n;
            }
        }
    }
    return n;
}

bool sameRegion(const Image& a, const Image& b, int x, int y, int w, int h) {
    for (int yy = y; yy < y + h; ++yy) {
        for (int xx = x; xx < x + w; ++xx) {
            if (!(a.at(xx, yy) == b.at(xx, yy))) {
                return false;
            }
        }
    }
    return true;
}

// Where a control of the window lies, from the window's layout table.
const panel::ControlLayout& control(std::string_view name) {
    for (const panel::ControlLayout& row : panel::kWindowLayout) {
        if (name == row.name) {
            return row;
        }
    }
    ADD_FAILURE() << "the window has no control " << name;
    return panel::kWindowLayout[0];
}

const char* const kBoxes[] = {"Edit10", "Edit11", "Edit12", "Edit13", "Edit14", "Edit15"};
const char* const kSliders[] = {"TrackBar2", "TrackBar3", "TrackBar4",
                                "TrackBar5", "TrackBar6", "TrackBar7"};
const char* const kBars[] = {"ProgressBar1", "ProgressBar2", "ProgressBar3"};

TEST_F(PanelOnKernel, UnpluggingTheCurrentCardWritesNothingAndEmptiesThePanel) {
    auto lines = step(cards_, "unplug");
    EXPECT_EQ(events(lines, "destroyed", 0).size(), 1u);
    EXPECT_TRUE(reportsOf(lines, 1).empty())
        << "card B was written to: " << ::testing::PrintToString(bytesOf(reportsOf(lines, 1)));
    EXPECT_EQ(readText(part_ + "/alive-after-unplug"), "alive\n");

    Image before = shot("before-unplug");
    Image after = shot("after-unplug");
    ASSERT_TRUE(before.valid() && after.valid());
    for (const char* name : kBoxes) {
        SCOPED_TRACE(name);
        const panel::ControlLayout& box = control(name);
        EXPECT_GT(darkPixels(before, box.left, box.top, box.width, box.height), 0)
            << "no value shown before the unplug";
        EXPECT_EQ(darkPixels(after, box.left, box.top, box.width, box.height), 0)
            << "the box is not empty";
    }
    for (const char* name : kBars) {
        const panel::ControlLayout& bar = control(name);
        EXPECT_TRUE(sameRegion(before, after, bar.left, bar.top, bar.width, bar.height))
            << name << " moved";
    }
    // The sliders without their outermost pixels (where the focus frame is).
    for (const char* name : kSliders) {
        const panel::ControlLayout& slider = control(name);
        EXPECT_TRUE(sameRegion(before, after, slider.left, slider.top + 1, slider.width - 3,
                               slider.height - 3))
            << name << " moved";
    }
}

TEST_F(PanelOnKernel, PluggedBackCardBecomesCurrentAndIsAsked) {
    auto lines = step(cards_, "plug");
    auto a = reportsOf(lines, 0);
    // The status request, then the answer's three power reports: the
    // sliders were left where the card's values put them.
    const std::vector<std::string> expected = {kStatusRequest, kPower51, kPower51, kPower51};
    EXPECT_EQ(bytesOf(a), expected);
    EXPECT_TRUE(reportsOf(lines, 1).empty());
}

TEST_F(PanelOnKernel, DeviceThatIsNotACardIsNeverWritten) {
    EXPECT_TRUE(events(other_.lines, "report").empty())
        << ::testing::PrintToString(bytesOf(events(other_.lines, "report")));
    bool found = false;
    segment(other_, "other-device", &found);
    EXPECT_TRUE(found) << "the other device's log has no 'other-device' step";
    // Its status report, unplug and plug change nothing for the cards.
    auto lines = step(cards_, "other-device");
    EXPECT_TRUE(reportsOf(lines, 0).empty())
        << ::testing::PrintToString(bytesOf(reportsOf(lines, 0)));
    EXPECT_TRUE(reportsOf(lines, 1).empty());
}

TEST_F(PanelOnKernel, CardUnpluggedDuringStatusFloodLeavesThePanelRunning) {
    auto lines = step(cards_, "flood");
    auto finished = events(lines, "flood-finished", 0);
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(finished[0].value("how", ""), "unplugged");
    EXPECT_FALSE(reportsOf(lines, 0).empty()) << "the panel took in none of the flood";
    EXPECT_TRUE(reportsOf(lines, 1).empty());
    EXPECT_EQ(readText(part_ + "/alive-after-flood"), "alive\n");

    // A card plugged in afterwards is asked for its status and its answer
    // is taken in: all six sliders move, so six power reports follow.
    JsonLog late = log("late");
    auto r = reportsOf(beforeFirstMark(late), 0);
    const std::string power = "00 62 00 00 00 14 1e 28 00";  // 20 30 40
    const std::vector<std::string> expected = {kStatusRequest, power, power, power,
                                               power,          power, power};
    EXPECT_EQ(bytesOf(r), expected);
    EXPECT_EQ(readText(part_ + "/alive-at-end"), "alive\n");
}

// Columns where two screenshots differ inside a box; -1 when none.
int rightmostDifference(const Image& a, const Image& b, int x, int y, int w, int h) {
    for (int xx = x + w - 1; xx >= x; --xx) {
        for (int yy = y; yy < y + h; ++yy) {
            if (!(a.at(xx, yy) == b.at(xx, yy))) {
                return xx;
            }
        }
    }
    return -1;
}

TEST_F(PanelOnKernel, ScreenshotShowsTheCardsValuesOnSlidersAndBars) {
    // "start" was taken before the card answered (everything at 0),
    // "status" after its answer: limits 200 150 100, powers 50 50 50.
    Image zero = shot("start");
    Image shown = shot("status");
    ASSERT_TRUE(zero.valid() && shown.valid());
    EXPECT_EQ(shown.width, 537);
    EXPECT_EQ(shown.height, 369);
    ASSERT_EQ(zero.width, shown.width);
    ASSERT_EQ(zero.height, shown.height);

    // Bars: filled (changed) a little left of where the value ends, as
    // before (unfilled) a little right of it. Sampled on the middle row,
    // away from a percentage text the style might draw in the middle.
    const int barValues[] = {200, 150, 100};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(::testing::Message() << "bar " << i + 1 << " at " << barValues[i]);
        const panel::ControlLayout& bar = control(kBars[i]);
        int y = bar.top + bar.height / 2;
        int end = bar.left + (bar.width * barValues[i]) / 255;
        EXPECT_FALSE(zero.at(end - 8, y) == shown.at(end - 8, y)) << "not filled up to " << end;
        EXPECT_FALSE(zero.at(bar.left + 12, y) == shown.at(bar.left + 12, y))
            << "not filled at its start";
        EXPECT_TRUE(zero.at(end + 8, y) == shown.at(end + 8, y)) << "filled beyond " << end;
    }

    // Sliders: the handle moved right from 0; the rightmost changed column
    // is the handle's right edge, which must grow linearly with the value.
    const int sliderValues[] = {50, 200, 50, 150, 50, 100};
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    int edges[6];
    for (int i = 0; i < 6; ++i) {
        // Columns from 400 on belong to the value box; the rows of the
        // groove and handle only, the tick marks below them left out.
        const panel::ControlLayout& slider = control(kSliders[i]);
        edges[i] =
            rightmostDifference(zero, shown, slider.left, slider.top + 1, slider.width - 3, 23);
        ASSERT_GE(edges[i], 0) << "slider " << i + 2 << " did not move";
        sx += sliderValues[i];
        sy += edges[i];
        sxx += sliderValues[i] * sliderValues[i];
        sxy += sliderValues[i] * edges[i];
    }
    double slope = (6 * sxy - sx * sy) / (6 * sxx - sx * sx);
    double offset = (sy - slope * sx) / 6;
    // The handle travels the slider's width less its own length.
    EXPECT_GT(slope, 0.75);
    EXPECT_LT(slope, 1.08);
    const int left = control(kSliders[0]).left;  // the sliders share it
    EXPECT_GE(offset, left);
    EXPECT_LE(offset, left + 45);
    for (int i = 0; i < 6; ++i) {
        double expected = offset + slope * sliderValues[i];
        EXPECT_LE(std::abs(edges[i] - expected), 3.0)
            << "TrackBar" << i + 2 << " (value " << sliderValues[i] << "): handle edge at "
            << edges[i] << ", expected about " << expected;
    }
}

}  // namespace
