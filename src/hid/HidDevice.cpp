#include "HidDevice.h"

#include <cerrno>

#include "ReportReader.h"

namespace hid {

HidDevice::HidDevice(DeviceInfo info, std::unique_ptr<HidHandle> handle)
    : info_(std::move(info)), handle_(std::move(handle)), readWrite_(handle_ != nullptr) {}

HidDevice::~HidDevice() {
    if (reader_) {
        reader_->stop();
    }
}

bool HidDevice::getCaps(HidCaps& caps) const {
    caps = HidCaps{};
    if (!info_.caps) {
        return false;
    }
    caps = *info_.caps;
    return true;
}

bool HidDevice::isReading() const {
    return reader_ && reader_->isReading();
}

WriteResult HidDevice::write(std::span<const uint8_t> report) {
    int refused = 0;
    if (!checkedOut_) {
        refused = EBADF;
    } else if (!pluggedIn_) {
        refused = ENODEV;
    } else if (!readWrite_ || !handle_) {
        refused = EACCES;
    } else if (report.empty()) {
        refused = EINVAL;
    }
    if (refused != 0) {
        return {-1, refused};
    }
    return handle_->write(report);
}

bool HidDevice::write(const uint8_t* data, std::size_t length, std::size_t& written) {
    written = 0;
    const WriteResult result = write(std::span<const uint8_t>(data, data != nullptr ? length : 0));
    if (!result.ok()) {
        return false;
    }
    written = static_cast<std::size_t>(result.written);
    return written == length;
}

}  // namespace hid
