#include "CommandParser.h"

#include <nlohmann/json.hpp>

#include <cmath>

namespace mqtt {

namespace {

using nlohmann::json;

// A value 0..255 from a JSON number: integers, and any number in that range
// rounded to the nearest whole one (an automation's 127.5 is 128).
std::optional<uint8_t> byteValue(const json& v) {
    if (v.is_number_unsigned()) {
        const auto n = v.get<uint64_t>();
        return n <= 255 ? std::optional<uint8_t>(static_cast<uint8_t>(n)) : std::nullopt;
    }
    if (v.is_number_integer()) {
        return std::nullopt;  // negative
    }
    if (v.is_number_float()) {
        const double d = v.get<double>();
        if (std::isfinite(d) && d >= 0 && d <= 255) {
            return static_cast<uint8_t>(std::lround(d));
        }
    }
    return std::nullopt;
}

std::optional<json> parseJson(std::string_view payload, std::string& why) {
    if (payload.size() > kMaxPayload) {
        why = "longer than " + std::to_string(kMaxPayload) + " bytes";
        return std::nullopt;
    }
    // No exceptions: bad input is the normal case here, not an exceptional one.
    json value = json::parse(payload.begin(), payload.end(), nullptr, false);
    if (value.is_discarded()) {
        why = "not JSON";
        return std::nullopt;
    }
    return value;
}

}  // namespace

ParseResult<LightCommand> parseLightCommand(std::string_view payload) {
    std::string why;
    const auto value = parseJson(payload, why);
    if (!value) {
        return ParseError{why};
    }
    if (!value->is_object()) {
        return ParseError{"not a JSON object"};
    }
    LightCommand command;
    const auto state = value->find("state");
    if (state == value->end()) {
        return ParseError{"no \"state\""};
    }
    if (!state->is_string() || (*state != "ON" && *state != "OFF")) {
        return ParseError{"\"state\" is not \"ON\" or \"OFF\""};
    }
    command.on = *state == "ON";
    if (const auto b = value->find("brightness"); b != value->end()) {
        command.brightness = byteValue(*b);
        if (!command.brightness) {
            return ParseError{"\"brightness\" is not a number from 0 to 255"};
        }
    }
    if (const auto t = value->find("transition"); t != value->end()) {
        if (!t->is_number() || !std::isfinite(t->get<double>()) || t->get<double>() < 0 ||
            t->get<double>() > kMaxTransitionSeconds) {
            return ParseError{"\"transition\" is not a number of seconds from 0 to " +
                              std::to_string(kMaxTransitionSeconds)};
        }
        command.transition = t->get<double>();
    }
    return command;
}

ParseResult<uint8_t> parseLimitCommand(std::string_view payload) {
    std::string why;
    const auto value = parseJson(payload, why);
    if (!value) {
        return ParseError{why};
    }
    const auto limit = byteValue(*value);
    if (!limit) {
        return ParseError{"not a number from 0 to 255"};
    }
    return *limit;
}

}  // namespace mqtt
