// HidSystem on Linux: hidraw nodes listed and watched through libudev.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "DriverKeys.h"
#include "HidSystem.h"
#include "UdevParse.h"

struct udev;
struct udev_monitor;
class QSocketNotifier;

namespace hid {

// Lists hidraw devices, opens their nodes and reports device changes. Use it
// from the GUI thread, as the handles it opens.
// Without udev it lists nothing and never reports a change.
class LinuxHidSystem : public HidSystem {
public:
    LinuxHidSystem();
    ~LinuxHidSystem() override;

    std::vector<DeviceInfo> enumerate() override;
    OpenResult open(const DeviceInfo& device) override;
    // The first non-empty callback starts watching the monitor's descriptor
    // on the calling thread's event loop.
    void setChangeCallback(std::function<void()> callback) override;

private:
    struct Known {
        DeviceInfo info;
        std::string devnode;
    };

    // Takes in every pending monitor event; returns how many there were.
    int drainMonitor();
    void onMonitorReadable();
    bool describe(const char* syspath, Known& known);

    struct udev* udev_ = nullptr;
    struct udev_monitor* monitor_ = nullptr;
    bool udevSource_ = false;  // events come from udevd, not from the kernel
    std::unique_ptr<QSocketNotifier> notifier_;
    std::function<void()> callback_;
    std::map<std::string, Known> known_;  // by hidraw syspath
    DriverKeyRegistry driverKeys_;
    RecentNodes recent_;
};

}  // namespace hid
