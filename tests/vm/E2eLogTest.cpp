// What the end-to-end checks read on top of the JSON library: the guest's
// JSON-lines logs divided into steps by their mark lines, the lines of one
// event and card, and the screenshots.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "E2eLog.h"

namespace {

using namespace e2e;
using Strings = std::vector<std::string>;

class E2eLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::path(::testing::TempDir()) /
               ("e2e-log-" +
                std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string write(const std::string& name, const std::string& content) {
        const std::string path = (dir_ / name).string();
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    std::filesystem::path dir_;
};

// Each line as written, for comparing a selection of lines.
Strings dumps(const std::vector<Json>& lines) {
    Strings out;
    for (const auto& l : lines) {
        out.push_back(l.dump());
    }
    return out;
}

// A card log of three steps; the line before the last is not JSON, and one
// report names its card as text.
const char* const kLog = R"({"event":"report","card":0,"bytes":"00 61"}
{"event":"mark","text":"one"}
{"event":"report","card":1,"bytes":"00 62"}
{"event":"destroyed","card":0}
{"event":"mark","text":"two"}

{"event":"mark","text":"three"}
{"event":"report","card":"0","bytes":"00 63"}
{"event":"report","card":0,"bytes"
{"event":"report","card":0,"bytes":"00 64"}
)";

TEST_F(E2eLogTest, LogKeepsTheLinesThatAreNotJsonInPlaceAndCountsThem) {
    JsonLog log = readJsonLog(write("cards.jsonl", kLog));
    EXPECT_TRUE(log.exists);
    EXPECT_EQ(log.errors, 1);
    ASSERT_EQ(log.lines.size(), 9u) << "the empty line is left out, the broken one kept";
    EXPECT_TRUE(log.lines[7].is_null());
    EXPECT_EQ(log.lines[8].value("bytes", ""), "00 64");

    JsonLog missing = readJsonLog((dir_ / "none.jsonl").string());
    EXPECT_FALSE(missing.exists);
    EXPECT_TRUE(missing.lines.empty());
}

TEST_F(E2eLogTest, StepIsTheLinesBetweenItsMarkAndTheNext) {
    JsonLog log = readJsonLog(write("cards.jsonl", kLog));
    struct Case {
        const char* mark;
        bool found;
        Strings lines;
    };
    const Case cases[] = {
        {"one",
         true,
         {R"({"event":"report","card":1,"bytes":"00 62"})", R"({"event":"destroyed","card":0})"}},
        {"two", true, {}},
        {"three",
         true,
         {R"({"event":"report","card":"0","bytes":"00 63"})", "null",
          R"({"event":"report","card":0,"bytes":"00 64"})"}},
        {"on", false, {}},
        {"four", false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mark);
        bool found = !c.found;
        EXPECT_EQ(dumps(segment(log, c.mark, &found)), c.lines);
        EXPECT_EQ(found, c.found);
    }
    EXPECT_EQ(dumps(beforeFirstMark(log)),
              Strings{R"({"event":"report","card":0,"bytes":"00 61"})"});
}

TEST_F(E2eLogTest, EventsOfOneCardOrOfAny) {
    JsonLog log = readJsonLog(write("cards.jsonl", kLog));
    struct Case {
        const char* event;
        long card;
        Strings bytes;
    };
    const Case cases[] = {
        {"report", 0, {"00 61", "00 64"}},  // "card":"0" is no card number
        {"report", 1, {"00 62"}},
        {"report", -1, {"00 61", "00 62", "00 63", "00 64"}},
        {"report", 2, {}},
        {"destroyed", 0, {""}},
        {"destroyed", 1, {}},
        {"mark", -1, {"", "", ""}},
        {"status-sent", -1, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.event << " of card " << c.card);
        EXPECT_EQ(bytesOf(events(log.lines, c.event, c.card)), c.bytes);
    }
    EXPECT_EQ(bytesOf(reportsOf(log.lines, 0)), (Strings{"00 61", "00 64"}));
}

TEST_F(E2eLogTest, JsonFileThatIsMissingOrBrokenIsDiscarded) {
    Json info = readJsonFile(write("info.json", R"({"bustype":3,"uniq":null})"));
    ASSERT_FALSE(info.is_discarded());
    EXPECT_EQ(info.value("bustype", -1), 3);
    EXPECT_TRUE(readJsonFile(write("broken.json", R"({"bustype":3)")).is_discarded());
    EXPECT_TRUE(readJsonFile(write("empty.json", "")).is_discarded());
    EXPECT_TRUE(readJsonFile((dir_ / "none.json").string()).is_discarded());
}

TEST_F(E2eLogTest, ScreenshotIsReadOnlyWhenItIsAWholeEightBitPpm) {
    const std::string pixels = "\x01\x02\x03\xfa\xfb\xfc";  // two pixels
    struct Case {
        const char* name;
        std::string content;
        bool valid;
    };
    const Case cases[] = {
        {"plain", "P6\n2 1\n255\n" + pixels, true},
        {"comment in the header", "P6\n# by import\n2 1\n255\n" + pixels, true},
        {"short of a byte", "P6\n2 1\n255\n" + pixels.substr(0, 5), false},
        {"16 bits a sample", "P6\n2 1\n65535\n" + pixels + pixels, false},
        {"text format", "P3\n2 1\n255\n1 2 3 250 251 252\n", false},
        {"no width", "P6\n0 1\n255\n", false},
        {"empty", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Image img = readPpm(write("shot.ppm", c.content));
        EXPECT_EQ(img.valid(), c.valid);
        if (c.valid) {
            EXPECT_EQ(img.at(0, 0), (Rgb{1, 2, 3}));
            EXPECT_EQ(img.at(1, 0), (Rgb{0xfa, 0xfb, 0xfc}));
            EXPECT_EQ(img.at(2, 0), Rgb{}) << "outside the image";
            EXPECT_EQ(img.at(0, -1), Rgb{}) << "outside the image";
        }
    }
}

// Thread samples "ms tid state wchan": only the GUI thread's own id counts
// for it (not one it is a prefix of), a write is usb_start_wait_urb alone,
// hidraw's code is any wchan that starts with hidraw.
TEST_F(E2eLogTest, ThreadSamplesCountTheGuiThreadAndEveryWriteApart) {
    struct Case {
        const char* name;
        std::string content;
        ThreadSamples expected;
    };
    const Case cases[] = {
        {"gui in a write", "100 42 D usb_start_wait_urb\n", {1, 1, 0, 1, true}},
        {"gui opening a node", "100 42 D hidraw_open\n", {1, 0, 1, 0, true}},
        {"gui closing a node", "100 42 D hidraw_release\n", {1, 0, 1, 0, true}},
        {"gui elsewhere", "100 42 S do_sys_poll\n", {1, 0, 0, 0, true}},
        {"another thread in a write", "100 43 D usb_start_wait_urb\n", {0, 0, 0, 1, true}},
        {"an id the gui's is a prefix of", "100 421 D hidraw_open\n", {0, 0, 0, 0, true}},
        {"another wait that names usb", "100 42 D usb_kill_urb\n", {1, 0, 0, 0, true}},
        {"several",
         "100 42 D usb_start_wait_urb\n100 43 D usb_start_wait_urb\n200 42 S poll\n"
         "200 43 D hidraw_open\n",
         {2, 1, 0, 2, true}},
        {"empty", "", {0, 0, 0, 0, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ThreadSamples s = readThreadSamples(write("threads.txt", c.content), "42");
        EXPECT_EQ(s.gui, c.expected.gui);
        EXPECT_EQ(s.guiInWrite, c.expected.guiInWrite);
        EXPECT_EQ(s.guiInHidraw, c.expected.guiInHidraw);
        EXPECT_EQ(s.anyInWrite, c.expected.anyInWrite);
        EXPECT_TRUE(s.read);
    }
    const ThreadSamples missing = readThreadSamples((dir_ / "none.txt").string(), "42");
    EXPECT_FALSE(missing.read);
    EXPECT_EQ(missing.gui, 0);
}

}  // namespace
