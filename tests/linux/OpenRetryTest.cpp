// How a refused open of a hidraw node is judged, and how long a node counts
// as new.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "OpenRetry.h"

namespace hid {
namespace {

TEST(OpenRetryTest, OpenErrors) {
    struct Case {
        int error;
        bool appearedJustNow;
        OpenStatus status;
    };
    const Case cases[] = {
        {EACCES, true, OpenStatus::NotYet}, {EACCES, false, OpenStatus::NoAccess},
        {EPERM, true, OpenStatus::NotYet},  {EPERM, false, OpenStatus::NoAccess},
        {ENOENT, true, OpenStatus::Failed}, {ENODEV, false, OpenStatus::Failed},
        {ENXIO, false, OpenStatus::Failed}, {EBUSY, true, OpenStatus::Failed},
        {EIO, false, OpenStatus::Failed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("errno " + std::to_string(c.error) + (c.appearedJustNow ? " new" : " old"));
        EXPECT_EQ(classifyOpenError(c.error, c.appearedJustNow), c.status);
    }
}

TEST(OpenRetryTest, RecentNodesCountAsNewForOneSecond) {
    using namespace std::chrono_literals;
    const RecentNodes::Clock::time_point t0{};
    RecentNodes recent;
    recent.added("/dev/hidraw0", t0);
    recent.added("/dev/hidraw1", t0 + 600ms);

    EXPECT_TRUE(recent.isNew("/dev/hidraw0", t0));
    EXPECT_TRUE(recent.isNew("/dev/hidraw0", t0 + 999ms));
    EXPECT_FALSE(recent.isNew("/dev/hidraw0", t0 + 1000ms));
    EXPECT_FALSE(recent.isNew("/dev/hidraw2", t0));

    // Pruning drops only what is old by now.
    recent.prune(t0 + 1200ms);
    EXPECT_FALSE(recent.isNew("/dev/hidraw0", t0 + 500ms));
    EXPECT_TRUE(recent.isNew("/dev/hidraw1", t0 + 1200ms));

    // Removed, the node is not new; added again, the clock starts again.
    recent.removed("/dev/hidraw1");
    EXPECT_FALSE(recent.isNew("/dev/hidraw1", t0 + 1200ms));
    recent.added("/dev/hidraw1", t0 + 5s);
    EXPECT_TRUE(recent.isNew("/dev/hidraw1", t0 + 5500ms));
}

}  // namespace
}  // namespace hid
