// Any bytes as a report descriptor. The parse reads nothing outside them
// (AddressSanitizer sees to that: libFuzzer hands over a buffer of exactly
// the input's size), and the lengths it gives never exceed what the items in
// the descriptor can hold. A plain walk over the items, written here on its
// own, gives the bound: no report of a kind can be longer than the number of
// its main items times the largest Report Size times the largest Report
// Count that appear anywhere (whatever Push, Pop and the report IDs do). For
// descriptors without Push and Pop the walk gives the exact lengths: per
// report ID the sum of Report Size x Report Count over its main items, the
// longest ID's sum counting.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>

#include "FuzzCheck.h"
#include "ReportDescriptor.h"

namespace {

enum Kind { kInput, kOutput, kFeature, kKinds };

struct Walk {
    uint64_t mainItems[kKinds] = {};
    uint64_t largestSize = 0;
    uint64_t largestCount = 0;
    bool reportId = false;
    bool pushOrPop = false;
    // Per report ID and kind, the sum of Report Size x Report Count at each
    // main item (right when there is no Push or Pop).
    std::map<uint64_t, std::array<uint64_t, kKinds>> bits;

    uint64_t longestBits(int kind) const {
        uint64_t longest = 0;
        for (const auto& [id, perKind] : bits) {
            longest = std::max(longest, perKind[kind]);
        }
        return longest;
    }
};

constexpr uint64_t kLongestLength = 65535;
constexpr uint64_t kBitCap = uint64_t{1} << 40;  // far above 65535 bytes

Walk walk(std::span<const uint8_t> bytes) {
    Walk w;
    uint64_t size = 0;
    uint64_t count = 0;
    uint64_t id = 0;
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const uint8_t prefix = bytes[pos];
        const std::size_t left = bytes.size() - pos;
        if (prefix == 0xFE) {  // long item: data size, tag, data
            if (left < 3 || left - 3 < bytes[pos + 1]) {
                break;
            }
            pos += 3 + bytes[pos + 1];
            continue;
        }
        const std::size_t n = (prefix & 3) == 3 ? 4 : (prefix & 3);
        if (left - 1 < n) {
            break;
        }
        uint64_t value = 0;
        for (std::size_t i = 0; i < n; ++i) {
            value |= uint64_t{bytes[pos + 1 + i]} << (8 * i);
        }
        pos += 1 + n;
        auto mainItem = [&](Kind kind) {
            ++w.mainItems[kind];
            uint64_t& sum = w.bits[id][kind];
            sum = std::min(sum + std::min(size * count, kBitCap), kBitCap);
        };
        switch (prefix & 0xFC) {  // tag and type, without the size bits
            case 0x80:
                mainItem(kInput);
                break;
            case 0x90:
                mainItem(kOutput);
                break;
            case 0xB0:
                mainItem(kFeature);
                break;
            case 0x74:  // Report Size
                size = value;
                w.largestSize = std::max(w.largestSize, value);
                break;
            case 0x94:  // Report Count
                count = value;
                w.largestCount = std::max(w.largestCount, value);
                break;
            case 0x84:  // Report ID
                id = value;
                w.reportId = true;
                break;
            case 0xA4:  // Push
            case 0xB4:  // Pop
                w.pushOrPop = true;
                break;
            default:
                break;
        }
    }
    return w;
}

uint64_t lengthOf(uint64_t bits) {
    return bits == 0 ? 0 : std::min((bits + 7) / 8 + 1, kLongestLength);
}

uint16_t length(const hid::HidCaps& caps, int kind) {
    switch (kind) {
        case kInput:
            return caps.InputReportByteLength;
        case kOutput:
            return caps.OutputReportByteLength;
        default:
            return caps.FeatureReportByteLength;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::span<const uint8_t> bytes(data, size);
    const hid::DescriptorSummary summary = hid::summarizeReportDescriptor(bytes);
    const Walk w = walk(bytes);

    FUZZ_CHECK(summary.numberedReports == w.reportId);
    for (int kind = 0; kind < kKinds; ++kind) {
        const uint64_t got = length(summary.caps, kind);
        // Both factors are below 2^32; the cap keeps the product with the
        // item count far from overflow and still far above any real length.
        const uint64_t perItem = std::min(w.largestSize * w.largestCount, kBitCap);
        const uint64_t bound = lengthOf(std::min(perItem * w.mainItems[kind], kBitCap));
        FUZZ_CHECK(got <= bound);
        FUZZ_CHECK(got == 0 || got >= 2);  // at least one data byte after the ID
        if (w.mainItems[kind] == 0) {
            FUZZ_CHECK(got == 0);
        }
        if (!w.pushOrPop) {
            FUZZ_CHECK(got == lengthOf(w.longestBits(kind)));
        }
    }

    // Cutting the descriptor short only drops items from its end: no length
    // may grow, and numbering can only go.
    for (const std::size_t cut : {size / 2, size > 0 ? size - 1 : 0}) {
        const hid::DescriptorSummary part = hid::summarizeReportDescriptor(bytes.first(cut));
        for (int kind = 0; kind < kKinds; ++kind) {
            FUZZ_CHECK(length(part.caps, kind) <= length(summary.caps, kind));
        }
        FUZZ_CHECK(!part.numberedReports || summary.numberedReports);
    }
    return 0;
}
