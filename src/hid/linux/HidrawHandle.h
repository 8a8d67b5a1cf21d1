// An open hidraw node, read without blocking when its descriptor polls
// readable, and written by a thread of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "HidSystem.h"
#include "NodeCalls.h"

namespace hid {

class HidrawHandle : public HidHandle {
public:
    // hidraw hands out one report per read; no report is longer than this.
    static constexpr std::size_t kMaxReportSize = 16384;

    // Takes over `fd` (any descriptor that reads like a hidraw node: one
    // report per read), switches it to non-blocking and closes it when done,
    // on the NodeWorker (closing a node may wait in the kernel).
    // `numberedReports`: byte 0 of each report read is its ID. Returns
    // nullptr, with `fd` closed and `error` set, when the eventfd the writes
    // end on cannot be made: a handle that could never write is no handle.
    static std::unique_ptr<HidrawHandle> adopt(int fd, bool numberedReports, int& error,
                                               const NodeCalls& calls = NodeCalls::system());

    // True while a write of any handle of this process is in the kernel:
    // opening or closing a hidraw node may then wait for it.
    static bool anyWriteInProgress();

    ~HidrawHandle() override;

    std::size_t maxReportSize() const override { return kMaxReportSize; }
    Waitable waitable() const override { return fd_; }
    ReadResult read(std::span<uint8_t> buffer) override;

    // A hidraw write has no form that does not wait: O_NONBLOCK does not
    // apply to it, and usbhid waits for the interrupt OUT transfer (up to
    // 5 s for a card that takes no reports, then ETIMEDOUT). So the write
    // runs on a writer thread of this handle, started at the first report,
    // which signals an eventfd when it is done.
    void startWrite(std::span<const uint8_t> report) override;
    Waitable writeWaitable() const override;
    std::optional<WriteResult> finishWrite() override;
    // The kernel ends a stuck write itself (ETIMEDOUT): nothing to do.
    void cancelWrite() override {}

private:
    struct Writer;

    HidrawHandle(std::shared_ptr<Writer> writer, int fd, bool numberedReports);

    // Shared with the writer thread, which may outlive the handle by the
    // write it is in: the node closes when both are done with it.
    std::shared_ptr<Writer> writer_;
    const int fd_;
    const bool numbered_;
};

}  // namespace hid
