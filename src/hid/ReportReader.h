// Reads one held device's input reports on the thread that started it,
// whenever the system says there is something to read.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "HidSystem.h"

class QObject;

namespace hid {

class ReportReader : public std::enable_shared_from_this<ReportReader> {
public:
    // At most this many reports of one device are read at one wake-up (the
    // kernel queues 64 per open hidraw node): a flooding device cannot starve
    // the others, or the window, of the event loop.
    static constexpr int kReportsPerWake = 64;

    using Deliver = std::function<void(uint8_t reportId, std::span<const uint8_t> data)>;

    // Starts watching `handle`, which must outlive the reader or see stop()
    // first. Each report read is handed to `deliver`, which may stop this
    // reader (or any other) or run a refresh.
    static std::shared_ptr<ReportReader> start(HidHandle& handle, QObject* parent, Deliver deliver);

    ~ReportReader();
    ReportReader(const ReportReader&) = delete;
    ReportReader& operator=(const ReportReader&) = delete;

    // Nothing is read or delivered after this returns, not even the rest of
    // a wake-up that is being served.
    void stop();
    // False once stopped, or once the device went away.
    bool isReading() const { return watcher_ != nullptr; }

private:
    ReportReader(HidHandle& handle, Deliver deliver);
    void readReady();

    HidHandle* handle_;
    Deliver deliver_;
    QObject* watcher_ = nullptr;
    std::vector<uint8_t> buffer_;  // allocated at the first wake-up
};

}  // namespace hid
