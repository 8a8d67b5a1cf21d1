// The names a card goes by on the broker and in Home Assistant, and the
// discovery configs that announce it. Pure functions, no I/O.
//
// Topics, with BASE the base topic, NODE this bridge (its client id) and
// CARD the card's identity, each made a safe topic level:
//   BASE/NODE/availability            the bridge: online / offline (its last will)
//   BASE/NODE/CARD/availability       the card: online while it is plugged in
//   BASE/NODE/CARD/X/state            channel X (a, b, c): {"state":"ON","brightness":N}
//   BASE/NODE/CARD/X/set              commands for channel X's light
//   BASE/NODE/CARD/X/limit            channel X's limit: N
//   BASE/NODE/CARD/X/limit/set        commands for channel X's limit
//   BASE/NODE/sync                    the bridge's own marker at start (not retained)
//   PREFIX/light/UID/config, PREFIX/number/UID/config   discovery
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace mqtt {

// A topic level and id part made from any text: letters, digits, '_' and
// '-' stay, every other byte becomes '_'. When anything was replaced (or the
// text was empty or longer than 64 bytes), "-" and eight hex digits of a
// hash of the whole text follow, so that "a/b" and "a_b" stay apart.
std::string sanitiseLevel(std::string_view text);

// A card's identity is its serial number when it has one, else the port it
// is plugged into; a port identity has a '/' ("usb-0000:00:14.0-3/input0").
bool isPortIdentity(std::string_view identity);

struct CardNames {
    std::string level;     // CARD in the topics
    std::string uniqueId;  // pelgrid_SERIAL, or pelgrid_NODE_PORT for a card without a serial
};
// A card without a serial gets this machine's node in its unique id: the same
// port on another machine is another card.
CardNames cardNames(std::string_view identity, std::string_view node);

constexpr std::array<char, 3> kChannelNames = {'a', 'b', 'c'};

class Topics {
public:
    Topics(const std::string& base, std::string node, std::string discoveryPrefix);

    const std::string& node() const { return node_; }
    const std::string& discoveryPrefix() const { return discovery_; }
    std::string bridgeAvailability() const;
    std::string cardAvailability(const std::string& card) const;
    std::string lightState(const std::string& card, int channel) const;
    std::string lightCommand(const std::string& card, int channel) const;
    std::string limitState(const std::string& card, int channel) const;
    std::string limitCommand(const std::string& card, int channel) const;
    std::string lightConfig(const std::string& uniqueId) const;
    std::string numberConfig(const std::string& uniqueId) const;
    std::string homeAssistantStatus() const;
    // Where the bridge sends itself a message once it has subscribed to its
    // own retained states: when that comes back, they have all come.
    std::string sync() const;
    // The six discovery topics of a card (three lights, three limits).
    std::array<std::string, 6> configs(const std::string& uniqueId) const;

    // Subscriptions: every light and every limit command of this node, every
    // card availability of this node.
    std::string lightCommandFilter() const;
    std::string limitCommandFilter() const;
    std::string cardAvailabilityFilter() const;
    std::string lightStateFilter() const;

    // What a command topic addresses; kind none when it is not one.
    struct Command {
        enum Kind { None, Light, Limit } kind = None;
        std::string card;
        int channel = -1;
    };
    Command parseCommandTopic(std::string_view topic) const;
    // The card level of a card availability topic; empty when it is not one.
    std::string cardOfAvailability(std::string_view topic) const;
    // The card level and channel of a light state topic; channel -1 when it
    // is not one.
    std::pair<std::string, int> lightOfState(std::string_view topic) const;

private:
    std::string prefix_;  // BASE/NODE
    std::string node_;
    std::string discovery_;
};

// What discovery tells of a card.
struct CardDescription {
    std::string identity;  // serial or port
    std::string productName;
    uint16_t version = 0;  // the device's release number, BCD
};

// The discovery config of channel `channel`'s light and of its limit: JSON
// texts, as Home Assistant reads them.
std::string lightConfig(const Topics& topics, const CardNames& names, const CardDescription& card,
                        int channel);
std::string numberConfig(const Topics& topics, const CardNames& names, const CardDescription& card,
                         int channel);

// {"brightness":N,"state":"ON"}; when N is 0, {"brightness":L,"state":"OFF"}
// with L the channel's last non-zero power (0 when none is known): the
// retained state then keeps the level an ON without brightness goes back
// to, for the bridge's next start. Home Assistant shows no brightness for a
// light that is off.
std::string lightState(uint8_t power, uint8_t lastOn = 0);
// The level a retained light state keeps for ON (the brightness, also of an
// OFF state); 0 when the payload is not a state or has none.
uint8_t lastOnOfState(std::string_view payload);

}  // namespace mqtt
