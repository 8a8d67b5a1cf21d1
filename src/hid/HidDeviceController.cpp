#include "HidDeviceController.h"

#include <QMetaObject>
#include <QTimer>

#include <algorithm>
#include <limits>
#include <string_view>
#include <unordered_set>

#include "ReportReader.h"

namespace hid {

namespace {
// How soon a refresh runs again for a device that refused access right after
// it appeared (its permissions may not be in place yet).
constexpr int kRetryMs = 200;
}  // namespace

HidDeviceController::HidDeviceController(HidSystem& system, QObject* parent)
    : QObject(parent), system_(system), clock_([] { return std::chrono::steady_clock::now(); }) {
    retryTimer_ = new QTimer(this);
    retryTimer_->setSingleShot(true);
    retryTimer_->setInterval(kRetryMs);
    connect(retryTimer_, &QTimer::timeout, this, [this] { refresh(false); });
    system_.setChangeCallback([this] { refresh(false); });
    QMetaObject::invokeMethod(
        this, [this] { refresh(true); }, Qt::QueuedConnection);
}

HidDeviceController::~HidDeviceController() {
    system_.setChangeCallback({});
    for (const auto& device : devices_) {
        stopServing(*device);
    }
}

void HidDeviceController::setOnDeviceChange(DeviceChangeHandler handler) {
    onChange_ = std::move(handler);
    if (onChange_) {
        refresh(false);
    }
}

void HidDeviceController::setOnDeviceData(DeviceDataHandler handler) {
    onData_ = std::move(handler);
}

void HidDeviceController::setOnDeviceUnplug(DeviceUnplugHandler handler) {
    onUnplug_ = std::move(handler);
}

void HidDeviceController::setOnWriteStall(WriteStallHandler handler) {
    onStall_ = std::move(handler);
}

void HidDeviceController::setClock(Clock clock) {
    clock_ = std::move(clock);
}

void HidDeviceController::setDeviceFilter(DeviceFilter filter) {
    filter_ = std::move(filter);
}

// ---- The device registry: list, refresh, claim, release.

void HidDeviceController::refresh(bool forced) {
    if (refreshing_) {
        // A change signalled while the list is being refreshed may concern a
        // device this refresh has already looked past: look again right after.
        refreshAgain_ = true;
        refreshAgainForced_ = refreshAgainForced_ || forced;
        return;
    }
    refreshing_ = true;
    refreshOnce(forced);
    while (refreshAgain_) {
        refreshAgain_ = false;
        const bool again = refreshAgainForced_;
        refreshAgainForced_ = false;
        refreshOnce(again);
    }
    refreshing_ = false;
}

void HidDeviceController::refreshOnce(bool forced) {
    std::vector<DeviceInfo> listed = system_.enumerate();
    if (filter_) {
        std::erase_if(listed, [this](const DeviceInfo& info) { return !filter_(info); });
    }
    std::unordered_set<std::string_view> listedKeys;
    listedKeys.reserve(listed.size());
    for (const DeviceInfo& info : listed) {
        listedKeys.insert(info.instance);
    }

    // Devices that went away, in list order. With them go the devices listed
    // without read/write access that open for reading and writing now (their
    // udev rule ran late, or was installed since): they are listed anew
    // below, so that whoever holds one starts afresh with it, as with a
    // device plugged in now.
    std::vector<HidDevice*> gone;
    std::unordered_map<std::string, std::unique_ptr<HidHandle>> reopened;
    bool retry = false;
    for (const auto& device : devices_) {
        if (!device->pluggedIn_) {
            continue;
        }
        if (!listedKeys.contains(device->instance())) {
            gone.push_back(device.get());
        } else if (!device->readWrite_) {
            OpenResult opened = system_.open(device->info_);
            if (opened.status == OpenStatus::ReadWrite && opened.handle) {
                reopened.emplace(device->instance(), std::move(opened.handle));
                gone.push_back(device.get());
            } else if (opened.status == OpenStatus::NotYet) {
                // Its permissions may be on their way, or the open waits
                // behind someone else's write: look again soon, not only at
                // the next device event.
                retry = true;
            }
        }
    }
    for (HidDevice* device : gone) {
        markGone(*device);
    }
    const auto listedNow = [this](const HidDevice* device) {
        return std::any_of(devices_.begin(), devices_.end(),
                           [device](const auto& d) { return d.get() == device; });
    };
    for (HidDevice* device : gone) {
        // An earlier unplug handler may have released (and so destroyed) it.
        if (!listedNow(device)) {
            continue;
        }
        if (onUnplug_) {
            onUnplug_(*device);
        }
        if (listedNow(device) && !device->checkedOut_) {
            destroy(device);
        }
    }

    // New devices, appended in the system's order.
    bool changed = !gone.empty();
    for (DeviceInfo& info : listed) {
        if (present_.contains(info.instance)) {
            continue;
        }
        OpenResult opened;
        if (const auto again = reopened.find(info.instance); again != reopened.end()) {
            opened.status = OpenStatus::ReadWrite;
            opened.handle = std::move(again->second);
        } else {
            opened = system_.open(info);
        }
        switch (opened.status) {
            case OpenStatus::ReadWrite:
            case OpenStatus::NoAccess: {
                std::unique_ptr<HidHandle> handle =
                    opened.status == OpenStatus::ReadWrite ? std::move(opened.handle) : nullptr;
                std::unique_ptr<HidDevice> device(
                    new HidDevice(std::move(info), std::move(handle)));
                present_.emplace(device->instance(), device.get());
                devices_.push_back(std::move(device));
                changed = true;
                break;
            }
            case OpenStatus::NotYet:
                retry = true;
                break;
            case OpenStatus::Opening:  // the system signals its end
            case OpenStatus::Failed:
                break;
        }
    }
    if (retry) {
        scheduleRetry();
    }

    if ((changed || forced) && onChange_) {
        onChange_();
    }
}

void HidDeviceController::scheduleRetry() {
    if (!retryTimer_->isActive()) {
        retryTimer_->start();
    }
}

void HidDeviceController::markGone(HidDevice& device) {
    device.pluggedIn_ = false;
    present_.erase(device.instance());
}

void HidDeviceController::destroy(HidDevice* device) {
    claimFrom_ = 0;  // the devices after it move up
    stopServing(*device);
    std::erase_if(devices_, [device](const auto& d) { return d.get() == device; });
}

HidDevice* HidDeviceController::claim() {
    // Discovery claims until nothing is left: starting each look where the
    // last one stopped keeps that linear in the number of devices.
    for (; claimFrom_ < devices_.size(); ++claimFrom_) {
        HidDevice& device = *devices_[claimFrom_];
        if (device.checkedOut_ || !device.pluggedIn_) {
            continue;
        }
        if (device.readWrite_ && !device.handle_) {
            // Released earlier while present: open it again.
            OpenResult opened = system_.open(device.info_);
            if (opened.status == OpenStatus::ReadWrite && opened.handle) {
                device.handle_ = std::move(opened.handle);
            } else {
                device.readWrite_ = false;
            }
        }
        device.checkedOut_ = true;
        if (device.handle_) {
            startServing(device);
        }
        ++claimFrom_;
        return &device;
    }
    return nullptr;
}

void HidDeviceController::release(HidDevice* device) {
    if (device == nullptr || !device->checkedOut_) {
        return;
    }
    stopServing(*device);
    device->handle_.reset();
    device->checkedOut_ = false;
    claimFrom_ = 0;  // it is on offer again
    if (!device->pluggedIn_) {
        destroy(device);
    }
}

// ---- Serving the devices handed out, on this thread.

void HidDeviceController::startServing(HidDevice& device) {
    device.reader_ = ReportReader::start(
        *device.handle_, this, [this, &device](uint8_t reportId, std::span<const uint8_t> data) {
            deliver(device, reportId, data);
        });
    device.output_ =
        std::make_unique<OutputQueue>(*device.handle_, clock_, writeTimeLimit_, timers_, this);
    device.output_->setStallHandler([this, &device](bool stalled) {
        if (onStall_) {
            onStall_(device, stalled);
        }
    });
}

void HidDeviceController::stopServing(HidDevice& device) {
    device.output_.reset();
    if (device.reader_) {
        device.reader_->stop();
        device.reader_.reset();
    }
}

void HidDeviceController::deliver(HidDevice& device, uint8_t reportId,
                                  std::span<const uint8_t> data) {
    if (onData_) {
        const auto size = static_cast<uint16_t>(
            std::min<std::size_t>(data.size(), std::numeric_limits<uint16_t>::max()));
        onData_(device, reportId, data.data(), size);
    }
}

}  // namespace hid
