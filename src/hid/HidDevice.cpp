#include "HidDevice.h"

#include "HidDeviceController.h"

namespace hid {

HidDevice::HidDevice(HidDeviceController& owner, DeviceInfo info, std::unique_ptr<HidHandle> handle,
                     bool readWrite)
    : owner_(owner), info_(std::move(info)), handle_(std::move(handle)), readWrite_(readWrite) {}

HidDevice::~HidDevice() = default;

bool HidDevice::getCaps(HidCaps& caps) const {
    caps = HidCaps{};
    if (!info_.caps) {
        return false;
    }
    caps = *info_.caps;
    return true;
}

bool HidDevice::write(const uint8_t* data, std::size_t length, std::size_t& written) {
    written = 0;
    if (!checkedOut_ || !pluggedIn_ || !readWrite_ || !handle_ || length == 0) {
        return false;
    }
    const long n = handle_->write(data, length);
    if (n < 0) {
        return false;
    }
    written = static_cast<std::size_t>(n);
    return written == length;
}

}  // namespace hid
