// The dimmer card as the host sees it: which HID device is a card, the card
// number that names it, the three reports sent to it and the status report
// it sends. The panel and pelgrid-ctl both talk to the card through these.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "HidDevice.h"
#include "HidSystem.h"

// Vendor 0x0000, product 0x0016.
bool IsCard(const hid::HidDevice& device);

// The card number from a driver-key text: its last four characters read as a
// signed integer (leading spaces, one sign, decimal, or hexadecimal after $,
// x, X, 0x or 0X, nothing after), 0 when they are not one; the low 16 bits.
uint16_t CardNumber(std::string_view driverKey);
uint16_t CardNumber(const hid::HidDevice& device);

// Every output report is built in a buffer of this size.
constexpr std::size_t kReportBufferSize = 68;
// At most this many data bytes of a status report are looked at.
constexpr std::size_t kStatusBufferSize = 64;

namespace cardreports {

constexpr uint16_t kVendorId = 0x0000;
constexpr uint16_t kProductId = 0x0016;

constexpr std::size_t kChannels = 3;  // A, B, C
using Bytes = std::array<uint8_t, kChannels>;

// Byte 0 the report ID (0), byte 1 the command letter; only the bytes the
// report carries are set, the rest are 0.
using ReportBuffer = std::array<uint8_t, kReportBufferSize>;

// 'a': the card answers with its status report.
ReportBuffer statusRequest();
// 'b': powers A, B, C in bytes 5, 6, 7.
ReportBuffer powerReport(const Bytes& powers);
// 'c': limits A, B, C in bytes 2, 3, 4, and the powers in bytes 5, 6, 7.
ReportBuffer limitsReport(const Bytes& limits, const Bytes& powers);

// Queues the report for the card with the length the device gives as its
// output report length, asked for right before the queueing, and returns at
// once (the card's reports go out in order as it takes them). A device whose
// length exceeds the buffer gets nothing (EMSGSIZE): part of the report
// would be a malformed one, more would read past the buffer. A length of 0
// sends nothing (EINVAL). Power reports carry the whole of the card's powers,
// so once the card falls behind a newer one replaces an unsent one directly
// before it; status requests and limits reports are never merged. Once the
// card has timed out a write, a power or limits report that timed out goes
// again until the card takes it (or a newer power report replaces it); a
// status request does not. Returns 0
// when queued, else the error; `done` then gets the report's fate.
[[nodiscard]] int sendReport(hid::HidDevice& device, const ReportBuffer& report,
                             hid::SendDone done = {});

// The merge class of power reports in the device's output queue.
constexpr uint8_t kPowerMergeClass = 'b';

// The limits and powers a status report carries. Any input report from a
// card is its status: the report ID and data byte 0 are not looked at, data
// bytes 1 to 3 are the limits, 4 to 6 the powers; of a longer report only the
// first kStatusBufferSize bytes count, what a shorter one lacks is 0.
struct Status {
    Bytes limits{};
    Bytes powers{};

    friend bool operator==(const Status&, const Status&) = default;
};
Status decodeStatus(const uint8_t* data, std::size_t size);

}  // namespace cardreports
