// An open hidraw node: blocking reads that a wake-up descriptor can cut
// short, and plain writes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "HidSystem.h"

namespace hid {

class HidrawHandle : public HidHandle {
public:
    // hidraw hands out one report per read; no report is longer than this.
    static constexpr std::size_t kReadBufferSize = 16384;

    // Takes over `fd` (any descriptor that reads like a hidraw node: one
    // report per read) and closes it when done. `numberedReports`: byte 0
    // of each report read is its ID. Returns nullptr, having closed `fd`,
    // when the wake-up descriptor cannot be made.
    static std::unique_ptr<HidrawHandle> adopt(int fd, bool numberedReports);

    ~HidrawHandle() override;

    ReadStatus read(uint8_t& reportId, std::vector<uint8_t>& data) override;
    void interrupt() override;
    long write(const uint8_t* data, std::size_t length) override;

private:
    HidrawHandle(int fd, int wakeFd, bool numberedReports);

    const int fd_;
    const int wakeFd_;  // eventfd: readable once interrupt() was called
    const bool numbered_;
    std::atomic<bool> interrupted_{false};
    std::vector<uint8_t> buffer_;  // used by the reader only
};

}  // namespace hid
