// The one interface the operating system hides behind.
//
// The controller (HidDeviceController) lists devices, opens them, reads and
// writes through this interface only. LinuxHidSystem implements it on hidraw
// and libudev, WinHidSystem on SetupAPI and HID.dll; tests swap in
// FakeHidSystem, an in-memory system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Waitable.h"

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
    // Where a user finds the device (on Linux its /dev/hidrawN node); empty
    // where the system has no such name.
    std::string path;
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    uint16_t version = 0;
    // The device's driver key: text whose last four characters are the
    // instance number of this device among those of its vendor and product
    // ("<serial or physical path>\0001" on Linux).
    std::string driverKey;
    // The serial number, else the physical path: what names this device
    // across replugging. Empty when the system knows neither.
    std::string identity;
    // Product name as the device reports it; informative only.
    std::string name;
    // Whether input reports carry a report ID in their first byte.
    bool numberedReports = false;
    // Report lengths, when the report descriptor could be read.
    std::optional<HidCaps> caps;
};

// What a handle's input readiness is signalled on (Waitable, from the
// platform's Waitable.h). The controller waits on it through the toolkit and
// calls read() when it fires: on POSIX systems a descriptor that polls
// readable (a QSocketNotifier); on Windows the event handle of the
// overlapped ReadFile the handle keeps pending (a QWinEventNotifier).

enum class ReadStatus {
    Report,  // one input report was read
    Empty,   // nothing to read now: wait for the waitable again
    Gone,    // the device went away or failed for good: stop reading it
};

struct ReadResult {
    ReadStatus status = ReadStatus::Gone;
    // For Report: the report's ID (0 for a device that does not number its
    // reports) and the bytes after it, inside the buffer given to read().
    uint8_t reportId = 0;
    std::span<const uint8_t> data;
    // For Gone: the system's error number (errno, or a Windows error code);
    // 0 for an orderly end (the device hung up).
    int error = 0;
};

struct WriteResult {
    // Bytes the system took, or -1 when the write failed.
    long written = -1;
    // Why it failed: the system's error number; 0 on success.
    int error = 0;
    // The device took nothing within the system's time limit for a write (a
    // card whose firmware stopped taking reports): on Linux usbhid's 5 s
    // (ETIMEDOUT), on Windows the controller's own limit, after which the
    // write was cancelled.
    bool timedOut = false;

    bool ok() const { return written >= 0; }
};

// One open device. Every call runs on the thread that opened it.
class HidHandle {
public:
    virtual ~HidHandle() = default;
    HidHandle() = default;
    HidHandle(const HidHandle&) = delete;
    HidHandle& operator=(const HidHandle&) = delete;

    // The largest report read() can return, report ID included.
    virtual std::size_t maxReportSize() const = 0;

    // What to wait on before calling read(); valid while the handle is open.
    virtual Waitable waitable() const = 0;

    // Takes one input report that is ready, without blocking, into `buffer`
    // (at least maxReportSize() bytes). Empty when none is ready yet. A device
    // that went away still gives the reports it had queued, then Gone.
    [[nodiscard]] virtual ReadResult read(std::span<uint8_t> buffer) = 0;

    // Output reports go out one at a time, and the caller never waits for
    // one: startWrite() hands the report (byte 0 its ID) to the system and
    // returns at once, the handle keeping its own copy. The caller asks
    // finishWrite() right after startWrite() (a write may end within it,
    // without a wake-up), and otherwise once writeWaitable() is ready: a
    // write that ends later makes it ready until finishWrite() has taken the
    // result. Only one write is in progress at a time: startWrite() is
    // called again only after finishWrite() gave a result.
    virtual void startWrite(std::span<const uint8_t> report) = 0;
    // What to wait on for the end of the write in progress (as waitable()).
    virtual Waitable writeWaitable() const = 0;
    // The result of the write started last once it has ended, and nothing
    // while it is still in progress (or none was started).
    [[nodiscard]] virtual std::optional<WriteResult> finishWrite() = 0;
    // The write in progress has taken too long: give it up where the system
    // can (it then ends soon, timed out); where the system ends a stuck write
    // itself (hidraw over usbhid does after 5 s), this does nothing. The
    // handle may be destroyed with a write still in progress: it must not
    // wait for it then, and the report is either written whole or not at all.
    virtual void cancelWrite() = 0;
};

enum class OpenStatus {
    ReadWrite,  // opened for reading and writing: `handle` is set
    NoAccess,   // present, but can be listed only: no reads, no writes
    NotYet,     // refused right after it appeared: leave it out, try again soon
    Opening,    // still being opened: leave it out; the system signals a change once it
                // has ended (open() then gives the outcome)
    Failed,     // cannot be opened at all: leave it out of this refresh
};

struct OpenResult {
    OpenStatus status = OpenStatus::Failed;
    std::unique_ptr<HidHandle> handle;
    // The system's error number when the open was refused; 0 otherwise.
    int error = 0;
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
