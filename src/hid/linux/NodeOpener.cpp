#include "NodeOpener.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <utility>

#include "NodeWorker.h"

namespace hid {

// The eventfd that tells the caller an open has ended. Each open holds it
// too, so it stays valid for an open that ends after the opener is gone.
struct NodeOpener::Ready {
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    Ready() = default;
    ~Ready() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    Ready(const Ready&) = delete;
    Ready& operator=(const Ready&) = delete;

    void signal() const {
        if (fd < 0) {
            return;
        }
        const uint64_t one = 1;
        ssize_t n;
        do {
            n = ::write(fd, &one, sizeof one);
        } while (n < 0 && errno == EINTR);
    }
};

// One open, shared by the opener and the job on the worker.
struct NodeOpener::Open {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    bool waitedFor = false;  // the caller waits for it now: no notice needed
    bool abandoned = false;  // nobody will take the descriptor: close it
    Outcome outcome;

    // On the worker.
    void run(const NodeCalls& calls, const std::string& devnode, int flags, const Ready& ready) {
        Outcome opened;
        opened.fd = calls.open(devnode.c_str(), flags);
        opened.error = opened.fd < 0 ? errno : 0;
        std::lock_guard lock(mutex);
        done = true;
        if (abandoned) {
            if (opened.fd >= 0) {
                calls.close(opened.fd);
            }
            return;
        }
        outcome = opened;
        if (waitedFor) {
            finished.notify_all();
        } else {
            ready.signal();
        }
    }

    void abandon(const NodeCalls& calls) {
        std::lock_guard lock(mutex);
        abandoned = true;
        if (done && outcome.fd >= 0) {
            NodeWorker::close(calls.close, std::exchange(outcome.fd, -1));
        }
    }
};

NodeOpener::NodeOpener(const NodeCalls& calls) : calls_(calls), ready_(std::make_shared<Ready>()) {}

NodeOpener::~NodeOpener() {
    for (auto& [device, open] : opens_) {
        open->abandon(calls_);
    }
}

std::optional<NodeOpener::Outcome> NodeOpener::take(const std::string& device,
                                                    const std::string& devnode, int flags,
                                                    std::chrono::milliseconds wait) {
    std::shared_ptr<Open> open;
    if (const auto it = opens_.find(device); it != opens_.end()) {
        open = it->second;
        wait = std::chrono::milliseconds{0};
    } else {
        if (NodeWorker::heldUp(wait)) {
            wait = std::chrono::milliseconds{0};
        }
        open = std::make_shared<Open>();
        opens_.emplace(device, open);
        if (wait.count() > 0) {
            open->waitedFor = true;
        }
        NodeWorker::post([open, calls = calls_, devnode, flags, ready = ready_] {
            open->run(calls, devnode, flags, *ready);
        });
    }
    std::unique_lock lock(open->mutex);
    if (wait.count() > 0) {
        open->finished.wait_for(lock, wait, [&] { return open->done; });
        open->waitedFor = false;
    }
    if (!open->done) {
        return std::nullopt;
    }
    const Outcome outcome = std::exchange(open->outcome, Outcome{});
    lock.unlock();
    opens_.erase(device);
    return outcome;
}

void NodeOpener::keepOnly(const std::function<bool(const std::string& device)>& present) {
    for (auto it = opens_.begin(); it != opens_.end();) {
        if (present(it->first)) {
            ++it;
        } else {
            it->second->abandon(calls_);
            it = opens_.erase(it);
        }
    }
}

int NodeOpener::readyFd() const {
    return ready_->fd;
}

void NodeOpener::clearReady() {
    uint64_t count = 0;
    ssize_t n;
    do {
        n = ::read(ready_->fd, &count, sizeof count);
    } while (n < 0 && errno == EINTR);
}

}  // namespace hid
