#include "Bytes.h"

namespace dmx::bytes {

namespace {

// Length of the UTF-8 sequence starting at text[i] (2-4), or 0 when the
// bytes there are not one (overlong forms, surrogates and values above
// U+10FFFF included).
std::size_t utf8Length(std::span<const uint8_t> text, std::size_t i) {
    const uint8_t lead = text[i];
    std::size_t length = 0;
    uint32_t value = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1FU;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0FU;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07U;
    } else {
        return 0;
    }
    if (i + length > text.size()) {
        return 0;
    }
    for (std::size_t k = 1; k < length; ++k) {
        if ((text[i + k] & 0xC0) != 0x80) {
            return 0;
        }
        value = (value << 6) | (text[i + k] & 0x3FU);
    }
    const bool overlong = (length == 3 && value < 0x800) || (length == 4 && value < 0x10000);
    const bool surrogate = value >= 0xD800 && value <= 0xDFFF;
    if (overlong || surrogate || value > 0x10FFFF) {
        return 0;
    }
    return length;
}

}  // namespace

std::string printable(std::span<const uint8_t> field) {
    std::size_t end = 0;
    while (end < field.size() && field[end] != 0) {
        ++end;
    }
    const auto text = field.first(end);
    std::string out;
    out.reserve(end);
    for (std::size_t i = 0; i < text.size();) {
        const uint8_t c = text[i];
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
            ++i;
        } else if (const std::size_t n = c >= 0x80 ? utf8Length(text, i) : 0; n > 0) {
            // U+0080-U+009F are control characters too.
            const bool c1Control = c == 0xC2 && text[i + 1] < 0xA0;
            if (c1Control) {
                out += '?';
            } else {
                out.append(reinterpret_cast<const char*>(text.data() + i), n);
            }
            i += n;
        } else {
            out += '?';
            ++i;
        }
    }
    return out;
}

}  // namespace dmx::bytes
