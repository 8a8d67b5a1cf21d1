/*
 * Translates between card values and the bytes of HID reports: output reports change a CardState,
 * and a CardState becomes a status report. The offsets for output reports count a report ID in
 * byte 0, so data that comes without one gets a 0 put in front and takes the same path. It also
 * builds the report descriptor for the chosen lengths, and holds the hex formatting and number
 * parsing.
 */
#include "CardProtocol.h"

#include <charconv>

namespace cardsim {

namespace {

constexpr std::size_t kCommandByte = 1;
constexpr std::size_t kLimitsAt = 2;  // bytes 2, 3, 4 of the output report
constexpr std::size_t kPowersAt = 5;  // bytes 5, 6, 7 of the output report

// A short report changes only the values it reaches: with 7 bytes and `at` 5, the first two are
// replaced and the third stays.
void copyPresent(std::span<const uint8_t> report, std::size_t at, std::array<uint8_t, 3>& to) {
    for (std::size_t i = 0; i < to.size(); ++i) {
        if (at + i < report.size()) {
            to[i] = report[at + i];
        }
    }
}

// Appends one short item: its tag byte and a little-endian value of as few
// bytes as it needs (1, 2 or 4).
void item(std::vector<uint8_t>& d, uint8_t tag, uint32_t value) {
    if (value <= 0xff) {
        d.push_back(static_cast<uint8_t>(tag | 1));
        d.push_back(static_cast<uint8_t>(value));
    } else if (value <= 0xffff) {
        d.push_back(static_cast<uint8_t>(tag | 2));
        d.push_back(static_cast<uint8_t>(value));
        d.push_back(static_cast<uint8_t>(value >> 8));
    } else {
        // In a HID short item the size code 3 stands for four bytes, not three.
        d.push_back(static_cast<uint8_t>(tag | 3));
        for (int shift = 0; shift < 32; shift += 8) {
            d.push_back(static_cast<uint8_t>(value >> shift));
        }
    }
}

// Item tags (size bits cleared).
constexpr uint8_t kUsagePage = 0x04;
constexpr uint8_t kUsage = 0x08;
constexpr uint8_t kCollection = 0xa0;
constexpr uint8_t kEndCollection = 0xc0;
constexpr uint8_t kLogicalMin = 0x14;
constexpr uint8_t kLogicalMax = 0x24;
constexpr uint8_t kReportSize = 0x74;
constexpr uint8_t kReportCount = 0x94;
constexpr uint8_t kInput = 0x80;
constexpr uint8_t kOutput = 0x90;
constexpr uint32_t kDataVarAbs = 0x02;

}  // namespace

OutputEffect applyOutputReport(std::span<const uint8_t> report, CardState& state) {
    OutputEffect effect;
    // An empty report or a lone report ID holds no command; the effect stays empty and the state
    // untouched.
    if (report.size() <= kCommandByte) {
        return effect;
    }
    effect.command = report[kCommandByte];
    switch (*effect.command) {
        case kStatusRequest:
            effect.known = true;
            effect.statusRequested = true;
            break;
        case kPowerReport:
            effect.known = true;
            // Bytes 2 to 4 are ignored here; only a limits report changes the limits.
            copyPresent(report, kPowersAt, state.powers);
            break;
        case kLimitsReport:
            effect.known = true;
            copyPresent(report, kLimitsAt, state.limits);
            copyPresent(report, kPowersAt, state.powers);
            break;
        // The command byte is still handed back, with `known` left as it was, and the state
        // doesn't change.
        default:
            break;
    }
    return effect;
}

OutputEffect applyOutputData(std::span<const uint8_t> data, CardState& state) {
    // The data as it would be with the report ID 0 in front of it.
    std::vector<uint8_t> report{0};
    report.insert(report.end(), data.begin(), data.end());
    return applyOutputReport(report, state);
}

std::vector<uint8_t> statusReport(const CardState& state, std::size_t length) {
    // Filled at full size first, so the writes below stay in range however short `length` is. Byte
    // 0 stays 0, which puts each value one place earlier than in an output report.
    std::vector<uint8_t> full(kReportLength, 0);
    for (std::size_t i = 0; i < 3; ++i) {
        full[1 + i] = state.limits[i];
        full[4 + i] = state.powers[i];
    }
    // Cuts or pads with zeros: a length of 5 keeps the three limits and the first power.
    full.resize(length, 0);
    return full;
}

std::vector<uint8_t> reportDescriptor(std::size_t inputLength, std::size_t outputLength) {
    std::vector<uint8_t> d;
    d.push_back(kUsagePage | 2);  // vendor page 0xff00, always two bytes
    d.push_back(0x00);
    d.push_back(0xff);
    item(d, kUsage, 0x01);
    item(d, kCollection, 0x01);  // application
    item(d, kLogicalMin, 0);
    // 255 in two bytes: a one-byte 0xff would read as -1.
    d.insert(d.end(), {kLogicalMax | 2, 0xff, 0x00});
    // Logical range and report size are global items, so they hold for both the input and the
    // output below. Usage is a local item that each main item uses up, so it is given again for
    // each. A length of 0 leaves that direction out.
    item(d, kReportSize, 8);
    if (inputLength > 0) {
        item(d, kUsage, 0x02);
        item(d, kReportCount, static_cast<uint32_t>(inputLength));
        item(d, kInput, kDataVarAbs);
    }
    if (outputLength > 0) {
        item(d, kUsage, 0x03);
        item(d, kReportCount, static_cast<uint32_t>(outputLength));
        item(d, kOutput, kDataVarAbs);
    }
    d.push_back(kEndCollection);
    return d;
}

std::string hexBytes(std::span<const uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 3);
    for (uint8_t b : bytes) {
        // Puts the space between bytes only: 0x00 and 0x61 give "00 61".
        if (!out.empty()) {
            out += ' ';
        }
        out += digits[b >> 4];
        out += digits[b & 0x0f];
    }
    return out;
}

std::optional<long> parseNumber(std::string_view text, long min, long max) {
    int base = 10;
    // "0x1f" gives 31. A bare "0x" is too short to count as a prefix and fails below as a decimal,
    // because parsing stops at the "x".
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    // from_chars would take a minus sign itself; testing after the prefix is cut refuses "0x-5" as
    // well as "-5".
    if (text.empty() || text[0] == '-' || text[0] == '+') {
        return std::nullopt;
    }
    long value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    // The whole text must be used up, so "12ms" is refused; a number too large for long comes back
    // as an error in `ec`. Both bounds are allowed values.
    if (ec != std::errc{} || end != text.data() + text.size() || value < min || value > max) {
        return std::nullopt;
    }
    return value;
}

}  // namespace cardsim
