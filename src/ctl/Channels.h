// The channel values given on the command line ("A=10,C=200") and how a
// change is applied to what the card holds: the rule the panel keeps, every
// power at or below its limit.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "CardReports.h"

namespace ctl {

// A value for each channel named, nothing for the others.
using ChannelValues = std::array<std::optional<uint8_t>, cardreports::kChannels>;

// "A", "B", "C".
char channelName(std::size_t channel);

// Adds the channels of `text` ("A=N,B=N,C=N": any of them, in any order,
// letters in either case, values 0 to 255 in decimal) to `values`. Returns
// an error message (naming `option`) when the text is not that, or names a
// channel already in `values`.
std::optional<std::string> parseChannelValues(std::string_view text, std::string_view option,
                                              ChannelValues& values);

// The refusal of power `power` on `channel` above its limit `limit`.
std::string aboveLimit(std::size_t channel, uint8_t power, uint8_t limit);

// A power above the limit that the same command gives its channel: that
// refusal, known before the card is asked anything; else nothing.
std::optional<std::string> contradiction(const ChannelValues& powers, const ChannelValues& limits);

// What to send for a change.
struct Plan {
    cardreports::Status values;  // the limits and powers the card is to hold
    bool sendLimits = false;     // a limit changes: the limits report; else the power report
};

// Applies the named powers and limits to `now`. A limit below the power
// pulls that power down to it; a power above its limit (the new one, when
// the limit is named too) is refused: the result is then the message. The
// channels that are not named keep what the card holds.
std::variant<Plan, std::string> planChange(const cardreports::Status& now,
                                           const ChannelValues& powers,
                                           const ChannelValues& limits);

}  // namespace ctl
