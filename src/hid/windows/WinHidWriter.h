// The output reports of one open HID device on Windows, written one at a
// time by a thread of the handle's own, so that no write is ever waited for
// on the thread that queues them.
//
// Why a thread, when WriteFile can be overlapped: on Windows itself the HID
// class driver hands a write down to the USB stack and WriteFile returns at
// once, pending; but a driver that completes writes in its dispatch routine
// makes WriteFile return only once the device has taken the report. Wine's
// HID class driver is one: measured in the test VM with a USB card that
// takes no reports, an overlapped WriteFile returned after the kernel's 5 s,
// and the event loop stood still 13 s for a drag of 12 reports. The thread
// issues the overlapped WriteFile and waits for it; the caller only ever
// hands it a report and takes the result.
#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <thread>

#include "HidSystem.h"

namespace hid {

class WinHidWriter {
public:
    // Writes to `file` (opened with FILE_FLAG_OVERLAPPED; the writer works on
    // a duplicate of its own, which may outlive `file`). Returns nullptr,
    // with `error` set, when its handles cannot be made.
    static std::unique_ptr<WinHidWriter> create(HANDLE file, DWORD& error);

    // Cancels the write in flight and waits up to `cancelWaitMs` for the
    // thread to end; a thread still in a write then goes on alone, with its
    // own handles and buffer, and ends once the system ends the write.
    ~WinHidWriter();
    WinHidWriter(const WinHidWriter&) = delete;
    WinHidWriter& operator=(const WinHidWriter&) = delete;

    // Hands the thread a copy of the report; ignored while a write is in
    // flight or its result not yet taken. The first call starts the thread.
    void start(std::span<const uint8_t> report);
    // Manual reset: set while the result of the last write waits to be
    // taken. Valid for the writer's lifetime.
    HANDLE waitable() const;
    // Takes that result and clears the event; nothing while the write is in
    // flight or none was started.
    std::optional<WriteResult> finish();
    // Gives up the write in flight: CancelIoEx where the system has it
    // pending; it then ends timed out (ERROR_TIMEOUT, or the system's own
    // error where the write ended otherwise). Returns at once.
    void cancel();

    static constexpr DWORD kCloseWaitMs = 250;

private:
    struct State;
    explicit WinHidWriter(std::shared_ptr<State> state);
    static void run(const std::shared_ptr<State>& state);

    std::shared_ptr<State> state_;
    std::thread thread_;
};

}  // namespace hid
