#include "CardReports.h"

#include <algorithm>
#include <cerrno>

namespace {

int hexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Reads `text` as a whole signed integer; false when it is not one.
bool parseInteger(std::string_view text, int32_t& result) {
    std::size_t i = 0;
    while (i < text.size() && text[i] == ' ') {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    int base = 10;
    if (i < text.size() && (text[i] == '$' || text[i] == 'x' || text[i] == 'X')) {
        base = 16;
        ++i;
    } else if (i + 1 < text.size() && text[i] == '0' &&
               (text[i + 1] == 'x' || text[i + 1] == 'X')) {
        base = 16;
        i += 2;
    }
    if (i == text.size()) {
        return false;  // no digits
    }
    int64_t value = 0;
    for (; i < text.size(); ++i) {
        const int digit = hexDigit(text[i]);
        if (digit < 0 || digit >= base) {
            return false;
        }
        value = value * base + digit;
        if (value > int64_t{1} << 32) {
            return false;
        }
    }
    result = static_cast<int32_t>(negative ? -value : value);
    return true;
}

// The last four characters of a UTF-8 text (all of it when shorter).
std::string_view lastFourCharacters(std::string_view text) {
    std::size_t start = text.size();
    for (int chars = 0; chars < 4 && start > 0; ++chars) {
        --start;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
            --start;  // continuation byte of a multi-byte character
        }
    }
    return text.substr(start);
}

cardreports::ReportBuffer command(char letter) {
    cardreports::ReportBuffer report{};
    report[0] = 0x00;
    report[1] = static_cast<uint8_t>(letter);
    return report;
}

}  // namespace

bool IsCard(const hid::HidDevice& device) {
    return device.vendorId() == cardreports::kVendorId &&
           device.productId() == cardreports::kProductId;
}

uint16_t CardNumber(std::string_view driverKey) {
    int32_t value = 0;
    if (!parseInteger(lastFourCharacters(driverKey), value)) {
        return 0;
    }
    return static_cast<uint16_t>(static_cast<uint32_t>(value) & 0xFFFFU);
}

uint16_t CardNumber(const hid::HidDevice& device) {
    return CardNumber(device.driverKey());
}

namespace cardreports {

ReportBuffer statusRequest() {
    return command('a');
}

ReportBuffer powerReport(const Bytes& powers) {
    ReportBuffer report = command('b');
    std::copy(powers.begin(), powers.end(), report.begin() + 5);
    return report;
}

ReportBuffer limitsReport(const Bytes& limits, const Bytes& powers) {
    ReportBuffer report = command('c');
    std::copy(limits.begin(), limits.end(), report.begin() + 2);
    std::copy(powers.begin(), powers.end(), report.begin() + 5);
    return report;
}

int sendReport(hid::HidDevice& device, const ReportBuffer& report, hid::SendDone done) {
    // A device whose caps could not be read has no output length: 0.
    const std::size_t length = device.caps().value_or(hid::HidCaps{}).OutputReportByteLength;
    if (length > report.size()) {
        return EMSGSIZE;
    }
    hid::SendOptions options;
    options.mergeClass = report[1] == 'b' ? kPowerMergeClass : 0;
    // A limits report that timed out goes again, as a power report does:
    // the card must end with it.
    options.again = report[1] == 'c';
    options.done = std::move(done);
    return device.send(std::span<const uint8_t>(report.data(), length), std::move(options));
}

Status decodeStatus(const uint8_t* data, std::size_t size) {
    // A short report leaves the rest zero; a long one is cut to the buffer.
    // An empty one may come with no data pointer at all: copy_n copies
    // nothing then, where memcpy would be handed a null pointer.
    std::array<uint8_t, kStatusBufferSize> d{};
    std::copy_n(data, std::min(size, d.size()), d.begin());
    Status status;
    std::copy_n(d.begin() + 1, kChannels, status.limits.begin());
    std::copy_n(d.begin() + 4, kChannels, status.powers.begin());
    return status;
}

}  // namespace cardreports
