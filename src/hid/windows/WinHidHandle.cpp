#include "WinHidHandle.h"

#include <algorithm>

namespace hid {

std::unique_ptr<WinHidHandle> WinHidHandle::adopt(HANDLE file, std::size_t inputReportLength,
                                                  DWORD& error, OnDeaf onDeaf) {
    const HANDLE readEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::unique_ptr<WinHidWriter> writer = readEvent ? WinHidWriter::create(file, error) : nullptr;
    if (readEvent == nullptr || !writer) {
        if (readEvent == nullptr) {
            error = GetLastError();
        } else {
            CloseHandle(readEvent);
        }
        CloseHandle(file);
        return nullptr;
    }
    error = 0;
    std::unique_ptr<WinHidHandle> handle(
        new WinHidHandle(file, readEvent, std::move(writer), inputReportLength, std::move(onDeaf)));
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

WinHidHandle::WinHidHandle(HANDLE file, HANDLE readEvent, std::unique_ptr<WinHidWriter> writer,
                           std::size_t inputReportLength, OnDeaf onDeaf)
    : file_(file),
      readEvent_(readEvent),
      read_(std::make_unique<ReadSlot>()),
      onDeaf_(std::move(onDeaf)),
      writer_(std::move(writer)) {
    read_->buffer.resize(inputReportLength);
}

WinHidHandle::~WinHidHandle() {
    // The writer first: its thread writes through a handle of its own.
    writer_.reset();
    if (pending_) {
        // The system may write into the read's buffer until the read has
        // ended, cancelled or not. The HID class driver cancels a read at
        // once; where the system takes longer (Wine's driver serves the
        // cancel only after a write it is stuck in), the slot is left to it
        // rather than waited for.
        CancelIoEx(file_, &read_->overlapped);
        if (WaitForSingleObject(readEvent_, kCloseWaitMs) != WAIT_OBJECT_0) {
            [[maybe_unused]] const ReadSlot* leftToSystem = read_.release();
        }
    }
    CloseHandle(file_);
    CloseHandle(readEvent_);
}

void WinHidHandle::startRead() {
    read_->overlapped = OVERLAPPED{};
    read_->overlapped.hEvent = readEvent_;
    // ReadFile clears the event as it starts. A read that finishes at once
    // sets it again and is taken like any other, through GetOverlappedResult.
    const BOOL done =
        ReadFile(file_, read_->buffer.data(), static_cast<DWORD>(read_->buffer.size()), nullptr,
                 &read_->overlapped);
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
    if (!GetOverlappedResult(file_, &read_->overlapped, &count, FALSE)) {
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
    const std::size_t size = std::min<std::size_t>({count, read_->buffer.size(), buffer.size()});
    std::copy_n(read_->buffer.begin(), size, buffer.begin());
    startRead();
    result.status = ReadStatus::Report;
    result.reportId = buffer[0];
    result.data = std::span<const uint8_t>(buffer.data() + 1, size - 1);
    return result;
}

void WinHidHandle::startWrite(std::span<const uint8_t> report) {
    writer_->start(report);
}

Waitable WinHidHandle::writeWaitable() const {
    return writer_->waitable();
}

std::optional<WriteResult> WinHidHandle::finishWrite() {
    return writer_->finish();
}

void WinHidHandle::cancelWrite() {
    writer_->cancel();
}

}  // namespace hid
