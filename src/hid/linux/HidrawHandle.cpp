#include "HidrawHandle.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "NodeWorker.h"

namespace hid {

namespace {
// Writes of this process's handles that are in the kernel now.
std::atomic<int> writesInProgress{0};
}  // namespace

bool HidrawHandle::anyWriteInProgress() {
    return writesInProgress.load(std::memory_order_relaxed) > 0;
}

// The node and the writer thread's state. The handle and the thread each
// hold it; whichever lets go last closes the eventfd, and hands the node to
// the NodeWorker to close.
struct HidrawHandle::Writer {
    Writer(int node, int done, const NodeCalls& calls)
        : fd(node), doneFd(done), close(calls.close) {}
    ~Writer() {
        ::close(doneFd);
        NodeWorker::close(close, fd);
    }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    const int fd;
    const int doneFd;  // readable while a finished write's result waits
    int (*const close)(int);

    std::mutex mutex;
    std::condition_variable wake;
    std::vector<uint8_t> report;        // the write asked for
    bool requested = false;             // `report` waits for the thread
    std::optional<WriteResult> result;  // the write that ended
    bool closing = false;               // the handle is gone
    bool threadStarted = false;

    static void run(const std::shared_ptr<Writer>& self);
    WriteResult writeOnce(const std::vector<uint8_t>& bytes) const;
};

WriteResult HidrawHandle::Writer::writeOnce(const std::vector<uint8_t>& bytes) const {
    for (;;) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n >= 0) {
            return {static_cast<long>(n), 0, false};
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // The node is non-blocking for reads; a descriptor that honours
            // that for writes too (not hidraw) is waited on here, off the
            // GUI thread, until it takes the report.
            pollfd p{fd, POLLOUT, 0};
            (void)::poll(&p, 1, -1);
            continue;
        }
        const int error = errno;
        return {-1, error, error == ETIMEDOUT};
    }
}

void HidrawHandle::Writer::run(const std::shared_ptr<Writer>& self) {
    std::unique_lock lock(self->mutex);
    for (;;) {
        self->wake.wait(lock, [&] { return self->requested || self->closing; });
        if (!self->requested) {
            return;  // closing, nothing left to write
        }
        const std::vector<uint8_t> bytes = std::move(self->report);
        self->requested = false;
        lock.unlock();
        const WriteResult result = self->writeOnce(bytes);
        writesInProgress.fetch_sub(1, std::memory_order_relaxed);  // counted by startWrite()
        lock.lock();
        self->result = result;
        const uint64_t one = 1;
        ssize_t n;
        do {
            n = ::write(self->doneFd, &one, sizeof one);
        } while (n < 0 && errno == EINTR);
        if (self->closing) {
            return;
        }
    }
}

std::unique_ptr<HidrawHandle> HidrawHandle::adopt(int fd, bool numberedReports, int& error,
                                                  const NodeCalls& calls) {
    const int done = calls.eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (done < 0) {
        error = errno;
        NodeWorker::close(calls.close, fd);
        return nullptr;
    }
    error = 0;
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK) == 0) {
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    }
    return std::unique_ptr<HidrawHandle>(
        new HidrawHandle(std::make_shared<Writer>(fd, done, calls), fd, numberedReports));
}

HidrawHandle::HidrawHandle(std::shared_ptr<Writer> writer, int fd, bool numberedReports)
    : writer_(std::move(writer)), fd_(fd), numbered_(numberedReports) {}

HidrawHandle::~HidrawHandle() {
    // Never waits for a write in progress: the thread finishes the report
    // it was given (the kernel writes a report whole or not at all, within
    // its time limit) and then lets go of the node, which the NodeWorker
    // closes once both have.
    std::lock_guard lock(writer_->mutex);
    writer_->closing = true;
    writer_->wake.notify_one();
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

void HidrawHandle::startWrite(std::span<const uint8_t> report) {
    std::lock_guard lock(writer_->mutex);
    writer_->report.assign(report.begin(), report.end());
    writer_->requested = true;
    writer_->result.reset();
    writesInProgress.fetch_add(1, std::memory_order_relaxed);
    if (!writer_->threadStarted) {
        try {
            std::thread([self = writer_] { Writer::run(self); }).detach();
            writer_->threadStarted = true;
        } catch (const std::system_error& e) {
            // No thread to be had (a limit of the system's): the report is
            // not written, and says so at once.
            writer_->requested = false;
            writesInProgress.fetch_sub(1, std::memory_order_relaxed);
            writer_->result = WriteResult{-1, e.code().value(), false};
            const uint64_t one = 1;
            (void)!::write(writer_->doneFd, &one, sizeof one);
            return;
        }
    }
    writer_->wake.notify_one();
}

Waitable HidrawHandle::writeWaitable() const {
    return writer_->doneFd;
}

std::optional<WriteResult> HidrawHandle::finishWrite() {
    std::lock_guard lock(writer_->mutex);
    if (!writer_->result) {
        return std::nullopt;
    }
    uint64_t count = 0;
    ssize_t n;
    do {
        n = ::read(writer_->doneFd, &count, sizeof count);
    } while (n < 0 && errno == EINTR);
    return std::exchange(writer_->result, std::nullopt);
}

}  // namespace hid
