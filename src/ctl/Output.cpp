#include "Output.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <string_view>

#include "Channels.h"

namespace ctl {

namespace {

using Json = nlohmann::ordered_json;

// The UTF-8 character at the start of `text`: its length, and its code
// point in `cp`; 0 when `text` does not start with one (a stray
// continuation byte, a sequence cut short, an overlong form, a surrogate,
// beyond U+10FFFF). By hand: the bytes that are not UTF-8 are to be kept as
// they are, which the conversions of the libraries at hand do not do.
std::size_t utf8Character(std::string_view text, char32_t& cp) {
    const auto lead = static_cast<unsigned char>(text[0]);
    std::size_t length = 0;
    char32_t least = 0;
    if (lead < 0x80) {
        cp = lead;
        return 1;
    }
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        cp = lead & 0x1Fu;
        least = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        cp = lead & 0x0Fu;
        least = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        cp = lead & 0x07u;
        least = 0x10000;
    } else {
        return 0;
    }
    if (text.size() < length) {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if ((byte & 0xC0) != 0x80) {
            return 0;
        }
        cp = (cp << 6) | (byte & 0x3Fu);
    }
    if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return 0;
    }
    return length;
}

// Calls `visit(bytes, cp)` for each character of `text` in turn: `bytes` are
// its bytes, `cp` its code point, or nothing for a byte that starts no
// UTF-8 character (then `bytes` is that byte alone).
template <typename Visit>
void forEachCharacter(std::string_view text, Visit visit) {
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        const std::size_t length = utf8Character(text.substr(i), cp);
        const std::size_t taken = std::max<std::size_t>(length, 1);
        visit(text.substr(i, taken), length == 0 ? std::optional<char32_t>{} : cp);
        i += taken;
    }
}

// What text from a device must not put on a terminal: a control character
// (C0, DEL, C1) breaks a line apart or drives the terminal; a bidi mark,
// embedding, override or isolate reorders what follows it on the screen.
bool unsafe(char32_t cp) {
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x061C || cp == 0x200E ||
           cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

// Names and serials come from the device: each unsafe character becomes a
// '?', and so does a byte 0x80 to 0x9F that is no part of a UTF-8 character
// (a terminal that does not read UTF-8 takes it for a C1 control). Other
// bytes that are not UTF-8 stay as they are.
std::string printable(const std::string& text) {
    if (text.empty()) {
        return "-";
    }
    std::string out;
    out.reserve(text.size());
    forEachCharacter(text, [&](std::string_view bytes, std::optional<char32_t> cp) {
        if (!cp) {
            const auto byte = static_cast<unsigned char>(bytes[0]);
            out += byte >= 0x80 && byte <= 0x9F ? '?' : bytes[0];
        } else if (unsafe(*cp)) {
            out += '?';
        } else {
            out.append(bytes);
        }
    });
    return out;
}

// Characters on screen, for aligning columns: UTF-8 continuation bytes do
// not count.
std::size_t width(const std::string& text) {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

std::string access(bool readWrite) {
    return readWrite ? "read/write" : "no access";
}

// "card 3  E2E-A  /dev/hidraw3"
std::string cardText(const CardInfo& card) {
    return "card " + std::to_string(card.number) + "  " + printable(card.identity) + "  " +
           printable(card.node);
}

// "A=200 B=150 C=100"
std::string channelsText(const cardreports::Bytes& values) {
    std::string out;
    for (std::size_t i = 0; i < values.size(); ++i) {
        out +=
            (i == 0 ? "" : " ") + std::string(1, channelName(i)) + "=" + std::to_string(values[i]);
    }
    return out;
}

Json channelsJson(const cardreports::Bytes& values) {
    Json object = Json::object();
    for (std::size_t i = 0; i < values.size(); ++i) {
        object[std::string(1, channelName(i))] = values[i];
    }
    return object;
}

Json cardJson(const char* event, const CardInfo& card) {
    return Json{{"event", event},
                {"number", card.number},
                {"identity", card.identity},
                {"node", card.node}};
}

Json cardDetailsJson(const char* event, const CardInfo& card) {
    Json j = cardJson(event, card);
    j["name"] = card.name;
    j["read_write"] = card.readWrite;
    return j;
}

std::string dump(const Json& j) {
    // Text from a device need not be valid UTF-8: replace what is not.
    const std::string text = j.dump(-1, ' ', false, Json::error_handler_t::replace);
    // The library escapes C0 only; the other unsafe characters (all in
    // strings: the rest of the line is ASCII) become \u escapes too, which
    // a JSON reader takes back as the same characters.
    std::string out;
    out.reserve(text.size());
    forEachCharacter(text, [&](std::string_view bytes, std::optional<char32_t> cp) {
        if (cp && *cp >= 0x7F && unsafe(*cp)) {
            constexpr std::string_view kHex = "0123456789abcdef";
            out += "\\u";  // all of them below U+10000: four digits
            for (const int shift : {12, 8, 4, 0}) {
                out += kHex[(*cp >> shift) & 0xFu];
            }
        } else {
            out.append(bytes);
        }
    });
    return out;
}

}  // namespace

CardInfo CardInfo::of(const hid::HidDevice& device) {
    CardInfo card;
    card.number = CardNumber(device);
    card.identity = device.identity();
    card.node = device.path();
    card.name = device.productName();
    card.readWrite = device.hasReadWriteAccess();
    card.instance = device.instance();
    return card;
}

std::string describe(const CardInfo& card) {
    return printable(card.identity) + " on " + printable(card.node);
}

void Printer::line(const std::string& text) {
    errno = 0;
    out_ << text << '\n';
    out_.flush();  // watch lines go out as they happen, also into a pipe
    if (!out_ && failure_ == 0) {
        failure_ = errno != 0 ? errno : EIO;
    }
}

void Printer::list(const std::vector<CardInfo>& cards) {
    if (json_) {
        for (const CardInfo& card : cards) {
            line(dump(cardDetailsJson("card", card)));
        }
        return;
    }
    if (cards.empty()) {
        return;
    }
    using Row = std::array<std::string, 5>;
    std::vector<Row> rows{{"NUMBER", "IDENTITY", "NODE", "ACCESS", "NAME"}};
    for (const CardInfo& card : cards) {
        rows.push_back({std::to_string(card.number), printable(card.identity), printable(card.node),
                        access(card.readWrite), printable(card.name)});
    }
    std::array<std::size_t, 5> widths{};
    for (const Row& row : rows) {
        for (std::size_t i = 0; i < row.size(); ++i) {
            widths[i] = std::max(widths[i], width(row[i]));
        }
    }
    for (const Row& row : rows) {
        std::string text;
        for (std::size_t i = 0; i < row.size(); ++i) {
            text += row[i];
            if (i + 1 < row.size()) {
                text += std::string(widths[i] - width(row[i]) + 2, ' ');
            }
        }
        line(text);
    }
}

void Printer::status(const CardInfo& card, const cardreports::Status& status) {
    if (json_) {
        Json j = cardJson("status", card);
        j["limits"] = channelsJson(status.limits);
        j["powers"] = channelsJson(status.powers);
        line(dump(j));
        return;
    }
    line("status " + cardText(card) + "  limits " + channelsText(status.limits) + "  powers " +
         channelsText(status.powers));
}

void Printer::arrived(const CardInfo& card) {
    if (json_) {
        line(dump(cardDetailsJson("arrived", card)));
        return;
    }
    line("arrived " + cardText(card) + "  " + access(card.readWrite) + "  " + printable(card.name));
}

void Printer::left(const CardInfo& card) {
    if (json_) {
        line(dump(cardJson("left", card)));
        return;
    }
    line("left " + cardText(card));
}

}  // namespace ctl
