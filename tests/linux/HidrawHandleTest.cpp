// The hidraw read/write loop, run on descriptors that stand in for a hidraw
// node: a SEQPACKET socket pair (one report per read, like hidraw) and a
// pseudo-terminal, whose master side, like hidraw after an unplug, hands out
// what is queued and then fails with EIO.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "HidrawHandle.h"

namespace hid {
namespace {

using Bytes = std::vector<uint8_t>;

// A read() on its own thread.
class Reader {
public:
    explicit Reader(HidHandle& handle)
        : thread_([this, &handle] {
              tid_.store(static_cast<pid_t>(::syscall(SYS_gettid)));
              status = handle.read(reportId, data);
              done.store(true);
          }) {}
    ~Reader() {
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    pid_t tid() const {
        while (tid_.load() == 0) {
            std::this_thread::yield();
        }
        return tid_.load();
    }
    pthread_t nativeHandle() { return thread_.native_handle(); }
    void join() { thread_.join(); }

    ReadStatus status = ReadStatus::Gone;
    uint8_t reportId = 0xEE;
    Bytes data;
    std::atomic<bool> done{false};

    // Waits until the reader sleeps in the kernel (state S), which for it
    // means it blocks in poll(). False if it returned from read() instead, or
    // after ten seconds of neither.
    bool waitUntilBlocked() const {
        const std::string path = "/proc/self/task/" + std::to_string(tid()) + "/stat";
        for (int i = 0; i < 10000 && !done.load(); ++i) {
            std::ifstream stat(path);
            std::string line;
            std::getline(stat, line);
            const auto close = line.rfind(')');
            if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S') {
                return !done.load();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }

private:
    std::atomic<pid_t> tid_{0};
    std::thread thread_;
};

// A socket pair: the device end goes into the handle, the test plays the
// device on the other.
class FakeNode {
public:
    FakeNode() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) == 0) {
            deviceFd_ = fds[0];
            peer_ = fds[1];
        }
    }
    ~FakeNode() {
        closeFd(peer_);
        closeFd(deviceFd_);
    }
    FakeNode(const FakeNode&) = delete;
    FakeNode& operator=(const FakeNode&) = delete;

    // The handle owns the device end from now on.
    std::unique_ptr<HidrawHandle> open(bool numbered) {
        if (deviceFd_ < 0) {
            return nullptr;
        }
        auto handle = HidrawHandle::adopt(deviceFd_, numbered);
        deviceFd_ = -1;
        return handle;
    }

    bool send(const Bytes& report) {
        return ::send(peer_, report.data(), report.size(), 0) ==
               static_cast<ssize_t>(report.size());
    }

    Bytes receive() {
        Bytes bytes(64);
        const ssize_t n = ::recv(peer_, bytes.data(), bytes.size(), 0);
        bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return bytes;
    }

    void hangUp() { closeFd(peer_); }

private:
    static void closeFd(int& fd) {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }

    int deviceFd_ = -1;
    int peer_ = -1;
};

TEST(HidrawHandleTest, ReportsSplitByNumbering) {
    struct Case {
        bool numbered;
        Bytes sent;
        uint8_t reportId;
        Bytes data;
    };
    Bytes longest(HidrawHandle::kReadBufferSize);
    for (std::size_t i = 0; i < longest.size(); ++i) {
        longest[i] = static_cast<uint8_t>(i * 7);
    }
    const Case cases[] = {
        {false, {0x05, 'a', 'b', 'c'}, 0, {0x05, 'a', 'b', 'c'}},
        {false, longest, 0, longest},
        {true, {0x05, 'a', 'b', 'c'}, 5, {'a', 'b', 'c'}},
        {true, {0x02}, 2, {}},
        {true, longest, longest[0], Bytes(longest.begin() + 1, longest.end())},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.numbered ? "numbered, " : "unnumbered, ") +
                     std::to_string(c.sent.size()) + " bytes");
        FakeNode node;
        auto handle = node.open(c.numbered);
        ASSERT_TRUE(handle);
        // Two reports queued come out one per read, in order.
        ASSERT_TRUE(node.send(c.sent));
        ASSERT_TRUE(node.send(c.sent));
        for (int i = 0; i < 2; ++i) {
            uint8_t id = 0xEE;
            Bytes data{0xAA};  // whatever the buffer held before goes
            ASSERT_EQ(handle->read(id, data), ReadStatus::Report);
            EXPECT_EQ(id, c.reportId);
            EXPECT_EQ(data, c.data);
        }
    }
}

TEST(HidrawHandleTest, InterruptWakesBlockedReadAndStaysInterrupted) {
    FakeNode node;
    auto handle = node.open(true);
    ASSERT_TRUE(handle);
    Reader reader(*handle);
    ASSERT_TRUE(reader.waitUntilBlocked());
    handle->interrupt();
    reader.join();
    EXPECT_EQ(reader.status, ReadStatus::Interrupted);

    // Later reads return at once, even with a report waiting.
    ASSERT_TRUE(node.send({0x01, 0x02}));
    handle->interrupt();
    uint8_t id = 0;
    Bytes data;
    EXPECT_EQ(handle->read(id, data), ReadStatus::Interrupted);
    EXPECT_EQ(handle->read(id, data), ReadStatus::Interrupted);
}

TEST(HidrawHandleTest, InterruptBeforeReadReturnsAtOnce) {
    FakeNode node;
    auto handle = node.open(false);
    ASSERT_TRUE(handle);
    handle->interrupt();
    uint8_t id = 0;
    Bytes data;
    EXPECT_EQ(handle->read(id, data), ReadStatus::Interrupted);
}

std::atomic<int> signalsCaught{0};
extern "C" void countSignal(int) {
    signalsCaught.fetch_add(1);
}

TEST(HidrawHandleTest, SignalDuringReadIsNotAnEnd) {
    struct sigaction action {};
    action.sa_handler = countSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: poll() fails with EINTR
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

    FakeNode node;
    auto handle = node.open(true);
    ASSERT_TRUE(handle);
    Reader reader(*handle);
    ASSERT_TRUE(reader.waitUntilBlocked());
    const int before = signalsCaught.load();
    ASSERT_EQ(::pthread_kill(reader.nativeHandle(), SIGUSR1), 0);
    while (signalsCaught.load() == before) {
        std::this_thread::yield();
    }
    // The reader went back to waiting instead of giving up.
    ASSERT_TRUE(reader.waitUntilBlocked());
    ASSERT_TRUE(node.send({0x07, 0x42}));
    reader.join();
    EXPECT_EQ(reader.status, ReadStatus::Report);
    EXPECT_EQ(reader.reportId, 7);
    EXPECT_EQ(reader.data, Bytes{0x42});

    ::sigaction(SIGUSR1, &previous, nullptr);
}

TEST(HidrawHandleTest, HangUpWhileBlockedIsGone) {
    FakeNode node;
    auto handle = node.open(false);
    ASSERT_TRUE(handle);
    Reader reader(*handle);
    ASSERT_TRUE(reader.waitUntilBlocked());
    node.hangUp();
    reader.join();
    EXPECT_EQ(reader.status, ReadStatus::Gone);

    // And it stays gone: every later read returns instead of spinning.
    uint8_t id = 0;
    Bytes data;
    EXPECT_EQ(handle->read(id, data), ReadStatus::Gone);
}

// Like hidraw after an unplug: the reports queued before are still handed
// out, then reads fail with EIO and poll() reports a hang-up.
TEST(HidrawHandleTest, QueuedReportThenEioIsGone) {
    int master = -1;
    int slave = -1;
    termios raw{};
    ::cfmakeraw(&raw);
    ASSERT_EQ(::openpty(&master, &slave, nullptr, &raw, nullptr), 0);
    auto handle = HidrawHandle::adopt(master, true);
    ASSERT_TRUE(handle);

    const uint8_t report[] = {0x03, 0x10, 0x20};
    ASSERT_EQ(::write(slave, report, sizeof report), static_cast<ssize_t>(sizeof report));
    ::close(slave);

    uint8_t id = 0;
    Bytes data;
    ASSERT_EQ(handle->read(id, data), ReadStatus::Report);
    EXPECT_EQ(id, 0x03);
    EXPECT_EQ(data, (Bytes{0x10, 0x20}));
    EXPECT_EQ(handle->read(id, data), ReadStatus::Gone);
    EXPECT_EQ(handle->read(id, data), ReadStatus::Gone);
}

TEST(HidrawHandleTest, WriteSendsBufferAsIs) {
    FakeNode node;
    auto handle = node.open(false);
    ASSERT_TRUE(handle);
    const uint8_t report[] = {0x00, 'b', 0x01, 0x80};
    EXPECT_EQ(handle->write(report, sizeof report), static_cast<long>(sizeof report));
    EXPECT_EQ(node.receive(), Bytes(report, report + sizeof report));
}

TEST(HidrawHandleTest, FailedWriteIsMinusOne) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ::close(fds[1]);
    // The read end of a pipe refuses writes, as a node does after an unplug.
    auto handle = HidrawHandle::adopt(fds[0], false);
    ASSERT_TRUE(handle);
    const uint8_t report[] = {0x00, 'a'};
    EXPECT_EQ(handle->write(report, sizeof report), -1);
}

}  // namespace
}  // namespace hid
