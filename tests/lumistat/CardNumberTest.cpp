// The card number read from a driver-key text.
#include <gtest/gtest.h>

#include <string>

#include "CardReports.h"

namespace {

struct Case {
    const char* driverKey;
    uint16_t number;
};

const Case kCases[] = {
    // The instance number at the end of a driver key.
    {"{745a17a0-74d3-11d0-b6fe-00a0c90f57da}\\0003", 3},
    {"{745a17a0-74d3-11d0-b6fe-00a0c90f57da}\\0000", 0},
    {"usb-0000:00:14.0-2/input0\\0012", 12},
    {"\\9999", 9999},
    // Not a number: 0.
    {"{745a17a0-74d3-11d0-b6fe-00a0c90f57da}\\12AB", 0},
    {"", 0},
    {"x\\12  ", 0},  // nothing may follow the number, not even spaces
    {"ab 12 ", 0},
    {"abc\\", 0},
    {"a+-12", 0},   // "+-12": one sign at most
    {"ab- 1", 0},   // "- 1": the sign stands right before the number
    {"abc\t7", 0},  // leading spaces are spaces only
    {"...$", 0},    // a hexadecimal prefix without digits
    {"..0x", 0},
    {"0x1G", 0},
    // Short texts are read whole.
    {"007", 7},
    {"7", 7},
    {" 42", 42},
    {"  +5", 5},
    // Hexadecimal after $, x, X, 0x, 0X.
    {"key$0FF", 255},
    {"key\\$fff", 4095},
    {"keyx1aB", 0x1ab},
    {"keyX0FF", 255},
    {"k0x1F", 0x1f},
    {"k0X1f", 0x1f},
    {"-$FF", static_cast<uint16_t>(-255)},
    {"+$F", 15},
    // Signs: the low 16 bits of a negative number.
    {"dev-123", static_cast<uint16_t>(-123)},
    {"-01", 65535},
    {"+01", 1},
    {"v-01", 0},
    {"  -0", 0},
    {"\xc3\xa9"
     "123",
     0},  // "é123": a letter among the last four
};

}  // namespace

TEST(CardNumber, ReadsTheLastFourCharacters) {
    for (const Case& c : kCases) {
        EXPECT_EQ(CardNumber(std::string(c.driverKey)), c.number)
            << "driver key \"" << c.driverKey << '"';
    }
}
