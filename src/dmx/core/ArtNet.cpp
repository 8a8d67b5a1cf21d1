#include "ArtNet.h"

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "Bytes.h"

namespace dmx::artnet {

namespace {

using bytes::be16;
using bytes::le16;

constexpr std::array<uint8_t, 8> kId = {'A', 'r', 't', '-', 'N', 'e', 't', 0x00};
constexpr std::size_t kHeaderSize = 12;  // ID, OpCode, ProtVer
constexpr std::size_t kPollMinSize = 14;
constexpr std::size_t kPollTargetedSize = 18;
constexpr std::size_t kSyncSize = 14;
constexpr std::size_t kDmxHeaderSize = 18;
constexpr uint8_t kPollFlagTargeted = 0x20;

Packet parseDmx(std::span<const uint8_t> d) {
    if (d.size() < kDmxHeaderSize) {
        return Malformed{"ArtDmx truncated"};
    }
    Dmx dmx;
    dmx.sequence = d[12];
    dmx.physical = d[13];
    const uint8_t subUni = d[14];
    const uint8_t net = d[15];
    if (net > 0x7F) {
        return Malformed{"ArtDmx: Net above 127"};
    }
    dmx.portAddress = static_cast<uint16_t>((net << 8) | subUni);
    const uint16_t length = be16(d, 16);
    if (length < 2 || length > kSlotCount) {
        return Malformed{"ArtDmx: length outside 2-512"};
    }
    if (d.size() < kDmxHeaderSize + length) {
        return Malformed{"ArtDmx: shorter than its length"};
    }
    dmx.slotCount = length;
    std::copy_n(d.begin() + kDmxHeaderSize, length, dmx.slots.begin());
    return dmx;
}

Packet parsePoll(std::span<const uint8_t> d) {
    if (d.size() < kPollMinSize) {
        return Malformed{"ArtPoll truncated"};
    }
    Poll poll;
    poll.flags = d[12];
    poll.diagPriority = d[13];
    if ((poll.flags & kPollFlagTargeted) != 0 && d.size() >= kPollTargetedSize) {
        poll.targeted = true;
        poll.targetTop = be16(d, 14);
        poll.targetBottom = be16(d, 16);
    }
    return poll;
}

// Copies text into a NUL-terminated field of field.size() bytes, cut at a
// character boundary.
void putText(std::span<uint8_t> field, std::string_view text) {
    std::size_t n = std::min(text.size(), field.size() - 1);
    while (n > 0 && n < text.size() && (static_cast<uint8_t>(text[n]) & 0xC0) == 0x80) {
        --n;
    }
    std::fill(field.begin(), field.end(), uint8_t{0});
    std::copy_n(text.begin(), n, field.begin());
}

}  // namespace

bool pollWants(const Poll& poll, uint16_t portAddress) {
    return !poll.targeted || (portAddress >= poll.targetBottom && portAddress <= poll.targetTop);
}

Packet parse(std::span<const uint8_t> d) {
    if (d.size() < kHeaderSize) {
        return Malformed{"shorter than an Art-Net header"};
    }
    if (!std::equal(kId.begin(), kId.end(), d.begin())) {
        return Malformed{"not Art-Net"};
    }
    const uint16_t op = le16(d, 8);
    if (op != kOpDmx && op != kOpPoll && op != kOpSync) {
        // Replies and the rest may use other layouts: never looked at.
        return Ignored{op};
    }
    if (be16(d, 10) < kMinProtocolVersion) {
        return Malformed{"protocol version below 14"};
    }
    switch (op) {
        case kOpDmx:
            return parseDmx(d);
        case kOpPoll:
            return parsePoll(d);
        default:
            if (d.size() < kSyncSize) {
                return Malformed{"ArtSync truncated"};
            }
            return Sync{};
    }
}

std::array<uint8_t, kPollReplySize> buildPollReply(const NodeInfo& node, uint8_t bindIndex,
                                                   std::span<const OutputPort> ports) {
    std::array<uint8_t, kPollReplySize> r{};
    const std::span<uint8_t> out(r);
    std::copy(kId.begin(), kId.end(), r.begin());
    r[8] = kOpPollReply & 0xFF;
    r[9] = kOpPollReply >> 8;
    std::copy(node.ip.begin(), node.ip.end(), r.begin() + 10);
    r[14] = kPort & 0xFF;
    r[15] = kPort >> 8;
    r[16] = static_cast<uint8_t>(node.firmwareVersion >> 8);
    r[17] = static_cast<uint8_t>(node.firmwareVersion & 0xFF);
    const std::size_t count = std::min<std::size_t>(ports.size(), 4);
    const uint16_t first = count > 0 ? ports[0].portAddress : 0;
    r[18] = static_cast<uint8_t>((first >> 8) & 0x7F);  // NetSwitch
    r[19] = static_cast<uint8_t>((first >> 4) & 0x0F);  // SubSwitch
    r[20] = static_cast<uint8_t>(node.oem >> 8);
    r[21] = static_cast<uint8_t>(node.oem & 0xFF);
    r[22] = 0;  // no UBEA
    // Status1: indicators normal; port-addresses set on the node itself (its
    // options), not by the network.
    r[23] = 0xC0 | 0x10;
    r[24] = static_cast<uint8_t>(node.estaCode & 0xFF);
    r[25] = static_cast<uint8_t>(node.estaCode >> 8);
    putText(out.subspan(26, 18), node.shortName);
    putText(out.subspan(44, 64), node.longName);
    char report[64];
    std::snprintf(report, sizeof report, "#%04x [%04u] %s", node.reportCode,
                  static_cast<unsigned>(node.reportCounter % 10000), node.reportText.c_str());
    putText(out.subspan(108, 64), report);
    // Only ports that share the first one's Net and SubNet fit in one reply.
    std::size_t n = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const OutputPort& port = ports[i];
        if ((port.portAddress >> 4) != (first >> 4) || port.portAddress > kMaxPortAddress) {
            continue;
        }
        r[174 + n] = 0x80;  // PortTypes: output from the network, DMX512
        r[178 + n] = 0x00;  // GoodInput: no input
        // GoodOutputA: bit 7 data is being output, bit 3 merging (HTP).
        r[182 + n] = static_cast<uint8_t>((port.receiving ? 0x80 : 0) | (port.merging ? 0x08 : 0));
        r[190 + n] = static_cast<uint8_t>(port.portAddress & 0x0F);  // SwOut
        r[213 + n] = 0x80;  // GoodOutputB: no RDM; delta output
        ++n;
    }
    r[172] = 0;
    r[173] = static_cast<uint8_t>(n);
    r[200] = 0x00;  // Style: a node
    std::copy(node.mac.begin(), node.mac.end(), r.begin() + 201);
    std::copy(node.ip.begin(), node.ip.end(), r.begin() + 207);  // BindIp: the root is this node
    r[211] = bindIndex;
    // Status2: 15-bit port-addresses.
    r[212] = 0x08;
    // Status3: what the outputs do without data (00 hold, 01 zero).
    r[217] = node.zeroOnLoss ? 0x40 : 0x00;
    return r;
}

std::vector<std::array<uint8_t, kPollReplySize>> buildPollReplies(
    const NodeInfo& node, std::span<const OutputPort> ports) {
    std::vector<OutputPort> sorted;
    for (const OutputPort& port : ports) {
        if (port.portAddress <= kMaxPortAddress) {
            sorted.push_back(port);
        }
    }
    std::stable_sort(sorted.begin(), sorted.end(), [](const OutputPort& a, const OutputPort& b) {
        return a.portAddress < b.portAddress;
    });
    sorted.erase(std::unique(sorted.begin(), sorted.end(),
                             [](const OutputPort& a, const OutputPort& b) {
                                 return a.portAddress == b.portAddress;
                             }),
                 sorted.end());
    std::vector<std::array<uint8_t, kPollReplySize>> replies;
    std::size_t i = 0;
    do {
        std::size_t j = i;
        while (j < sorted.size() && j - i < 4 &&
               (sorted[j].portAddress >> 4) == (sorted[i].portAddress >> 4)) {
            ++j;
        }
        replies.push_back(buildPollReply(node, static_cast<uint8_t>(replies.size() + 1),
                                         std::span(sorted).subspan(i, j - i)));
        i = j;
    } while (i < sorted.size() && replies.size() < 255);
    return replies;
}

}  // namespace dmx::artnet
