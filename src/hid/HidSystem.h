// The one interface the operating system hides behind.
//
// The controller (HidDeviceController) lists devices, opens them, reads and
// writes through this interface only. LinuxHidSystem implements it on hidraw
// and libudev; tests swap in FakeHidSystem, an in-memory system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace hid {

// Report lengths as a host HID stack computes them from the report
// descriptor: the longest report of each kind in bytes plus one byte for the
// report ID (whether or not the device numbers its reports); 0 when the
// device has no report of that kind.
struct HidCaps {
    uint16_t InputReportByteLength = 0;
    uint16_t OutputReportByteLength = 0;
    uint16_t FeatureReportByteLength = 0;

    friend bool operator==(const HidCaps&, const HidCaps&) = default;
};

// What the system knows of one HID device interface without opening it.
struct DeviceInfo {
    // Stable key of this interface for as long as it is present (on Linux the
    // sysfs path of the hidraw node). A device that is pulled and plugged back
    // gets a new key.
    std::string instance;
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    uint16_t version = 0;
    // Stands in for the device's driver key: text whose last four characters
    // are the instance number of this device among those of its vendor and
    // product ("<serial or physical path>\0001").
    std::string driverKey;
    // Product name as the device reports it; informative only.
    std::string name;
    // Whether input reports carry a report ID in their first byte.
    bool numberedReports = false;
    // Report lengths, when the report descriptor could be read.
    std::optional<HidCaps> caps;
};

// Result of a blocking read.
enum class ReadStatus {
    Report,       // one input report was read
    Interrupted,  // interrupt() was called; the reader should stop
    Gone,         // the device went away (or failed for good)
};

// One open device. read() runs on the device's reader thread; write() and
// interrupt() may be called from another thread at the same time.
class HidHandle {
public:
    virtual ~HidHandle() = default;
    HidHandle() = default;
    HidHandle(const HidHandle&) = delete;
    HidHandle& operator=(const HidHandle&) = delete;

    // Blocks in the kernel until a report arrives, the device goes, or
    // interrupt() is called. No timeout: an idle reader never wakes up. On
    // Report, `reportId` is the report's ID (0 for a device that does not
    // number its reports) and `data` the bytes after it.
    virtual ReadStatus read(uint8_t& reportId, std::vector<uint8_t>& data) = 0;

    // Wakes a read() that blocks now and makes every later read() return
    // Interrupted. Thread-safe, idempotent.
    virtual void interrupt() = 0;

    // Writes `length` bytes, byte 0 the report ID. Returns the number of bytes
    // the system took, or -1 when the write failed.
    virtual long write(const uint8_t* data, std::size_t length) = 0;
};

enum class OpenStatus {
    ReadWrite,  // opened for reading and writing: `handle` is set
    NoAccess,   // present, but can be listed only: no reads, no writes
    NotYet,     // refused right after it appeared: leave it out, try again soon
    Failed,     // cannot be opened at all: leave it out of this refresh
};

struct OpenResult {
    OpenStatus status = OpenStatus::Failed;
    std::unique_ptr<HidHandle> handle;
};

class HidSystem {
public:
    virtual ~HidSystem() = default;
    HidSystem() = default;
    HidSystem(const HidSystem&) = delete;
    HidSystem& operator=(const HidSystem&) = delete;

    // The HID device interfaces present now, in the system's own order.
    virtual std::vector<DeviceInfo> enumerate() = 0;

    // Opens a listed device.
    virtual OpenResult open(const DeviceInfo& device) = 0;

    // Called on the GUI thread whenever the set of devices may have changed.
    // Setting a new callback replaces the old one; an empty one stops the
    // notifications.
    virtual void setChangeCallback(std::function<void()> callback) = 0;
};

}  // namespace hid
