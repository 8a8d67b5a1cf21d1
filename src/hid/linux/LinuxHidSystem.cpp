#include "LinuxHidSystem.h"

#include <fcntl.h>
#include <libudev.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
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

// An open of a hidraw node running on a thread of its own.
struct LinuxHidSystem::PendingOpen {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    bool abandoned = false;  // nobody will take the descriptor: close it
    int fd = -1;
    int error = 0;

    static void run(const std::shared_ptr<PendingOpen>& self, const std::string& devnode) {
        const int fd = ::open(devnode.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
        const int error = fd < 0 ? errno : 0;
        std::lock_guard lock(self->mutex);
        self->done = true;
        self->fd = fd;
        self->error = error;
        if (self->abandoned && fd >= 0) {
            ::close(fd);
            self->fd = -1;
        }
        self->finished.notify_all();
    }
    // Lets go of it: a descriptor it opened, or will open, is closed.
    void abandon() {
        std::lock_guard lock(mutex);
        abandoned = true;
        if (done && fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }
};

LinuxHidSystem::LinuxHidSystem(OpenWait openWait) : openWait_(openWait) {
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
    for (auto& [devnode, pending] : opening_) {
        pending->abandon();
    }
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
    // An open that may wait in the kernel (see OpenWait) runs on a thread of
    // its own and is waited for only briefly, at its first try; one that is
    // not done by then counts as not ready yet, and the controller tries the
    // node again soon and takes what it opened.
    std::shared_ptr<PendingOpen> pending;
    std::chrono::milliseconds wait{0};
    if (const auto it = opening_.find(known->devnode); it != opening_.end()) {
        pending = it->second;
    } else if (openWait_ == OpenWait::UnlessOwnWrite && !HidrawHandle::anyWriteInProgress()) {
        pending = std::make_shared<PendingOpen>();
        PendingOpen::run(pending, known->devnode);
    } else {
        pending = std::make_shared<PendingOpen>();
        wait = kOpenWait;
        try {
            std::thread([pending, devnode = known->devnode] {
                PendingOpen::run(pending, devnode);
            }).detach();
        } catch (const std::system_error&) {
            PendingOpen::run(pending, known->devnode);  // no thread to be had: here
        }
    }
    int fd = -1;
    int error = 0;
    {
        std::unique_lock lock(pending->mutex);
        if (!pending->finished.wait_for(lock, wait, [&] { return pending->done; })) {
            opening_.emplace(known->devnode, pending);
            result.status = OpenStatus::NotYet;
            result.error = EAGAIN;
            return result;
        }
        fd = std::exchange(pending->fd, -1);
        error = pending->error;
    }
    opening_.erase(known->devnode);
    if (fd < 0) {
        result.status =
            classifyOpenError(error, changes_->isNew(known->devnode, RecentNodes::Clock::now()));
        result.error = error;
        return result;
    }
    result.handle = HidrawHandle::adopt(fd, known->info.numberedReports);
    result.status = OpenStatus::ReadWrite;
    return result;
}

void LinuxHidSystem::dropOpensOfNodesGone(const std::vector<DeviceInfo>& listed) {
    for (auto it = opening_.begin(); it != opening_.end();) {
        const bool present = std::any_of(listed.begin(), listed.end(), [&](const DeviceInfo& d) {
            const KnownNodes::Node* node = known_.find(d.instance);
            return node != nullptr && node->devnode == it->first;
        });
        if (present) {
            ++it;
        } else {
            it->second->abandon();
            it = opening_.erase(it);
        }
    }
}

void LinuxHidSystem::setChangeCallback(std::function<void()> callback) {
    changes_->setCallback(std::move(callback));
}

}  // namespace hid
