#include "HidrawHandle.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace hid {

std::unique_ptr<HidrawHandle> HidrawHandle::adopt(int fd, bool numberedReports) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK) == 0) {
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    }
    return std::unique_ptr<HidrawHandle>(new HidrawHandle(fd, numberedReports));
}

HidrawHandle::~HidrawHandle() {
    ::close(fd_);
}

ReadResult HidrawHandle::read(std::span<uint8_t> buffer) {
    ReadResult result;
    ssize_t n;
    do {
        n = ::read(fd_, buffer.data(), buffer.size());
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
        const std::span<const uint8_t> report(buffer.data(), static_cast<std::size_t>(n));
        result.status = ReadStatus::Report;
        if (numbered_) {
            result.reportId = report[0];
            result.data = report.subspan(1);
        } else {
            result.data = report;
        }
        return result;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        result.status = ReadStatus::Empty;  // someone else may have taken it
        return result;
    }
    // End of file, EIO or ENODEV once the device went and its queued reports
    // were read, or any other failure: nothing more will come.
    result.status = ReadStatus::Gone;
    result.error = n < 0 ? errno : 0;
    return result;
}

WriteResult HidrawHandle::write(std::span<const uint8_t> report) {
    ssize_t n;
    do {
        n = ::write(fd_, report.data(), report.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        return {-1, errno};
    }
    return {static_cast<long>(n), 0};
}

}  // namespace hid
