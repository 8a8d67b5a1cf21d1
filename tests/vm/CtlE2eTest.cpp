// pelgrid-ctl on a real kernel, checked from what guest/ctl.sh left: each
// command's output, errors and exit status (NAME, NAME.err, NAME.rc), the
// lines of `watch --json` (watch.jsonl) and the descriptors it held
// (watch.fds), and the bytes the virtual cards
// received between the mark lines (sim.jsonl: card 0 is A, card 1 is B;
// pcard.jsonl: the card the panel shows).
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "GuestPartTest.h"

namespace {

using namespace e2e;

const std::string& kAsk = kStatusRequest;

// "A=200 B=150 C=100" from a line's "limits" or "powers" object.
std::string channels(const Json& line, const std::string& key) {
    if (!line.contains(key) || !line[key].is_object()) {
        return "(no " + key + ")";
    }
    const Json& values = line[key];
    return "A=" + std::to_string(values.value("A", -1)) +
           " B=" + std::to_string(values.value("B", -1)) +
           " C=" + std::to_string(values.value("C", -1));
}

bool isTrue(const Json& line, const std::string& key) {
    return line.contains(key) && line[key].is_boolean() && line[key].get<bool>();
}

class CtlOnKernel : public GuestPartTest {
protected:
    void SetUp() override {
        openPart("ctl");
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        sim_ = log("sim");
        nodeA_ = firstLine("A.node");
        nodeB_ = firstLine("B.node");
        ASSERT_FALSE(nodeA_.empty());
        ASSERT_FALSE(nodeB_.empty());
    }

    std::string firstLine(const std::string& name) {
        const std::string text = readText(part_ + "/" + name);
        return text.substr(0, text.find('\n'));
    }

    // What pelgrid-ctl printed for the command kept as `name`.
    std::string out(const std::string& name) { return readText(part_ + "/" + name); }
    std::string err(const std::string& name) { return readText(part_ + "/" + name + ".err"); }
    int code(const std::string& name) {
        const std::string text = firstLine(name + ".rc");
        return text.empty() ? -1 : std::stoi(text);
    }

    // The reports card `card` of `l` received in the step `mark`.
    std::vector<std::string> received(const JsonLog& l, const std::string& mark, long card) {
        return bytesOf(reportsOf(step(l, mark), card));
    }

    JsonLog sim_;
    std::string nodeA_;
    std::string nodeB_;
};

TEST_F(CtlOnKernel, ListShowsBothCardsAndSendsNothing) {
    EXPECT_EQ(code("list.txt"), 0) << err("list.txt");
    const std::string text = out("list.txt");
    EXPECT_TRUE(std::regex_search(text, std::regex("^NUMBER +IDENTITY +NODE +ACCESS +NAME\n")))
        << text;
    EXPECT_TRUE(std::regex_search(
        text, std::regex("\n1 +E2E-CA +" + nodeA_ + " +read/write +E2E ctl card A\n")))
        << text;
    EXPECT_TRUE(std::regex_search(
        text, std::regex("\n2 +E2E-CB +" + nodeB_ + " +read/write +E2E ctl card B\n")))
        << text;

    EXPECT_EQ(code("list.jsonl"), 0);
    const JsonLog json = log("list");
    ASSERT_EQ(json.lines.size(), 2u);
    const struct {
        long number;
        const char* identity;
        std::string node;
        const char* name;
    } expected[] = {{1, "E2E-CA", nodeA_, "E2E ctl card A"},
                    {2, "E2E-CB", nodeB_, "E2E ctl card B"}};
    for (std::size_t i = 0; i < 2; ++i) {
        const Json& line = json.lines[i];
        EXPECT_EQ(line.value("event", ""), "card");
        EXPECT_EQ(line.value("number", -1L), expected[i].number);
        EXPECT_EQ(line.value("identity", ""), expected[i].identity);
        EXPECT_EQ(line.value("node", ""), expected[i].node);
        EXPECT_EQ(line.value("name", ""), expected[i].name);
        EXPECT_TRUE(isTrue(line, "read_write"));
    }
    EXPECT_TRUE(received(sim_, "list", 0).empty());
    EXPECT_TRUE(received(sim_, "list", 1).empty());
}

TEST_F(CtlOnKernel, StatusAsksTheCardNamedOnlyAndPrintsItsValues) {
    EXPECT_EQ(code("status-A.txt"), 0) << err("status-A.txt");
    EXPECT_EQ(out("status-A.txt"), "status card 1  E2E-CA  " + nodeA_ +
                                       "  limits A=200 B=150 C=100  powers A=50 B=50 C=50\n");

    EXPECT_EQ(code("status-B.jsonl"), 0) << err("status-B.jsonl");
    const JsonLog b = log("status-B");
    ASSERT_EQ(b.lines.size(), 1u);
    EXPECT_EQ(b.lines[0].value("event", ""), "status");
    EXPECT_EQ(b.lines[0].value("identity", ""), "E2E-CB");
    EXPECT_EQ(b.lines[0].value("node", ""), nodeB_);
    EXPECT_EQ(channels(b.lines[0], "limits"), "A=90 B=80 C=70");
    EXPECT_EQ(channels(b.lines[0], "powers"), "A=9 B=8 C=7");

    // Without --card, two cards: an error that lists them, nothing sent.
    EXPECT_EQ(code("status-ambiguous.txt"), 69);
    EXPECT_EQ(out("status-ambiguous.txt"), "");
    EXPECT_EQ(err("status-ambiguous.txt"),
              "pelgrid-ctl: 2 cards are present (E2E-CA on " + nodeA_ + ", E2E-CB on " + nodeB_ +
                  "): choose one with --card IDENTITY or --card NODE\n");

    EXPECT_EQ(received(sim_, "status", 0), std::vector<std::string>{kAsk});
    EXPECT_EQ(received(sim_, "status", 1), std::vector<std::string>{kAsk});
}

TEST_F(CtlOnKernel, WatchFollowsCardsAndEveryStatusReportUntilSigint) {
    EXPECT_EQ(code("watch"), 0) << "watch ended with " << readText(part_ + "/watch.rc");
    EXPECT_EQ(readText(part_ + "/watch.err"), "");
    const JsonLog watch = log("watch");
    std::vector<std::string> seen;
    for (const Json& line : watch.lines) {
        std::string text = line.value("event", "") + " " + line.value("identity", "");
        if (line.value("event", "") == "status") {
            text += " " + channels(line, "limits") + " / " + channels(line, "powers");
        }
        seen.push_back(text);
    }
    ASSERT_EQ(seen.size(), 8u) << ::testing::PrintToString(seen);
    // The cards present at the start, in the order the system lists them.
    EXPECT_EQ(seen[0], "arrived E2E-CA");
    EXPECT_EQ(seen[1], "arrived E2E-CB");
    const std::vector<std::string> after(seen.begin() + 2, seen.end());
    const std::vector<std::string> expected = {
        // card A sends its status on its own; card B answers another program
        "status E2E-CA A=200 B=150 C=100 / A=50 B=50 C=50",
        "status E2E-CB A=90 B=80 C=70 / A=9 B=8 C=7",
        // a card plugged in and pulled out, then card B pulled out and back
        "arrived E2E-CL", "left E2E-CL", "left E2E-CB", "arrived E2E-CB"};
    EXPECT_EQ(after, expected);
    EXPECT_EQ(watch.lines.back().value("node", ""), firstLine("B2.node"));
    EXPECT_TRUE(isTrue(watch.lines.back(), "read_write"));
    // watch sends nothing: card B's one report is the status request of
    // the other pelgrid-ctl.
    EXPECT_TRUE(received(sim_, "watch", 0).empty());
    EXPECT_EQ(received(sim_, "watch", 1), std::vector<std::string>{kAsk});
}

// Run as root beside a HID device that is not a card, watch holds the two
// cards open and nothing else.
TEST_F(CtlOnKernel, WatchOpensTheCardsOnly) {
    const std::string other = firstLine("O.node");
    ASSERT_FALSE(other.empty());
    const std::string fds = readText(part_ + "/watch.fds");
    for (const std::string& card : {nodeA_, nodeB_}) {
        EXPECT_NE(fds.find("-> " + card + "\n"), std::string::npos) << card << " in\n" << fds;
    }
    EXPECT_EQ(fds.find("-> " + other + "\n"), std::string::npos)
        << "the other device " << other << " is open:\n"
        << fds;
}

// `watch | head -1`: the next line after the reader went ends it with 74.
TEST_F(CtlOnKernel, WatchEndsWhenItsReaderHasGone) {
    EXPECT_EQ(code("watch-head"), 74);
    EXPECT_EQ(err("watch-head"), "pelgrid-ctl: cannot write the standard output (Broken pipe)\n");
    // The first line: either card's arrival, in the order the system lists them.
    const std::string first = out("watch-head");
    EXPECT_TRUE(first == "arrived card 1  E2E-CA  " + nodeA_ + "  read/write  E2E ctl card A\n" ||
                first == "arrived card 2  E2E-CB  " + firstLine("B2.node") +
                             "  read/write  E2E ctl card B\n")
        << first;
}

TEST_F(CtlOnKernel, SetSendsThePowerOrTheLimitsReportAndReadsBack) {
    EXPECT_EQ(code("set-power.txt"), 0) << err("set-power.txt");
    EXPECT_EQ(out("set-power.txt"), "status card 1  E2E-CA  " + nodeA_ +
                                        "  limits A=200 B=150 C=100  powers A=10 B=20 C=50\n");
    EXPECT_EQ(received(sim_, "set-power", 0),
              (std::vector<std::string>{kAsk, powerReport(10, 20, 50), kAsk}));

    // Limit C 30 under power C 50: the power comes down with it.
    EXPECT_EQ(code("set-limit.jsonl"), 0) << err("set-limit.jsonl");
    const JsonLog limit = log("set-limit");
    ASSERT_EQ(limit.lines.size(), 1u);
    EXPECT_EQ(channels(limit.lines[0], "limits"), "A=200 B=150 C=30");
    EXPECT_EQ(channels(limit.lines[0], "powers"), "A=10 B=20 C=30");
    EXPECT_EQ(received(sim_, "set-limit", 0),
              (std::vector<std::string>{kAsk, limitsReport(200, 150, 30, 10, 20, 30), kAsk}));

    EXPECT_EQ(code("set-refused.txt"), 65);
    EXPECT_EQ(err("set-refused.txt"),
              "pelgrid-ctl: power A 250 is above limit A 200: nothing was sent; give a lower "
              "power, or raise the limit too (--limit A=250)\n");
    EXPECT_EQ(received(sim_, "set-refused", 0), std::vector<std::string>{kAsk});

    EXPECT_EQ(code("set-bad.txt"), 64);
    EXPECT_EQ(err("set-bad.txt"),
              "pelgrid-ctl: 'A=256' in --power: a value is a number from 0 to 255; see "
              "'pelgrid-ctl --help'\n");
    EXPECT_TRUE(received(sim_, "set-bad", 0).empty());
    for (const char* step : {"set-power", "set-limit", "set-refused", "set-bad"}) {
        EXPECT_TRUE(received(sim_, step, 1).empty()) << step << ": card B was written to";
    }
}

TEST_F(CtlOnKernel, UserWithoutAccessSeesTheCardsAndIsToldWhereToLook) {
    EXPECT_EQ(code("list-nobody.txt"), 0) << err("list-nobody.txt");
    const std::string text = out("list-nobody.txt");
    EXPECT_TRUE(std::regex_search(text, std::regex("\n1 +E2E-CA +" + nodeA_ + " +no access +")))
        << text;
    EXPECT_EQ(code("status-nobody.txt"), 77);
    EXPECT_EQ(err("status-nobody.txt"),
              "pelgrid-ctl: no read/write access to E2E-CA on " + nodeA_ +
                  ": see \"The card is listed but does not react\" in the README\n");
    EXPECT_TRUE(received(sim_, "no-access", 0).empty());
}

TEST_F(CtlOnKernel, CardThatDoesNotAnswerTimesOut) {
    EXPECT_EQ(code("status-timeout.txt"), 75);
    EXPECT_EQ(out("status-timeout.txt"), "");
    EXPECT_EQ(err("status-timeout.txt"),
              "pelgrid-ctl: card E2E-CB on " + firstLine("B2.node") +
                  " did not answer within 500 ms: try again, or allow more time with --timeout "
                  "MS\n");
    EXPECT_EQ(received(sim_, "timeout", 1), std::vector<std::string>{kAsk});
}

TEST_F(CtlOnKernel, PanelTakesInTheStatusThatCtlAskedFor) {
    const JsonLog card = log("pcard");
    const std::string node = firstLine("P.node");
    EXPECT_EQ(code("panel-status.txt"), 0) << err("panel-status.txt");
    EXPECT_EQ(out("panel-status.txt"), "status card 1  E2E-CP  " + node +
                                           "  limits A=100 B=100 C=100  powers A=20 B=30 C=40\n");
    // pelgrid-ctl's status request; the panel answers the status that came
    // back with three power reports of the same powers (none of its sliders
    // moved): it took the report in.
    const std::string power = powerReport(20, 30, 40);
    EXPECT_EQ(received(card, "panel-status", 0),
              (std::vector<std::string>{kAsk, power, power, power}));
}

TEST_F(CtlOnKernel, SetWhileThePanelRunsEndsWithTheNewValues) {
    const JsonLog card = log("pcard");
    EXPECT_EQ(code("panel-set.txt"), 0) << err("panel-set.txt");
    EXPECT_EQ(out("panel-set.txt"), "status card 1  E2E-CP  " + firstLine("P.node") +
                                        "  limits A=100 B=100 C=100  powers A=20 B=60 C=40\n");
    bool found = false;
    const auto reports = reportsOf(segment(card, "panel-set", &found), 0);
    ASSERT_TRUE(found);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.front().value("bytes", ""), kAsk);
    // Whatever the order in which the panel's answers and the change met,
    // the card ends with the new powers, and the panel, having taken in the
    // status read back, sends the new powers too.
    EXPECT_EQ(reports.back().value("powers", std::vector<long>{}), (std::vector<long>{20, 60, 40}))
        << ::testing::PrintToString(bytesOf(reports));
    EXPECT_EQ(reports.back().value("bytes", ""), powerReport(20, 60, 40))
        << ::testing::PrintToString(bytesOf(reports));
    EXPECT_EQ(readText(part_ + "/panel-alive"), "alive\n");
}

}  // namespace
