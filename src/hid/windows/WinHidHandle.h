// An open HID device on Windows: one overlapped ReadFile always pending,
// whose event says when a report is there, and at most one overlapped
// WriteFile in flight, never waited for.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "HidSystem.h"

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

    // Cancels the pending read and the write in flight, and waits until the
    // system let go of their buffers before closing; a write whose cancel
    // does not end within kCancelWaitMs is left to the system, its buffer
    // with it, so that closing never waits for a card that takes nothing.
    ~WinHidHandle() override;

    std::size_t maxReportSize() const override { return buffer_.empty() ? 1 : buffer_.size(); }
    Waitable waitable() const override { return readEvent_; }
    // Windows puts the report ID in byte 0 of every report read, 0 for a
    // device that does not number its reports: byte 0 is the ID, the rest
    // the data.
    ReadResult read(std::span<uint8_t> buffer) override;

    // The report is copied into a buffer of the handle's and handed to an
    // overlapped WriteFile; a write that fails at once has ended at once
    // (its event is set). A call while a write is in flight is ignored.
    void startWrite(std::span<const uint8_t> report) override;
    Waitable writeWaitable() const override { return writeEvent_; }
    // Takes the result of the write once it has ended and clears the event.
    std::optional<WriteResult> finishWrite() override;
    // Asks the system to cancel the write in flight (CancelIoEx) and returns
    // at once; the write then ends through writeWaitable() (the HID class
    // driver cancels a queued write at once), and unless the report went out
    // after all it counts as timed out: error ERROR_TIMEOUT, or the system's
    // own where it is not the cancel's.
    void cancelWrite() override;

    // How long closing waits for the cancel of a write in flight.
    static constexpr DWORD kCancelWaitMs = 250;

private:
    // The state of the write in flight. Held apart from the handle: the
    // system writes into it until the write has ended, so a handle closed
    // while a cancel is not done leaves it to the system.
    struct WriteSlot {
        OVERLAPPED overlapped{};
        std::vector<uint8_t> report;
    };

    enum class WriteState {
        Idle,     // no write started, or its result taken
        Pending,  // handed to the system, not yet taken
        Failed,   // failed at once: failed_ holds its result
    };

    WinHidHandle(HANDLE file, HANDLE readEvent, HANDLE writeEvent, std::size_t inputReportLength,
                 OnDeaf onDeaf);
    void startRead();
    // Records the end of reading and reports it; the event is left clear.
    ReadResult end(DWORD error);
    // The result of the write in flight once the system has ended it.
    std::optional<WriteResult> pendingResult();

    const HANDLE file_;
    const HANDLE readEvent_;   // manual reset; set while a finished read waits to be taken
    const HANDLE writeEvent_;  // manual reset; set while a finished write waits to be taken
    OVERLAPPED read_{};
    std::vector<uint8_t> buffer_;  // the pending read's; the system writes into it
    bool pending_ = false;         // a read was started and not yet taken
    bool ended_ = false;           // no read will be started again
    DWORD error_ = 0;              // why reading ended
    OnDeaf onDeaf_;

    std::unique_ptr<WriteSlot> write_ = std::make_unique<WriteSlot>();
    WriteState writeState_ = WriteState::Idle;
    bool writeCancelled_ = false;  // cancelWrite() ran for the write in flight
    WriteResult failed_;
};

}  // namespace hid
