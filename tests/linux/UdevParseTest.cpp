// Parsing of udev property text.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "UdevParse.h"

namespace hid {
namespace {

// Checks two parsers of udev text with fixed inputs: one splits an ID of three colon-separated hex
// fields, the other reads a single 16-bit hex value. The ID cases run as a parameterised test, the
// single values in one plain test, and both expect an empty optional for malformed text.
struct HidIdCase {
    std::string text;
    std::optional<HidId> id;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// HidIdCase. The quotes make empty text and a trailing space visible.
void PrintTo(const HidIdCase& c, std::ostream* os) {
    *os << '"' << c.text << '"';
}

class HidIdTest : public ::testing::TestWithParam<HidIdCase> {};

TEST_P(HidIdTest, Parse) {
    EXPECT_EQ(parseHidId(GetParam().text), GetParam().id);
}

// Short fields pass, but nine digits are refused even when their value is 0.
INSTANTIATE_TEST_SUITE_P(
    UdevParse, HidIdTest,
    ::testing::Values(HidIdCase{"0003:00000000:00000016", HidId{3, 0x0000, 0x0016}},
                      HidIdCase{"0005:0000046D:0000B342", HidId{5, 0x046D, 0xB342}},
                      HidIdCase{"0003:0000abcd:0000ef01", HidId{3, 0xABCD, 0xEF01}},
                      HidIdCase{"3:0:16", HidId{3, 0x0000, 0x0016}},
                      // Values beyond 16 bits keep their low 16 bits.
                      HidIdCase{"0003:00012345:0000FFFF", HidId{3, 0x2345, 0xFFFF}},
                      HidIdCase{"", std::nullopt}, HidIdCase{"0003:00000000", std::nullopt},
                      HidIdCase{"0003:00000000:00000016:0001", std::nullopt},
                      HidIdCase{"0003::00000016", std::nullopt},
                      HidIdCase{"0003:00000000:", std::nullopt},
                      HidIdCase{"0003:0000000G:00000016", std::nullopt},
                      HidIdCase{"0003:000000000:00000016", std::nullopt},
                      HidIdCase{"0003:00000000:00000016 ", std::nullopt},
                      HidIdCase{"0003:-0000001:00000016", std::nullopt}));

TEST(UdevParseTest, Hex16) {
    EXPECT_EQ(parseHex16("0100"), uint16_t{0x0100});
    // Whitespace around the digits is skipped; inside them, as in "01 00", it is refused.
    EXPECT_EQ(parseHex16(" 1a2B\n"), uint16_t{0x1A2B});
    EXPECT_EQ(parseHex16("ffff"), uint16_t{0xFFFF});
    EXPECT_EQ(parseHex16("7"), uint16_t{7});
    EXPECT_EQ(parseHex16(""), std::nullopt);
    EXPECT_EQ(parseHex16("\n"), std::nullopt);
    // 0x10000 is one past the 16-bit range and is refused, whereas parseHidId cuts such values
    // down.
    EXPECT_EQ(parseHex16("10000"), std::nullopt);
    EXPECT_EQ(parseHex16("01 00"), std::nullopt);
    EXPECT_EQ(parseHex16("0x10"), std::nullopt);
}

}  // namespace
}  // namespace hid
