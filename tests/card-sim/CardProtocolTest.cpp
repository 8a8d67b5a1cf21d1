// The virtual card's protocol: what each output report does to the card,
// the status report it answers with, and the report descriptor it gives the
// kernel.
#include <gtest/gtest.h>

#include <vector>

#include "CardProtocol.h"

namespace {

using cardsim::CardState;
using Bytes = std::vector<uint8_t>;

// Six different values, so that a swapped channel or a limit taken for a power shows up in the
// comparison.
const CardState kBefore{{10, 20, 30}, {1, 2, 3}};

// One report with its leading report ID, and the whole card state expected after it, including the
// values that must stay as they were.
struct OutputCase {
    const char* name;
    Bytes report;
    CardState after;
    int command;  // -1: none
    bool known;
    bool statusRequested;
};

// Bytes 2..4 of a power report are set on purpose: the card must not take
// them as limits.
const OutputCase kOutputCases[] = {
    {"status request", {0x00, 'a', 0, 0, 0, 0, 0, 0, 0}, kBefore, 'a', true, true},
    {"status request, short", {0x00, 'a'}, kBefore, 'a', true, true},
    {"power report",
     {0x00, 'b', 7, 8, 9, 50, 60, 70, 0},
     {{10, 20, 30}, {50, 60, 70}},
     'b',
     true,
     false},
    {"limits report",
     {0x00, 'c', 200, 150, 100, 40, 41, 42, 0},
     {{200, 150, 100}, {40, 41, 42}},
     'c',
     true,
     false},
    {"limits report, extreme values",
     {0x00, 'c', 0x80, 0x00, 0xff, 0xff, 0x00, 0x80, 0},
     {{0x80, 0x00, 0xff}, {0xff, 0x00, 0x80}},
     'c',
     true,
     false},
    {"power report cut after byte 5",
     {0x00, 'b', 0, 0, 0, 99},
     {{10, 20, 30}, {99, 2, 3}},
     'b',
     true,
     false},
    {"limits report cut after byte 3",
     {0x00, 'c', 5, 6},
     {{5, 6, 30}, {1, 2, 3}},
     'c',
     true,
     false},
    {"bytes after byte 7 are ignored",
     {0x00, 'b', 0, 0, 0, 4, 5, 6, 77, 88, 99},
     {{10, 20, 30}, {4, 5, 6}},
     'b',
     true,
     false},
    {"unknown command", {0x00, 'z', 1, 1, 1, 1, 1, 1, 1}, kBefore, 'z', false, false},
    {"upper-case letter is another command",
     {0x00, 'A', 0, 0, 0, 0, 0, 0, 0},
     kBefore,
     'A',
     false,
     false},
    {"report ID only", {0x00}, kBefore, -1, false, false},
    {"empty report", {}, kBefore, -1, false, false},
};

// Runs every case twice from the same starting state, with the report ID and without it, and
// expects the same state and effect both times.
TEST(CardProtocol, OutputReports) {
    for (const auto& c : kOutputCases) {
        SCOPED_TRACE(c.name);
        CardState state = kBefore;
        auto effect = cardsim::applyOutputReport(c.report, state);
        EXPECT_EQ(state, c.after);
        // Fatal on a mismatch, because the next check dereferences the optional.
        ASSERT_EQ(effect.command.has_value(), c.command >= 0);
        if (c.command >= 0) {
            EXPECT_EQ(*effect.command, c.command);
        }
        EXPECT_EQ(effect.known, c.known);
        EXPECT_EQ(effect.statusRequested, c.statusRequested);

        // On the USB path the same report arrives without its report ID.
        if (c.report.empty()) {
            // There is no report ID to take off, and begin() + 1 would lie past the end.
            continue;
        }
        CardState usbState = kBefore;
        // Drops the first byte only. A report of just the ID becomes empty data here, which must
        // still give no command.
        auto usb = cardsim::applyOutputData(Bytes(c.report.begin() + 1, c.report.end()), usbState);
        EXPECT_EQ(usbState, c.after) << "without the report ID";
        EXPECT_EQ(usb.command, effect.command) << "without the report ID";
        EXPECT_EQ(usb.known, c.known) << "without the report ID";
        EXPECT_EQ(usb.statusRequested, c.statusRequested) << "without the report ID";
    }
}

TEST(CardProtocol, StatusReport) {
    const CardState s{{200, 150, 100}, {50, 51, 52}};
    struct Case {
        std::size_t length;
        Bytes expected;
    };
    // The layout is a zero byte, three limits, three powers, and zeros up to the asked length. A
    // shorter length cuts the tail: 3 leaves the zero and the first two limits. A longer one pads:
    // 10 ends in three zeros.
    const Case cases[] = {
        {8, {0, 200, 150, 100, 50, 51, 52, 0}},
        {7, {0, 200, 150, 100, 50, 51, 52}},
        {3, {0, 200, 150}},
        {10, {0, 200, 150, 100, 50, 51, 52, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        EXPECT_EQ(cardsim::statusReport(s, c.length), c.expected);
    }
}

// Walks a report descriptor the way a host HID parser does and adds up the
// bits of each report kind.
struct DescriptorSummary {
    // The last usage page seen; a later one replaces it.
    unsigned usagePage = 0;
    unsigned inputBits = 0;
    unsigned outputBits = 0;
    // Set by any report ID item, whatever its value.
    bool numbered = false;
    // Collections opened less collections closed; 0 at the end means they balance.
    int depth = 0;
    bool wellFormed = true;
};

// Goes item by item: a prefix byte, then its data bytes. Report size and count are remembered
// until an input or output item uses them. An item that runs past the end stops the walk and
// clears wellFormed, leaving the sums found so far.
DescriptorSummary summarize(const Bytes& d) {
    DescriptorSummary s;
    unsigned size = 0;
    unsigned count = 0;
    for (std::size_t i = 0; i < d.size();) {
        uint8_t prefix = d[i];
        // The low two bits of the prefix give the data length, with 3 standing for four bytes. So
        // 0x95 carries one data byte, 0x96 two and 0x97 four.
        std::size_t n = (prefix & 3) == 3 ? 4 : (prefix & 3);
        if (i + 1 + n > d.size()) {
            s.wellFormed = false;
            break;
        }
        unsigned value = 0;
        for (std::size_t k = 0; k < n; ++k) {
            // Data bytes are little-endian: 0xff 0x0f gives 0xff + (0x0f << 8) = 4095.
            value |= static_cast<unsigned>(d[i + 1 + k]) << (8 * k);
        }
        // Masking off the length bits lets one case match an item in every length: 0x95 and 0x96
        // both become 0x94, the report count.
        switch (prefix & 0xfc) {
            case 0x04:
                s.usagePage = value;
                break;
            case 0x74:
                size = value;
                break;
            case 0x94:
                count = value;
                break;
            case 0x84:
                s.numbered = true;
                break;
            case 0x80:
                // Size and count stay in force for later items until they are set again, so they
                // are not cleared here. Eight fields of 8 bits add 64.
                s.inputBits += size * count;
                break;
            case 0x90:
                s.outputBits += size * count;
                break;
            case 0xa0:
                ++s.depth;
                break;
            case 0xc0:
                --s.depth;
                break;
            default:
                break;
        }
        // Steps over the prefix and its data, so unknown items are skipped whole and the walk
        // stays in step.
        i += 1 + n;
    }
    return s;
}

TEST(CardProtocol, ReportDescriptorLengths) {
    struct Case {
        std::size_t input, output;
    };
    // 255 and 256 lie on either side of what a one-byte count can hold, 4095 needs two bytes as
    // well, and an output length of 0 must add no output bits.
    const Case cases[] = {{8, 8}, {8, 4}, {8, 0}, {8, 255}, {8, 256}, {1, 4095}, {64, 8}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "input " << c.input << " output " << c.output);
        auto s = summarize(cardsim::reportDescriptor(c.input, c.output));
        EXPECT_TRUE(s.wellFormed);
        EXPECT_EQ(s.depth, 0);
        // The top bits of the value matter: a page cut to one byte would read as 0x00.
        EXPECT_EQ(s.usagePage, 0xff00u);
        EXPECT_FALSE(s.numbered);
        EXPECT_EQ(s.inputBits, c.input * 8);
        EXPECT_EQ(s.outputBits, c.output * 8);
    }
}

TEST(CardProtocol, TextHelpers) {
    EXPECT_EQ(cardsim::hexBytes(Bytes{0x00, 0x61, 0x0a, 0xff}), "00 61 0a ff");
    EXPECT_EQ(cardsim::hexBytes(Bytes{}), "");

    struct Case {
        const char* text;
        long min, max;
        std::optional<long> value;
    };
    // Both limits are inclusive, the hex prefix may be in either case, and the whole text must be
    // a number, so a trailing blank or letter is refused. A sign is refused even where the range
    // would allow it, as for -1 with a minimum of -5.
    const Case cases[] = {
        {"200", 0, 255, 200}, {"0x16", 0, 0xffff, 0x16}, {"0XfF", 0, 255, 255}, {"256", 0, 255, {}},
        {"-1", -5, 255, {}},  {"+1", 0, 255, {}},        {"", 0, 255, {}},      {"0x", 0, 255, {}},
        {"12 ", 0, 255, {}},  {"1a", 0, 255, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(cardsim::parseNumber(c.text, c.min, c.max), c.value);
    }
}

}  // namespace
