// An open HID device on Windows: one overlapped ReadFile always pending,
// whose event says when a report is there, and at most one write in flight,
// never waited for (WinHidWriter).
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "HidSystem.h"
#include "WinHidWriter.h"

namespace hid {

class WinHidHandle final : public HidHandle {
public:
    // Runs, once, when reading ends for a reason other than the device going
    // away (see endsWithRemoval()): the device is still there but deaf. It
    // runs from inside read(), so it must not destroy the handle.
    using OnDeaf = std::function<void(DWORD error)>;

    // Takes over `file`, opened with FILE_FLAG_OVERLAPPED, and starts the
    // first read of `inputReportLength` bytes (HidP_GetCaps' length, report
    // ID included; a device with no input reports is never read). Returns
    // nullptr, with `file` closed and `error` set, when the events cannot be
    // made.
    static std::unique_ptr<WinHidHandle> adopt(HANDLE file, std::size_t inputReportLength,
                                               DWORD& error, OnDeaf onDeaf = {});

    // Whether a read that failed with `error` means that the device went
    // away (the system then also announces its removal).
    static bool endsWithRemoval(DWORD error);

    // Cancels the write in flight and the pending read, and waits up to
    // kCloseWaitMs for each to let go of its buffer; one that does not is
    // left to the system with its buffer, so that closing never waits for a
    // card that takes nothing.
    ~WinHidHandle() override;

    std::size_t maxReportSize() const override {
        return read_->buffer.empty() ? 1 : read_->buffer.size();
    }
    Waitable waitable() const override { return readEvent_; }
    // Windows puts the report ID in byte 0 of every report read, 0 for a
    // device that does not number its reports: byte 0 is the ID, the rest
    // the data.
    ReadResult read(std::span<uint8_t> buffer) override;

    // Writes go out on the writer's thread, one at a time: startWrite() hands
    // over a copy of the report and returns; writeWaitable() is set once the
    // write has ended, until finishWrite() takes its result. cancelWrite()
    // gives up the write in flight (CancelIoEx where the system has it
    // pending) and returns at once; unless the report went out after all,
    // the write then ends timed out (error ERROR_TIMEOUT, or the system's
    // own where it ended otherwise).
    void startWrite(std::span<const uint8_t> report) override;
    Waitable writeWaitable() const override;
    std::optional<WriteResult> finishWrite() override;
    void cancelWrite() override;

    // How long closing waits for the system to let go of the read's buffer.
    static constexpr DWORD kCloseWaitMs = 250;

private:
    // The pending read's buffer and OVERLAPPED, which the system writes into
    // until the read has ended: held apart, so that closing can leave them
    // to the system.
    struct ReadSlot {
        OVERLAPPED overlapped{};
        std::vector<uint8_t> buffer;
    };

    WinHidHandle(HANDLE file, HANDLE readEvent, std::unique_ptr<WinHidWriter> writer,
                 std::size_t inputReportLength, OnDeaf onDeaf);
    void startRead();
    // Records the end of reading and reports it; the event is left clear.
    ReadResult end(DWORD error);

    const HANDLE file_;
    const HANDLE readEvent_;  // manual reset; set while a finished read waits to be taken
    std::unique_ptr<ReadSlot> read_;
    bool pending_ = false;  // a read was started and not yet taken
    bool ended_ = false;    // no read will be started again
    DWORD error_ = 0;       // why reading ended
    OnDeaf onDeaf_;
    std::unique_ptr<WinHidWriter> writer_;
};

}  // namespace hid
