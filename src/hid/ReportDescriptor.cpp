#include "ReportDescriptor.h"

#include <algorithm>
#include <array>
#include <map>
#include <vector>

namespace hid {
namespace {

// Item types in the prefix byte (bits 2-3).
constexpr unsigned kTypeMain = 0;
constexpr unsigned kTypeGlobal = 1;

// Main item tags.
constexpr unsigned kMainInput = 8;
constexpr unsigned kMainOutput = 9;
constexpr unsigned kMainFeature = 11;

// Global item tags.
constexpr unsigned kGlobalReportSize = 7;
constexpr unsigned kGlobalReportId = 8;
constexpr unsigned kGlobalReportCount = 9;
constexpr unsigned kGlobalPush = 10;
constexpr unsigned kGlobalPop = 11;

constexpr uint8_t kLongItemPrefix = 0xFE;

// Longest report length a caller can be given (the fields are 16 bits).
constexpr uint64_t kMaxLength = 65535;
// Bit totals stop growing here: far above kMaxLength bytes, far below overflow.
constexpr uint64_t kMaxBits = (kMaxLength + 1) * 8;

enum Kind { kInput = 0, kOutput = 1, kFeature = 2, kKinds = 3 };

struct GlobalState {
    uint32_t reportSize = 0;
    uint32_t reportCount = 0;
    uint32_t reportId = 0;
};

uint32_t littleEndian(std::span<const uint8_t> bytes) {
    uint32_t value = 0;
    for (std::size_t i = bytes.size(); i > 0; --i) {
        value = (value << 8) | bytes[i - 1];
    }
    return value;
}

uint16_t lengthFromBits(uint64_t bits) {
    if (bits == 0) {
        return 0;
    }
    const uint64_t bytes = (bits + 7) / 8 + 1;  // plus the report ID byte
    return static_cast<uint16_t>(std::min(bytes, kMaxLength));
}

}  // namespace

DescriptorSummary summarizeReportDescriptor(std::span<const uint8_t> descriptor) {
    DescriptorSummary summary;
    GlobalState state;
    std::vector<GlobalState> stack;
    // Bits of each kind of report, per report ID.
    std::map<uint32_t, std::array<uint64_t, kKinds>> bits;

    std::size_t pos = 0;
    while (pos < descriptor.size()) {
        const uint8_t prefix = descriptor[pos];
        if (prefix == kLongItemPrefix) {
            // Long item: prefix, data size, tag, data. No long items are
            // defined that matter for report lengths.
            if (descriptor.size() - pos < 3) {
                break;
            }
            const std::size_t size = descriptor[pos + 1];
            if (descriptor.size() - pos - 3 < size) {
                break;
            }
            pos += 3 + size;
            continue;
        }

        const unsigned sizeCode = prefix & 0x03u;
        const std::size_t size = sizeCode == 3 ? 4 : sizeCode;
        const unsigned type = (prefix >> 2) & 0x03u;
        const unsigned tag = (prefix >> 4) & 0x0Fu;
        if (descriptor.size() - pos - 1 < size) {
            break;  // truncated last item
        }
        const uint32_t value = littleEndian(descriptor.subspan(pos + 1, size));
        pos += 1 + size;

        if (type == kTypeGlobal) {
            switch (tag) {
                case kGlobalReportSize:
                    state.reportSize = value;
                    break;
                case kGlobalReportId:
                    state.reportId = value;
                    summary.numberedReports = true;
                    break;
                case kGlobalReportCount:
                    state.reportCount = value;
                    break;
                case kGlobalPush:
                    stack.push_back(state);
                    break;
                case kGlobalPop:
                    if (!stack.empty()) {
                        state = stack.back();
                        stack.pop_back();
                    }
                    break;
                default:
                    break;
            }
        } else if (type == kTypeMain) {
            Kind kind;
            switch (tag) {
                case kMainInput:
                    kind = kInput;
                    break;
                case kMainOutput:
                    kind = kOutput;
                    break;
                case kMainFeature:
                    kind = kFeature;
                    break;
                default:
                    continue;  // collections carry no report data
            }
            // Both factors are below 2^32, so the product fits in 64 bits.
            const uint64_t itemBits = uint64_t{state.reportSize} * state.reportCount;
            uint64_t& total = bits[state.reportId][kind];
            total = std::min(total + std::min(itemBits, kMaxBits), kMaxBits);
        }
        // Local items (usages, designators, strings) do not change lengths.
    }

    std::array<uint64_t, kKinds> longest{};
    for (const auto& [id, perKind] : bits) {
        for (int kind = 0; kind < kKinds; ++kind) {
            longest[kind] = std::max(longest[kind], perKind[kind]);
        }
    }
    summary.caps.InputReportByteLength = lengthFromBits(longest[kInput]);
    summary.caps.OutputReportByteLength = lengthFromBits(longest[kOutput]);
    summary.caps.FeatureReportByteLength = lengthFromBits(longest[kFeature]);
    return summary;
}

}  // namespace hid
