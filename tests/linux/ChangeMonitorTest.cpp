// The change notifications of the hidraw system, driven through a socket
// pair that stands in for the udev monitor: the test announces events on one
// end ("add /dev/hidraw3"), the monitor watches the other.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "ChangeMonitor.h"
#include "Pump.h"

namespace hid {
namespace {

using testutil::settle;

struct EventPipe {
    int fds[2] = {-1, -1};

    EventPipe() { ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds); }
    ~EventPipe() {
        for (const int fd : fds) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
    EventPipe(const EventPipe&) = delete;
    EventPipe& operator=(const EventPipe&) = delete;

    // One event per message: its action, then its devnode if it names one.
    ChangeMonitor::Receive receiver() const {
        return [fd = fds[0]]() -> std::optional<DeviceEvent> {
            char text[256];
            const ssize_t n = ::recv(fd, text, sizeof text, 0);
            if (n <= 0) {
                return std::nullopt;
            }
            const std::string message(text, static_cast<std::size_t>(n));
            const auto space = message.find(' ');
            if (space == std::string::npos) {
                return DeviceEvent{message, ""};
            }
            return DeviceEvent{message.substr(0, space), message.substr(space + 1)};
        };
    }
};

class ChangeMonitorTest : public ::testing::Test {
protected:
    EventPipe pipe;
    ChangeMonitor monitor{pipe.fds[0], pipe.receiver()};
    int calls = 0;

    void SetUp() override { ASSERT_GE(pipe.fds[0], 0) << "no socket pair"; }

    void announce(const std::string& event) {
        ASSERT_EQ(::send(pipe.fds[1], event.data(), event.size(), 0),
                  static_cast<ssize_t>(event.size()));
    }
    void countCalls() {
        monitor.setCallback([this] { ++calls; });
    }
    bool isNew(const std::string& devnode) const {
        return monitor.isNew(devnode, RecentNodes::Clock::now());
    }
};

TEST_F(ChangeMonitorTest, EachBatchOfEventsIsReportedOnce) {
    countCalls();
    settle();
    EXPECT_EQ(calls, 0) << "no event, no change";
    announce("");  // readable, but no event in it (one the monitor filtered out)
    settle();
    EXPECT_EQ(calls, 0) << "a message without an event is no change";

    announce("add /dev/hidraw3");
    announce("add /dev/hidraw4");
    announce("remove /dev/hidraw4");
    settle();
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(isNew("/dev/hidraw3"));
    EXPECT_FALSE(isNew("/dev/hidraw4")) << "removed again";
    EXPECT_FALSE(isNew("/dev/hidraw5"));

    // Any event is a change; only adds and removes mark nodes.
    announce("change /dev/hidraw3");
    announce("bind /dev/hidraw8");
    announce("add");
    settle();
    EXPECT_EQ(calls, 2);
    EXPECT_TRUE(isNew("/dev/hidraw3"));
    EXPECT_FALSE(isNew("/dev/hidraw8"));
    EXPECT_FALSE(isNew(""));
}

TEST_F(ChangeMonitorTest, EventsBeforeTheCallbackAreReportedOnceItIsSet) {
    announce("add /dev/hidraw1");
    settle();
    EXPECT_FALSE(isNew("/dev/hidraw1")) << "nothing watches before a callback is set";
    countCalls();
    settle();
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(isNew("/dev/hidraw1"));
}

TEST_F(ChangeMonitorTest, ANewCallbackReplacesTheOldAndAnEmptyOneStopsTheReports) {
    countCalls();
    int second = 0;
    monitor.setCallback([&second] { ++second; });
    announce("add /dev/hidraw1");
    settle();
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(second, 1);

    monitor.setCallback({});
    announce("add /dev/hidraw2");
    settle();
    EXPECT_EQ(second, 1);
    EXPECT_TRUE(isNew("/dev/hidraw2")) << "the events are still taken in";
    EXPECT_EQ(monitor.drain(), 0) << "and none is left pending";
}

// A listing takes in what is pending: those events are about devices it
// sees as they are, and raise no change of their own.
TEST_F(ChangeMonitorTest, DrainTakesInPendingEventsWithoutReporting) {
    countCalls();
    announce("add /dev/hidraw6");
    announce("remove /dev/hidraw7");
    EXPECT_EQ(monitor.drain(), 2);
    EXPECT_TRUE(isNew("/dev/hidraw6"));
    settle();
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(monitor.drain(), 0);
}

TEST(ChangeMonitorWithoutAMonitor, TakesInNothingAndNeverReports) {
    ChangeMonitor none(-1, []() -> std::optional<DeviceEvent> {
        ADD_FAILURE() << "received from no monitor";
        return std::nullopt;
    });
    int calls = 0;
    none.setCallback([&calls] { ++calls; });
    EXPECT_EQ(none.drain(), 0);
    settle();
    EXPECT_EQ(calls, 0);
    EXPECT_FALSE(none.isNew("/dev/hidraw0", RecentNodes::Clock::now()));
}

}  // namespace
}  // namespace hid
