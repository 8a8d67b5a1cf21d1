// One HID device interface as the controller lists it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "HidSystem.h"

namespace hid {

class HidDeviceController;
class ReportReader;

class HidDevice {
public:
    HidDevice(const HidDevice&) = delete;
    HidDevice& operator=(const HidDevice&) = delete;
    ~HidDevice();

    // Attributes and driver key, as read when the device was listed.
    uint16_t vendorId() const { return info_.vendorId; }
    uint16_t productId() const { return info_.productId; }
    uint16_t version() const { return info_.version; }
    const std::string& driverKey() const { return info_.driverKey; }
    const std::string& instance() const { return info_.instance; }
    const std::string& path() const { return info_.path; }
    const std::string& identity() const { return info_.identity; }
    const std::string& productName() const { return info_.name; }

    // Fills `caps` with the device's report lengths. The record is zeroed
    // first: a device whose capabilities cannot be read leaves it all zero
    // and the call returns false.
    bool getCaps(HidCaps& caps) const;

    // Writes the report synchronously, byte 0 its ID. Fails, writing
    // nothing, when the device is not handed out (EBADF), has gone (ENODEV),
    // was opened without read/write access (EACCES), or the report is empty
    // (EINVAL); otherwise the system's own result.
    WriteResult write(std::span<const uint8_t> report);
    // The same, as the panel uses it: true when every byte went out;
    // `written` is the count the system took.
    bool write(const uint8_t* data, std::size_t length, std::size_t& written);

    // False once a refresh found the device gone.
    bool isPluggedIn() const { return pluggedIn_; }
    // True while the device is handed out (claimed and not yet released).
    bool isCheckedOut() const { return checkedOut_; }
    // True when the device could be opened for reading and writing.
    bool hasReadWriteAccess() const { return readWrite_; }
    // True while its input reports are being read: handed out, opened for
    // reading and writing, and not found gone by a read.
    bool isReading() const;

private:
    friend class HidDeviceController;
    HidDevice(DeviceInfo info, std::unique_ptr<HidHandle> handle);

    DeviceInfo info_;
    std::unique_ptr<HidHandle> handle_;
    // Declared after the handle: it stops before the handle closes.
    std::shared_ptr<ReportReader> reader_;
    bool readWrite_ = false;
    bool pluggedIn_ = true;
    bool checkedOut_ = false;
};

}  // namespace hid
