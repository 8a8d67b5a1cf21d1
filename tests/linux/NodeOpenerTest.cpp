// Opening and closing hidraw nodes on the NodeWorker, through system calls
// that the tests replace: an open can be held "in the kernel" until the test
// lets it go, every call notes the thread it ran on, and the eventfd a
// handle needs can be refused.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "HidrawHandle.h"
#include "NodeOpener.h"
#include "NodeWorker.h"

namespace hid {
namespace {

using namespace std::chrono_literals;

// What the replaced calls saw, shared with the worker thread.
struct Kernel {
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;  // opens wait until it is false again
    int opensStarted = 0;
    std::vector<std::pair<std::string, int>> opened;  // node, descriptor
    // Descriptor, thread. Kept open until the next reset, so that no two
    // opens of a test get the same number.
    std::map<int, std::thread::id> closedOn;
    std::set<std::thread::id> callThreads;  // of every open and close
    int refuseEventfd = 0;                  // errno to refuse with

    void reset() {
        std::lock_guard lock(mutex);
        for (const auto& [fd, thread] : closedOn) {
            ::close(fd);
        }
        held = false;
        opensStarted = 0;
        opened.clear();
        closedOn.clear();
        callThreads.clear();
        refuseEventfd = 0;
    }
    void hold(bool on) {
        std::lock_guard lock(mutex);
        held = on;
        changed.notify_all();
    }
    template <typename Predicate>
    bool waitFor(Predicate done) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 10s, done);
    }
    int fdOpenedFor(std::size_t call) {
        std::lock_guard lock(mutex);
        return call < opened.size() ? opened[call].second : -1;
    }
    bool closed(int fd) {
        std::lock_guard lock(mutex);
        return closedOn.contains(fd);
    }
};

Kernel kernel;

const NodeCalls kCalls{
    [](const char* path, int) {
        std::unique_lock lock(kernel.mutex);
        ++kernel.opensStarted;
        kernel.callThreads.insert(std::this_thread::get_id());
        kernel.changed.notify_all();
        kernel.changed.wait(lock, [] { return !kernel.held; });
        const int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        kernel.opened.emplace_back(path, fd);
        kernel.changed.notify_all();
        return fd;
    },
    [](int fd) {
        std::lock_guard lock(kernel.mutex);
        kernel.callThreads.insert(std::this_thread::get_id());
        kernel.closedOn.emplace(fd, std::this_thread::get_id());
        kernel.changed.notify_all();
        return 0;
    },
    [](unsigned int initial, int flags) {
        std::lock_guard lock(kernel.mutex);
        if (kernel.refuseEventfd != 0) {
            errno = kernel.refuseEventfd;
            return -1;
        }
        return ::eventfd(initial, flags);
    },
};

constexpr int kFlags = O_RDWR | O_CLOEXEC | O_NONBLOCK;

// Every job posted so far has run.
void workerDrained() {
    std::mutex m;
    std::condition_variable cv;
    bool ran = false;
    NodeWorker::post([&] {
        std::lock_guard lock(m);
        ran = true;
        cv.notify_all();
    });
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return ran; })) << "the worker never got to it";
}

bool readable(int fd, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, timeoutMs) == 1;
}

class NodeOpenerTest : public ::testing::Test {
protected:
    void SetUp() override { kernel.reset(); }
    void TearDown() override {
        kernel.hold(false);
        workerDrained();
        kernel.reset();
    }
};

// Card A's open waits in the kernel; A is pulled out and card B plugged in,
// and the kernel gives B the node A had. B must get the descriptor opened
// for B, never the one opened for A, even before a listing has let A go.
TEST_F(NodeOpenerTest, AReplugOnTheSameNodeNeverTakesTheOldDevicesDescriptor) {
    const std::string a = "/sys/devices/usb1/1-1/0003:0000:0016.0004/hidraw/hidraw3";
    const std::string b = "/sys/devices/usb1/1-1/0003:0000:0016.0005/hidraw/hidraw3";
    const std::string node = "/dev/hidraw3";
    NodeOpener opener(kCalls);
    kernel.hold(true);
    EXPECT_FALSE(opener.take(a, node, kFlags, 10ms)) << "held in the kernel";
    ASSERT_TRUE(kernel.waitFor([] { return kernel.opensStarted == 1; }));
    EXPECT_FALSE(opener.take(b, node, kFlags, 10ms)) << "waits behind A's open";
    kernel.hold(false);
    workerDrained();
    ASSERT_EQ(kernel.opened.size(), 2u);
    ASSERT_TRUE(readable(opener.readyFd(), 0)) << "no notice that the opens ended";
    opener.clearReady();

    const auto forB = opener.take(b, node, kFlags, 0ms);
    ASSERT_TRUE(forB);
    EXPECT_EQ(forB->fd, kernel.fdOpenedFor(1)) << "B was given A's descriptor";
    EXPECT_TRUE(opener.pending(a));
    EXPECT_FALSE(opener.pending(b));

    opener.keepOnly([&](const std::string& device) { return device == b; });  // the next listing
    EXPECT_FALSE(opener.pending(a));
    ASSERT_TRUE(kernel.waitFor([] { return !kernel.closedOn.empty(); }));
    EXPECT_TRUE(kernel.closed(kernel.fdOpenedFor(0))) << "A's descriptor was not closed";
    EXPECT_FALSE(kernel.closed(forB->fd));
    ::close(forB->fd);
}

// An open that ended within its wait is taken there and then, with no
// notice; one that ended after its wait leaves a notice, and is taken once.
TEST_F(NodeOpenerTest, AnOpenIsTakenWithinItsWaitOrOnceItsNoticeCame) {
    const std::string device = "/sys/devices/virtual/misc/uhid/0003:0000:0016.0001/hidraw/hidraw0";
    NodeOpener opener(kCalls);
    const auto atOnce = opener.take(device, "/dev/hidraw0", kFlags, 10s);
    ASSERT_TRUE(atOnce);
    EXPECT_GE(atOnce->fd, 0);
    EXPECT_FALSE(readable(opener.readyFd(), 0)) << "a notice for an open taken within its wait";
    ::close(atOnce->fd);

    kernel.hold(true);
    EXPECT_FALSE(opener.take(device, "/dev/hidraw0", kFlags, 10ms));
    EXPECT_TRUE(opener.pending(device));
    EXPECT_FALSE(opener.take(device, "/dev/hidraw0", kFlags, 10ms)) << "still in the kernel";
    kernel.hold(false);
    ASSERT_TRUE(readable(opener.readyFd(), 10000));
    opener.clearReady();
    EXPECT_FALSE(readable(opener.readyFd(), 0)) << "the notice was not taken";
    const auto later = opener.take(device, "/dev/hidraw0", kFlags, 0ms);
    ASSERT_TRUE(later);
    EXPECT_EQ(later->fd, kernel.fdOpenedFor(1));
    EXPECT_EQ(kernel.opensStarted, 2) << "one open per take that found none";
    ::close(later->fd);
}

// A descriptor nobody takes is closed, and never by the caller: closing a
// hidraw node waits in the kernel as opening one does.
TEST_F(NodeOpenerTest, WhatNobodyTakesIsClosedOnTheWorker) {
    const std::string device = "/sys/devices/usb1/1-1/0003:0000:0016.0007/hidraw/hidraw1";
    struct Case {
        const char* name;
        bool endsFirst;        // the open has ended before it is let go
        bool openerDestroyed;  // let go by the opener's end, not by a listing
    };
    for (const Case c : {Case{"let go while in the kernel", false, false},
                         Case{"let go after it ended", true, false},
                         Case{"opener ends while in the kernel", false, true},
                         Case{"opener ends after it ended", true, true}}) {
        SCOPED_TRACE(c.name);
        kernel.reset();
        {
            NodeOpener opener(kCalls);
            kernel.hold(true);
            EXPECT_FALSE(opener.take(device, "/dev/hidraw1", kFlags, 0ms));
            if (c.endsFirst) {
                kernel.hold(false);
                ASSERT_TRUE(readable(opener.readyFd(), 10000));
            }
            if (!c.openerDestroyed) {
                opener.keepOnly([](const std::string&) { return false; });
                EXPECT_FALSE(opener.pending(device));
            }
        }
        kernel.hold(false);
        ASSERT_TRUE(kernel.waitFor([] { return !kernel.closedOn.empty(); })) << "never closed";
        std::lock_guard lock(kernel.mutex);
        ASSERT_EQ(kernel.opened.size(), 1u);
        const auto closed = kernel.closedOn.find(kernel.opened[0].second);
        ASSERT_NE(closed, kernel.closedOn.end());
        EXPECT_NE(closed->second, std::this_thread::get_id()) << "closed on the caller's thread";
    }
}

// A handle's node is closed on the worker too, whether the handle goes
// before or after its writer thread.
TEST_F(NodeOpenerTest, AHandleClosesItsNodeOnTheWorker) {
    for (const bool written : {false, true}) {
        SCOPED_TRACE(written ? "after a write" : "never written");
        kernel.reset();
        const int fd = kCalls.open("/dev/hidraw2", kFlags);
        ASSERT_GE(fd, 0);
        int error = -1;
        auto handle = HidrawHandle::adopt(fd, false, error, kCalls);
        ASSERT_TRUE(handle);
        EXPECT_EQ(error, 0);
        if (written) {
            const uint8_t report[] = {0x00, 'a'};
            handle->startWrite(report);
            ASSERT_TRUE(readable(handle->writeWaitable(), 10000));
            const auto result = handle->finishWrite();
            ASSERT_TRUE(result);
            EXPECT_TRUE(result->ok());
        }
        handle.reset();
        ASSERT_TRUE(kernel.waitFor([fd] { return kernel.closedOn.contains(fd); }));
        std::lock_guard lock(kernel.mutex);
        EXPECT_NE(kernel.closedOn[fd], std::this_thread::get_id()) << "closed on the caller";
    }
}

// Every open and close of the process runs on one thread, however many
// nodes come and go: no thread per call.
TEST_F(NodeOpenerTest, EveryOpenAndCloseRunsOnTheOneWorkerThread) {
    NodeOpener opener(kCalls);
    for (int i = 0; i < 40; ++i) {
        const std::string device = "/sys/devices/virtual/hidraw" + std::to_string(i);
        std::optional<NodeOpener::Outcome> outcome =
            opener.take(device, "/dev/hidraw" + std::to_string(i), kFlags, 10s);
        ASSERT_TRUE(outcome);
        int error = 0;
        auto handle = HidrawHandle::adopt(outcome->fd, false, error, kCalls);
        ASSERT_TRUE(handle);
    }
    workerDrained();
    std::lock_guard lock(kernel.mutex);
    EXPECT_EQ(kernel.closedOn.size(), 40u);
    ASSERT_EQ(kernel.callThreads.size(), 1u) << "opens and closes ran on several threads";
    EXPECT_NE(*kernel.callThreads.begin(), std::this_thread::get_id());
}

// A handle whose writes could never tell their end is no handle: the open
// fails, with the reason, and the node is closed.
TEST_F(NodeOpenerTest, AHandleWithoutItsEventfdIsRefused) {
    for (const int refusal : {EMFILE, ENFILE, ENOMEM}) {
        SCOPED_TRACE(refusal);
        kernel.reset();
        kernel.refuseEventfd = refusal;
        const int fd = kCalls.open("/dev/hidraw4", kFlags);
        ASSERT_GE(fd, 0);
        int error = 0;
        EXPECT_FALSE(HidrawHandle::adopt(fd, false, error, kCalls));
        EXPECT_EQ(error, refusal);
        EXPECT_TRUE(kernel.waitFor([fd] { return kernel.closedOn.contains(fd); }))
            << "the node was left open";
    }
}

}  // namespace
}  // namespace hid
