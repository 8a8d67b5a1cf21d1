#include "HidDeviceController.h"

#include <QMetaObject>
#include <QTimer>

#include <algorithm>
#include <limits>
#include <thread>
#include <unordered_set>

namespace hid {

// Shared between a device's reader thread and the GUI thread; every field
// but `thread` is guarded by the controller's mutex.
struct ReaderState {
    HidDevice* device = nullptr;
    HidHandle* handle = nullptr;
    std::condition_variable cv;
    bool stopping = false;    // release asked the reader to stop
    bool pending = false;     // a report waits for the GUI thread
    bool delivering = false;  // the GUI thread is running the data handler for it
    bool done = false;        // the reader thread has left its loop
    uint8_t reportId = 0;
    std::vector<uint8_t> data;
    std::thread thread;
};

namespace {
// How soon a refresh runs again for a device that refused access right after
// it appeared (its permissions may not be in place yet).
constexpr int kRetryMs = 200;
}  // namespace

HidDeviceController::HidDeviceController(HidSystem& system, QObject* parent)
    : QObject(parent), system_(system) {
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
    for (auto& device : devices_) {
        if (device->reader_) {
            stopReader(*device, /*deliverPending=*/false);
        }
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
    const std::vector<DeviceInfo> present = system_.enumerate();
    std::unordered_set<std::string_view> presentKeys;
    presentKeys.reserve(present.size());
    for (const DeviceInfo& info : present) {
        presentKeys.insert(info.instance);
    }

    // Devices that went away, in list order.
    std::vector<HidDevice*> gone;
    for (const auto& device : devices_) {
        if (device->pluggedIn_ && !presentKeys.contains(device->instance())) {
            gone.push_back(device.get());
        }
    }
    bool changed = !gone.empty();
    for (HidDevice* device : gone) {
        device->pluggedIn_ = false;
    }
    for (HidDevice* device : gone) {
        // An earlier unplug handler may have released (and so destroyed) it.
        if (find(device) == devices_.end()) {
            continue;
        }
        if (onUnplug_) {
            onUnplug_(*device);
        }
        if (find(device) != devices_.end() && !device->checkedOut_) {
            destroy(device);
        }
    }

    // A device listed without read/write access may have been given it since
    // (its udev rule was installed and re-run): try it again.
    for (const auto& device : devices_) {
        if (device->pluggedIn_ && !device->readWrite_) {  // every gone one is marked by now
            OpenResult opened = system_.open(device->info_);
            if (opened.status == OpenStatus::ReadWrite && opened.handle) {
                device->handle_ = std::move(opened.handle);
                device->readWrite_ = true;
                if (device->checkedOut_) {
                    startReader(*device);
                }
            }
        }
    }

    // New devices, appended in the system's order.
    bool retry = false;
    for (const DeviceInfo& info : present) {
        if (byInstance_.contains(info.instance)) {
            continue;
        }
        OpenResult opened = system_.open(info);
        switch (opened.status) {
            case OpenStatus::ReadWrite:
            case OpenStatus::NoAccess: {
                const bool readWrite = opened.status == OpenStatus::ReadWrite && opened.handle;
                std::unique_ptr<HidDevice> device(new HidDevice(
                    *this, info, readWrite ? std::move(opened.handle) : nullptr, readWrite));
                byInstance_.emplace(device->instance(), device.get());
                devices_.push_back(std::move(device));
                changed = true;
                break;
            }
            case OpenStatus::NotYet:
                retry = true;
                break;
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

HidDevice* HidDeviceController::claim() {
    // Discovery claims until nothing is left: starting each look where the
    // last one stopped keeps that linear in the number of devices.
    for (; claimFrom_ < devices_.size(); ++claimFrom_) {
        HidDevice* device = devices_[claimFrom_].get();
        if (device->checkedOut_ || !device->pluggedIn_) {
            continue;
        }
        if (device->readWrite_ && !device->handle_) {
            // Released earlier while present: open it again.
            OpenResult opened = system_.open(device->info_);
            if (opened.status == OpenStatus::ReadWrite && opened.handle) {
                device->handle_ = std::move(opened.handle);
            } else {
                device->readWrite_ = false;
            }
        }
        device->checkedOut_ = true;
        if (device->readWrite_ && device->handle_) {
            startReader(*device);
        }
        ++claimFrom_;
        return device;
    }
    return nullptr;
}

void HidDeviceController::release(HidDevice* device) {
    if (device == nullptr || !device->checkedOut_) {
        return;
    }
    if (device->reader_) {
        stopReader(*device, /*deliverPending=*/true);
    }
    device->handle_.reset();
    device->checkedOut_ = false;
    claimFrom_ = 0;  // it is on offer again
    if (!device->pluggedIn_) {
        destroy(device);
    }
}

void HidDeviceController::destroy(HidDevice* device) {
    claimFrom_ = 0;  // the devices after it move up
    byInstance_.erase(device->instance());
    if (const auto it = find(device); it != devices_.end()) {
        devices_.erase(it);
    }
}

std::vector<std::unique_ptr<HidDevice>>::iterator HidDeviceController::find(
    const HidDevice* device) {
    return std::find_if(devices_.begin(), devices_.end(),
                        [device](const auto& d) { return d.get() == device; });
}

void HidDeviceController::startReader(HidDevice& device) {
    auto state = std::make_shared<ReaderState>();
    state->device = &device;
    state->handle = device.handle_.get();
    device.reader_ = state;
    state->thread = std::thread([this, state] { readerLoop(state); });
}

void HidDeviceController::readerLoop(const std::shared_ptr<ReaderState>& state) {
    std::vector<uint8_t> buffer;
    uint8_t reportId = 0;
    std::unique_lock lock(mutex_, std::defer_lock);
    for (;;) {
        const ReadStatus status = state->handle->read(reportId, buffer);
        lock.lock();
        if (status != ReadStatus::Report || state->stopping) {
            break;
        }
        state->reportId = reportId;
        state->data.swap(buffer);
        state->pending = true;
        ready_.push_back(state);
        const bool post = !deliveryPosted_;
        deliveryPosted_ = true;
        // A release waiting on this reader serves the report itself.
        state->cv.notify_all();
        if (post) {
            lock.unlock();
            wakeup_.wake();
            lock.lock();
        }
        state->cv.wait(lock, [&] { return !state->pending; });
        if (state->stopping) {
            break;
        }
        lock.unlock();
    }
    state->done = true;
    state->cv.notify_all();
}

void HidDeviceController::deliverReady() {
    {
        std::lock_guard lock(mutex_);
        deliveryPosted_ = false;
        batch_.swap(ready_);
    }
    for (const auto& state : batch_) {
        deliver(*state);
    }
    batch_.clear();
}

void HidDeviceController::deliver(ReaderState& state) {
    {
        std::lock_guard lock(mutex_);
        if (!state.pending || state.delivering) {
            return;
        }
        state.delivering = true;
    }
    // The reader waits until `pending` clears, so the report is ours to read.
    if (onData_) {
        const auto size = static_cast<uint16_t>(
            std::min<std::size_t>(state.data.size(), std::numeric_limits<uint16_t>::max()));
        onData_(*state.device, state.reportId, state.data.data(), size);
    }
    {
        std::lock_guard lock(mutex_);
        state.delivering = false;
        state.pending = false;
    }
    // Woken outside the lock, the reader does not block on it right away.
    state.cv.notify_all();
}

void HidDeviceController::stopReader(HidDevice& device, bool deliverPending) {
    std::shared_ptr<ReaderState> state = std::move(device.reader_);
    {
        std::lock_guard lock(mutex_);
        state->stopping = true;
    }
    state->handle->interrupt();
    std::unique_lock lock(mutex_);
    for (;;) {
        if (state->pending && state->delivering) {
            // Released from inside the data handler of this very report: the
            // reader must not wait for that handler, which waits for us.
            state->pending = false;
            state->cv.notify_all();
        }
        if (state->done) {
            break;
        }
        if (state->pending) {
            // The reader is handing a report over and waits for it to be
            // taken: take it here, or neither of us would ever go on.
            if (deliverPending) {
                lock.unlock();
                deliver(*state);
                lock.lock();
            } else {
                state->pending = false;
                state->cv.notify_all();
            }
            continue;
        }
        state->cv.wait(lock, [&] { return state->done || state->pending; });
    }
    lock.unlock();
    state->thread.join();
}

}  // namespace hid
