/*
 * Both parsers here rest on one strict hex reader that takes no sign, prefix or space; a single
 * field it refuses makes the whole result nullopt.
 */
#include "UdevParse.h"

namespace hid {
namespace {

// `maxDigits` must not exceed 8: eight digits fill the 32 bits of `value`, and a ninth would push
// the first one out unnoticed.
std::optional<uint32_t> parseHexField(std::string_view text, std::size_t maxDigits) {
    if (text.empty() || text.size() > maxDigits) {
        return std::nullopt;
    }
    uint32_t value = 0;
    for (const char c : text) {
        unsigned digit;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<unsigned>(c - 'A' + 10);
        } else {
            return std::nullopt;
        }
        value = (value << 4) | digit;
    }
    return value;
}

std::string_view trim(std::string_view text) {
    constexpr std::string_view kSpace = " \t\r\n";
    const auto first = text.find_first_not_of(kSpace);
    // Text of nothing but white space becomes empty, which parseHexField refuses.
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(kSpace);
    return text.substr(first, last - first + 1);
}

}  // namespace

std::optional<HidId> parseHidId(std::string_view text) {
    const auto first = text.find(':');
    if (first == std::string_view::npos) {
        return std::nullopt;
    }
    const auto second = text.find(':', first + 1);
    if (second == std::string_view::npos) {
        return std::nullopt;
    }
    const auto bus = parseHexField(text.substr(0, first), 8);
    const auto vendor = parseHexField(text.substr(first + 1, second - first - 1), 8);
    // The last field runs to the end of the text, so a third colon lands in it and is refused as a
    // non-digit.
    const auto product = parseHexField(text.substr(second + 1), 8);
    if (!bus || !vendor || !product) {
        return std::nullopt;
    }
    return HidId{static_cast<uint16_t>(*bus), static_cast<uint16_t>(*vendor),
                 static_cast<uint16_t>(*product)};
}

std::optional<uint16_t> parseHex16(std::string_view text) {
    // "0100\n" is trimmed to "0100" and gives 0x0100, or 256. With four digits at most, the cast
    // below loses nothing.
    const auto value = parseHexField(trim(text), 4);
    if (!value) {
        return std::nullopt;
    }
    return static_cast<uint16_t>(*value);
}

}  // namespace hid
