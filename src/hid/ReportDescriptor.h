// Report lengths from a HID report descriptor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "HidSystem.h"

namespace hid {

struct DescriptorSummary {
    HidCaps caps;
    // True when the descriptor declares a Report ID: every report then starts
    // with its ID byte.
    bool numberedReports = false;
};

// Computes the report lengths the way host HID stacks report them: for each
// kind of report (input, output, feature) the longest report in bits
// (Report Size x Report Count summed per report ID over the Main items),
// rounded up to whole bytes, plus one byte for the report ID whether or not
// reports are numbered; 0 when the descriptor has no report of that kind.
// Push/Pop save and restore the whole global state, the Report ID included;
// long items are skipped. Malformed input never reads outside `descriptor`:
// a truncated last item ends the parse.
DescriptorSummary summarizeReportDescriptor(std::span<const uint8_t> descriptor);

}  // namespace hid
