// Any bytes as an sACN datagram: the parser never crashes, and what it takes
// is what the bytes say. A data packet taken has every layer's length equal
// to the datagram's, a slot count matching its size, its slots and fields at
// their places, and a source name without control characters; a sync
// packet taken is 49 bytes with its address in range.
#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>

#include "FuzzCheck.h"
#include "Sacn.h"

namespace {

uint16_t be16(const uint8_t* d, std::size_t at) {
    return static_cast<uint16_t>((d[at] << 8) | d[at + 1]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const auto packet = dmx::sacn::parse(std::span(data, size));
    if (const auto* d = std::get_if<dmx::sacn::Data>(&packet)) {
        FUZZ_CHECK(size >= 126 && size <= 638);
        FUZZ_CHECK(d->slotCount == size - 126);
        FUZZ_CHECK(be16(data, 16) == (0x7000 | (size - 16)));
        FUZZ_CHECK(be16(data, 38) == (0x7000 | (size - 38)));
        FUZZ_CHECK(be16(data, 115) == (0x7000 | (size - 115)));
        FUZZ_CHECK(be16(data, 123) == d->slotCount + 1);
        FUZZ_CHECK(d->universe >= 1 && d->universe <= 63999);
        FUZZ_CHECK(d->universe == be16(data, 113));
        FUZZ_CHECK(d->syncAddress == be16(data, 109) && d->syncAddress <= 63999);
        FUZZ_CHECK(d->priority == data[108] && d->priority <= 200);
        FUZZ_CHECK(d->sequence == data[111]);
        FUZZ_CHECK(d->preview == ((data[112] & 0x80) != 0));
        FUZZ_CHECK(d->terminated == ((data[112] & 0x40) != 0));
        FUZZ_CHECK(d->startCode == data[125]);
        for (std::size_t i = 0; i < d->slotCount; ++i) {
            FUZZ_CHECK(d->slots[i] == data[126 + i]);
        }
        for (std::size_t i = d->slotCount; i < d->slots.size(); ++i) {
            FUZZ_CHECK(d->slots[i] == 0);
        }
        FUZZ_CHECK(d->sourceName.size() <= 64);
        for (const char c : d->sourceName) {
            const auto u = static_cast<unsigned char>(c);
            FUZZ_CHECK(u >= 0x20 && u != 0x7F);
        }
    } else if (const auto* s = std::get_if<dmx::sacn::Sync>(&packet)) {
        FUZZ_CHECK(size == 49);
        FUZZ_CHECK(s->syncAddress >= 1 && s->syncAddress <= 63999);
        FUZZ_CHECK(s->syncAddress == be16(data, 45));
    } else if (const auto* m = std::get_if<dmx::sacn::Malformed>(&packet)) {
        FUZZ_CHECK(m->reason != nullptr);
    }
    return 0;
}
