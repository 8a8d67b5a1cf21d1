// The real panel started where nothing activates its window, checked from
// the logs of guest/nowm.sh (an X server with no window manager) and
// guest/wayland.sh (Qt's Wayland platform on Weston's headless backend):
// the card present at start is asked for its status all the same, without
// any click or key.
#include <gtest/gtest.h>

#include <string>

#include "GuestPartTest.h"

namespace {

using namespace e2e;

const std::string kPower = "00 62 00 00 00 32 3c 46 00";  // the card's powers 50 60 70

class StartWithoutActivation : public GuestPartTest,
                               public ::testing::WithParamInterface<const char*> {
protected:
    void SetUp() override { openPart(GetParam()); }
};

TEST_P(StartWithoutActivation, CardIsAskedForItsStatusAndItsAnswerTakenIn) {
    if (IsSkipped() || HasFatalFailure()) {
        return;
    }
    ASSERT_NO_FATAL_FAILURE(expectAskedOnceAtStart(log("cards"), kPower));
    EXPECT_EQ(readText(part_ + "/alive"), "alive\n");
}

INSTANTIATE_TEST_SUITE_P(Kernel, StartWithoutActivation, ::testing::Values("nowm", "wayland"),
                         [](const auto& info) { return std::string(info.param); });

class StartWithoutWindowManager : public GuestPartTest {
protected:
    void SetUp() override { openPart("nowm"); }
};

// Without a window manager nothing names an active window, before the
// panel started or after it was asked for its status.
TEST_F(StartWithoutWindowManager, NothingManagesOrActivatesTheWindow) {
    if (IsSkipped() || HasFatalFailure()) {
        return;
    }
    const std::string properties = readText(part_ + "/root-properties.txt");
    ASSERT_NE(properties.find("_NET_ACTIVE_WINDOW"), std::string::npos) << properties;
    EXPECT_EQ(properties.find("window id"), std::string::npos) << properties;
}

}  // namespace
