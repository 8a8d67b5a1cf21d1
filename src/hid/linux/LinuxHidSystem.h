// HidSystem on Linux: hidraw nodes listed and watched through libudev.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ChangeMonitor.h"
#include "HidSystem.h"
#include "KnownNodes.h"

struct udev;
struct udev_monitor;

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
    struct PendingOpen;
    // How long an open is waited for at its first try.
    static constexpr std::chrono::milliseconds kOpenWait{10};

    std::optional<KnownNodes::Node> describe(const std::string& syspath);
    void dropOpensOfNodesGone(const std::vector<DeviceInfo>& listed);

    struct udev* udev_ = nullptr;
    struct udev_monitor* monitor_ = nullptr;
    bool udevSource_ = false;                 // events come from udevd, not from the kernel
    std::unique_ptr<ChangeMonitor> changes_;  // on `monitor_`
    KnownNodes known_;
    // Opens that did not end at their first try, by node.
    std::map<std::string, std::shared_ptr<PendingOpen>> opening_;
};

}  // namespace hid
