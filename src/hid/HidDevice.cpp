/*
 * Answers state queries and screens each report before passing it to the output queue, which
 * exists only while the controller serves the device.
 */
#include "HidDevice.h"

#include <cerrno>

#include "ReportReader.h"

namespace hid {

HidDevice::HidDevice(DeviceInfo info, std::unique_ptr<HidHandle> handle)
    : info_(std::move(info)), handle_(std::move(handle)), readWrite_(handle_ != nullptr) {}

HidDevice::~HidDevice() {
    output_.reset();
    if (reader_) {
        // Ownership is shared, so dropping this pointer alone need not end the reading.
        reader_->stop();
    }
}

bool HidDevice::isReading() const {
    return reader_ && reader_->isReading();
}

int HidDevice::send(std::span<const uint8_t> report, SendOptions options) {
    // Tested first: a gone device nobody holds yields EBADF, not ENODEV.
    if (!checkedOut_) {
        return EBADF;
    }
    if (!pluggedIn_) {
        return ENODEV;
    }
    if (!readWrite_ || !output_) {
        return EACCES;
    }
    if (report.empty()) {
        return EINVAL;
    }
    output_->send(report, std::move(options));
    return 0;
}

bool HidDevice::isStalled() const {
    return output_ && output_->stalled();
}

std::size_t HidDevice::pendingReports() const {
    // Two waiting plus one being written gives 3.
    return output_ ? output_->waiting() + (output_->writing() ? 1 : 0) : 0;
}

}  // namespace hid
