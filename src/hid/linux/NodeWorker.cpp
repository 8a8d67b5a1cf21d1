#include "NodeWorker.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace hid {
namespace {

struct Worker {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;
    bool running = false;  // the thread is in a job, since `since`
    std::chrono::steady_clock::time_point since;
    bool started = false;

    void run() {
        std::unique_lock lock(mutex);
        for (;;) {
            wake.wait(lock, [this] { return !jobs.empty(); });
            std::function<void()> job = std::move(jobs.front());
            jobs.pop_front();
            running = true;
            since = std::chrono::steady_clock::now();
            lock.unlock();
            job();
            job = nullptr;  // what it held goes here, off the poster's thread
            lock.lock();
            running = false;
        }
    }
};

// Made once and never destroyed: its thread may be in the kernel when the
// process ends, and nothing waits for it then.
Worker& worker() {
    static Worker* const instance = new Worker;  // NOLINT(cppcoreguidelines-owning-memory)
    return *instance;
}

}  // namespace

void NodeWorker::post(std::function<void()> job) {
    Worker& w = worker();
    {
        std::lock_guard lock(w.mutex);
        if (!w.started) {
            try {
                std::thread([&w] { w.run(); }).detach();
                w.started = true;
            } catch (const std::system_error&) {
                // No thread to be had (a limit of the system's): below.
            }
        }
        if (w.started) {
            w.jobs.push_back(std::move(job));
            w.wake.notify_one();
            return;
        }
    }
    job();
}

bool NodeWorker::heldUp(std::chrono::milliseconds limit) {
    Worker& w = worker();
    std::lock_guard lock(w.mutex);
    return w.running && std::chrono::steady_clock::now() - w.since > limit;
}

void NodeWorker::close(int (*close)(int), int fd) {
    if (fd >= 0) {
        post([close, fd] { close(fd); });
    }
}

}  // namespace hid
