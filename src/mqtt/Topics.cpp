#include "Topics.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <vector>

namespace mqtt {

namespace {

using nlohmann::json;

constexpr std::size_t kMaxLevel = 64;

uint32_t fnv1a(std::string_view text) {
    uint32_t h = 2166136261U;
    for (const char c : text) {
        h ^= static_cast<unsigned char>(c);
        h *= 16777619U;
    }
    return h;
}

bool safe(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
}

std::vector<std::string_view> split(std::string_view topic) {
    std::vector<std::string_view> levels;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = topic.find('/', start);
        levels.push_back(topic.substr(start, slash - start));
        if (slash == std::string_view::npos) {
            return levels;
        }
        start = slash + 1;
    }
}

// Device strings may hold any bytes: the texts are made valid UTF-8.
std::string text(const json& j) {
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string channelLetter(int channel) {
    return std::string(1, static_cast<char>('A' + channel));
}

json device(const CardNames& names, const CardDescription& card) {
    json d;
    d["identifiers"] = json::array({names.uniqueId});
    d["name"] = "Pelgrid card " + card.identity;
    d["manufacturer"] = "Pelgrid";
    d["model"] = card.productName.empty() ? std::string("USB Lumistat") : card.productName;
    if (!isPortIdentity(card.identity) && !card.identity.empty()) {
        d["serial_number"] = card.identity;
    }
    char version[16];
    std::snprintf(version, sizeof version, "%x.%02x", card.version >> 8, card.version & 0xffU);
    d["sw_version"] = version;
    return d;
}

json common(const Topics& topics, const CardNames& names, const CardDescription& card) {
    json c;
    c["availability"] = json::array({{{"topic", topics.bridgeAvailability()}},
                                     {{"topic", topics.cardAvailability(names.level)}}});
    c["availability_mode"] = "all";
    c["device"] = device(names, card);
    c["origin"] = {{"name", "pelgrid-mqtt"},
                   {"sw_version", PELGRID_VERSION},
                   {"support_url", "https://pelgrid.github.io/lumistat/"}};
    return c;
}

}  // namespace

std::string sanitiseLevel(std::string_view text) {
    std::string level;
    bool changed = text.empty() || text.size() > kMaxLevel;
    for (const char c : text.substr(0, kMaxLevel)) {
        if (safe(c)) {
            level += c;
        } else {
            level += '_';
            changed = true;
        }
    }
    if (changed) {
        char hash[16];
        std::snprintf(hash, sizeof hash, "-%08x", fnv1a(text));
        level += hash;
    }
    return level;
}

bool isPortIdentity(std::string_view identity) {
    return identity.find('/') != std::string_view::npos;
}

CardNames cardNames(std::string_view identity, std::string_view node) {
    CardNames names;
    names.level = sanitiseLevel(identity);
    names.uniqueId = isPortIdentity(identity) || identity.empty()
                         ? "pelgrid_" + std::string(node) + "_" + names.level
                         : "pelgrid_" + names.level;
    return names;
}

Topics::Topics(const std::string& base, std::string node, std::string discoveryPrefix)
    : prefix_(base + "/" + node), node_(std::move(node)), discovery_(std::move(discoveryPrefix)) {}

std::string Topics::bridgeAvailability() const {
    return prefix_ + "/availability";
}
std::string Topics::cardAvailability(const std::string& card) const {
    return prefix_ + "/" + card + "/availability";
}
std::string Topics::lightState(const std::string& card, int channel) const {
    return prefix_ + "/" + card + "/" + kChannelNames.at(channel) + "/state";
}
std::string Topics::lightCommand(const std::string& card, int channel) const {
    return prefix_ + "/" + card + "/" + kChannelNames.at(channel) + "/set";
}
std::string Topics::limitState(const std::string& card, int channel) const {
    return prefix_ + "/" + card + "/" + kChannelNames.at(channel) + "/limit";
}
std::string Topics::limitCommand(const std::string& card, int channel) const {
    return prefix_ + "/" + card + "/" + kChannelNames.at(channel) + "/limit/set";
}
std::string Topics::lightConfig(const std::string& uniqueId) const {
    return discovery_ + "/light/" + uniqueId + "/config";
}
std::string Topics::numberConfig(const std::string& uniqueId) const {
    return discovery_ + "/number/" + uniqueId + "/config";
}
std::string Topics::homeAssistantStatus() const {
    return discovery_ + "/status";
}
std::string Topics::sync() const {
    return prefix_ + "/sync";
}
std::array<std::string, 6> Topics::configs(const std::string& uniqueId) const {
    std::array<std::string, 6> topics;
    for (int ch = 0; ch < 3; ++ch) {
        topics.at(static_cast<std::size_t>(ch)) =
            lightConfig(uniqueId + "_" + kChannelNames.at(ch));
        topics.at(static_cast<std::size_t>(ch) + 3) =
            numberConfig(uniqueId + "_limit_" + kChannelNames.at(ch));
    }
    return topics;
}
std::string Topics::lightStateFilter() const {
    return prefix_ + "/+/+/state";
}
std::string Topics::lightCommandFilter() const {
    return prefix_ + "/+/+/set";
}
std::string Topics::limitCommandFilter() const {
    return prefix_ + "/+/+/limit/set";
}
std::string Topics::cardAvailabilityFilter() const {
    return prefix_ + "/+/availability";
}

Topics::Command Topics::parseCommandTopic(std::string_view topic) const {
    Command command;
    if (topic.size() <= prefix_.size() + 1 || topic.substr(0, prefix_.size()) != prefix_ ||
        topic[prefix_.size()] != '/') {
        return command;
    }
    const auto levels = split(topic.substr(prefix_.size() + 1));
    if (levels.size() < 3 || levels.size() > 4 || levels[0].empty() || levels[1].size() != 1) {
        return command;
    }
    int channel = -1;
    for (std::size_t i = 0; i < kChannelNames.size(); ++i) {
        if (levels[1][0] == kChannelNames[i]) {
            channel = static_cast<int>(i);
        }
    }
    if (channel < 0) {
        return command;
    }
    if (levels.size() == 3 && levels[2] == "set") {
        command.kind = Command::Light;
    } else if (levels.size() == 4 && levels[2] == "limit" && levels[3] == "set") {
        command.kind = Command::Limit;
    } else {
        return command;
    }
    command.card = std::string(levels[0]);
    command.channel = channel;
    return command;
}

std::pair<std::string, int> Topics::lightOfState(std::string_view topic) const {
    if (topic.size() <= prefix_.size() + 1 || topic.substr(0, prefix_.size()) != prefix_ ||
        topic[prefix_.size()] != '/') {
        return {{}, -1};
    }
    const auto levels = split(topic.substr(prefix_.size() + 1));
    if (levels.size() != 3 || levels[0].empty() || levels[2] != "state" || levels[1].size() != 1) {
        return {{}, -1};
    }
    for (std::size_t i = 0; i < kChannelNames.size(); ++i) {
        if (levels[1][0] == kChannelNames[i]) {
            return {std::string(levels[0]), static_cast<int>(i)};
        }
    }
    return {{}, -1};
}

std::string Topics::cardOfAvailability(std::string_view topic) const {
    if (topic.size() <= prefix_.size() + 1 || topic.substr(0, prefix_.size()) != prefix_ ||
        topic[prefix_.size()] != '/') {
        return {};
    }
    const auto levels = split(topic.substr(prefix_.size() + 1));
    if (levels.size() != 2 || levels[1] != "availability" || levels[0].empty()) {
        return {};
    }
    return std::string(levels[0]);
}

std::string lightConfig(const Topics& topics, const CardNames& names, const CardDescription& card,
                        int channel) {
    json c = common(topics, names, card);
    c["name"] = "Channel " + channelLetter(channel);
    c["unique_id"] = names.uniqueId + "_" + kChannelNames.at(channel);
    c["schema"] = "json";
    c["brightness"] = true;
    c["brightness_scale"] = 255;
    c["supported_color_modes"] = json::array({"brightness"});
    c["flash"] = false;
    c["command_topic"] = topics.lightCommand(names.level, channel);
    c["state_topic"] = topics.lightState(names.level, channel);
    return text(c);
}

std::string numberConfig(const Topics& topics, const CardNames& names, const CardDescription& card,
                         int channel) {
    json c = common(topics, names, card);
    c["name"] = "Limit " + channelLetter(channel);
    c["unique_id"] = names.uniqueId + "_limit_" + kChannelNames.at(channel);
    c["min"] = 0;
    c["max"] = 255;
    c["step"] = 1;
    c["mode"] = "slider";
    c["entity_category"] = "config";
    c["command_topic"] = topics.limitCommand(names.level, channel);
    c["state_topic"] = topics.limitState(names.level, channel);
    return text(c);
}

std::string lightState(uint8_t power, uint8_t lastOn) {
    return text(
        json{{"state", power > 0 ? "ON" : "OFF"}, {"brightness", power > 0 ? power : lastOn}});
}

uint8_t lastOnOfState(std::string_view payload) {
    if (payload.size() > 256) {
        return 0;
    }
    const json value = json::parse(payload.begin(), payload.end(), nullptr, false);
    if (!value.is_object()) {
        return 0;
    }
    const auto b = value.find("brightness");
    if (b == value.end() || !b->is_number_unsigned() || b->get<uint64_t>() > 255) {
        return 0;
    }
    return static_cast<uint8_t>(b->get<uint64_t>());
}

}  // namespace mqtt
