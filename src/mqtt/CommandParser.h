// What arrives on a command topic, read without side effects: the light's
// JSON command and the limit number. Anything that is not exactly a command
// gives an error text and no command; the bridge then changes nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace mqtt {

// {"state": "ON"|"OFF", "brightness": 0..255, "transition": seconds}, as
// Home Assistant's JSON light sends it. `state` is required; the others are
// optional; other keys are ignored (Home Assistant adds keys over time).
struct LightCommand {
    bool on = false;
    std::optional<uint8_t> brightness;
    std::optional<double> transition;

    friend bool operator==(const LightCommand&, const LightCommand&) = default;
};

struct ParseError {
    std::string why;
};

template <typename T>
using ParseResult = std::variant<T, ParseError>;

// The longest transition Home Assistant sends (its light card's limit).
constexpr int kMaxTransitionSeconds = 6553;

// At most this many bytes are looked at; a longer payload is refused.
constexpr std::size_t kMaxPayload = 1024;

ParseResult<LightCommand> parseLightCommand(std::string_view payload);

// A limit: a number 0..255 as text ("128", also "128.0", which Home
// Assistant may send for a number entity), rounded to the nearest whole one
// ("127.5" is 128). The brightness of a light command is read the same way.
ParseResult<uint8_t> parseLimitCommand(std::string_view payload);

}  // namespace mqtt
