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
#include "NodeCalls.h"
#include "NodeOpener.h"

class QSocketNotifier;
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
        // Every open runs on the NodeWorker and is waited for only briefly,
        // and only when the worker has nothing else to do; one not done by
        // then is Opening, and the change callback tells when it has ended
        // (the controller then takes it). For event loops (the panel, the
        // bridge): nothing a card or another program does holds the
        // calling thread.
        Brief,
        // On the calling thread while none of this program's writes is in
        // the kernel, so a program that lists once (pelgrid-ctl, which has
        // no window to keep alive) finds every card at once however slow
        // the machine; another program's write can hold it up to the
        // kernel's limit. Briefly otherwise.
        UnlessOwnWrite,
    };

    explicit LinuxHidSystem(OpenWait openWait = OpenWait::Brief,
                            const NodeCalls& calls = NodeCalls::system());
    ~LinuxHidSystem() override;

    std::vector<DeviceInfo> enumerate() override;
    OpenResult open(const DeviceInfo& device) override;
    // The first non-empty callback starts watching the monitor's descriptor
    // on the calling thread's event loop.
    void setChangeCallback(std::function<void()> callback) override;

private:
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
    const NodeCalls calls_;
    // Opens that did not end at their first try, by device.
    NodeOpener opener_;
    std::unique_ptr<QSocketNotifier> opened_;  // on `opener_`'s ready descriptor
    std::function<void()> callback_;
};

}  // namespace hid
