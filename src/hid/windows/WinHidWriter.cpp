#include "WinHidWriter.h"

#include <mutex>
#include <system_error>
#include <vector>

namespace hid {

// What the caller and the thread share; the thread keeps it alive for as
// long as it runs, also after the writer is gone.
struct WinHidWriter::State {
    HANDLE file = INVALID_HANDLE_VALUE;  // the writer's own duplicate
    HANDLE ended = nullptr;              // manual reset: a result waits
    HANDLE wake = nullptr;               // auto reset: a report to write, or the end
    HANDLE finished = nullptr;           // manual reset: the thread has ended
    HANDLE io = nullptr;                 // the OVERLAPPED's event

    std::mutex mutex;
    // Guarded by `mutex`, and the report and the OVERLAPPED are the
    // thread's alone while `requested`.
    std::vector<uint8_t> report;
    OVERLAPPED overlapped{};
    bool requested = false;  // a write handed over, its result not yet made
    bool inSystem = false;   // WriteFile returned pending: CancelIoEx reaches it
    bool cancelled = false;  // given up by the caller
    bool quit = false;
    std::optional<WriteResult> result;

    State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() {
        for (HANDLE h : {ended, wake, finished, io}) {
            if (h != nullptr) {
                CloseHandle(h);
            }
        }
        if (file != INVALID_HANDLE_VALUE) {
            CloseHandle(file);
        }
    }
};

std::unique_ptr<WinHidWriter> WinHidWriter::create(HANDLE file, DWORD& error) {
    auto state = std::make_shared<State>();
    const HANDLE process = GetCurrentProcess();
    if (!DuplicateHandle(process, file, process, &state->file, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
        state->file = INVALID_HANDLE_VALUE;
        error = GetLastError();
        return nullptr;
    }
    state->ended = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    state->wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    state->finished = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    state->io = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!state->ended || !state->wake || !state->finished || !state->io) {
        error = GetLastError();
        return nullptr;
    }
    error = 0;
    return std::unique_ptr<WinHidWriter>(new WinHidWriter(std::move(state)));
}

WinHidWriter::WinHidWriter(std::shared_ptr<State> state) : state_(std::move(state)) {}

WinHidWriter::~WinHidWriter() {
    if (!thread_.joinable()) {
        return;
    }
    {
        const std::lock_guard lock(state_->mutex);
        state_->quit = true;
        if (state_->inSystem) {
            CancelIoEx(state_->file, &state_->overlapped);
        }
    }
    SetEvent(state_->wake);
    // A cancelled write ends at once; one that the system does not let go
    // of is not waited for: closing never waits for a card.
    if (WaitForSingleObject(state_->finished, kCloseWaitMs) == WAIT_OBJECT_0) {
        thread_.join();
    } else {
        thread_.detach();
    }
}

HANDLE WinHidWriter::waitable() const {
    return state_->ended;
}

void WinHidWriter::start(std::span<const uint8_t> report) {
    {
        const std::lock_guard lock(state_->mutex);
        if (state_->requested || state_->result) {
            return;
        }
        state_->report.assign(report.begin(), report.end());
        state_->requested = true;
        state_->cancelled = false;
    }
    if (!thread_.joinable()) {
        try {
            thread_ = std::thread([state = state_] { run(state); });
        } catch (const std::system_error&) {
            const std::lock_guard lock(state_->mutex);
            state_->requested = false;
            state_->result = WriteResult{-1, ERROR_NOT_ENOUGH_MEMORY, false};
            SetEvent(state_->ended);
            return;
        }
    }
    SetEvent(state_->wake);
}

std::optional<WriteResult> WinHidWriter::finish() {
    const std::lock_guard lock(state_->mutex);
    if (!state_->result) {
        return std::nullopt;
    }
    const WriteResult result = *state_->result;
    state_->result.reset();
    // Under the lock, as the thread sets it: the event is set exactly while
    // a result waits (the watch on it is level triggered).
    ResetEvent(state_->ended);
    return result;
}

void WinHidWriter::cancel() {
    const std::lock_guard lock(state_->mutex);
    if (!state_->requested) {
        return;
    }
    state_->cancelled = true;
    if (state_->inSystem) {
        // Where WriteFile has not returned yet, the thread cancels once it
        // does (or the write ends by itself: a driver that writes in its
        // dispatch routine ends it within the system's own time limit).
        CancelIoEx(state_->file, &state_->overlapped);
    }
}

void WinHidWriter::run(const std::shared_ptr<State>& state) {
    State& s = *state;
    for (;;) {
        WaitForSingleObject(s.wake, INFINITE);
        {
            const std::lock_guard lock(s.mutex);
            if (s.quit) {
                break;
            }
            if (!s.requested) {
                continue;
            }
            s.overlapped = OVERLAPPED{};
            s.overlapped.hEvent = s.io;
        }
        DWORD count = 0;
        BOOL ok = WriteFile(s.file, s.report.data(), static_cast<DWORD>(s.report.size()), nullptr,
                            &s.overlapped);
        DWORD error = ok ? 0 : GetLastError();
        if (ok || error == ERROR_IO_PENDING) {
            if (!ok) {
                const std::lock_guard lock(s.mutex);
                s.inSystem = true;
                if (s.cancelled || s.quit) {
                    CancelIoEx(s.file, &s.overlapped);
                }
            }
            ok = GetOverlappedResult(s.file, &s.overlapped, &count, TRUE);
            error = ok ? 0 : GetLastError();
        }
        const std::lock_guard lock(s.mutex);
        s.inSystem = false;
        s.requested = false;
        if (ok) {
            // Gone out whole, also when a cancel came too late to stop it.
            s.result = WriteResult{static_cast<long>(count), 0, false};
        } else if (s.cancelled) {
            const DWORD reason = error == ERROR_OPERATION_ABORTED ? DWORD{ERROR_TIMEOUT} : error;
            s.result = WriteResult{-1, static_cast<int>(reason), true};
        } else {
            s.result = WriteResult{-1, static_cast<int>(error), false};
        }
        SetEvent(s.ended);
        if (s.quit) {
            break;  // nobody takes it
        }
    }
    SetEvent(s.finished);
}

}  // namespace hid
