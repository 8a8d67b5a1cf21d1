/*
 * Plays the HID layer in memory: a test plugs and unplugs devices, injected reports reach readers
 * blocked on an open handle, and writes are recorded in order. One mutex guards the device map,
 * the plug order, the recorded writes, the state of each device and each handle's interrupted
 * flag; each device's condition variable waits with that same mutex. A handle shares ownership of
 * its device, so unplugging can drop the device from the map while a reader is still inside it.
 * The write hook and the change callback are copied under the mutex and called after it is
 * released, so they may call back into this class.
 */
#include "FakeHidSystem.h"

#include <algorithm>

namespace fake {

DeviceSpec card(std::string driverKey) {
    DeviceSpec setup;
    setup.vendorId = 0x0000;
    setup.productId = 0x0016;
    setup.driverKey = std::move(driverKey);
    setup.name = "Pelgrid Lumistat";
    return setup;
}

// Owned jointly by the map and by every open handle; all fields are read and changed under the
// system's mutex.
struct FakeHidSystem::Device {
    std::string instance;
    DeviceSpec setup;
    // Set once by unplug and not cleared: plugging in again makes a new Device under a new
    // instance name.
    bool gone = false;
    bool writeFails = false;
    // Report ID and data of each injected report, oldest first. Reports injected while no handle
    // is open wait here for the next reader.
    std::deque<std::pair<uint8_t, std::vector<uint8_t>>> input;
    int openHandles = 0;
    int blockedReaders = 0;
    std::condition_variable cv;  // input arrived, gone, or a handle interrupted
};

class FakeHidSystem::Handle : public hid::HidHandle {
public:
    Handle(FakeHidSystem& system, std::shared_ptr<Device> device)
        : system_(system), device_(std::move(device)) {}
    // Takes the system's mutex, so a handle must not be destroyed by code that holds it, and the
    // system must outlive its handles.
    ~Handle() override {
        std::lock_guard lock(system_.mutex_);
        --device_->openHandles;
    }

    hid::ReadStatus read(uint8_t& reportId, std::vector<uint8_t>& data) override {
        std::unique_lock lock(system_.mutex_);
        // Counted before the wait while the mutex is held. Another thread that takes the mutex and
        // finds an empty queue with a count above 0 therefore knows the reader has really gone to
        // wait.
        ++device_->blockedReaders;
        system_.cv_.notify_all();
        device_->cv.wait(lock,
                         [&] { return interrupted_ || !device_->input.empty() || device_->gone; });
        --device_->blockedReaders;
        // The order of these checks is the contract. An interrupt wins and leaves queued reports
        // in place; queued reports come before the end of the device. Unplugged with two reports
        // queued, a device gives Report, Report, then Gone.
        if (interrupted_) {
            return hid::ReadStatus::Interrupted;
        }
        if (device_->input.empty()) {
            return hid::ReadStatus::Gone;
        }
        reportId = device_->input.front().first;
        data = std::move(device_->input.front().second);
        device_->input.pop_front();
        return hid::ReadStatus::Report;
    }

    void interrupt() override {
        std::lock_guard lock(system_.mutex_);
        // Not reset, so later reads on this handle return Interrupted at once. Other handles on
        // the device are woken too, find their own flag unset and wait on.
        interrupted_ = true;
        device_->cv.notify_all();
    }

    long write(const uint8_t* data, std::size_t length) override {
        Write record;
        std::function<void(const Write&)> hook;
        {
            std::lock_guard lock(system_.mutex_);
            // A failed write is neither recorded nor shown to the hook.
            if (device_->gone || device_->writeFails) {
                return -1;
            }
            record.instance = device_->instance;
            record.bytes.assign(data, data + length);
            system_.writes_.push_back(record);
            hook = system_.writeHook_;
        }
        // Runs on the writing thread without the mutex, so a hook can inject the card's answer or
        // unplug the device before write returns.
        if (hook) {
            hook(record);
        }
        return static_cast<long>(length);
    }

private:
    FakeHidSystem& system_;
    std::shared_ptr<Device> device_;
    bool interrupted_ = false;  // guarded by the system's mutex
};

// The constructing thread becomes the owner, the one on which change callbacks run directly.
FakeHidSystem::FakeHidSystem() : owner_(std::this_thread::get_id()) {}

FakeHidSystem::~FakeHidSystem() = default;

std::vector<hid::DeviceInfo> FakeHidSystem::enumerate() {
    std::lock_guard lock(mutex_);
    std::vector<hid::DeviceInfo> list;
    list.reserve(order_.size());
    // Walks the plug order, as the map alone does not keep it. Both containers change together
    // under the mutex, so at() finds every name.
    for (const std::string& instance : order_) {
        const Device& device = *devices_.at(instance);
        hid::DeviceInfo info;
        info.instance = instance;
        info.vendorId = device.setup.vendorId;
        info.productId = device.setup.productId;
        info.driverKey = device.setup.driverKey;
        info.name = device.setup.name;
        info.numberedReports = device.setup.numberedReports;
        info.caps = device.setup.caps;
        list.push_back(std::move(info));
    }
    return list;
}

hid::OpenResult FakeHidSystem::open(const hid::DeviceInfo& info) {
    std::lock_guard lock(mutex_);
    const auto it = devices_.find(info.instance);
    // Reached when the device was unplugged after the caller enumerated it.
    if (it == devices_.end()) {
        return {hid::OpenStatus::Failed, nullptr};
    }
    const std::shared_ptr<Device>& device = it->second;
    hid::OpenResult result;
    result.status = device->setup.access;
    // Any other access status is passed on with a null handle. The count raised here is lowered by
    // the handle's destructor.
    if (result.status == hid::OpenStatus::ReadWrite) {
        ++device->openHandles;
        result.handle = std::make_unique<Handle>(*this, device);
    }
    return result;
}

void FakeHidSystem::setChangeCallback(std::function<void()> callback) {
    std::lock_guard lock(mutex_);
    callback_ = std::move(callback);
}

std::string FakeHidSystem::plug(const DeviceSpec& setup, bool notify) {
    std::string instance;
    {
        std::lock_guard lock(mutex_);
        // The counter only goes up, so an instance name is not reused and a stale one cannot hit a
        // newer device.
        instance = "fake:" + std::to_string(next_++);
        auto device = std::make_shared<Device>();
        device->instance = instance;
        device->setup = setup;
        devices_.emplace(instance, std::move(device));
        order_.push_back(instance);
    }
    // Outside the block above because notifyChange locks the same non-recursive mutex.
    if (notify) {
        notifyChange();
    }
    return instance;
}

void FakeHidSystem::unplug(const std::string& instance, bool notify) {
    {
        std::lock_guard lock(mutex_);
        const auto it = devices_.find(instance);
        if (it == devices_.end()) {
            return;
        }
        // Flag and wake-up come before the erase: a waiting reader holds its own reference to the
        // device and learns of the unplugging only through them.
        it->second->gone = true;
        it->second->cv.notify_all();
        devices_.erase(it);
        order_.erase(std::remove(order_.begin(), order_.end(), instance), order_.end());
        cv_.notify_all();
    }
    if (notify) {
        notifyChange();
    }
}

void FakeHidSystem::notifyChange() {
    // On the owner thread the callback has run by the time this returns. From another thread only
    // the wake-up is sent, so the callback is not called on that thread.
    if (std::this_thread::get_id() == owner_) {
        std::function<void()> callback;
        {
            std::lock_guard lock(mutex_);
            callback = callback_;
        }
        if (callback) {
            callback();
        }
        return;
    }
    wakeup_.wake();
}

void FakeHidSystem::inject(const std::string& instance, uint8_t reportId,
                           std::vector<uint8_t> data) {
    std::lock_guard lock(mutex_);
    const auto it = devices_.find(instance);
    if (it == devices_.end()) {
        return;
    }
    it->second->input.emplace_back(reportId, std::move(data));
    it->second->cv.notify_all();
}

bool FakeHidSystem::allRead(const std::string& instance) const {
    std::lock_guard lock(mutex_);
    const auto it = devices_.find(instance);
    if (it == devices_.end()) {
        return true;
    }
    // An empty queue alone is not enough: the reader may have taken the last report and still be
    // working on it. Only when it waits again is it done. An unknown instance counts as read, so
    // that waiting on an unplugged device ends.
    return it->second->input.empty() && it->second->blockedReaders > 0;
}

void FakeHidSystem::setOpenStatus(const std::string& instance, hid::OpenStatus status) {
    std::lock_guard lock(mutex_);
    if (const auto it = devices_.find(instance); it != devices_.end()) {
        // Affects later opens only; handles already open keep working.
        it->second->setup.access = status;
    }
}

void FakeHidSystem::setWriteFails(const std::string& instance, bool fails) {
    std::lock_guard lock(mutex_);
    if (const auto it = devices_.find(instance); it != devices_.end()) {
        it->second->writeFails = fails;
    }
}

void FakeHidSystem::setWriteHook(std::function<void(const Write&)> hook) {
    std::lock_guard lock(mutex_);
    writeHook_ = std::move(hook);
}

std::vector<Write> FakeHidSystem::writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
}

std::vector<std::vector<uint8_t>> FakeHidSystem::writesTo(const std::string& instance) const {
    std::lock_guard lock(mutex_);
    std::vector<std::vector<uint8_t>> out;
    for (const Write& write : writes_) {
        // Matches by name, so writes to a device that has since been unplugged are still found.
        if (write.instance == instance) {
            out.push_back(write.bytes);
        }
    }
    return out;
}

void FakeHidSystem::clearWrites() {
    std::lock_guard lock(mutex_);
    writes_.clear();
}

int FakeHidSystem::openHandles(const std::string& instance) const {
    std::lock_guard lock(mutex_);
    const auto it = devices_.find(instance);
    // Gives 0 once the device is unplugged, even while handles to it are still open, because the
    // lookup goes through the map.
    return it == devices_.end() ? 0 : it->second->openHandles;
}

int FakeHidSystem::blockedReaders(const std::string& instance) const {
    std::lock_guard lock(mutex_);
    const auto it = devices_.find(instance);
    return it == devices_.end() ? 0 : it->second->blockedReaders;
}

}  // namespace fake
