// Any bytes as an Art-Net datagram: the parser never crashes, and what it
// takes is what the bytes say. An ArtDmx taken has a length of 2 to 512 that
// the datagram holds, and its slots and port-address at their places. A
// poll taken is answered: the replies for a few port-addresses taken from
// the input are 239 bytes each, read back as this node's ArtPollReply, with
// at most four ports of one Net and SubNet and bind indexes 1, 2, 3, ...
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "ArtNet.h"
#include "FuzzCheck.h"

namespace {

uint16_t be16(const uint8_t* d, std::size_t at) {
    return static_cast<uint16_t>((d[at] << 8) | d[at + 1]);
}

void checkReplies(FuzzedDataProvider& input) {
    std::vector<dmx::artnet::OutputPort> ports;
    const std::size_t count = input.ConsumeIntegralInRange<std::size_t>(0, 40);
    for (std::size_t i = 0; i < count; ++i) {
        ports.push_back(
            {input.ConsumeIntegral<uint16_t>(), input.ConsumeBool(), input.ConsumeBool()});
    }
    dmx::artnet::NodeInfo node;
    node.shortName = input.ConsumeRandomLengthString(40);
    node.longName = input.ConsumeRandomLengthString(100);
    node.reportText = input.ConsumeRandomLengthString(100);
    node.reportCounter = input.ConsumeIntegral<uint32_t>();
    node.reportCode = input.ConsumeIntegral<uint16_t>();
    const auto replies = dmx::artnet::buildPollReplies(node, ports);
    FUZZ_CHECK(!replies.empty() && replies.size() <= 255);
    std::size_t described = 0;
    for (std::size_t i = 0; i < replies.size(); ++i) {
        const auto& r = replies[i];
        const auto again = dmx::artnet::parse(r);
        const auto* ignored = std::get_if<dmx::artnet::Ignored>(&again);
        FUZZ_CHECK(ignored != nullptr && ignored->opCode == dmx::artnet::kOpPollReply);
        FUZZ_CHECK(r[211] == i + 1);
        FUZZ_CHECK(r[172] == 0 && r[173] <= 4);
        FUZZ_CHECK(r[18] <= 0x7F && r[19] <= 0x0F);
        // The text fields end inside themselves.
        FUZZ_CHECK(r[26 + 17] == 0 && r[44 + 63] == 0 && r[108 + 63] == 0);
        for (std::size_t p = 0; p < 4; ++p) {
            FUZZ_CHECK((r[174 + p] == 0x80) == (p < r[173]));
            FUZZ_CHECK(r[190 + p] <= 0x0F);
        }
        described += r[173];
    }
    std::vector<bool> seen(0x8000, false);
    std::size_t distinct = 0;
    for (const auto& port : ports) {
        if (port.portAddress <= 0x7FFF && !seen[port.portAddress]) {
            seen[port.portAddress] = true;
            ++distinct;
        }
    }
    // Every distinct port-address is described once, unless 255 replies
    // were not enough.
    FUZZ_CHECK(described == distinct || (replies.size() == 255 && described < distinct));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const auto packet = dmx::artnet::parse(std::span(data, size));
    if (const auto* d = std::get_if<dmx::artnet::Dmx>(&packet)) {
        const uint16_t length = be16(data, 16);
        FUZZ_CHECK(length >= 2 && length <= 512 && size >= 18U + length);
        FUZZ_CHECK(d->slotCount == length);
        FUZZ_CHECK(be16(data, 10) >= 14);
        FUZZ_CHECK(d->portAddress == ((data[15] << 8) | data[14]) && d->portAddress <= 0x7FFF);
        for (std::size_t i = 0; i < length; ++i) {
            FUZZ_CHECK(d->slots[i] == data[18 + i]);
        }
        for (std::size_t i = length; i < d->slots.size(); ++i) {
            FUZZ_CHECK(d->slots[i] == 0);
        }
    } else if (const auto* poll = std::get_if<dmx::artnet::Poll>(&packet)) {
        FUZZ_CHECK(size >= 14 && poll->flags == data[12]);
        FuzzedDataProvider rest(data + 14, size - 14);
        checkReplies(rest);
    } else if (std::holds_alternative<dmx::artnet::Sync>(packet)) {
        FUZZ_CHECK(size >= 14);
    }
    return 0;
}
