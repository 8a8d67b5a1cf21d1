// The dimmer card's side of the report protocol, free of any I/O.
//
// A card keeps three limits and three powers. The panel writes output
// reports whose bytes reach the card exactly as written to hidraw, the
// leading report ID 0x00 included:
//
//   byte 1 'a'  status request: the card answers with a status report
//   byte 1 'b'  power report:  powers A, B, C in bytes 5, 6, 7
//   byte 1 'c'  limits report: limits A, B, C in bytes 2, 3, 4 and
//                               powers A, B, C in bytes 5, 6, 7
//
// The status report is an unnumbered input report: data byte 0 unused, then
// limits A, B, C, powers A, B, C, and a zero byte to fill eight bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cardsim {

struct CardState {
    std::array<uint8_t, 3> limits{};
    std::array<uint8_t, 3> powers{};

    friend bool operator==(const CardState&, const CardState&) = default;
};

inline constexpr uint8_t kStatusRequest = 'a';
inline constexpr uint8_t kPowerReport = 'b';
inline constexpr uint8_t kLimitsReport = 'c';

// Length of the card's input and output reports, without a report ID.
inline constexpr std::size_t kReportLength = 8;

// What the card made of one output report.
struct OutputEffect {
    // Byte 1 of the report, when the report has one.
    std::optional<uint8_t> command;
    // The card understood the command ('a', 'b' or 'c').
    bool known = false;
    // The card wants to answer with a status report.
    bool statusRequested = false;
};

// Applies one output report (byte 0 the report ID) to the card's state.
// A report too short to carry a value leaves that value as it was; an
// unknown command changes nothing.
OutputEffect applyOutputReport(std::span<const uint8_t> report, CardState& state);

// The same for a report as it arrives without its report ID (on the USB
// path, where the host sends the unnumbered report's data alone): the
// command in byte 0, and every other byte one place further forward.
OutputEffect applyOutputData(std::span<const uint8_t> data, CardState& state);

// The status report the card sends, `length` data bytes (normally 8): the
// layout above, cut to `length` or padded with zeros.
std::vector<uint8_t> statusReport(const CardState& state, std::size_t length = kReportLength);

// A vendor-page report descriptor with one unnumbered input report of
// `inputLength` bytes and one unnumbered output report of `outputLength`
// bytes; a length of 0 leaves that report out.
std::vector<uint8_t> reportDescriptor(std::size_t inputLength, std::size_t outputLength);

// "00 61 0a": lowercase hex, one space between bytes.
std::string hexBytes(std::span<const uint8_t> bytes);

// Parses a number for the command line and the command input: decimal, or
// hexadecimal with 0x. Returns nothing unless the whole text is a number
// from `min` to `max`.
std::optional<long> parseNumber(std::string_view text, long min, long max);

}  // namespace cardsim
