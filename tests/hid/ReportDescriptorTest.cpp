// Report lengths computed from report descriptors.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ReportDescriptor.h"

namespace hid {
namespace {

struct DescriptorCase {
    std::string name;
    std::vector<uint8_t> descriptor;
    HidCaps caps;  // input, output, feature
    bool numbered;
};

void PrintTo(const DescriptorCase& c, std::ostream* os) {
    *os << c.name;
}

// Common openings and items, to keep the table readable.
#define VENDOR_COLLECTION 0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01
#define END_COLLECTION 0xC0
#define INPUT_DATA 0x09, 0x01, 0x81, 0x02
#define OUTPUT_DATA 0x09, 0x02, 0x91, 0x02
#define FEATURE_DATA 0x09, 0x03, 0xB1, 0x02
#define REPORT_SIZE(n) 0x75, (n)
#define REPORT_COUNT(n) 0x95, (n)
#define REPORT_ID(n) 0x85, (n)
// The same two with a 4-byte value, least significant byte first.
#define REPORT_SIZE_4(b0, b1, b2, b3) 0x77, (b0), (b1), (b2), (b3)
#define REPORT_COUNT_4(b0, b1, b2, b3) 0x97, (b0), (b1), (b2), (b3)
#define PUSH 0xA4
#define POP 0xB4

const DescriptorCase kCases[] = {
    {"Empty", {}, {0, 0, 0}, false},
    {"UnnumberedVendorCard",
     {VENDOR_COLLECTION, 0x15, 0x00, 0x26, 0xFF, 0x00, REPORT_SIZE(8), REPORT_COUNT(8), INPUT_DATA,
      OUTPUT_DATA, END_COLLECTION},
     {9, 9, 0},
     false},
    // Report 1's inputs add up across two items (8 + 16 bytes); report 2
    // has 16: the longest input is report 1.
    {"NumberedTwoIdsOfDifferentSizes",
     {VENDOR_COLLECTION, REPORT_SIZE(8), REPORT_ID(1), REPORT_COUNT(8), INPUT_DATA, REPORT_ID(2),
      REPORT_COUNT(16), INPUT_DATA, REPORT_COUNT(2), OUTPUT_DATA, REPORT_ID(1), REPORT_COUNT(16),
      INPUT_DATA, END_COLLECTION},
     {25, 3, 0},
     true},
    // Report 1 gets 4 bytes, report 2 (inside Push/Pop) 6 bytes, then Pop
    // brings back report 1 with its count of 4: 8 bytes in all. A Pop with
    // nothing pushed changes nothing.
    {"PushPopRestoresReportIdAndCount",
     {POP, VENDOR_COLLECTION, REPORT_SIZE(8), REPORT_ID(1), REPORT_COUNT(4), INPUT_DATA, PUSH,
      REPORT_ID(2), REPORT_COUNT(6), INPUT_DATA, POP, INPUT_DATA, END_COLLECTION},
     {9, 0, 0},
     true},
    // The long item's data would read as Report Count 64 and an Input item
    // if it were taken for short items.
    {"LongItemSkipped",
     {VENDOR_COLLECTION, REPORT_SIZE(8), 0xFE, 0x04, 0x10, 0x95, 0x40, 0x81, 0x02, REPORT_COUNT(2),
      INPUT_DATA, END_COLLECTION},
     {3, 0, 0},
     false},
    {"NoOutputReport",
     {VENDOR_COLLECTION, REPORT_SIZE(8), REPORT_COUNT(2), INPUT_DATA, REPORT_COUNT(3), FEATURE_DATA,
      END_COLLECTION},
     {3, 0, 4},
     false},
    // Three data bits and six constant padding bits: nine bits, two bytes.
    {"ConstantPaddingCounts",
     {VENDOR_COLLECTION, REPORT_SIZE(1), REPORT_COUNT(3), INPUT_DATA, REPORT_SIZE(6),
      REPORT_COUNT(1), 0x81, 0x03, END_COLLECTION},
     {3, 0, 0},
     false},
    // A two-byte Report Count with only one byte left: the parse stops there.
    {"TruncatedShortItem",
     {VENDOR_COLLECTION, REPORT_SIZE(8), REPORT_COUNT(2), INPUT_DATA, 0x96, 0x10},
     {3, 0, 0},
     false},
    {"TruncatedFourByteItem",
     {VENDOR_COLLECTION, REPORT_SIZE(8), REPORT_COUNT(2), INPUT_DATA, 0x97, 0x01, 0x02},
     {3, 0, 0},
     false},
    {"TruncatedLongItem",
     {VENDOR_COLLECTION, REPORT_SIZE(8), REPORT_COUNT(2), INPUT_DATA, 0xFE, 0x10, 0x10, 0x01},
     {3, 0, 0},
     false},
    {"LongItemHeaderCutShort",
     {VENDOR_COLLECTION, REPORT_SIZE(8), REPORT_COUNT(2), OUTPUT_DATA, 0xFE, 0x01},
     {0, 3, 0},
     false},
    // 8 x 65534 bits is the longest report that still fits with its ID byte.
    {"LongestReportThatFits",
     {VENDOR_COLLECTION, REPORT_SIZE(8), 0x96, 0xFE, 0xFF, INPUT_DATA, 0x96, 0xFF, 0xFF,
      OUTPUT_DATA, END_COLLECTION},
     {65535, 65535, 0},
     false},
    // Report 1's input items add up to 2^64 + 9 bits, which would wrap
    // around to 9 bits in 64-bit arithmetic; report 2's feature is
    // (2^32-1)^2 bits.
    {"HugeCountSaturates",
     {VENDOR_COLLECTION, REPORT_ID(1), REPORT_SIZE_4(0xFF, 0xFF, 0xFF, 0xFF),
      REPORT_COUNT_4(0xFF, 0xFF, 0xFF, 0xFF), INPUT_DATA, REPORT_SIZE_4(0x00, 0x00, 0x00, 0x80),
      REPORT_COUNT(4), INPUT_DATA, REPORT_SIZE(1), REPORT_COUNT(8), INPUT_DATA, REPORT_ID(2),
      REPORT_SIZE_4(0xFF, 0xFF, 0xFF, 0xFF), REPORT_COUNT_4(0xFF, 0xFF, 0xFF, 0xFF), FEATURE_DATA,
      REPORT_SIZE(8), REPORT_COUNT(1), OUTPUT_DATA, END_COLLECTION},
     {65535, 2, 65535},
     true},
};

class ReportDescriptorTest : public ::testing::TestWithParam<DescriptorCase> {};

TEST_P(ReportDescriptorTest, Lengths) {
    const DescriptorCase& c = GetParam();
    // An exactly sized copy on the heap, so that a read past the end shows
    // up under the address sanitizer.
    const std::vector<uint8_t> bytes(c.descriptor);
    const DescriptorSummary summary = summarizeReportDescriptor(bytes);
    EXPECT_EQ(summary.caps.InputReportByteLength, c.caps.InputReportByteLength);
    EXPECT_EQ(summary.caps.OutputReportByteLength, c.caps.OutputReportByteLength);
    EXPECT_EQ(summary.caps.FeatureReportByteLength, c.caps.FeatureReportByteLength);
    EXPECT_EQ(summary.numberedReports, c.numbered);
}

INSTANTIATE_TEST_SUITE_P(Descriptors, ReportDescriptorTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace hid
