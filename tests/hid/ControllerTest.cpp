// The controller's contract, shown on the in-memory system.
#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "ControllerRig.h"
#include "FakeHidSystem.h"
#include "HidDeviceController.h"
#include "Pump.h"
#include "RefusedOpen.h"

using hid::HidDevice;
using testutil::letOpen;
using testutil::Log;
using testutil::otherDevice;
using testutil::pumpUntil;
using testutil::RefusedOpen;
using testutil::Rig;
using testutil::settle;

TEST(ControllerRefresh, AttachingTheChangeHandlerRefreshesAtOnce) {
    Rig rig;
    const std::string a = rig.system.plug(fake::card("a\\0001"), /*notify=*/false);
    EXPECT_EQ(rig.controller.count(), 0U) << "nothing is listed before a handler is attached";
    rig.attachLoggers();
    EXPECT_EQ(rig.take(), Log{"change"});
    EXPECT_EQ(rig.instances(), Log{a});
}

TEST(ControllerRefresh, AttachingWithNoDeviceRaisesNoChange) {
    Rig rig;
    rig.attachLoggers();
    EXPECT_TRUE(rig.take().empty());
}

TEST(ControllerRefresh, ForcedRefreshShortlyAfterCreation) {
    Rig rig;
    rig.attachLoggers();
    EXPECT_TRUE(rig.take().empty());
    QCoreApplication::processEvents();
    EXPECT_EQ(rig.take(), Log{"change"}) << "the posted refresh is forced: change with no device";
    QCoreApplication::processEvents();
    EXPECT_TRUE(rig.take().empty()) << "forced only once";
}

TEST(ControllerRefresh, NotificationWithoutChangeRaisesNothing) {
    Rig rig;
    rig.system.plug(fake::card("a\\0001"));
    rig.attachLoggers();
    QCoreApplication::processEvents();
    rig.take();
    rig.system.notifyChange();
    EXPECT_TRUE(rig.take().empty());
}

TEST(ControllerRefresh, UnplugEventsComeBeforeTheChangeInListOrder) {
    Rig rig;
    const std::string a = rig.system.plug(fake::card("a\\0001"));
    const std::string b = rig.system.plug(fake::card("b\\0002"));
    const std::string c = rig.system.plug(fake::card("c\\0003"));
    rig.attachLoggers();
    QCoreApplication::processEvents();
    rig.take();

    rig.system.unplug(c, false);
    rig.system.unplug(a, false);
    const std::string d = rig.system.plug(fake::card("d\\0004"), false);
    rig.system.notifyChange();
    EXPECT_EQ(rig.take(), (Log{"unplug " + a, "unplug " + c, "change"}));
    EXPECT_EQ(rig.instances(), (Log{b, d})) << "gone devices not handed out leave the list";
}

TEST(ControllerRefresh, UnpluggedDeviceStillValidInHandlerAndGoneAfterwards) {
    Rig rig;
    const std::string a = rig.system.plug(fake::card("key\\0007"));
    rig.attachLoggers();
    bool sawPluggedIn = true;
    std::string keySeen;
    rig.controller.setOnDeviceUnplug([&](HidDevice& d) {
        sawPluggedIn = d.isPluggedIn();
        keySeen = d.driverKey();
    });
    rig.system.unplug(a);
    EXPECT_FALSE(sawPluggedIn);
    EXPECT_EQ(keySeen, "key\\0007");
    EXPECT_EQ(rig.controller.count(), 0U);
}

TEST(ControllerRefresh, ChangeDuringRefreshIsNotLost) {
    Rig rig;
    std::string late;
    int changes = 0;
    rig.controller.setOnDeviceChange([&] {
        ++changes;
        if (late.empty()) {
            // Plugged in while the refresh that found the first card runs.
            late = rig.system.plug(fake::card("late\\0002"));
        }
    });
    rig.system.plug(fake::card("first\\0001"));
    EXPECT_EQ(rig.controller.count(), 2U) << "the late device is picked up right after";
    EXPECT_EQ(rig.instances().back(), late);
    EXPECT_EQ(changes, 2);
}

namespace {

class ControllerRefusedOpen : public ::testing::TestWithParam<RefusedOpen> {};

}  // namespace

// A device that refuses to open is left out and raises no change. One that
// failed outright is tried again at the next refresh; one that refused
// access right after it appeared (its permissions may not be in place yet)
// is tried again soon by the controller on its own.
TEST_P(ControllerRefusedOpen, IsLeftOutAndTriedAgain) {
    const RefusedOpen& c = GetParam();
    Rig rig;
    rig.attachLoggers();
    QCoreApplication::processEvents();
    rig.take();
    fake::DeviceSetup setup = fake::card("a\\0001");
    setup.access = c.status;
    const std::string a = rig.system.plug(setup);
    EXPECT_EQ(rig.controller.count(), 0U);
    EXPECT_TRUE(rig.take().empty());

    ASSERT_TRUE(letOpen(rig.system, a, c, [&] { return rig.controller.count() == 1; }))
        << "never tried again";
    EXPECT_EQ(rig.instances(), Log{a});
    EXPECT_EQ(rig.take(), Log{"change"});
    EXPECT_TRUE(rig.controller.device(0)->hasReadWriteAccess());
}

INSTANTIATE_TEST_SUITE_P(ControllerRefresh, ControllerRefusedOpen,
                         ::testing::ValuesIn(testutil::kRefusedOpens),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ControllerClaim, HandsOutInListOrderThenNone) {
    Rig rig;
    const std::string a = rig.system.plug(fake::card("a\\0001"));
    const std::string b = rig.system.plug(otherDevice(0x046d, 0xc077));
    rig.attachLoggers();
    HidDevice* first = rig.controller.claim();
    HidDevice* second = rig.controller.claim();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(first->instance(), a);
    EXPECT_EQ(second->instance(), b);
    EXPECT_EQ(second->vendorId(), 0x046d);
    EXPECT_EQ(second->productId(), 0xc077);
    EXPECT_EQ(rig.controller.claim(), nullptr);
    const std::string c = rig.system.plug(fake::card("c\\0003"));
    HidDevice* third = rig.controller.claim();
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(third->instance(), c) << "only devices not handed out before are offered";
}

TEST(ControllerClaim, ReleasingAGoneDeviceDestroysIt) {
    Rig rig;
    const std::string a = rig.system.plug(fake::card("a\\0001"));
    const std::string b = rig.system.plug(fake::card("b\\0002"));
    rig.attachLoggers();
    HidDevice* da = rig.controller.claim();
    ASSERT_NE(da, nullptr);
    rig.system.unplug(a);
    EXPECT_EQ(rig.instances(), (Log{a, b})) << "a handed-out device stays listed until released";
    EXPECT_FALSE(da->isPluggedIn());
    rig.system.notifyChange();
    EXPECT_EQ(rig.take(), (Log{"unplug " + a, "change"})) << "unplugged once only";
    rig.controller.release(da);
    EXPECT_EQ(rig.instances(), Log{b});
}

TEST(ControllerClaim, ReleasingFromTheUnplugHandler) {
    Rig rig;
    const std::string a = rig.system.plug(fake::card("a\\0001"));
    rig.controller.setOnDeviceChange([&] {
        while (rig.controller.claim() != nullptr) {
        }
    });
    rig.controller.setOnDeviceUnplug([&](HidDevice& d) { rig.controller.release(&d); });
    settle();  // the controller's own forced refresh, which claims it
    ASSERT_EQ(rig.controller.count(), 1U);
    ASSERT_TRUE(rig.controller.device(0)->isReading());
    rig.system.unplug(a);
    EXPECT_EQ(rig.controller.count(), 0U);
}

TEST(ControllerClaim, ReleasingAPresentDeviceClosesItAndOffersItAgain) {
    Rig rig;
    const std::string a = rig.system.plug(fake::card("a\\0001"));
    rig.attachLoggers();
    HidDevice* d = rig.controller.claim();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(rig.system.openHandles(a), 1);
    rig.controller.release(d);
    EXPECT_EQ(rig.system.openHandles(a), 0);
    EXPECT_EQ(rig.controller.count(), 1U);
    EXPECT_EQ(rig.controller.claim(), d);
    EXPECT_EQ(rig.system.openHandles(a), 1);
}

// A program that wants some devices only (pelgrid-ctl: cards) never opens
// the others, at the first refresh or at any later one.
TEST(ControllerFilter, RefusedDevicesAreNeverOpenedListedOrAnnounced) {
    Rig rig;
    rig.controller.setDeviceFilter(
        [](const hid::DeviceInfo& info) { return info.vendorId == 0x0000; });
    const std::string keyboard = rig.system.plug(otherDevice(0x046d, 0xc31c), /*notify=*/false);
    const std::string a = rig.system.plug(fake::card("a\\0001"), /*notify=*/false);
    rig.attachLoggers();
    EXPECT_EQ(rig.take(), Log{"change"});
    EXPECT_EQ(rig.instances(), Log{a});
    EXPECT_EQ(rig.system.openHandles(keyboard), 0);
    EXPECT_EQ(rig.system.openHandles(a), 1);

    const std::string mouse = rig.system.plug(otherDevice(0x046d, 0xc077));
    EXPECT_TRUE(rig.take().empty()) << "a refused device's arrival is no change";
    EXPECT_EQ(rig.system.openHandles(mouse), 0);
    rig.system.unplug(mouse);
    EXPECT_TRUE(rig.take().empty()) << "nor is its departure";

    HidDevice* claimed = rig.controller.claim();
    ASSERT_NE(claimed, nullptr);
    EXPECT_EQ(claimed->instance(), a);
    EXPECT_EQ(rig.controller.claim(), nullptr);
    EXPECT_EQ(rig.system.openHandles(keyboard), 0);

    // A filter that now refuses a listed device: it is gone.
    rig.controller.setDeviceFilter([](const hid::DeviceInfo&) { return false; });
    rig.system.notifyChange();
    EXPECT_EQ(rig.take(), (Log{"unplug " + a, "change"}));
    EXPECT_FALSE(claimed->isPluggedIn());
}

TEST(ControllerData, HandlerReachesDevicesListedBeforeAndAfter) {
    Rig rig;
    const std::string early = rig.system.plug(fake::card("early\\0001"));
    rig.attachLoggers();
    HidDevice* d1 = rig.controller.claim();
    ASSERT_NE(d1, nullptr);

    std::vector<std::string> seen;
    rig.controller.setOnDeviceData(
        [&](HidDevice& d, uint8_t id, const uint8_t* data, uint16_t size) {
            seen.push_back(d.instance() + " " + std::to_string(id) + " " + std::to_string(size) +
                           " " + std::to_string(size > 1 ? data[1] : -1));
        });
    const std::string late = rig.system.plug(fake::card("late\\0002"));
    ASSERT_NE(rig.controller.claim(), nullptr);

    rig.system.inject(early, 0, {0, 11, 0, 0, 0, 0, 0, 0});
    rig.system.inject(late, 3, {0, 22});
    ASSERT_TRUE(pumpUntil([&] { return seen.size() == 2; }));
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (Log{early + " 0 8 11", late + " 3 2 22"}));
}

TEST(ControllerData, ReportsOfOneDeviceArriveInOrderOneAtATime) {
    Rig rig;
    const std::string a = rig.system.plug(fake::card("a\\0001"));
    rig.attachLoggers();
    ASSERT_NE(rig.controller.claim(), nullptr);
    std::vector<int> order;
    bool inHandler = false;
    bool overlapped = false;
    rig.controller.setOnDeviceData([&](HidDevice&, uint8_t, const uint8_t* data, uint16_t) {
        overlapped = overlapped || inHandler;
        inHandler = true;
        order.push_back(data[0]);
        inHandler = false;
    });
    for (int i = 0; i < 50; ++i) {
        rig.system.inject(a, 0, {static_cast<uint8_t>(i)});
    }
    ASSERT_TRUE(pumpUntil([&] { return order.size() == 50; }));
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(order[i], i);
    }
    EXPECT_FALSE(overlapped);
}

TEST(ControllerData, ReaderOfAGoneDeviceStopsByItself) {
    Rig rig;
    const std::string a = rig.system.plug(fake::card("a\\0001"));
    rig.attachLoggers();
    HidDevice* d = rig.controller.claim();
    ASSERT_NE(d, nullptr);
    int reports = 0;
    rig.controller.setOnDeviceData(
        [&](HidDevice&, uint8_t, const uint8_t*, uint16_t) { ++reports; });
    rig.system.inject(a, 0, {1});
    rig.system.inject(a, 0, {2});
    settle();
    ASSERT_EQ(reports, 2);
    rig.system.inject(a, 0, {3});
    rig.system.unplug(a, /*notify=*/false);
    settle();
    EXPECT_EQ(reports, 3) << "what was queued before it went is still delivered";
    EXPECT_FALSE(d->isReading());
    EXPECT_FALSE(QAbstractEventDispatcher::instance()->processEvents(QEventLoop::AllEvents))
        << "the hang-up is still being waited on";
    EXPECT_EQ(rig.controller.count(), 1U) << "listed until the next refresh takes it out";
    rig.system.notifyChange();
    EXPECT_EQ(rig.controller.count(), 1U) << "handed out: stays until released";
    rig.controller.release(d);
    EXPECT_EQ(rig.controller.count(), 0U);
}

TEST(ControllerData, NoAccessDeviceIsNotOpenedAndNotRead) {
    Rig rig;
    fake::DeviceSetup setup = fake::card("a\\0001");
    setup.access = hid::OpenStatus::NoAccess;
    const std::string a = rig.system.plug(setup);
    rig.attachLoggers();
    HidDevice* d = rig.controller.claim();
    ASSERT_NE(d, nullptr);
    EXPECT_FALSE(d->hasReadWriteAccess());
    EXPECT_EQ(rig.system.openHandles(a), 0);
    EXPECT_FALSE(d->isReading());
}

// A device the system is still opening (on Linux, an open held up in the
// kernel by a write that waits on some card) is left out with nothing armed
// to ask again: the system signals the end of the open as a change, and the
// device is listed then.
TEST(ControllerData, DeviceStillOpeningIsListedWhenTheSystemSignalsItsEnd) {
    Rig rig;
    fake::DeviceSetup setup = fake::card("a\\0001");
    setup.access = hid::OpenStatus::Opening;
    const std::string a = rig.system.plug(setup);
    rig.attachLoggers();
    settle();
    rig.take();
    EXPECT_EQ(rig.controller.count(), 0U);
    for (const QTimer* timer : rig.controller.findChildren<QTimer*>()) {
        EXPECT_FALSE(timer->isActive()) << "a timer polls for the open's end";
    }
    rig.system.setOpenStatus(a, hid::OpenStatus::ReadWrite);
    rig.system.notifyChange();
    EXPECT_EQ(rig.take(), (Log{"change"}));
    EXPECT_EQ(rig.instances(), (Log{a}));
    EXPECT_EQ(rig.system.openHandles(a), 1);
}

// A device listed without access that has it at a later refresh (its
// access rule ran late) is announced as gone and listed anew, so whoever
// held it starts afresh, as with a device plugged in at that moment.
TEST(ControllerData, DeviceGivenAccessLaterIsUnpluggedAndListedAnew) {
    Rig rig;
    fake::DeviceSetup setup = fake::card("a\\0001");
    setup.access = hid::OpenStatus::NoAccess;
    const std::string a = rig.system.plug(setup);
    const std::string b = rig.system.plug(fake::card("b\\0002"));
    rig.attachLoggers();
    HidDevice* old = rig.controller.claim();
    ASSERT_NE(old, nullptr);
    ASSERT_EQ(old->instance(), a);
    ASSERT_NE(rig.controller.claim(), nullptr);
    int reports = 0;
    rig.controller.setOnDeviceData(
        [&](HidDevice&, uint8_t, const uint8_t*, uint16_t) { ++reports; });
    bool oldStillValid = false;
    rig.controller.setOnDeviceUnplug([&](HidDevice& d) {
        rig.log.push_back("unplug " + d.instance());
        oldStillValid = &d == old && !d.isPluggedIn();
        rig.controller.release(&d);
    });
    settle();  // the controller's own forced refresh
    rig.take();

    rig.system.notifyChange();
    EXPECT_TRUE(rig.take().empty()) << "still no access: nothing came or went";
    rig.system.setOpenStatus(a, hid::OpenStatus::ReadWrite);
    rig.system.notifyChange();
    EXPECT_EQ(rig.take(), (Log{"unplug " + a, "change"}));
    EXPECT_TRUE(oldStillValid);
    EXPECT_EQ(rig.instances(), (Log{b, a})) << "listed anew, after the devices already there";
    HidDevice* again = rig.controller.claim();
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->instance(), a);
    EXPECT_TRUE(again->hasReadWriteAccess());
    EXPECT_EQ(rig.system.openHandles(a), 1) << "the handle of the retry is the one used";
    rig.system.inject(a, 0, {1});
    settle();
    EXPECT_EQ(reports, 1) << "it is read";
    const uint8_t report[2] = {0, 'a'};
    EXPECT_EQ(again->send(report), 0);
    EXPECT_EQ(rig.system.writesTo(a).size(), 1U);

    rig.system.notifyChange();
    EXPECT_EQ(rig.take(), Log{}) << "announced once only";
}

namespace {

class ControllerRefusedReopen : public ::testing::TestWithParam<RefusedOpen> {};

}  // namespace

// A device listed without access whose reopen is refused: one that failed
// outright is tried again at the next device change; one whose reopen is
// "not yet" (its permissions on their way, or the open held up behind a
// write) is tried again soon by the controller on its own, not only when
// some other device comes or goes.
TEST_P(ControllerRefusedReopen, IsTriedAgain) {
    const RefusedOpen& c = GetParam();
    Rig rig;
    fake::DeviceSetup setup = fake::card("a\\0001");
    setup.access = hid::OpenStatus::NoAccess;
    const std::string a = rig.system.plug(setup);
    rig.attachLoggers();
    settle();  // the controller's own forced refresh
    ASSERT_EQ(rig.controller.count(), 1U);
    ASSERT_FALSE(rig.controller.device(0)->hasReadWriteAccess());
    rig.take();

    rig.system.setOpenStatus(a, c.status);
    rig.system.notifyChange();  // a device event: the reopen is refused
    EXPECT_EQ(rig.take(), Log{}) << "still no access: nothing came or went";
    ASSERT_TRUE(letOpen(rig.system, a, c, [&] { return !rig.log.empty(); })) << "never tried again";
    EXPECT_EQ(rig.take(), (Log{"unplug " + a, "change"}));
    ASSERT_EQ(rig.controller.count(), 1U);
    EXPECT_TRUE(rig.controller.device(0)->hasReadWriteAccess());
}

INSTANTIATE_TEST_SUITE_P(ControllerData, ControllerRefusedReopen,
                         ::testing::ValuesIn(testutil::kRefusedOpens),
                         [](const auto& info) { return std::string(info.param.name); });

namespace {

// The state the device is in when the report is sent.
enum class DeviceState {
    Present,
    Refusing,       // the system refuses its writes (EPIPE)
    GoneUnnoticed,  // pulled out, no refresh yet
    Gone,           // pulled out and found gone, still handed out
};

// Whether the device refuses the report as it is sent, or the system's
// write fails and the outcome says so later.
enum class Refused { AtOnce, ByTheWrite };

struct RefusedWriteCase {
    const char* name;
    hid::OpenStatus access;  // what opening it gives
    bool handedOut;
    DeviceState state;
    std::size_t length;
    Refused when;
    int error;
};

void PrintTo(const RefusedWriteCase& c, std::ostream* os) {
    *os << c.name;
}

class RefusedWrite : public ::testing::TestWithParam<RefusedWriteCase> {};

const uint8_t kReport[9] = {0, 'a'};

}  // namespace

// Every way a write can fail writes nothing and says why.
TEST_P(RefusedWrite, WritesNothingAndSaysWhy) {
    const RefusedWriteCase& c = GetParam();
    Rig rig;
    fake::DeviceSetup setup = fake::card("a\\0001");
    setup.access = c.access;
    const std::string a = rig.system.plug(setup);
    rig.attachLoggers();
    HidDevice* d = rig.controller.device(0);
    if (c.handedOut) {
        ASSERT_EQ(rig.controller.claim(), d);
    }
    switch (c.state) {
        case DeviceState::Present:
            break;
        case DeviceState::Refusing:
            rig.system.setWriteFails(a, true, EPIPE);
            break;
        case DeviceState::GoneUnnoticed:
            rig.system.unplug(a, /*notify=*/false);
            break;
        case DeviceState::Gone:
            rig.system.unplug(a);
            ASSERT_FALSE(d->isPluggedIn());
            break;
    }

    std::vector<hid::SendOutcome> outcomes;
    const int refused = d->send(std::span<const uint8_t>(kReport, c.length),
                                {0, [&](const hid::SendOutcome& o) { outcomes.push_back(o); }});
    settle();
    if (c.when == Refused::AtOnce) {
        EXPECT_EQ(refused, c.error);
        EXPECT_TRUE(outcomes.empty()) << "a report refused at once has no outcome";
    } else {
        EXPECT_EQ(refused, 0);
        ASSERT_EQ(outcomes.size(), 1U);
        EXPECT_EQ(outcomes[0].fate, hid::ReportFate::Failed);
        EXPECT_FALSE(outcomes[0].result.ok());
        EXPECT_EQ(outcomes[0].result.error, c.error);
        EXPECT_FALSE(outcomes[0].result.timedOut);
    }
    EXPECT_TRUE(rig.system.writes().empty());
}

INSTANTIATE_TEST_SUITE_P(
    DeviceWrite, RefusedWrite,
    ::testing::Values(RefusedWriteCase{"notHandedOut", hid::OpenStatus::ReadWrite, false,
                                       DeviceState::Present, 9, Refused::AtOnce, EBADF},
                      RefusedWriteCase{"empty", hid::OpenStatus::ReadWrite, true,
                                       DeviceState::Present, 0, Refused::AtOnce, EINVAL},
                      RefusedWriteCase{"refusedBySystem", hid::OpenStatus::ReadWrite, true,
                                       DeviceState::Refusing, 9, Refused::ByTheWrite, EPIPE},
                      RefusedWriteCase{"goneNotRefreshedYet", hid::OpenStatus::ReadWrite, true,
                                       DeviceState::GoneUnnoticed, 9, Refused::ByTheWrite, ENODEV},
                      RefusedWriteCase{"gone", hid::OpenStatus::ReadWrite, true, DeviceState::Gone,
                                       9, Refused::AtOnce, ENODEV},
                      RefusedWriteCase{"noAccess", hid::OpenStatus::NoAccess, true,
                                       DeviceState::Present, 9, Refused::AtOnce, EACCES}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DeviceWrite, AHeldPresentAccessibleDeviceTakesTheReport) {
    Rig rig;
    rig.system.plug(fake::card("a\\0001"));
    rig.attachLoggers();
    HidDevice* d = rig.controller.claim();
    ASSERT_NE(d, nullptr);
    std::vector<hid::SendOutcome> outcomes;
    const auto record = [&](const hid::SendOutcome& o) { outcomes.push_back(o); };
    EXPECT_EQ(d->send(kReport, {0, record}), 0);
    EXPECT_EQ(d->send(std::span<const uint8_t>(kReport, 2), {0, record}), 0);
    EXPECT_TRUE(outcomes.empty()) << "outcomes come from the event loop, not inside send()";
    settle();
    ASSERT_EQ(outcomes.size(), 2U);
    EXPECT_EQ(outcomes[0].fate, hid::ReportFate::Written);
    EXPECT_EQ(outcomes[0].result.written, 9);
    EXPECT_EQ(outcomes[1].result.written, 2);
    EXPECT_EQ(outcomes[1].result.error, 0);
    ASSERT_EQ(rig.system.writes().size(), 2U);
    EXPECT_EQ(rig.system.writes()[0].bytes, (std::vector<uint8_t>{0, 'a', 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(rig.system.writes()[1].bytes, (std::vector<uint8_t>{0, 'a'}));
}

TEST(DeviceCaps, NoneWhenUnreadable) {
    Rig rig;
    fake::DeviceSetup setup = fake::card("a\\0001");
    setup.caps = std::nullopt;
    rig.system.plug(setup);
    rig.system.plug(fake::card("b\\0002"));
    rig.attachLoggers();
    EXPECT_EQ(rig.controller.device(0)->caps(), std::nullopt);
    ASSERT_TRUE(rig.controller.device(1)->caps().has_value());
    EXPECT_EQ(rig.controller.device(1)->caps()->OutputReportByteLength, 9);
}

TEST(ControllerData, ReleaseFromInsideTheDataHandlerDeliversNothingMore) {
    Rig rig;
    const std::string a = rig.system.plug(fake::card("a\\0001"));
    rig.attachLoggers();
    HidDevice* d = rig.controller.claim();
    ASSERT_NE(d, nullptr);
    int calls = 0;
    rig.controller.setOnDeviceData([&](HidDevice& dev, uint8_t, const uint8_t*, uint16_t) {
        ++calls;
        rig.controller.release(&dev);
    });
    rig.system.inject(a, 0, {1});
    rig.system.inject(a, 0, {2});
    settle();
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(d->isCheckedOut());
    EXPECT_EQ(rig.system.openHandles(a), 0);
}
