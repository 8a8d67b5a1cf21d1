#include "HidrawHandle.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

namespace hid {

std::unique_ptr<HidrawHandle> HidrawHandle::adopt(int fd, bool numberedReports) {
    const int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd < 0) {
        ::close(fd);
        return nullptr;
    }
    return std::unique_ptr<HidrawHandle>(new HidrawHandle(fd, wakeFd, numberedReports));
}

HidrawHandle::HidrawHandle(int fd, int wakeFd, bool numberedReports)
    : fd_(fd), wakeFd_(wakeFd), numbered_(numberedReports), buffer_(kReadBufferSize) {}

HidrawHandle::~HidrawHandle() {
    ::close(wakeFd_);
    ::close(fd_);
}

ReadStatus HidrawHandle::read(uint8_t& reportId, std::vector<uint8_t>& data) {
    for (;;) {
        if (interrupted_.load(std::memory_order_acquire)) {
            return ReadStatus::Interrupted;
        }
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return ReadStatus::Gone;
        }
        // The wake-up counter is never read back, so once interrupted the
        // descriptor stays readable and every later read ends here too.
        if (fds[1].revents != 0) {
            return ReadStatus::Interrupted;
        }
        const short events = fds[0].revents;
        if (events == 0) {
            continue;
        }
        if (events & POLLNVAL) {
            return ReadStatus::Gone;
        }
        // Even with POLLHUP set the node may still hold reports that came in
        // before the device went: read them first.
        ssize_t n;
        do {
            n = ::read(fd_, buffer_.data(), buffer_.size());
        } while (n < 0 && errno == EINTR);
        if (n > 0) {
            const auto* begin = buffer_.data();
            const auto* end = begin + n;
            if (numbered_) {
                reportId = *begin++;
            } else {
                reportId = 0;
            }
            data.assign(begin, end);
            return ReadStatus::Report;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !(events & (POLLHUP | POLLERR))) {
            continue;  // someone else took the report; wait for the next one
        }
        // End of file, EIO/ENODEV after the device went, a hang-up with
        // nothing left to read, or any other failure: there is nothing more
        // to wait for, and polling again would only spin.
        return ReadStatus::Gone;
    }
}

void HidrawHandle::interrupt() {
    interrupted_.store(true, std::memory_order_release);
    const uint64_t one = 1;
    ssize_t n;
    do {
        n = ::write(wakeFd_, &one, sizeof one);
    } while (n < 0 && errno == EINTR);
    // EAGAIN means the counter is already far from zero: the descriptor is
    // readable either way.
}

long HidrawHandle::write(const uint8_t* data, std::size_t length) {
    ssize_t n;
    do {
        n = ::write(fd_, data, length);
    } while (n < 0 && errno == EINTR);
    return n < 0 ? -1 : static_cast<long>(n);
}

}  // namespace hid
