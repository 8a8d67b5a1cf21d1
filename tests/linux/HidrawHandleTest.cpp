// The hidraw handle, and the controller's reading of it, on descriptors that
// stand in for a hidraw node: a SEQPACKET socket pair (one report per read,
// like hidraw) and a pseudo-terminal, whose master side, like hidraw after
// an unplug, hands out what is queued and then fails with EIO.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <QAbstractEventDispatcher>
#include <QObject>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "HidrawHandle.h"
#include "Pump.h"
#include "ReportReader.h"

namespace hid {
namespace {

using Bytes = std::vector<uint8_t>;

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
        int error = 0;
        auto handle = HidrawHandle::adopt(deviceFd_, numbered, error);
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

bool pollsReadable(const HidHandle& handle) {
    pollfd fd{handle.waitable(), POLLIN, 0};
    return ::poll(&fd, 1, 0) == 1;
}

struct Read {
    ReadStatus status;
    uint8_t reportId = 0;
    Bytes data;
    int error = 0;
};

Read readOne(HidHandle& handle) {
    Bytes buffer(handle.maxReportSize(), 0xAA);
    const ReadResult result = handle.read(buffer);
    return {result.status, result.reportId, Bytes(result.data.begin(), result.data.end()),
            result.error};
}

TEST(HidrawHandleTest, ReportsSplitByNumbering) {
    struct Case {
        bool numbered;
        Bytes sent;
        uint8_t reportId;
        Bytes data;
    };
    Bytes longest(HidrawHandle::kMaxReportSize);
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
        EXPECT_FALSE(pollsReadable(*handle));
        EXPECT_EQ(readOne(*handle).status, ReadStatus::Empty) << "a read never waits";
        // Two reports queued come out one per read, in order, then nothing.
        ASSERT_TRUE(node.send(c.sent));
        ASSERT_TRUE(node.send(c.sent));
        EXPECT_TRUE(pollsReadable(*handle));
        for (int i = 0; i < 2; ++i) {
            const Read r = readOne(*handle);
            ASSERT_EQ(r.status, ReadStatus::Report);
            EXPECT_EQ(r.reportId, c.reportId);
            EXPECT_EQ(r.data, c.data);
        }
        EXPECT_EQ(readOne(*handle).status, ReadStatus::Empty);
        EXPECT_FALSE(pollsReadable(*handle));
    }
}

TEST(HidrawHandleTest, AdoptedDescriptorDoesNotBlock) {
    FakeNode node;
    auto handle = node.open(false);
    ASSERT_TRUE(handle);
    EXPECT_NE(::fcntl(handle->waitable(), F_GETFL) & O_NONBLOCK, 0);
}

// However a node ends, what it still queued comes first, then Gone, and
// Gone again at every later read (a caller that read once more would not
// block or spin), with the reason kept.
TEST(HidrawHandleTest, EndsAfterWhatWasQueued) {
    {
        SCOPED_TRACE("hang-up");
        FakeNode node;
        auto handle = node.open(false);
        ASSERT_TRUE(handle);
        ASSERT_TRUE(node.send({0x01, 0x02}));
        node.hangUp();
        EXPECT_TRUE(pollsReadable(*handle));
        EXPECT_EQ(readOne(*handle).data, (Bytes{0x01, 0x02}));
        for (int i = 0; i < 2; ++i) {
            const Read r = readOne(*handle);
            EXPECT_EQ(r.status, ReadStatus::Gone);
            EXPECT_EQ(r.error, 0) << "an orderly end";
        }
    }
    {
        SCOPED_TRACE("EIO, as hidraw after an unplug");
        int master = -1;
        int slave = -1;
        termios raw{};
        ::cfmakeraw(&raw);
        ASSERT_EQ(::openpty(&master, &slave, nullptr, &raw, nullptr), 0);
        int error = 0;
        auto handle = HidrawHandle::adopt(master, true, error);
        ASSERT_TRUE(handle);
        const uint8_t report[] = {0x03, 0x10, 0x20};
        ASSERT_EQ(::write(slave, report, sizeof report), static_cast<ssize_t>(sizeof report));
        ::close(slave);
        const Read first = readOne(*handle);
        ASSERT_EQ(first.status, ReadStatus::Report);
        EXPECT_EQ(first.reportId, 0x03);
        EXPECT_EQ(first.data, (Bytes{0x10, 0x20}));
        for (int i = 0; i < 2; ++i) {
            const Read r = readOne(*handle);
            EXPECT_EQ(r.status, ReadStatus::Gone);
            EXPECT_EQ(r.error, EIO);
        }
    }
}

// Waits for the write in progress to end, as the output queue does.
WriteResult finished(HidrawHandle& handle) {
    std::optional<WriteResult> result;
    EXPECT_TRUE(testutil::pumpUntil([&] {
        pollfd p{handle.writeWaitable(), POLLIN, 0};
        return ::poll(&p, 1, 0) == 1 && (result = handle.finishWrite()).has_value();
    }));
    return result.value_or(WriteResult{});
}

TEST(HidrawHandleTest, WriteSendsBufferAsIsOrKeepsTheError) {
    FakeNode node;
    auto handle = node.open(false);
    ASSERT_TRUE(handle);
    EXPECT_FALSE(handle->finishWrite()) << "none started";
    const uint8_t report[] = {0x00, 'b', 0x01, 0x80};
    handle->startWrite(report);
    const WriteResult sent = finished(*handle);
    EXPECT_EQ(sent.written, static_cast<long>(sizeof report));
    EXPECT_EQ(sent.error, 0);
    EXPECT_EQ(node.receive(), Bytes(report, report + sizeof report));
    EXPECT_FALSE(handle->finishWrite()) << "a result is taken once";

    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ::close(fds[1]);
    // The read end of a pipe refuses writes.
    int error = 0;
    auto refusing = HidrawHandle::adopt(fds[0], false, error);
    ASSERT_TRUE(refusing);
    refusing->startWrite(report);
    const WriteResult refused = finished(*refusing);
    EXPECT_FALSE(refused.ok());
    EXPECT_EQ(refused.written, -1);
    EXPECT_EQ(refused.error, EBADF);
    EXPECT_FALSE(refused.timedOut);
}

// A node that does not take the report keeps the write in progress on the
// handle's own thread: the caller goes on, and closing the handle does not
// wait for it.
TEST(HidrawHandleTest, AWriteThatWaitsNeverHoldsTheCaller) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ASSERT_GT(::fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
    int error = 0;
    auto handle = HidrawHandle::adopt(fds[1], false, error);
    ASSERT_TRUE(handle);
    // Fill the pipe: the next write has to wait for a reader.
    const std::vector<uint8_t> fill(4096, 0xAA);
    handle->startWrite(fill);
    EXPECT_EQ(finished(*handle).written, 4096);

    const uint8_t report[] = {0x00, 'b', 0x01, 0x02};
    handle->startWrite(report);
    testutil::settle();
    EXPECT_FALSE(handle->finishWrite()) << "still waiting for the node";

    std::vector<uint8_t> drained(4096);
    ASSERT_EQ(::read(fds[0], drained.data(), drained.size()), 4096);
    const WriteResult sent = finished(*handle);
    EXPECT_EQ(sent.written, static_cast<long>(sizeof report));
    uint8_t got[sizeof report] = {};
    ASSERT_EQ(::read(fds[0], got, sizeof got), static_cast<ssize_t>(sizeof got));
    EXPECT_EQ(Bytes(got, got + sizeof got), Bytes(report, report + sizeof report));

    // Stuck again, and closed meanwhile: the destructor returns at once.
    handle->startWrite(fill);
    EXPECT_EQ(finished(*handle).written, 4096);
    handle->startWrite(report);
    handle.reset();
    ASSERT_EQ(::read(fds[0], drained.data(), drained.size()), 4096);
    // The thread finishes the write whole and then closes the node.
    pollfd p{fds[0], POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    ASSERT_EQ(::read(fds[0], got, sizeof got), static_cast<ssize_t>(sizeof got));
    EXPECT_EQ(Bytes(got, got + sizeof got), Bytes(report, report + sizeof report));
    EXPECT_EQ(::poll(&p, 1, 5000), 1);
    EXPECT_EQ(::read(fds[0], got, sizeof got), 0) << "the node was closed after the write";
    ::close(fds[0]);
}

// The controller's reading of a real descriptor through the event loop.
TEST(HidrawReading, DeliversOnTheEventLoopAndStopsAtTheEnd) {
    FakeNode node;
    auto handle = node.open(true);
    ASSERT_TRUE(handle);
    QObject owner;
    std::vector<Bytes> seen;
    auto reader =
        ReportReader::start(*handle, &owner, [&](uint8_t id, std::span<const uint8_t> data) {
            Bytes report{id};
            report.insert(report.end(), data.begin(), data.end());
            seen.push_back(report);
        });
    testutil::settle();
    EXPECT_TRUE(seen.empty());
    const int many = ReportReader::kReportsPerWake * 2 + 5;
    for (int i = 0; i < many; ++i) {
        ASSERT_TRUE(node.send({1, static_cast<uint8_t>(i)}));
    }
    testutil::settle();
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(many));
    for (int i = 0; i < many; ++i) {
        EXPECT_EQ(seen[i], (Bytes{1, static_cast<uint8_t>(i)}));
    }
    ASSERT_TRUE(node.send({2, 0x42}));
    node.hangUp();
    testutil::settle();
    EXPECT_EQ(seen.back(), (Bytes{2, 0x42})) << "queued before the end, still delivered";
    EXPECT_FALSE(reader->isReading());
    EXPECT_FALSE(QAbstractEventDispatcher::instance()->processEvents(QEventLoop::AllEvents))
        << "the hung-up descriptor is still being watched";
}

}  // namespace
}  // namespace hid
