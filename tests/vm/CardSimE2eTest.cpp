// The virtual cards on a real kernel, checked from the logs of
// guest/cardsim.sh: what the simulator printed (sim.jsonl, other.jsonl) and
// what the probe saw on the hidraw nodes (probe*.jsonl). Each probe command
// prints exactly one line, so a probe line is found by its position; the
// positions follow the order of the commands in cardsim.sh.
#include <gtest/gtest.h>

#include <string>

#include "GuestPartTest.h"

namespace {

using namespace e2e;

using Ints = std::vector<int>;

// Each test compares two records of one finished run: what the simulator logged between mark
// lines, and what a probe printed at a fixed position. Nothing here drives a card, so a test only
// looks up and checks. The tests share that run's history: the limits and powers set in the
// "roundtrip" step are expected again in the "command" and "plug" steps. A command added to or
// removed from the middle of a probe's sequence shifts every later index used here.
class CardSimOnKernel : public GuestPartTest {
protected:
    void SetUp() override {
        openPart("cardsim");
        // A fatal assertion or skip inside openPart() only returns from openPart(), so it has to
        // be tested here before a log is read.
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        sim_ = log("sim");
    }

    // Line `index` of a probe's log (0 is the "open" line).
    Json probeLine(const std::string& probe, std::size_t index) {
        // ASSERT macros cannot be used in a function that returns a value, so a short log adds a
        // failure and yields an empty object. On that object value() gives its default, while at()
        // throws, which also ends the test as failed.
        JsonLog l = log(probe);
        if (index >= l.lines.size()) {
            ADD_FAILURE() << probe << " printed only " << l.lines.size() << " lines";
            return Json::object();
        }
        return l.lines[index];
    }

    std::vector<Json> marked(const std::string& mark) { return step(sim_, mark); }

    JsonLog sim_;
};

TEST_F(CardSimOnKernel, HidrawNodesCarryEachCardsIdentity) {
    auto created = events(sim_.lines, "created");
    // The list is not filtered by card and is indexed by card number below, so this relies on the
    // first two "created" events being card 0 and then card 1.
    ASSERT_GE(created.size(), 2u);
    struct Expected {
        const char* file;
        long card;
        const char* name;
        const char* phys;
        const char* uniq;
    };
    const Expected cards[] = {{"info-A.json", 0, "E2E card A", "e2e/card0", "E2E-A"},
                              {"info-B.json", 1, "E2E card B", "e2e/card1", "E2E-B"}};
    for (const auto& c : cards) {
        SCOPED_TRACE(c.file);
        Json info = readJsonFile(part_ + "/" + c.file);
        // A file that did not parse comes back as a discarded value; its raw text is then shown
        // instead of a row of misleading mismatches.
        ASSERT_FALSE(info.is_discarded()) << readText(part_ + "/" + c.file);
        EXPECT_EQ(info.value("bustype", -1), 3) << "BUS_USB";
        EXPECT_EQ(info.value("vendor", ""), "0x0000");
        EXPECT_EQ(info.value("product", ""), "0x0016");
        EXPECT_EQ(info.value("name", ""), c.name);
        EXPECT_EQ(info.value("phys", ""), c.phys);
        EXPECT_EQ(info.value("uniq", ""), c.uniq);
        EXPECT_EQ(info.value("descriptor", ""),
                  created[static_cast<std::size_t>(c.card)].value("descriptor", ""))
            << "the kernel holds another report descriptor than the card gave";
    }
    EXPECT_NE(readText(part_ + "/A.node"), readText(part_ + "/B.node"));
}

TEST_F(CardSimOnKernel, StatusRequestWrittenToHidrawReachesTheCardAndTheAnswerReadsBack) {
    auto lines = marked("roundtrip");
    auto reports = reportsOf(lines, 0);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports[0].value("bytes", ""), kStatusRequest) << "the card sees every byte written";
    // Nine bytes go out because a hidraw write starts with the report number; the answer read back
    // below has eight, as the report is unnumbered.
    EXPECT_EQ(reports[0].value("length", -1), 9);
    EXPECT_EQ(reports[0].at("command"), "a");
    auto sent = events(lines, "status-sent", 0);
    ASSERT_FALSE(sent.empty());
    // In hex, c8 96 64 are the limits 200 150 100 and each 32 is a power of 50.
    EXPECT_EQ(sent[0].value("bytes", ""), "00 c8 96 64 32 32 32 00");

    Json write = probeLine("probeA", 1);
    EXPECT_EQ(write.value("written", -1), 9);
    Json read = probeLine("probeA", 2);
    EXPECT_EQ(read.at("read"), "00 c8 96 64 32 32 32 00")
        << "the reader gets the 8 data bytes: unused, limits 200 150 100, powers 50 50 50, 0";
    EXPECT_EQ(read.value("length", -1), 8);
    EXPECT_TRUE(reportsOf(lines, 1).empty()) << "card B received a report meant for card A";
}

TEST_F(CardSimOnKernel, PowerAndLimitsReportsSetTheCardAndAreNotAnswered) {
    auto reports = reportsOf(marked("roundtrip"), 0);
    // The exact count matters: an extra or lost report would shift the indices below.
    ASSERT_EQ(reports.size(), 4u) << ::testing::PrintToString(bytesOf(reports));
    EXPECT_EQ(reports[1].at("command"), "b");
    EXPECT_EQ(reports[1].value("powers", Ints{}), (Ints{10, 11, 12}));
    // The limits are still those of the first answer, so the power report changed the powers
    // alone.
    EXPECT_EQ(reports[1].value("limits", Ints{}), (Ints{200, 150, 100}))
        << "bytes 2..4 of a power report are not limits";
    EXPECT_EQ(reports[2].at("command"), "c");
    EXPECT_EQ(reports[2].value("limits", Ints{}), (Ints{1, 2, 3}));
    EXPECT_EQ(reports[2].value("powers", Ints{}), (Ints{4, 5, 6}));

    // A null "read" means that nothing arrived; at() also makes sure that the key is there, which
    // a default value would hide.
    EXPECT_TRUE(probeLine("probeA", 4).at("read").is_null()) << "no answer to a power report";
    EXPECT_TRUE(probeLine("probeA", 6).at("read").is_null()) << "no answer to a limits report";
    // The values of the limits report come back in order: limits 1 2 3, then powers 4 5 6.
    EXPECT_EQ(probeLine("probeA", 8).at("read"), "00 01 02 03 04 05 06 00");
}

TEST_F(CardSimOnKernel, EachCardAnswersOnItsOwnNode) {
    auto lines = marked("cardB");
    auto reports = reportsOf(lines, 1);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].value("bytes", ""), kStatusRequest);
    EXPECT_TRUE(reportsOf(lines, 0).empty());
    // Card B has values of its own, limits 10 20 30 (0a 14 1e) and powers 1 2 3, so an answer from
    // card A could not pass for it.
    EXPECT_EQ(probeLine("probeB", 2).at("read"), "00 0a 14 1e 01 02 03 00");
}

TEST_F(CardSimOnKernel, StatusCommandSendsAReportUnasked) {
    auto sent = events(marked("command"), "status-sent", 0);
    // Exactly one report, with "command" as its reason, tells this one from an answer to a status
    // request.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].value("reason", ""), "command");
    EXPECT_EQ(probeLine("probeA", 9).at("read"), "00 01 02 03 04 05 06 00");
}

TEST_F(CardSimOnKernel, UnpluggedCardFailsReadsWithEioAndWritesWithEnodev) {
    EXPECT_EQ(events(marked("unplug"), "destroyed", 0).size(), 1u);
    // These lines continue the log of the probe that opened the node before the unplug, so they
    // show what a handle already open gets.
    Json read = probeLine("probeA", 10);
    EXPECT_TRUE(read.at("read").is_null());
    EXPECT_EQ(read.value("error", ""), "EIO");
    Json write = probeLine("probeA", 11);
    EXPECT_EQ(write.value("error", ""), "ENODEV");
    std::string node = readText(part_ + "/A.node");
    // The newline is stripped and then added back in the search, so that /dev/hidraw1 does not
    // match a listed /dev/hidraw12. An empty name would match any line end, hence the assertion.
    while (!node.empty() && node.back() == '\n') {
        node.pop_back();
    }
    ASSERT_FALSE(node.empty());
    EXPECT_EQ(readText(part_ + "/dev-hidraw-after-unplug.txt").find(node + "\n"), std::string::npos)
        << node << " is still there after the card was unplugged";
}

TEST_F(CardSimOnKernel, PluggedBackCardGetsANewNodeAndKeepsItsValues) {
    auto lines = marked("plug");
    EXPECT_EQ(events(lines, "created", 0).size(), 1u);
    EXPECT_EQ(events(lines, "started", 0).size(), 1u);
    auto reports = reportsOf(lines, 0);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].value("bytes", ""), kStatusRequest);
    // The new handle has its own log, probeA2. The answer still holds 1 2 3 and 4 5 6 from before
    // the unplug, not the starting values.
    EXPECT_EQ(probeLine("probeA2", 2).at("read"), "00 01 02 03 04 05 06 00");
}

TEST_F(CardSimOnKernel, FloodEndsWithTheCardUnpluggedMidway) {
    auto lines = marked("flood");
    auto finished = events(lines, "flood-finished", 1);
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(finished[0].value("how", ""), "unplugged");
    EXPECT_EQ(finished[0].value("sent", -1), 150);
    EXPECT_EQ(events(lines, "destroyed", 1).size(), 1u);
    Json drained = probeLine("probeF", 1);
    // Only a range can be checked: hidraw drops reports when a reader's queue is full, so fewer
    // than the 150 sent may be read.
    EXPECT_GE(drained.value("drained", -1), 1);
    EXPECT_LE(drained.value("drained", -1), 150);
    EXPECT_EQ(drained.value("error", ""), "EIO") << "the reader sees the card go after the flood";
}

TEST_F(CardSimOnKernel, OtherVendorAndShorterOutputReport) {
    Json info = readJsonFile(part_ + "/info-O.json");
    ASSERT_FALSE(info.is_discarded()) << readText(part_ + "/info-O.json");
    EXPECT_EQ(info.value("vendor", ""), "0x1234");
    EXPECT_EQ(info.value("product", ""), "0x5678");
    // Report Count 4 before the Output item.
    EXPECT_NE(info.value("descriptor", "").find("95 04 91 02"), std::string::npos)
        << info.value("descriptor", "");
    // This device has its own simulator log, in which it is card 0; it is not card A.
    auto reports = reportsOf(log("other").lines, 0);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].value("bytes", ""), cardbytes::hex(cardbytes::statusRequest(5)));
    // Five bytes are the report number and the four data bytes the descriptor declares.
    EXPECT_EQ(reports[0].value("length", -1), 5);
}

}  // namespace
