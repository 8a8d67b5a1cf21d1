// An in-memory HidSystem: devices are plugged and pulled by the test, every
// write is recorded, input reports are injected from any thread. A device
// takes each report at once unless the test makes it stop taking them. Each device
// signals its queued input on an eventfd, so the controller waits on it and
// reads it exactly as it does a hidraw node.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "HidSystem.h"

class QSocketNotifier;

namespace fake {

struct DeviceSetup {
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    std::string driverKey;
    std::string name;
    // What names the device across replugging (serial or port), and its node.
    std::string identity;
    std::string path;
    // Report lengths; nullopt means the device's caps cannot be read.
    std::optional<hid::HidCaps> caps = hid::HidCaps{9, 9, 0};
    bool numberedReports = false;
    // What opening the device gives.
    hid::OpenStatus access = hid::OpenStatus::ReadWrite;
};

// A Pelgrid card as the panel expects one: output and input length 9.
DeviceSetup card(std::string driverKey);

struct Write {
    std::string instance;
    std::vector<uint8_t> bytes;
};

class FakeHidSystem : public hid::HidSystem {
public:
    // The longest report a handle reads, as on hidraw; longer ones are cut.
    static constexpr std::size_t kMaxReportSize = 16384;

    // Create it on the thread that runs the controller, once the Qt
    // application exists: notifications from other threads reach that
    // thread's event loop.
    FakeHidSystem();
    ~FakeHidSystem() override;

    // hid::HidSystem
    std::vector<hid::DeviceInfo> enumerate() override;
    hid::OpenResult open(const hid::DeviceInfo& device) override;
    void setChangeCallback(std::function<void()> callback) override;

    // Plugs a device in and returns its instance key. With `notify`, the
    // change callback runs (at once on the thread that created the system,
    // from its event loop when called on any other).
    std::string plug(const DeviceSetup& setup, bool notify = true);
    // Pulls a device out: reads give what is queued, then Gone; writes fail.
    void unplug(const std::string& instance, bool notify = true);
    // Runs the change callback as a system notification would.
    void notifyChange();

    // Queues an input report as the device would send it. Any thread.
    void inject(const std::string& instance, uint8_t reportId, std::vector<uint8_t> data);
    // True when every report injected into `instance` has been read (and so,
    // since reads and their delivery happen together on the controller's
    // thread, handed on), or when the device has gone.
    bool allRead(const std::string& instance) const;
    // True when no present device has input queued.
    bool allRead() const;

    // Makes the next opens of a device give `status` (e.g. Failed, NotYet).
    void setOpenStatus(const std::string& instance, hid::OpenStatus status);
    // Makes writes to a device fail (-1 with `error`) or succeed again.
    void setWriteFails(const std::string& instance, bool fails, int error = 5 /* EIO */);
    // Makes a device stop taking reports (a write then stays in progress
    // until the device takes it, times out or is cancelled) or take them
    // again (the write waiting goes through now). Any thread.
    void setTakesReports(const std::string& instance, bool takes);
    // Lets the oldest waiting write through, as a slow device taking one
    // report does; false when none waits. Any thread.
    bool takeOneReport(const std::string& instance);
    // Ends the waiting writes timed out, as the system's limit does.
    void timeOutWrites(const std::string& instance);
    bool writeWaiting(const std::string& instance) const;
    // How often the controller gave up a write to the device.
    int cancels(const std::string& instance) const;
    // Runs on the thread that made the device take the report (the writing
    // one when it takes it at once) after it has been recorded.
    void setWriteHook(std::function<void(const Write&)> hook);

    std::vector<Write> writes() const;
    std::vector<std::vector<uint8_t>> writesTo(const std::string& instance) const;
    void clearWrites();

    // How many handles of the device are open now.
    int openHandles(const std::string& instance) const;

private:
    struct Device;
    class Handle;

    void onNotifyReadable();
    Write recordLocked(const Device& device, std::span<const uint8_t> report);

    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<Device>> devices_;  // present devices
    std::vector<std::string> order_;                          // plug order
    std::vector<Write> writes_;
    std::function<void(const Write&)> writeHook_;
    std::function<void()> callback_;
    std::thread::id owner_;
    // Notifications from other threads: an eventfd on the owner's event loop.
    int notifyFd_ = -1;
    std::unique_ptr<QSocketNotifier> notifier_;
    unsigned next_ = 1;
};

}  // namespace fake
