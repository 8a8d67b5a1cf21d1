// An open HID device on Windows: one overlapped ReadFile always pending,
// whose event says when a report is there, and synchronous writes.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "HidSystem.h"

namespace hid {

class WinHidHandle final : public HidHandle {
public:
    // Takes over `file`, opened with FILE_FLAG_OVERLAPPED, and starts the
    // first read of `inputReportLength` bytes (HidP_GetCaps' length, report
    // ID included; a device with no input reports is never read). Returns
    // nullptr, with `file` closed and `error` set, when the events cannot be
    // made.
    static std::unique_ptr<WinHidHandle> adopt(HANDLE file, std::size_t inputReportLength,
                                               DWORD& error);

    // Cancels the pending read and waits until the system let go of its
    // buffer before closing.
    ~WinHidHandle() override;

    std::size_t maxReportSize() const override { return buffer_.empty() ? 1 : buffer_.size(); }
    Waitable waitable() const override { return readEvent_; }
    // Windows puts the report ID in byte 0 of every report read, 0 for a
    // device that does not number its reports: byte 0 is the ID, the rest
    // the data.
    ReadResult read(std::span<uint8_t> buffer) override;
    // Waits, without a timeout, until the system took the report.
    WriteResult write(std::span<const uint8_t> report) override;

private:
    WinHidHandle(HANDLE file, HANDLE readEvent, HANDLE writeEvent, std::size_t inputReportLength);
    void startRead();
    // Records the end of reading and reports it; the event is left clear.
    ReadResult end(DWORD error);

    const HANDLE file_;
    const HANDLE readEvent_;   // manual reset; set while a finished read waits to be taken
    const HANDLE writeEvent_;  // manual reset
    OVERLAPPED read_{};
    std::vector<uint8_t> buffer_;  // the pending read's; the system writes into it
    bool pending_ = false;         // a read was started and not yet taken
    bool ended_ = false;           // no read will be started again
    DWORD error_ = 0;              // why reading ended
};

}  // namespace hid
