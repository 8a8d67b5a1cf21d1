// LinuxHidSystem on whatever this machine has: it needs no device to list,
// and never opens what it did not list. How it takes in the monitor's events
// is shown in ChangeMonitorTest; the real kernel's events reach it in the
// end-to-end tests (tests/vm).
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <cerrno>

#include "LinuxHidSystem.h"

namespace hid {
namespace {

TEST(LinuxHidSystemTest, ListsConsistentlyAndOpensOnlyListedDevices) {
    LinuxHidSystem system;
    int changes = 0;
    system.setChangeCallback([&changes] { ++changes; });
    QCoreApplication::processEvents();

    const std::vector<DeviceInfo> first = system.enumerate();
    const std::vector<DeviceInfo> second = system.enumerate();
    ASSERT_EQ(first.size(), second.size());
    for (std::size_t i = 0; i < first.size(); ++i) {
        SCOPED_TRACE(first[i].instance);
        EXPECT_EQ(second[i].instance, first[i].instance);
        EXPECT_EQ(second[i].driverKey, first[i].driverKey);
        EXPECT_EQ(first[i].instance.rfind("/sys/", 0), 0u);
        ASSERT_GE(first[i].driverKey.size(), 5u);
        EXPECT_EQ(first[i].driverKey[first[i].driverKey.size() - 5], '\\');
    }

    DeviceInfo stranger;
    stranger.instance = "/sys/devices/virtual/misc/uhid/0003:0000:0016.FFFF/hidraw/hidraw99";
    const OpenResult result = system.open(stranger);
    EXPECT_EQ(result.status, OpenStatus::Failed);
    EXPECT_EQ(result.error, ENODEV);
    EXPECT_FALSE(result.handle);

    QCoreApplication::processEvents();
    EXPECT_EQ(changes, 0) << "no device came or went, yet a change was reported";
    system.setChangeCallback({});
    QCoreApplication::processEvents();
}

}  // namespace
}  // namespace hid
