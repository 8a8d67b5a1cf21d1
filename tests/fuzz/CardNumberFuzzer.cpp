// Any text as a driver key: CardNumber never fails and agrees with a
// reference reading written here from the rules alone. The last four
// characters (a character starts at every byte that is not a UTF-8
// continuation byte, and at the first byte), read as a whole signed integer:
// leading spaces, at most one sign, then decimal digits or hexadecimal
// digits after $, x, X, 0x or 0X, and nothing after; anything else is 0.
// The card number is the low 16 bits.
#include <cstddef>
#include <cstdint>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "CardReports.h"
#include "FuzzCheck.h"

namespace {

std::string lastFour(std::string_view text) {
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (i == 0 || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            starts.push_back(i);
        }
    }
    const std::size_t from = starts.size() > 4 ? starts[starts.size() - 4] : 0;
    return std::string(text.substr(from));
}

uint16_t referenceNumber(std::string_view driverKey) {
    static const std::regex integer(" *([+-]?)(?:([0-9]+)|(?:\\$|0x|0X|x|X)([0-9a-fA-F]+))");
    const std::string tail = lastFour(driverKey);
    std::smatch m;
    if (!std::regex_match(tail, m, integer)) {
        return 0;
    }
    // At most four characters: the value is small, stoll cannot overflow.
    const long long magnitude =
        m[2].matched ? std::stoll(m[2].str(), nullptr, 10) : std::stoll(m[3].str(), nullptr, 16);
    const long long value = m[1].str() == "-" ? -magnitude : magnitude;
    return static_cast<uint16_t>(static_cast<unsigned long long>(value) & 0xFFFFU);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const uint16_t got = CardNumber(text);
    const uint16_t want = referenceNumber(text);
    if (got != want) {
        std::fprintf(stderr, "CardNumber(\"%.*s\") = %u, the reference reads %u\n",
                     static_cast<int>(size), reinterpret_cast<const char*>(data), got, want);
    }
    FUZZ_CHECK(got == want);
    return 0;
}
