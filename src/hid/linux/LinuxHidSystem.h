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
    // Opening a hidraw node waits in the kernel while a write waits on any
    // hidraw node, of any program (the driver serialises them under one
    // lock; usbhid waits up to 5 s for a card that takes no reports). How
    // open() lives with that:
    enum class OpenWait {
        // Every open runs on a thread of its own and is waited for only
        // briefly at its first try; one not done by then is not ready yet,
        // and the controller takes it at a later try. For event loops (the
        // panel, the bridge): nothing a card or another program does holds
        // the calling thread.
        Brief,
        // On the calling thread while none of this program's writes is in
        // the kernel, so a program that lists once (pelgrid-ctl) finds
        // every card at once however slow the machine; another program's
        // write can hold it up to the kernel's limit. Briefly otherwise.
        UnlessOwnWrite,
    };

    explicit LinuxHidSystem(OpenWait openWait = OpenWait::Brief);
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

    const OpenWait openWait_;
    struct udev* udev_ = nullptr;
    struct udev_monitor* monitor_ = nullptr;
    bool udevSource_ = false;                 // events come from udevd, not from the kernel
    std::unique_ptr<ChangeMonitor> changes_;  // on `monitor_`
    KnownNodes known_;
    // Opens that did not end at their first try, by node.
    std::map<std::string, std::shared_ptr<PendingOpen>> opening_;
};

}  // namespace hid
