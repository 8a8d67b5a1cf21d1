// Art-Net 4 datagrams on UDP port 6454: ArtDmx, ArtPoll and ArtSync read,
// anything else recognised and left alone; and the ArtPollReply this node
// answers a poll with.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "Universe.h"

namespace dmx::artnet {

inline constexpr uint16_t kPort = 6454;
inline constexpr uint16_t kOpPoll = 0x2000;
inline constexpr uint16_t kOpPollReply = 0x2100;
inline constexpr uint16_t kOpDmx = 0x5000;
inline constexpr uint16_t kOpSync = 0x5200;
inline constexpr uint16_t kMinProtocolVersion = 14;
// Port-addresses are 15 bits: Net (7) . SubNet (4) . Universe (4).
inline constexpr uint16_t kMaxPortAddress = 0x7FFF;
inline constexpr std::size_t kPollReplySize = 239;

// ArtDmx: zero-start-code DMX data for one port-address.
struct Dmx {
    uint8_t sequence = 0;  // 1-255 in order, 0: the sender does not number its frames
    uint8_t physical = 0;  // the sender's input port, for information only
    uint16_t portAddress = 0;
    uint16_t slotCount = 0;  // 2-512
    SlotValues slots{};      // slots[0..slotCount) from the packet, the rest 0
};

// ArtPoll: a controller looking for nodes.
struct Poll {
    uint8_t flags = 0;
    uint8_t diagPriority = 0;
    // Flags bit 5: answer only if one of the node's port-addresses lies in
    // [targetBottom, targetTop]. Older, shorter polls are never targeted.
    bool targeted = false;
    uint16_t targetTop = 0;
    uint16_t targetBottom = 0;
};

// True when a poll asks this node for a reply about portAddress.
bool pollWants(const Poll& poll, uint16_t portAddress);

// ArtSync: apply the ArtDmx frames held since the last one.
struct Sync {};

// A well-formed Art-Net packet this node does not act on (another node's
// ArtPollReply, ArtAddress, ...).
struct Ignored {
    uint16_t opCode;
};

// Not a usable Art-Net packet; reason is a short static text for the log.
struct Malformed {
    const char* reason;
};

using Packet = std::variant<Dmx, Poll, Sync, Ignored, Malformed>;

// Reads one datagram. Never throws; any bytes give one of the five. Trailing
// bytes after a packet are allowed (the protocol grows by appending).
Packet parse(std::span<const uint8_t> datagram);

// What an ArtPollReply says about the node.
struct NodeInfo {
    std::array<uint8_t, 4> ip{};   // the node's address on the interface facing the poller
    std::array<uint8_t, 6> mac{};  // zeros when unknown
    uint16_t firmwareVersion = 0;
    uint16_t oem = 0x00FF;  // no OEM code of its own
    uint16_t estaCode = 0;
    std::string shortName;  // up to 17 bytes are sent
    std::string longName;   // up to 63 bytes are sent
    // The node report, sent as "#xxxx [count] text": a status code (0x0001:
    // power on tests passed), a counter the program steps for every reply it
    // sends (shown modulo 10000) and a text.
    uint16_t reportCode = 0x0001;
    uint32_t reportCounter = 0;
    std::string reportText;
    // What the outputs do when the network goes quiet: false holds the last
    // values, true sets them to zero.
    bool zeroOnLoss = false;
};

// One output port as a reply describes it.
struct OutputPort {
    uint16_t portAddress = 0;
    bool receiving = false;  // a source is sending to it
    bool merging = false;    // more than one source is merged onto it
};

// One ArtPollReply for up to four output ports, which must share their Net
// and SubNet (all but the low four bits); extra ports are left out.
// bindIndex: 1 for the first reply of the node, 2, 3, ... for the others.
std::array<uint8_t, kPollReplySize> buildPollReply(const NodeInfo& node, uint8_t bindIndex,
                                                   std::span<const OutputPort> ports);

// All the replies a poll gets: ports sorted by port-address, grouped by Net
// and SubNet, at most four per reply, bind indexes 1, 2, 3, ... (a node with
// no port sends one reply without ports). Duplicated port-addresses are sent
// once. At most 255 replies.
std::vector<std::array<uint8_t, kPollReplySize>> buildPollReplies(
    const NodeInfo& node, std::span<const OutputPort> ports);

}  // namespace dmx::artnet
