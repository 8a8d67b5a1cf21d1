// pelgrid-dmx on a real kernel, driven by a real OLA over a veth pair,
// checked from what guest/dmx.sh left: the bytes the virtual cards received
// between the mark lines (sim.jsonl: card 0 is A, serial E2E-DA, limit C 100,
// on universe 1 by E1.31; card 1 is B, E2E-DB, on universe 2 by Art-Net), the
// receiver's log and its exit status.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "GuestPartTest.h"

namespace {

using namespace e2e;

class DmxOnKernel : public GuestPartTest {
protected:
    void SetUp() override {
        openPart("dmx");
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        sim_ = log("sim");
        log_ = readText(part_ + "/dmx.log");
    }

    std::vector<std::string> received(const std::string& mark, long card) {
        return bytesOf(reportsOf(step(sim_, mark), card));
    }

    JsonLog sim_;
    std::string log_;
};

TEST_F(DmxOnKernel, EachCardWasAskedForItsStatusFirst) {
    for (long card : {0L, 1L}) {
        const auto bytes = bytesOf(reportsOf(beforeFirstMark(sim_), card));
        ASSERT_FALSE(bytes.empty()) << "card " << card << "\n" << log_;
        EXPECT_EQ(bytes.front(), kStatusRequest) << "card " << card;
    }
}

// One frame on each protocol: exactly one power report to the card patched
// to it, clamped to its limit, and nothing to the other.
TEST_F(DmxOnKernel, OneFrameOfEachProtocolReachesItsCardClamped) {
    EXPECT_EQ(received("sacn", 0), (std::vector<std::string>{powerReport(10, 20, 100)}));
    EXPECT_TRUE(received("sacn", 1).empty());
    EXPECT_EQ(received("artnet", 1), (std::vector<std::string>{powerReport(30, 40, 50)}));
    EXPECT_TRUE(received("artnet", 0).empty());
    EXPECT_NE(log_.find("universe 1: sACN source"), std::string::npos) << log_;
    EXPECT_NE(log_.find("sACN on UDP port 5568, universes 1, 2, multicast on e2e-node\n"),
              std::string::npos)
        << "bound to 10.77.0.2, it joins the groups on that interface only\n"
        << log_;
    EXPECT_NE(log_.find("universe 2: Art-Net source 10.77.0.1:6454 appeared"), std::string::npos)
        << log_;
}

TEST_F(DmxOnKernel, TwoUniversesAtOnceReachTwoCards) {
    EXPECT_EQ(received("both", 0), (std::vector<std::string>{powerReport(1, 2, 3)}));
    EXPECT_EQ(received("both", 1), (std::vector<std::string>{powerReport(4, 5, 6)}));
}

// A fade from OLA: power reports only, channel A rising in order to 255,
// most of its frames arriving, the others at 0 throughout.
TEST_F(DmxOnKernel, AFadeArrivesInOrder) {
    std::vector<int> levels;
    for (const Json& r : reportsOf(step(sim_, "fade"), 0)) {
        ASSERT_EQ(r.value("command", ""), "b") << r.dump();
        levels.push_back(r["powers"][0].get<int>());
        EXPECT_EQ(r["powers"][1].get<int>(), 0);
        EXPECT_EQ(r["powers"][2].get<int>(), 0);
    }
    ASSERT_FALSE(levels.empty());
    for (std::size_t i = 1; i < levels.size(); ++i) {
        EXPECT_GT(levels[i], levels[i - 1]) << "at report " << i;
    }
    EXPECT_EQ(levels.back(), 255);
    // 52 frames 25 ms apart; a report waits for the one before only when the
    // card is behind.
    EXPECT_GE(levels.size(), 26u) << ::testing::PrintToString(levels);
    EXPECT_TRUE(received("fade", 1).empty());
}

// Pulled out, card A is forgotten; plugged back it asks for its status, then
// gets the universe's values as they are now, at once.
TEST_F(DmxOnKernel, ACardPluggedBackGetsTheUniverseAtOnce) {
    EXPECT_EQ(received("unplug", 0),
              (std::vector<std::string>{kStatusRequest, powerReport(77, 88, 99)}));
    EXPECT_TRUE(received("unplug", 1).empty());
    EXPECT_NE(log_.find("card E2E-DA left"), std::string::npos) << log_;
    std::size_t arrivals = 0;
    for (std::size_t at = log_.find("card E2E-DA (number 1) arrived on"); at != std::string::npos;
         at = log_.find("card E2E-DA (number 1) arrived on", at + 1)) {
        ++arrivals;
    }
    EXPECT_EQ(arrivals, 2u) << "it keeps its number, and so its patch\n" << log_;
}

TEST_F(DmxOnKernel, SigtermEnds0) {
    EXPECT_EQ(readText(part_ + "/dmx.rc"), "0\n") << log_;
    EXPECT_NE(log_.find("pelgrid-dmx: stopping"), std::string::npos) << log_;
}

}  // namespace
