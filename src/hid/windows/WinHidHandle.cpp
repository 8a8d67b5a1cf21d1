#include "WinHidHandle.h"

#include <algorithm>

namespace hid {

std::unique_ptr<WinHidHandle> WinHidHandle::adopt(HANDLE file, std::size_t inputReportLength,
                                                  DWORD& error, OnDeaf onDeaf) {
    const HANDLE readEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    const HANDLE writeEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (readEvent == nullptr || writeEvent == nullptr) {
        error = GetLastError();
        for (HANDLE handle : {readEvent, writeEvent, file}) {
            if (handle != nullptr) {
                CloseHandle(handle);
            }
        }
        return nullptr;
    }
    error = 0;
    std::unique_ptr<WinHidHandle> handle(
        new WinHidHandle(file, readEvent, writeEvent, inputReportLength, std::move(onDeaf)));
    if (inputReportLength > 0) {
        handle->startRead();
    }
    return handle;
}

bool WinHidHandle::endsWithRemoval(DWORD error) {
    switch (error) {
        case ERROR_DEVICE_NOT_CONNECTED:  // Windows, once the device went
        case ERROR_DEVICE_REMOVED:
        case ERROR_DEV_NOT_EXIST:
        case ERROR_FILE_NOT_FOUND:
        // STATUS_DELETE_PENDING: the reads Wine's HID class driver ends when
        // the device is being removed.
        case ERROR_ACCESS_DENIED:
            return true;
        default:
            return false;
    }
}

WinHidHandle::WinHidHandle(HANDLE file, HANDLE readEvent, HANDLE writeEvent,
                           std::size_t inputReportLength, OnDeaf onDeaf)
    : file_(file),
      readEvent_(readEvent),
      writeEvent_(writeEvent),
      buffer_(inputReportLength),
      onDeaf_(std::move(onDeaf)) {}

WinHidHandle::~WinHidHandle() {
    if (pending_) {
        // The system may write into buffer_ until the read has finished,
        // cancelled or not: wait for that before anything goes.
        CancelIoEx(file_, &read_);
        DWORD count = 0;
        GetOverlappedResult(file_, &read_, &count, TRUE);
    }
    if (writeState_ == WriteState::Pending) {
        // Never wait for the write itself: a card that takes nothing would
        // hold the window (and the process) for as long as the system lets
        // it. A cancelled write is over at once; one whose cancel does not
        // end in time keeps its slot, which the system may still write into
        // (it holds its own references to the file and the event).
        CancelIoEx(file_, &write_->overlapped);
        if (WaitForSingleObject(writeEvent_, kCancelWaitMs) != WAIT_OBJECT_0) {
            [[maybe_unused]] const WriteSlot* leftToSystem = write_.release();
        }
    }
    CloseHandle(file_);
    CloseHandle(readEvent_);
    CloseHandle(writeEvent_);
}

void WinHidHandle::startRead() {
    read_ = OVERLAPPED{};
    read_.hEvent = readEvent_;
    // ReadFile clears the event as it starts. A read that finishes at once
    // sets it again and is taken like any other, through GetOverlappedResult.
    const BOOL done =
        ReadFile(file_, buffer_.data(), static_cast<DWORD>(buffer_.size()), nullptr, &read_);
    const DWORD error = done ? 0 : GetLastError();
    if (done || error == ERROR_IO_PENDING) {
        pending_ = true;
        return;
    }
    pending_ = false;
    ended_ = true;
    error_ = error;
    // Wake the reader up so that it hears of the end from read().
    SetEvent(readEvent_);
}

ReadResult WinHidHandle::end(DWORD error) {
    pending_ = false;
    ended_ = true;
    error_ = error;
    // The reader stops at Gone; a set event would only wake it up again.
    ResetEvent(readEvent_);
    if (onDeaf_ && !endsWithRemoval(error)) {
        // Once only: whoever hears of it lists the device anew.
        const OnDeaf onDeaf = std::move(onDeaf_);
        onDeaf_ = nullptr;
        onDeaf(error);
    }
    ReadResult result;
    result.status = ReadStatus::Gone;
    result.error = static_cast<int>(error);
    return result;
}

ReadResult WinHidHandle::read(std::span<uint8_t> buffer) {
    ReadResult result;
    if (ended_) {
        return end(error_);
    }
    if (!pending_) {
        result.status = ReadStatus::Empty;  // a device without input reports
        return result;
    }
    DWORD count = 0;
    if (!GetOverlappedResult(file_, &read_, &count, FALSE)) {
        const DWORD error = GetLastError();
        if (error == ERROR_IO_INCOMPLETE) {
            result.status = ReadStatus::Empty;
            return result;
        }
        // ERROR_DEVICE_NOT_CONNECTED once the device went, ERROR_OPERATION_ABORTED
        // when the read was cancelled, or any other failure: nothing more comes.
        return end(error);
    }
    pending_ = false;
    if (count == 0 || buffer.empty()) {
        // The HID class driver never finishes a read without the report ID;
        // reading again could only spin on whatever this is.
        return end(0);
    }
    const std::size_t size = std::min<std::size_t>({count, buffer_.size(), buffer.size()});
    std::copy_n(buffer_.begin(), size, buffer.begin());
    startRead();
    result.status = ReadStatus::Report;
    result.reportId = buffer[0];
    result.data = std::span<const uint8_t>(buffer.data() + 1, size - 1);
    return result;
}

void WinHidHandle::startWrite(std::span<const uint8_t> report) {
    if (writeState_ != WriteState::Idle) {
        return;
    }
    // The system reads the report until the write has ended: it goes into
    // the slot's own buffer, which keeps its capacity from one write to the
    // next.
    write_->report.assign(report.begin(), report.end());
    write_->overlapped = OVERLAPPED{};
    write_->overlapped.hEvent = writeEvent_;
    writeCancelled_ = false;
    // WriteFile clears the event as it starts; a write that is done at once
    // sets it again and is taken like any other, through finishWrite().
    if (WriteFile(file_, write_->report.data(), static_cast<DWORD>(write_->report.size()), nullptr,
                  &write_->overlapped) ||
        GetLastError() == ERROR_IO_PENDING) {
        writeState_ = WriteState::Pending;
        return;
    }
    failed_ = WriteResult{-1, static_cast<int>(GetLastError()), false};
    writeState_ = WriteState::Failed;
    SetEvent(writeEvent_);
}

std::optional<WriteResult> WinHidHandle::pendingResult() {
    DWORD count = 0;
    if (GetOverlappedResult(file_, &write_->overlapped, &count, FALSE)) {
        // Gone out whole, also when a cancel came too late to stop it.
        return WriteResult{static_cast<long>(count), 0, false};
    }
    const DWORD error = GetLastError();
    if (error == ERROR_IO_INCOMPLETE) {
        return std::nullopt;
    }
    if (writeCancelled_) {
        const DWORD reason = error == ERROR_OPERATION_ABORTED ? DWORD{ERROR_TIMEOUT} : error;
        return WriteResult{-1, static_cast<int>(reason), true};
    }
    return WriteResult{-1, static_cast<int>(error), false};
}

std::optional<WriteResult> WinHidHandle::finishWrite() {
    std::optional<WriteResult> result;
    switch (writeState_) {
        case WriteState::Idle:
            return std::nullopt;
        case WriteState::Failed:
            result = failed_;
            break;
        case WriteState::Pending:
            result = pendingResult();
            if (!result) {
                return std::nullopt;
            }
            break;
    }
    writeState_ = WriteState::Idle;
    // The watch is level triggered: a set event would offer this write
    // again.
    ResetEvent(writeEvent_);
    return result;
}

void WinHidHandle::cancelWrite() {
    if (writeState_ != WriteState::Pending) {
        return;
    }
    writeCancelled_ = true;
    // Not waited for here: the cancelled write ends through writeWaitable()
    // like any other, and the next one starts only after its result was
    // taken. A driver that ignores the cancel (one that writes synchronously
    // underneath) would otherwise hold the GUI thread at every stall.
    // ERROR_NOT_FOUND: the write has just ended by itself.
    CancelIoEx(file_, &write_->overlapped);
}

}  // namespace hid
