// The hot-plug storm on a real kernel, checked from the logs of
// guest/storm.sh: card 0 was pulled out and plugged back a hundred times
// while card 1 flooded the panel with status reports; then the selector's
// entries were picked one after the other, each followed by REFRESH, so the
// status requests tell which card each entry stands for.
#include <gtest/gtest.h>

#include <string>

#include "GuestPartTest.h"

namespace {

using namespace e2e;

class StormOnKernel : public GuestPartTest {
protected:
    void SetUp() override {
        openPart("storm");
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        cards_ = log("cards");
        ASSERT_TRUE(cards_.exists) << cards_.path;
        cycles_ = std::stol(readText(part_ + "/cycles"));
    }

    std::vector<Json> step(const std::string& mark) { return GuestPartTest::step(cards_, mark); }

    // The status requests (command a) among the reports of a step, as
    // "card N" texts, in order.
    static std::vector<std::string> requests(const std::vector<Json>& lines) {
        std::vector<std::string> out;
        for (const Json& report : events(lines, "report")) {
            if (report.at("command") == "a") {
                EXPECT_EQ(report.value("bytes", ""), kStatusRequest);
                out.push_back("card " + report.at("card").dump());
            }
        }
        return out;
    }

    JsonLog cards_;
    long cycles_ = 0;
};

using Strings = std::vector<std::string>;

TEST_F(StormOnKernel, CardWentAndCameBackEveryCycleAndThePanelLived) {
    const auto storm = step("storm");
    EXPECT_EQ(events(storm, "destroyed", 0).size(), static_cast<std::size_t>(cycles_));
    EXPECT_EQ(events(storm, "started", 0).size(), static_cast<std::size_t>(cycles_));
    EXPECT_TRUE(events(storm, "destroyed", 1).empty());
    EXPECT_EQ(readText(part_ + "/alive-after-storm"), "alive\n");
    EXPECT_EQ(readText(part_ + "/alive-at-end"), "alive\n");
}

// Card 1 is never current during the storm (card 0 was current at start, and
// each time it comes back with no card current it becomes current again), so
// it must receive nothing; card 0 is asked for its status when it comes back
// and the panel saw it.
TEST_F(StormOnKernel, OnlyTheCardThatCameBackWasWrittenTo) {
    const auto storm = step("storm");
    EXPECT_TRUE(reportsOf(storm, 1).empty())
        << ::testing::PrintToString(bytesOf(reportsOf(storm, 1)));
    EXPECT_FALSE(requests(storm).empty()) << "card 0 was never asked for its status again";
    EXPECT_FALSE(events(storm, "opened", 0).empty()) << "the panel never opened card 0 again";
}

// After the storm the selector lists exactly the two cards present, in the
// order they came: card 1 (there all along), then card 0 (last plugged in).
// A third pick moves nowhere and asks card 0 again.
TEST_F(StormOnKernel, SelectorListsExactlyTheCardsPresent) {
    EXPECT_EQ(requests(step("pick-1")), Strings{"card 1"});
    EXPECT_EQ(requests(step("pick-2")), Strings{"card 0"});
    EXPECT_EQ(requests(step("pick-3")), Strings{"card 0"});
}

}  // namespace
