#include "LinuxHidSystem.h"

#include <fcntl.h>
#include <libudev.h>
#include <unistd.h>

#include <QObject>
#include <QSocketNotifier>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "HidrawHandle.h"
#include "ReportDescriptor.h"
#include "UdevParse.h"

namespace hid {
namespace {

// A report descriptor is at most 4096 bytes; anything beyond this is not one.
constexpr std::size_t kMaxDescriptorSize = 65536;

std::string property(udev_device* device, const char* name) {
    const char* value = udev_device_get_property_value(device, name);
    return value != nullptr ? std::string(value) : std::string();
}

std::optional<std::vector<uint8_t>> readFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    std::vector<uint8_t> bytes;
    uint8_t chunk[4096];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) {
            break;
        }
        bytes.insert(bytes.end(), chunk, chunk + n);
        if (bytes.size() > kMaxDescriptorSize) {
            ::close(fd);
            return std::nullopt;
        }
    }
    ::close(fd);
    return bytes;
}

// Event source of the monitor: "udev" when udevd runs (its events come after
// the device's access rules are applied), the kernel's own otherwise.
const char* monitorSource() {
    return ::access("/run/udev/control", F_OK) == 0 ? "udev" : "kernel";
}

std::optional<DeviceEvent> receiveEvent(udev_monitor* monitor) {
    udev_device* device = udev_monitor_receive_device(monitor);
    if (device == nullptr) {
        return std::nullopt;
    }
    DeviceEvent event;
    if (const char* action = udev_device_get_action(device)) {
        event.action = action;
    }
    if (const char* devnode = udev_device_get_devnode(device)) {
        event.devnode = devnode;
    }
    udev_device_unref(device);
    return event;
}

}  // namespace

LinuxHidSystem::LinuxHidSystem(OpenWait openWait, const NodeCalls& calls)
    : openWait_(openWait), calls_(calls), opener_(calls) {
    udev_ = udev_new();
    if (udev_ != nullptr) {
        // The monitor starts before the first listing so that no device
        // added in between goes unnoticed.
        const char* source = monitorSource();
        udevSource_ = std::strcmp(source, "udev") == 0;
        monitor_ = udev_monitor_new_from_netlink(udev_, source);
        if (monitor_ != nullptr &&
            (udev_monitor_filter_add_match_subsystem_devtype(monitor_, "hidraw", nullptr) < 0 ||
             udev_monitor_enable_receiving(monitor_) < 0)) {
            udev_monitor_unref(monitor_);
            monitor_ = nullptr;
        }
    }
    changes_ =
        std::make_unique<ChangeMonitor>(monitor_ != nullptr ? udev_monitor_get_fd(monitor_) : -1,
                                        [monitor = monitor_] { return receiveEvent(monitor); });
}

LinuxHidSystem::~LinuxHidSystem() {
    opened_.reset();
    changes_.reset();  // stops watching the monitor's descriptor before it closes
    if (monitor_ != nullptr) {
        udev_monitor_unref(monitor_);
    }
    if (udev_ != nullptr) {
        udev_unref(udev_);
    }
}

std::optional<KnownNodes::Node> LinuxHidSystem::describe(const std::string& syspath) {
    udev_device* raw = udev_device_new_from_syspath(udev_, syspath.c_str());
    if (raw == nullptr) {
        return std::nullopt;
    }
    std::optional<KnownNodes::Node> node;
    const char* devnode = udev_device_get_devnode(raw);
    // The parent belongs to `raw` and goes with it.
    udev_device* hidDevice = udev_device_get_parent_with_subsystem_devtype(raw, "hid", nullptr);
    const auto id = hidDevice != nullptr ? parseHidId(property(hidDevice, "HID_ID")) : std::nullopt;
    if (devnode != nullptr && id) {
        node.emplace();
        DeviceInfo& info = node->info;
        info.instance = syspath;
        info.vendorId = id->vendor;
        info.productId = id->product;
        info.name = property(hidDevice, "HID_NAME");
        if (udev_device* usb =
                udev_device_get_parent_with_subsystem_devtype(raw, "usb", "usb_device")) {
            const char* bcd = udev_device_get_sysattr_value(usb, "bcdDevice");
            info.version = bcd != nullptr ? parseHex16(bcd).value_or(0) : 0;
        }
        const char* hidPath = udev_device_get_syspath(hidDevice);
        if (const auto descriptor = readFile(std::string(hidPath) + "/report_descriptor")) {
            const DescriptorSummary summary = summarizeReportDescriptor(*descriptor);
            info.caps = summary.caps;
            info.numberedReports = summary.numberedReports;
        }
        node->identity =
            hidIdentity(property(hidDevice, "HID_UNIQ"), property(hidDevice, "HID_PHYS"));
        node->devnode = devnode;
        info.identity = node->identity;
        info.path = devnode;
    }
    udev_device_unref(raw);
    return node;
}

std::vector<DeviceInfo> LinuxHidSystem::enumerate() {
    if (udev_ == nullptr) {
        return {};
    }
    // Events pending now are about devices this listing sees as they are:
    // taking them in here keeps the add times current for open().
    changes_->drain();

    udev_enumerate* scan = udev_enumerate_new(udev_);
    if (scan == nullptr) {
        return {};
    }
    std::vector<std::string> listed;
    // With udevd running, a node it has not finished with yet may still lack
    // its access rights: it is listed once udevd announces it.
    const bool matched = udev_enumerate_add_match_subsystem(scan, "hidraw") >= 0 &&
                         (!udevSource_ || udev_enumerate_add_match_is_initialized(scan) >= 0);
    if (matched && udev_enumerate_scan_devices(scan) >= 0) {
        udev_list_entry* entry;
        udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(scan)) {
            listed.emplace_back(udev_list_entry_get_name(entry));
        }
    }
    udev_enumerate_unref(scan);
    std::vector<DeviceInfo> devices =
        known_.update(listed, [this](const std::string& syspath) { return describe(syspath); });
    dropOpensOfNodesGone(devices);
    return devices;
}

OpenResult LinuxHidSystem::open(const DeviceInfo& device) {
    OpenResult result;
    const KnownNodes::Node* known = known_.find(device.instance);
    if (known == nullptr) {
        result.error = ENODEV;
        return result;  // Failed: not from the last listing
    }
    constexpr int kFlags = O_RDWR | O_CLOEXEC | O_NONBLOCK;
    // An open that may wait in the kernel (see OpenWait) runs on the
    // NodeWorker; one that is not done at once is Opening, and the change
    // callback tells when it has ended.
    std::optional<NodeOpener::Outcome> outcome;
    if (openWait_ == OpenWait::UnlessOwnWrite && !opener_.pending(device.instance) &&
        !HidrawHandle::anyWriteInProgress()) {
        outcome.emplace();
        outcome->fd = calls_.open(known->devnode.c_str(), kFlags);
        outcome->error = outcome->fd < 0 ? errno : 0;
    } else {
        outcome = opener_.take(device.instance, known->devnode, kFlags, kOpenWait);
    }
    if (!outcome) {
        // Without a notice of its end, the controller has to ask again.
        result.status = opened_ ? OpenStatus::Opening : OpenStatus::NotYet;
        result.error = EAGAIN;
        return result;
    }
    if (outcome->fd < 0) {
        result.status = classifyOpenError(
            outcome->error, changes_->isNew(known->devnode, RecentNodes::Clock::now()));
        result.error = outcome->error;
        return result;
    }
    result.handle =
        HidrawHandle::adopt(outcome->fd, known->info.numberedReports, result.error, calls_);
    result.status = result.handle ? OpenStatus::ReadWrite : OpenStatus::Failed;
    return result;
}

void LinuxHidSystem::dropOpensOfNodesGone(const std::vector<DeviceInfo>& listed) {
    opener_.keepOnly([&listed](const std::string& instance) {
        return std::any_of(listed.begin(), listed.end(),
                           [&](const DeviceInfo& d) { return d.instance == instance; });
    });
}

void LinuxHidSystem::setChangeCallback(std::function<void()> callback) {
    callback_ = callback;
    if (callback_ && !opened_ && opener_.readyFd() >= 0) {
        opened_ = std::make_unique<QSocketNotifier>(opener_.readyFd(), QSocketNotifier::Read);
        QObject::connect(opened_.get(), &QSocketNotifier::activated, opened_.get(), [this] {
            opener_.clearReady();
            if (callback_) {
                // The callback may replace itself; call a copy.
                const auto call = callback_;
                call();
            }
        });
    }
    changes_->setCallback(std::move(callback));
}

}  // namespace hid
