#include "Output.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "Channels.h"

namespace ctl {

namespace {

using Json = nlohmann::ordered_json;

// Names and serials come from the device: no control character may break
// a line apart or reach the terminal.
std::string printable(const std::string& text) {
    if (text.empty()) {
        return "-";
    }
    std::string out = text;
    for (char& c : out) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) {
            c = '?';
        }
    }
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
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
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
    out_ << text << '\n';
    out_.flush();  // watch lines go out as they happen, also into a pipe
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
