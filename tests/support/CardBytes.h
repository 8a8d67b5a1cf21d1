// The card's three reports as the tests expect them on the wire, built here
// once for every test, fuzzer, benchmark and end-to-end check (independently
// of the card module, whose builders they check): byte 0 the report ID (0),
// byte 1 the command letter, the values at their places, 0 elsewhere, as a
// device of the given output report length receives them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

namespace cardbytes {

// The card's own output report length: the report ID and 8 bytes.
inline constexpr std::size_t kCardLength = 9;

inline std::vector<uint8_t> report(char letter, std::vector<uint8_t> values, std::size_t length) {
    // Built whole, then cut to a shorter length.
    std::vector<uint8_t> bytes(std::max<std::size_t>(length, 2 + 6), 0);
    bytes[1] = static_cast<uint8_t>(letter);
    for (std::size_t i = 0; i < values.size(); ++i) {
        bytes[2 + i] = values[i];
    }
    bytes.resize(length);
    return bytes;
}

// Where power A stands in a power or limits report (B and C follow).
inline constexpr std::size_t kPowerAByte = 5;

// 'a': asks the card for its status.
inline std::vector<uint8_t> statusRequest(std::size_t length = kCardLength) {
    return report('a', {}, length);
}
// 'b': powers A, B, C in bytes 5, 6, 7.
inline std::vector<uint8_t> power(uint8_t a, uint8_t b, uint8_t c,
                                  std::size_t length = kCardLength) {
    return report('b', {0, 0, 0, a, b, c}, length);
}
// 'c': limits A, B, C in bytes 2, 3, 4 and powers A, B, C in bytes 5, 6, 7.
inline std::vector<uint8_t> limits(uint8_t la, uint8_t lb, uint8_t lc, uint8_t pa, uint8_t pb,
                                   uint8_t pc, std::size_t length = kCardLength) {
    return report('c', {la, lb, lc, pa, pb, pc}, length);
}

// The report as a card on the USB path receives it: its data bytes, without
// the report ID the host writes first.
inline std::vector<uint8_t> onUsb(std::vector<uint8_t> report) {
    report.erase(report.begin());
    return report;
}

// "00 61 00 ..." for a report.
inline std::string hex(std::span<const uint8_t> bytes) {
    std::string out;
    for (uint8_t b : bytes) {
        char text[4];
        std::snprintf(text, sizeof text, "%02x", b);
        if (!out.empty()) {
            out += ' ';
        }
        out += text;
    }
    return out;
}

}  // namespace cardbytes
