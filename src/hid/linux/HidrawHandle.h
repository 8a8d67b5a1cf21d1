// An open hidraw node, read without blocking when its descriptor polls
// readable, and written synchronously.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "HidSystem.h"

namespace hid {

class HidrawHandle : public HidHandle {
public:
    // hidraw hands out one report per read; no report is longer than this.
    static constexpr std::size_t kMaxReportSize = 16384;

    // Takes over `fd` (any descriptor that reads like a hidraw node: one
    // report per read), switches it to non-blocking and closes it when done.
    // `numberedReports`: byte 0 of each report read is its ID.
    static std::unique_ptr<HidrawHandle> adopt(int fd, bool numberedReports);

    ~HidrawHandle() override;

    std::size_t maxReportSize() const override { return kMaxReportSize; }
    Waitable waitable() const override { return fd_; }
    ReadResult read(std::span<uint8_t> buffer) override;
    WriteResult write(std::span<const uint8_t> report) override;

private:
    HidrawHandle(int fd, bool numberedReports) : fd_(fd), numbered_(numberedReports) {}

    const int fd_;
    const bool numbered_;
};

}  // namespace hid
