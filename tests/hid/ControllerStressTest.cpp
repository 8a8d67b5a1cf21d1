// The controller while other threads send reports: releases in the middle
// of a flood, a flooding device next to a quiet one, and tearing the
// controller down while every device floods. Also run under
// ThreadSanitizer: the in-memory system is fed from other threads.
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ControllerRig.h"
#include "Pump.h"
#include "ReportReader.h"

using fake::FakeHidSystem;
using hid::HidDevice;
using hid::HidDeviceController;
using testutil::pumpUntil;
using testutil::Rig;
using testutil::settle;

// Reads run on the controller's thread, whichever thread the report came
// from; a device that floods cannot hold back another one.
TEST(ControllerStress, ReadOnTheControllersThreadAndFairlyBetweenDevices) {
    Rig rig;
    const std::string flooding = rig.system.plug(fake::card("a\\0001"));
    const std::string quiet = rig.system.plug(fake::card("b\\0002"));
    rig.attachLoggers();
    ASSERT_NE(rig.controller.claim(), nullptr);
    ASSERT_NE(rig.controller.claim(), nullptr);
    std::vector<std::string> order;
    bool offThread = false;
    rig.controller.setOnDeviceData([&](HidDevice& d, uint8_t, const uint8_t*, uint16_t) {
        offThread = offThread || QThread::currentThread() != rig.controller.thread();
        order.push_back(d.instance());
    });
    std::thread sender([&] {
        for (int i = 0; i < 1000; ++i) {
            rig.system.inject(flooding, 0, {static_cast<uint8_t>(i)});
        }
        rig.system.inject(quiet, 0, {1});
    });
    sender.join();
    settle();
    ASSERT_EQ(order.size(), 1001U);
    EXPECT_FALSE(offThread);
    const auto quietAt = std::find(order.begin(), order.end(), quiet) - order.begin();
    EXPECT_LE(quietAt, 2 * hid::ReportReader::kReportsPerWake)
        << "the quiet device waited for the whole flood";
}

// Releasing a device whose reader is in the middle of handing a report over
// must neither deadlock nor lose track of the report: run it many times
// while another thread floods the device.
TEST(ControllerStress, ReleaseDuringReportFloodNeverDeadlocks) {
    Rig rig;
    rig.attachLoggers();
    std::atomic<int> delivered{0};
    rig.controller.setOnDeviceData(
        [&](HidDevice&, uint8_t, const uint8_t*, uint16_t) { delivered.fetch_add(1); });
    for (int round = 0; round < 200; ++round) {
        const std::string a = rig.system.plug(fake::card("a\\0001"));
        HidDevice* d = rig.controller.claim();
        ASSERT_NE(d, nullptr);
        std::atomic<bool> stop{false};
        std::thread flood([&] {
            while (!stop.load()) {
                rig.system.inject(a, 0, {1, 2, 3, 4, 5, 6, 7, 8});
                std::this_thread::yield();
            }
        });
        const int before = delivered.load();
        ASSERT_TRUE(pumpUntil([&] { return delivered.load() > before + (round % 3); }));
        rig.controller.release(d);  // present: reader stops, handle closes
        if (round % 2 == 0) {
            ASSERT_EQ(rig.controller.claim(), d);
            rig.system.unplug(a, /*notify=*/false);
            rig.system.notifyChange();
            rig.controller.release(d);  // gone: destroyed
        } else {
            rig.system.unplug(a);
        }
        stop = true;
        flood.join();
        ASSERT_EQ(rig.controller.count(), 0U);
    }
}

TEST(ControllerStress, DestroyingTheControllerStopsBusyReaders) {
    FakeHidSystem system;
    std::vector<std::string> devices;
    for (int i = 0; i < 4; ++i) {
        devices.push_back(system.plug(fake::card("x\\000" + std::to_string(i))));
    }
    std::atomic<bool> stop{false};
    std::thread flood([&] {
        while (!stop.load()) {
            for (const auto& dev : devices) {
                system.inject(dev, 0, {9});
            }
            std::this_thread::yield();
        }
    });
    {
        HidDeviceController controller(system);
        controller.setOnDeviceChange([&] {
            while (controller.claim() != nullptr) {
            }
        });
        int delivered = 0;
        controller.setOnDeviceData(
            [&](HidDevice&, uint8_t, const uint8_t*, uint16_t) { ++delivered; });
        ASSERT_TRUE(pumpUntil([&] { return delivered > 100; }));
    }
    stop = true;
    flood.join();
    for (const auto& dev : devices) {
        EXPECT_EQ(system.openHandles(dev), 0);
    }
}
