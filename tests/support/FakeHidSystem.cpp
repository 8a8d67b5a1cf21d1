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

DeviceSpec card(std::string driverKey) {
    DeviceSpec setup;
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
    DeviceSpec setup;
    bool gone = false;
    bool writeFails = false;
    int writeError = EIO;
    std::deque<std::pair<uint8_t, std::vector<uint8_t>>> input;
    int openHandles = 0;
    // Readable while input is queued, and for good once the device is gone.
    const int readyFd;
};

class FakeHidSystem::Handle : public hid::HidHandle {
public:
    Handle(FakeHidSystem& system, std::shared_ptr<Device> device)
        : system_(system), device_(std::move(device)) {}
    ~Handle() override {
        std::lock_guard lock(system_.mutex_);
        --device_->openHandles;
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

    hid::WriteResult write(std::span<const uint8_t> report) override {
        Write record;
        std::function<void(const Write&)> hook;
        {
            std::lock_guard lock(system_.mutex_);
            if (device_->gone) {
                return {-1, ENODEV};
            }
            if (device_->writeFails) {
                return {-1, device_->writeError};
            }
            record.instance = device_->instance;
            record.bytes.assign(report.begin(), report.end());
            system_.writes_.push_back(record);
            hook = system_.writeHook_;
        }
        if (hook) {
            hook(record);
        }
        return {static_cast<long>(report.size()), 0};
    }

private:
    FakeHidSystem& system_;
    std::shared_ptr<Device> device_;
};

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

std::string FakeHidSystem::plug(const DeviceSpec& setup, bool notify) {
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
