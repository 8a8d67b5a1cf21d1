// The arm64 packages on an emulated arm64 machine, checked from what
// ctl-mqtt.sh left: what pelgrid-ctl printed and returned, what reached the
// broker (broker.txt, "RETAIN TOPIC PAYLOAD") and the bytes the virtual card
// received between the mark lines (sim.jsonl). The card starts with limits
// 200/150/100 and powers 50/40/30.
#include <gtest/gtest.h>

#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "GuestPartTest.h"

namespace {

using namespace e2e;

const std::string kBase = "pelgrid/e2e/E2E-ARM/";

class Arm64OnKernel : public GuestPartTest {
protected:
    void SetUp() override {
        openPart("ctl-mqtt");
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        sim_ = log("sim");
        node_ = readText(part_ + "/node");
        if (!node_.empty() && node_.back() == '\n') {
            node_.pop_back();
        }
        ASSERT_FALSE(node_.empty());
    }

    std::string out(const std::string& name) { return readText(part_ + "/" + name); }
    int code(const std::string& name) {
        const std::string text = readText(part_ + "/" + name + ".rc");
        return text.empty() ? -1 : std::stoi(text);
    }
    std::vector<std::string> received(const std::string& mark) {
        return bytesOf(reportsOf(step(sim_, mark), 0));
    }
    // Every message that reached the broker as "TOPIC PAYLOAD" (the
    // subscriber was there before the bridge, so none came as retained).
    std::set<std::string> messages() {
        std::set<std::string> m;
        std::istringstream in(out("broker.txt"));
        std::string line;
        while (std::getline(in, line)) {
            const std::size_t a = line.find(' ');
            if (a != std::string::npos) {
                m.insert(line.substr(a + 1));
            }
        }
        return m;
    }

    JsonLog sim_;
    std::string node_;
};

TEST_F(Arm64OnKernel, CtlListsAsksAndSetsTheCard) {
    // list: the card, with access; nothing is sent.
    EXPECT_EQ(code("list.txt"), 0) << out("list.txt.err");
    std::istringstream lines(out("list.txt"));
    std::string header;
    std::string card;
    std::getline(lines, header);
    std::getline(lines, card);
    std::istringstream words(card);
    const std::vector<std::string> columns{std::istream_iterator<std::string>(words), {}};
    EXPECT_EQ(columns, (std::vector<std::string>{"1", "E2E-ARM", node_, "read/write", "E2E",
                                                 "arm64", "card"}))
        << out("list.txt");
    EXPECT_TRUE(received("list").empty());

    const std::string limits = "status card 1  E2E-ARM  " + node_ + "  limits A=200 B=150 C=100";
    const struct {
        const char* step;
        std::string output;
        std::vector<std::string> sent;
    } cases[] = {
        {"status", limits + "  powers A=50 B=40 C=30\n", {kStatusRequest}},
        {"set",
         limits + "  powers A=10 B=20 C=30\n",
         {kStatusRequest, powerReport(10, 20, 30), kStatusRequest}},
    };
    for (const auto& c : cases) {
        const std::string file = std::string(c.step) + ".txt";
        EXPECT_EQ(code(file), 0) << c.step << ": " << out(file + ".err");
        EXPECT_EQ(out(file), c.output) << c.step;
        EXPECT_EQ(received(c.step), c.sent) << c.step;
    }
}

TEST_F(Arm64OnKernel, BridgeAnnouncesTheCardAndObeysACommand) {
    const std::set<std::string> got = messages();
    std::size_t configs = 0;
    for (const std::string& m : got) {
        configs += m.rfind("homeassistant/", 0) == 0 ? 1 : 0;
    }
    // The one card: three lights and three limits.
    EXPECT_EQ(configs, 6u) << out("broker.txt");
    // The state as pelgrid-ctl left it, then what the command set.
    for (const std::string state :
         {kBase + R"(a/state {"brightness":10,"state":"ON"})", kBase + "c/limit 100",
          kBase + R"(a/state {"brightness":90,"state":"ON"})"}) {
        EXPECT_TRUE(got.count(state)) << state << "\n" << out("broker.txt");
    }

    const std::vector<std::string> sent = received("command");
    ASSERT_GE(sent.size(), 2u) << out("bridge.log");
    EXPECT_EQ(sent[0], powerReport(90, 20, 30));
    EXPECT_EQ(sent[1], kStatusRequest);
    EXPECT_EQ(code("bridge"), 0) << out("bridge.log");
}

}  // namespace
