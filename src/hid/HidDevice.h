// One HID device interface as the controller lists it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "HidSystem.h"
#include "OutputQueue.h"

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

    // The device's report lengths; none when they could not be read.
    const std::optional<HidCaps>& caps() const { return info_.caps; }

    // Queues the report (byte 0 its ID) and returns at once: the device's
    // reports go out in the order queued, one at a time, as the system takes
    // them, and nothing here ever waits for the device (see OutputQueue for
    // what happens once it falls behind). Refused at once, with nothing
    // queued and `options.done` never run, when the device is not handed out
    // (EBADF), has gone (ENODEV), was opened without read/write access
    // (EACCES), or the report is empty (EINVAL): returns that error number,
    // 0 when the report was queued.
    [[nodiscard]] int send(std::span<const uint8_t> report, SendOptions options = {});

    // True from a write that timed out until one goes through again.
    bool isStalled() const;
    // Reports queued or being written.
    std::size_t pendingReports() const;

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
    // Declared after the handle: they stop before the handle closes.
    std::shared_ptr<ReportReader> reader_;
    std::unique_ptr<OutputQueue> output_;
    bool readWrite_ = false;
    bool pluggedIn_ = true;
    bool checkedOut_ = false;
};

}  // namespace hid
