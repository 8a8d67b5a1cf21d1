// pelgrid-ctl set --fade on a real kernel, checked from what guest/fade.sh
// left: each command's output, errors and exit status (NAME, NAME.err,
// NAME.rc), and the reports the virtual card took, with the card's own
// time stamps (sim.jsonl, between the mark lines).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <iostream>
#include <string>
#include <vector>

#include "GuestPartTest.h"

namespace {

using namespace e2e;

struct Taken {
    long tMs = 0;
    std::string command;
    std::array<int, 3> limits{};
    std::array<int, 3> powers{};  // what the card holds after the report
};

class FadeOnKernel : public GuestPartTest {
protected:
    void SetUp() override {
        openPart("fade");
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        sim_ = log("sim");
    }

    std::string out(const std::string& name) { return readText(part_ + "/" + name); }
    std::string err(const std::string& name) { return readText(part_ + "/" + name + ".err"); }
    int code(const std::string& name) {
        const std::string text = readText(part_ + "/" + name + ".rc");
        return text.empty() ? -1 : std::stoi(text);
    }

    std::vector<Taken> taken(const std::string& mark) {
        std::vector<Taken> out;
        for (const Json& r : reportsOf(step(sim_, mark), 0)) {
            Taken t;
            t.tMs = r.value("t_ms", -1L);
            t.command = r.value("command", "");
            for (std::size_t i = 0; i < 3; ++i) {
                t.limits[i] = r["limits"][i].get<int>();
                t.powers[i] = r["powers"][i].get<int>();
            }
            out.push_back(t);
        }
        return out;
    }

    // The power reports between the first status request and the last.
    static std::vector<Taken> powerSteps(const std::vector<Taken>& all) {
        std::vector<Taken> steps;
        for (std::size_t i = 1; i + 1 < all.size(); ++i) {
            if (all[i].command == "b") {
                steps.push_back(all[i]);
            }
        }
        return steps;
    }

    // Channel `channel` goes from `from` to `to` in order, ending at `to`.
    static void expectInOrder(const std::vector<Taken>& steps, std::size_t channel, int from,
                              int to) {
        SCOPED_TRACE("channel " + std::string(1, static_cast<char>('A' + channel)));
        int last = from;
        const int direction = to >= from ? 1 : -1;
        for (const Taken& t : steps) {
            EXPECT_GE((t.powers[channel] - last) * direction, 0) << "backwards at " << t.tMs;
            EXPECT_GE((to - t.powers[channel]) * direction, 0) << "beyond the target";
            last = t.powers[channel];
        }
        EXPECT_EQ(last, to);
    }

    // The intervals between the steps as the card took them: shown, for the
    // record; the benchmark is where they are measured.
    static void show(const std::string& what, const std::vector<Taken>& steps, long askedAt,
                     long timeMs) {
        std::vector<long> gaps;
        for (std::size_t i = 1; i < steps.size(); ++i) {
            gaps.push_back(steps[i].tMs - steps[i - 1].tMs);
        }
        std::sort(gaps.begin(), gaps.end());
        if (gaps.empty()) {
            return;
        }
        std::cout << what << ": " << steps.size() << " steps, interval p50 "
                  << gaps[gaps.size() / 2] << " ms, p99 "
                  << gaps[std::min(gaps.size() - 1, gaps.size() * 99 / 100)] << " ms, max "
                  << gaps.back() << " ms; last step " << steps.back().tMs - askedAt - timeMs
                  << " ms after TIME (from the status request)\n";
    }

    JsonLog sim_;
};

TEST_F(FadeOnKernel, ThreeChannelsFadeInOrderToTheirExactTargets) {
    EXPECT_EQ(code("fade.txt"), 0) << err("fade.txt");
    const std::string text = out("fade.txt");
    EXPECT_NE(text.find("limits A=255 B=255 C=100  powers A=255 B=0 C=50\n"), std::string::npos)
        << text;
    const std::vector<Taken> all = taken("fade");
    ASSERT_GE(all.size(), 3U);
    EXPECT_EQ(all.front().command, "a");
    EXPECT_EQ(all.back().command, "a");
    const std::vector<Taken> steps = powerSteps(all);
    EXPECT_EQ(steps.size(), all.size() - 2) << "only power reports between the two requests";
    ASSERT_GE(steps.size(), 10U) << "a fade, not a jump";
    EXPECT_LE(steps.size(), 2000U / 20 + 2) << "at most one report per 20 ms step";
    expectInOrder(steps, 0, 0, 255);
    expectInOrder(steps, 1, 128, 0);
    expectInOrder(steps, 2, 100, 50);
    // The fade began after the card answered the status request; its last
    // value cannot come before its time has passed.
    EXPECT_GE(steps.back().tMs - all.front().tMs, 2000 - 1);
    show("2 s fade, 3 channels", steps, all.front().tMs, 2000);
}

TEST_F(FadeOnKernel, ALimitInTheSameCommandPullsThePowerDownAtOnce) {
    EXPECT_EQ(code("fade-limit.txt"), 0) << err("fade-limit.txt");
    const std::string text = out("fade-limit.txt");
    EXPECT_NE(text.find("limits A=100 B=255 C=100  powers A=50 B=0 C=50\n"), std::string::npos)
        << text;
    const std::vector<Taken> all = taken("fade-limit");
    ASSERT_GE(all.size(), 4U);
    EXPECT_EQ(all.front().command, "a");
    EXPECT_EQ(all[1].command, "c");
    EXPECT_EQ(all[1].limits, (std::array<int, 3>{100, 255, 100}));
    EXPECT_EQ(all[1].powers, (std::array<int, 3>{100, 0, 50}));
    EXPECT_EQ(all.back().command, "a");
    const std::vector<Taken> steps = powerSteps(all);
    ASSERT_FALSE(steps.empty());
    expectInOrder(steps, 0, 100, 50);
    expectInOrder(steps, 1, 0, 0);
    expectInOrder(steps, 2, 50, 50);
}

TEST_F(FadeOnKernel, SigintStopsTheFadeWhereItStands) {
    EXPECT_EQ(code("fade-stopped.txt"), 130);
    EXPECT_EQ(err("fade-stopped.txt"),
              "pelgrid-ctl: interrupted by SIGINT: the fade stopped where it stood\n");
    const std::vector<Taken> all = taken("fade-stopped");
    ASSERT_GE(all.size(), 3U);
    EXPECT_EQ(all.front().command, "a");
    EXPECT_EQ(all.back().command, "a") << "the status is read after the last step, and nothing "
                                          "is sent after it";
    const std::vector<Taken> steps = powerSteps(all);
    ASSERT_GE(steps.size(), 5U);
    const int stoodAt = steps.back().powers[1];
    expectInOrder(steps, 1, 0, stoodAt);
    EXPECT_GT(stoodAt, 0);
    EXPECT_LT(stoodAt, 255);
    const std::string text = out("fade-stopped.txt");
    EXPECT_NE(text.find("powers A=50 B=" + std::to_string(stoodAt) + " C=50\n"), std::string::npos)
        << text;
}

// The same on the USB path, where a slow or stalled card makes writes wait
// (guest/fadeusb.sh).
class FadeOnUsb : public FadeOnKernel {
protected:
    void SetUp() override {
        openPart("fadeusb");
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        sim_ = log("sim");
    }
};

TEST_F(FadeOnUsb, ACardSlowerThanAStepGetsOneFreshValuePerWrite) {
    EXPECT_EQ(code("fade-slow.txt"), 0) << err("fade-slow.txt");
    const std::string text = out("fade-slow.txt");
    EXPECT_NE(text.find("powers A=255 B=0 C=0\n"), std::string::npos) << text;
    const std::vector<Taken> all = taken("slow");
    ASSERT_GE(all.size(), 3U);
    EXPECT_EQ(all.front().command, "a");
    EXPECT_EQ(all.back().command, "a");
    const std::vector<Taken> steps = powerSteps(all);
    ASSERT_GE(steps.size(), 5U);
    expectInOrder(steps, 0, 0, 255);
    show("2 s fade, card taking 1 report per 100 ms", steps, all.front().tMs, 2000);
}

TEST_F(FadeOnUsb, ACardThatStopsTakingReportsEndsAtTheTargetOnceItTakesThemAgain) {
    EXPECT_EQ(code("fade-stalled.txt"), 0) << err("fade-stalled.txt");
    const std::string text = out("fade-stalled.txt");
    EXPECT_NE(text.find("powers A=0 B=0 C=0\n"), std::string::npos) << text;
    // While the card took nothing, the program waited without working.
    const std::string stat = readText(part_ + "/ctl-stat-stalled.txt");
    const std::size_t paren = stat.rfind(')');
    ASSERT_NE(paren, std::string::npos) << stat;
    EXPECT_EQ(stat.substr(paren + 2, 1), "S") << stat;
    const std::vector<Taken> all = taken("stalled");
    ASSERT_GE(all.size(), 3U);
    EXPECT_EQ(all.front().command, "a");
    EXPECT_EQ(all.back().command, "a");
    const std::vector<Taken> steps = powerSteps(all);
    ASSERT_GE(steps.size(), 10U);
    expectInOrder(steps, 0, 255, 0);
    show("6 s fade, card stalled for 2 s", steps, all.front().tMs, 6000);
}

}  // namespace
