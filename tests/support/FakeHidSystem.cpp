#include "FakeHidSystem.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace fake {

namespace {

void signal(int fd) {
    const uint64_t one = 1;
    ssize_t n;
    do {
        n = ::write(fd, &one, sizeof one);
    } while (n < 0 && errno == EINTR);
}

void drain(int fd) {
    uint64_t count = 0;
    ssize_t n;
    do {
        n = ::read(fd, &count, sizeof count);
    } while (n < 0 && errno == EINTR);
}

}  // namespace

DeviceSetup card(std::string driverKey) {
    DeviceSetup setup;
    setup.vendorId = 0x0000;
    setup.productId = 0x0016;
    setup.driverKey = std::move(driverKey);
    setup.name = "Pelgrid Lumistat";
    return setup;
}

struct FakeHidSystem::Device {
    Device() : readyFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~Device() { ::close(readyFd); }
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    std::string instance;
    DeviceSetup setup;
    bool gone = false;
    bool writeFails = false;
    int writeError = EIO;
    std::deque<std::pair<uint8_t, std::vector<uint8_t>>> input;
    int openHandles = 0;
    bool takesReports = true;
    // Handles whose write waits for the device to take it, oldest first.
    std::vector<Handle*> stuck;
    int cancels = 0;
    // Readable while input is queued, and for good once the device is gone.
    const int readyFd;
};

class FakeHidSystem::Handle : public hid::HidHandle {
public:
    Handle(FakeHidSystem& system, std::shared_ptr<Device> device)
        : system_(system), device_(std::move(device)) {}
    ~Handle() override {
        std::lock_guard lock(system_.mutex_);
        unstickLocked();  // the report is never written
        --device_->openHandles;
        ::close(doneFd_);
    }

    std::size_t maxReportSize() const override { return kMaxReportSize; }
    hid::Waitable waitable() const override { return device_->readyFd; }

    hid::ReadResult read(std::span<uint8_t> buffer) override {
        std::lock_guard lock(system_.mutex_);
        hid::ReadResult result;
        if (device_->input.empty()) {
            result.status = device_->gone ? hid::ReadStatus::Gone : hid::ReadStatus::Empty;
            result.error = device_->gone ? ENODEV : 0;
            return result;
        }
        auto& [reportId, bytes] = device_->input.front();
        const std::size_t n = std::min(bytes.size(), buffer.size());
        std::copy_n(bytes.begin(), n, buffer.begin());
        result.status = hid::ReadStatus::Report;
        result.reportId = reportId;
        result.data = buffer.first(n);
        device_->input.pop_front();
        if (device_->input.empty() && !device_->gone) {
            drain(device_->readyFd);
        }
        return result;
    }

    // A device that takes reports takes each at once; one that does not
    // keeps the write in progress until the test lets it through, times it
    // out, or the controller cancels it.
    void startWrite(std::span<const uint8_t> report) override {
        Write record;
        std::function<void(const Write&)> hook;
        {
            std::lock_guard lock(system_.mutex_);
            if (device_->gone) {
                result_ = hid::WriteResult{-1, ENODEV, false};
                return;
            }
            if (device_->writeFails) {
                result_ = hid::WriteResult{-1, device_->writeError, false};
                return;
            }
            if (!device_->takesReports) {
                pending_.assign(report.begin(), report.end());
                device_->stuck.push_back(this);
                return;
            }
            record = system_.recordLocked(*device_, report);
            // Ended within startWrite(): taken by the finishWrite() that
            // follows, with no wake-up.
            result_ = hid::WriteResult{static_cast<long>(report.size()), 0, false};
            hook = system_.writeHook_;
        }
        if (hook) {
            hook(record);
        }
    }

    hid::Waitable writeWaitable() const override { return doneFd_; }

    std::optional<hid::WriteResult> finishWrite() override {
        std::lock_guard lock(system_.mutex_);
        if (!result_) {
            return std::nullopt;
        }
        if (std::exchange(signalled_, false)) {
            drain(doneFd_);
        }
        return std::exchange(result_, std::nullopt);
    }

    void cancelWrite() override {
        std::lock_guard lock(system_.mutex_);
        ++device_->cancels;
        if (unstickLocked()) {
            endLocked({-1, ETIMEDOUT, true});
        }
    }

    // The system's mutex is held for these.
    void endLocked(hid::WriteResult result) {
        result_ = result;
        signalled_ = true;
        signal(doneFd_);
    }
    bool unstickLocked() {
        const auto it = std::find(device_->stuck.begin(), device_->stuck.end(), this);
        if (it == device_->stuck.end()) {
            return false;
        }
        device_->stuck.erase(it);
        return true;
    }
    const std::vector<uint8_t>& pendingLocked() const { return pending_; }

private:
    FakeHidSystem& system_;
    std::shared_ptr<Device> device_;
    const int doneFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    std::vector<uint8_t> pending_;
    std::optional<hid::WriteResult> result_;
    bool signalled_ = false;
};

Write FakeHidSystem::recordLocked(const Device& device, std::span<const uint8_t> report) {
    Write record;
    record.instance = device.instance;
    record.bytes.assign(report.begin(), report.end());
    writes_.push_back(record);
    return record;
}

FakeHidSystem::FakeHidSystem()
    : owner_(std::this_thread::get_id()), notifyFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (QCoreApplication::instance() != nullptr && notifyFd_ >= 0) {
        notifier_ = std::make_unique<QSocketNotifier>(notifyFd_, QSocketNotifier::Read);
        QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(),
                         [this] { onNotifyReadable(); });
    }
}

FakeHidSystem::~FakeHidSystem() {
    notifier_.reset();
    ::close(notifyFd_);
}

std::vector<hid::DeviceInfo> FakeHidSystem::enumerate() {
    std::lock_guard lock(mutex_);
    std::vector<hid::DeviceInfo> list;
    list.reserve(order_.size());
    for (const std::string& instance : order_) {
        const Device& device = *devices_.at(instance);
        hid::DeviceInfo info;
        info.instance = instance;
        info.path = device.setup.path;
        info.vendorId = device.setup.vendorId;
        info.productId = device.setup.productId;
        info.driverKey = device.setup.driverKey;
        info.identity = device.setup.identity;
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
    if (it == devices_.end()) {
        return {hid::OpenStatus::Failed, nullptr, ENODEV};
    }
    const std::shared_ptr<Device>& device = it->second;
    hid::OpenResult result;
    result.status = device->setup.access;
    switch (result.status) {
        case hid::OpenStatus::ReadWrite:
            ++device->openHandles;
            result.handle = std::make_unique<Handle>(*this, device);
            break;
        case hid::OpenStatus::NoAccess:
            result.error = EACCES;
            break;
        case hid::OpenStatus::NotYet:
            result.error = EACCES;
            break;
        case hid::OpenStatus::Opening:
            result.error = EAGAIN;
            break;
        case hid::OpenStatus::Failed:
            result.error = EIO;
            break;
    }
    return result;
}

void FakeHidSystem::setChangeCallback(std::function<void()> callback) {
    std::lock_guard lock(mutex_);
    callback_ = std::move(callback);
}

std::string FakeHidSystem::plug(const DeviceSetup& setup, bool notify) {
    std::string instance;
    {
        std::lock_guard lock(mutex_);
        instance = "fake:" + std::to_string(next_++);
        auto device = std::make_shared<Device>();
        device->instance = instance;
        device->setup = setup;
        devices_.emplace(instance, std::move(device));
        order_.push_back(instance);
    }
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
        it->second->gone = true;
        signal(it->second->readyFd);
        // A write waiting for the device ends with it.
        for (Handle* handle : std::exchange(it->second->stuck, {})) {
            handle->endLocked({-1, ENODEV, false});
        }
        devices_.erase(it);
        order_.erase(std::remove(order_.begin(), order_.end(), instance), order_.end());
    }
    if (notify) {
        notifyChange();
    }
}

void FakeHidSystem::notifyChange() {
    if (std::this_thread::get_id() != owner_) {
        signal(notifyFd_);
        return;
    }
    std::function<void()> callback;
    {
        std::lock_guard lock(mutex_);
        callback = callback_;
    }
    if (callback) {
        callback();
    }
}

void FakeHidSystem::onNotifyReadable() {
    drain(notifyFd_);
    notifyChange();
}

void FakeHidSystem::inject(const std::string& instance, uint8_t reportId,
                           std::vector<uint8_t> data) {
    std::lock_guard lock(mutex_);
    const auto it = devices_.find(instance);
    if (it == devices_.end()) {
        return;
    }
    it->second->input.emplace_back(reportId, std::move(data));
    signal(it->second->readyFd);
}

bool FakeHidSystem::allRead(const std::string& instance) const {
    std::lock_guard lock(mutex_);
    const auto it = devices_.find(instance);
    return it == devices_.end() || it->second->input.empty();
}

bool FakeHidSystem::allRead() const {
    std::lock_guard lock(mutex_);
    return std::all_of(devices_.begin(), devices_.end(),
                       [](const auto& entry) { return entry.second->input.empty(); });
}

void FakeHidSystem::setOpenStatus(const std::string& instance, hid::OpenStatus status) {
    std::lock_guard lock(mutex_);
    if (const auto it = devices_.find(instance); it != devices_.end()) {
        it->second->setup.access = status;
    }
}

void FakeHidSystem::setWriteFails(const std::string& instance, bool fails, int error) {
    std::lock_guard lock(mutex_);
    if (const auto it = devices_.find(instance); it != devices_.end()) {
        it->second->writeFails = fails;
        it->second->writeError = error;
    }
}

void FakeHidSystem::setTakesReports(const std::string& instance, bool takes) {
    std::vector<Write> taken;
    std::function<void(const Write&)> hook;
    {
        std::lock_guard lock(mutex_);
        const auto it = devices_.find(instance);
        if (it == devices_.end()) {
            return;
        }
        Device& device = *it->second;
        device.takesReports = takes;
        if (takes) {
            for (Handle* handle : std::exchange(device.stuck, {})) {
                taken.push_back(recordLocked(device, handle->pendingLocked()));
                handle->endLocked({static_cast<long>(handle->pendingLocked().size()), 0, false});
            }
        }
        hook = writeHook_;
    }
    if (hook) {
        for (const Write& write : taken) {
            hook(write);
        }
    }
}

bool FakeHidSystem::takeOneReport(const std::string& instance) {
    Write taken;
    std::function<void(const Write&)> hook;
    {
        std::lock_guard lock(mutex_);
        const auto it = devices_.find(instance);
        if (it == devices_.end() || it->second->stuck.empty()) {
            return false;
        }
        Device& device = *it->second;
        Handle* handle = device.stuck.front();
        device.stuck.erase(device.stuck.begin());
        taken = recordLocked(device, handle->pendingLocked());
        handle->endLocked({static_cast<long>(taken.bytes.size()), 0, false});
        hook = writeHook_;
    }
    if (hook) {
        hook(taken);
    }
    return true;
}

void FakeHidSystem::timeOutWrites(const std::string& instance) {
    std::lock_guard lock(mutex_);
    if (const auto it = devices_.find(instance); it != devices_.end()) {
        for (Handle* handle : std::exchange(it->second->stuck, {})) {
            handle->endLocked({-1, ETIMEDOUT, true});
        }
    }
}

bool FakeHidSystem::writeWaiting(const std::string& instance) const {
    std::lock_guard lock(mutex_);
    const auto it = devices_.find(instance);
    return it != devices_.end() && !it->second->stuck.empty();
}

int FakeHidSystem::cancels(const std::string& instance) const {
    std::lock_guard lock(mutex_);
    const auto it = devices_.find(instance);
    return it == devices_.end() ? 0 : it->second->cancels;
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
    return it == devices_.end() ? 0 : it->second->openHandles;
}

}  // namespace fake
