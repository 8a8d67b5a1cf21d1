#include "WinHidHandle.h"

#include <algorithm>

namespace hid {

std::unique_ptr<WinHidHandle> WinHidHandle::adopt(HANDLE file, std::size_t inputReportLength,
                                                  DWORD& error) {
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
        new WinHidHandle(file, readEvent, writeEvent, inputReportLength));
    if (inputReportLength > 0) {
        handle->startRead();
    }
    return handle;
}

WinHidHandle::WinHidHandle(HANDLE file, HANDLE readEvent, HANDLE writeEvent,
                           std::size_t inputReportLength)
    : file_(file), readEvent_(readEvent), writeEvent_(writeEvent), buffer_(inputReportLength) {}

WinHidHandle::~WinHidHandle() {
    if (pending_) {
        // The system may write into buffer_ until the read has finished,
        // cancelled or not: wait for that before anything goes.
        CancelIoEx(file_, &read_);
        DWORD count = 0;
        GetOverlappedResult(file_, &read_, &count, TRUE);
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

WriteResult WinHidHandle::write(std::span<const uint8_t> report) {
    OVERLAPPED write{};
    write.hEvent = writeEvent_;
    if (!WriteFile(file_, report.data(), static_cast<DWORD>(report.size()), nullptr, &write)) {
        const DWORD error = GetLastError();
        if (error != ERROR_IO_PENDING) {
            return {-1, static_cast<int>(error)};
        }
    }
    // The report buffer is the caller's: the write must be over before
    // returning, so wait for it however long the system takes.
    DWORD count = 0;
    if (!GetOverlappedResult(file_, &write, &count, TRUE)) {
        return {-1, static_cast<int>(GetLastError())};
    }
    return {static_cast<long>(count), 0};
}

}  // namespace hid
