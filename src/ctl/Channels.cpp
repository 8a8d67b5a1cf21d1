/*
 * Reads channel lists such as "A=10,C=200" into one optional value per channel, and merges those
 * with the status a card reports. The text is parsed first, while the command line is read;
 * contradiction() then compares the request with itself, and planChange() needs the card's current
 * status. Refusals come back as finished messages, and nothing here talks to a card.
 */
#include "Channels.h"

namespace ctl {

namespace {

// The result indexes ChannelValues unchecked, so the letters accepted here must not outnumber
// kChannels.
std::optional<std::size_t> channelIndex(std::string_view name) {
    if (name.size() != 1) {
        return std::nullopt;
    }
    const char c = name[0];
    if (c >= 'A' && c <= 'C') {
        return static_cast<std::size_t>(c - 'A');
    }
    if (c >= 'a' && c <= 'c') {
        return static_cast<std::size_t>(c - 'a');
    }
    return std::nullopt;
}

std::optional<uint8_t> byteValue(std::string_view text) {
    // Three digits at most keep the sum at 999 or less, so it cannot overflow. Leading zeros count
    // as digits: "007" is 7, "0010" is refused.
    if (text.empty() || text.size() > 3) {
        return std::nullopt;
    }
    int value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + (c - '0');
    }
    // Checked before the cast, which would turn 256 into 0.
    if (value > 255) {
        return std::nullopt;
    }
    return static_cast<uint8_t>(value);
}

}  // namespace

char channelName(std::size_t channel) {
    return static_cast<char>('A' + channel);
}

std::optional<std::string> parseChannelValues(std::string_view text, std::string_view option,
                                              ChannelValues& values) {
    // Values are stored as they are read, so an error leaves the earlier ones in place: "A=10,D=5"
    // fails with A already set.
    const std::string where = " in --" + std::string(option);
    if (text.empty()) {
        return "no channel given" + where + " (write A=N,B=N,C=N)";
    }
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        // A trailing or doubled comma yields an empty item, which has no '=' and is refused below.
        const std::string_view item = text.substr(
            start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        const std::size_t equals = item.find('=');
        if (equals == std::string_view::npos) {
            return "'" + std::string(item) + "'" + where +
                   " is not CHANNEL=VALUE (write A=N,B=N,C=N)";
        }
        const auto channel = channelIndex(item.substr(0, equals));
        if (!channel) {
            return "no channel '" + std::string(item.substr(0, equals)) + "'" + where +
                   ": the channels are A, B and C";
        }
        const auto value = byteValue(item.substr(equals + 1));
        if (!value) {
            return "'" + std::string(item) + "'" + where + ": a value is a number from 0 to 255";
        }
        // `values` may carry channels from an earlier call, so this also catches a repeat across
        // two uses of the same option.
        if (values[*channel]) {
            return std::string("channel ") + channelName(*channel) + " is given twice" + where;
        }
        values[*channel] = *value;
        if (comma == std::string_view::npos) {
            return std::nullopt;
        }
        start = comma + 1;
    }
}

std::string aboveLimit(std::size_t channel, uint8_t power, uint8_t limit) {
    const std::string name(1, channelName(channel));
    const std::string value = std::to_string(power);
    std::string refusal = "power ";
    refusal.append(name).append(" ").append(value);
    refusal.append(" is above limit ").append(name).append(" ").append(std::to_string(limit));
    refusal.append(": nothing was sent; give a lower power, or raise the limit too");
    refusal.append(" (--limit ").append(name).append("=").append(value).append(")");
    return refusal;
}

std::optional<std::string> contradiction(const ChannelValues& powers, const ChannelValues& limits) {
    // Reports the lowest offending channel only; a power equal to its limit passes.
    for (std::size_t i = 0; i < cardreports::kChannels; ++i) {
        if (powers[i] && limits[i] && *powers[i] > *limits[i]) {
            return aboveLimit(i, *powers[i], *limits[i]);
        }
    }
    return std::nullopt;
}

std::variant<Plan, std::string> planChange(const cardreports::Status& now,
                                           const ChannelValues& powers,
                                           const ChannelValues& limits) {
    Plan plan;
    plan.values = now;
    // With limit 100 and power 80 on the card, a new limit of 50 alone gives limit 50 and power
    // 50. A channel with neither named is not checked.
    for (std::size_t i = 0; i < cardreports::kChannels; ++i) {
        uint8_t& limit = plan.values.limits[i];
        uint8_t& power = plan.values.powers[i];
        if (limits[i]) {
            // Compared before the limit is overwritten: naming the limit the card already holds
            // does not ask for the limits report.
            plan.sendLimits = plan.sendLimits || *limits[i] != limit;
            limit = *limits[i];
        }
        if (powers[i]) {
            if (*powers[i] > limit) {
                return aboveLimit(i, *powers[i], limit);
            }
            power = *powers[i];
        } else if (limits[i] && power > limit) {
            power = limit;  // the limit pulls the power down with it
        }
    }
    return plan;
}

}  // namespace ctl
