// The Windows handle's overlapped writes and reads, and the system's answer
// to a device gone deaf, run under Wine on this machine with a named pipe
// standing in for the device: a pipe whose other end reads nothing takes
// writes until its buffer is full and then leaves the next one pending, as a
// card that stopped taking reports does; closing the other end makes the
// pending read fail while nothing was removed. (The virtual cards of the VM
// tests never hold a write: uhid takes every report at once.)
#include <windows.h>

#include <QCoreApplication>
#include <QEventLoop>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "CardBytes.h"
#include "InterfaceEnds.h"
#include "OutputQueue.h"
#include "WinHidHandle.h"
#include "WinHidSystem.h"

namespace {

using hid::WinHidHandle;
using hid::WriteResult;

bool isSet(HANDLE event, DWORD ms = 0) {
    return WaitForSingleObject(event, ms) == WAIT_OBJECT_0;
}

std::wstring uniquePipeName() {
    static int serial = 0;
    return L"\\\\.\\pipe\\lumistat-handle-test-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
           std::to_wstring(++serial);
}

// The device's side of the pipe: written and read synchronously by the
// test, in messages (one report each).
class DeviceEnd {
public:
    explicit DeviceEnd(const std::wstring& name, DWORD bufferSize = 4096)
        : pipe_(CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX,
                                 PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1,
                                 bufferSize, bufferSize, 0, nullptr)) {}
    ~DeviceEnd() { close(); }
    DeviceEnd(const DeviceEnd&) = delete;
    DeviceEnd& operator=(const DeviceEnd&) = delete;

    bool isOpen() const { return pipe_ != INVALID_HANDLE_VALUE; }
    void close() {
        if (isOpen()) {
            CloseHandle(pipe_);
            pipe_ = INVALID_HANDLE_VALUE;
        }
    }

    // Every message the host side wrote that is here now.
    std::vector<std::vector<uint8_t>> drain() {
        std::vector<std::vector<uint8_t>> messages;
        DWORD available = 0;
        while (PeekNamedPipe(pipe_, nullptr, 0, nullptr, &available, nullptr) && available > 0) {
            std::vector<uint8_t> message(available);
            DWORD count = 0;
            if (!ReadFile(pipe_, message.data(), available, &count, nullptr) &&
                GetLastError() != ERROR_MORE_DATA) {
                break;
            }
            message.resize(count);
            messages.push_back(std::move(message));
        }
        return messages;
    }

    bool send(const std::vector<uint8_t>& report) {
        DWORD count = 0;
        return WriteFile(pipe_, report.data(), static_cast<DWORD>(report.size()), &count,
                         nullptr) &&
               count == report.size();
    }

private:
    HANDLE pipe_;
};

// `overlapped` false: a handle on which even an overlapped WriteFile returns
// only once the write has ended, as with a driver that completes writes in
// its dispatch routine (Wine's HID class driver does).
HANDLE openHostEnd(const std::wstring& name, bool overlapped = true) {
    const HANDLE file = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                    OPEN_EXISTING, overlapped ? FILE_FLAG_OVERLAPPED : 0, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        DWORD mode = PIPE_READMODE_MESSAGE;
        SetNamedPipeHandleState(file, &mode, nullptr, nullptr);
    }
    return file;
}

// A handle on the host's end of a fresh pipe, reading `inputLength` bytes
// (0: never reading).
struct Fixture {
    explicit Fixture(std::size_t inputLength = 0, WinHidHandle::OnDeaf onDeaf = {},
                     DWORD bufferSize = 4096, bool overlapped = true)
        : name(uniquePipeName()), device(name, bufferSize) {
        if (!device.isOpen()) {
            return;
        }
        const HANDLE file = openHostEnd(name, overlapped);
        if (file == INVALID_HANDLE_VALUE) {
            return;
        }
        DWORD error = 0;
        handle = WinHidHandle::adopt(file, inputLength, error, std::move(onDeaf));
    }

    // Starts writes of `report` until one stays in flight: the device's
    // buffer is full. Returns false when none does.
    bool fillUntilAWriteWaits(const std::vector<uint8_t>& report) {
        for (int i = 0; i < 4096; ++i) {
            handle->startWrite(report);
            if (!isSet(handle->writeWaitable(), 100)) {
                return true;
            }
            const std::optional<WriteResult> result = handle->finishWrite();
            if (!result || !result->ok()) {
                return false;
            }
        }
        return false;
    }

    std::wstring name;
    DeviceEnd device;
    std::unique_ptr<WinHidHandle> handle;
};

const std::vector<uint8_t> kStatusRequest = cardbytes::statusRequest();
const std::vector<uint8_t> kPower = cardbytes::power(0x33, 0, 0);

TEST(WinHidHandleWrite, AReportTakenEndsTheWriteWithItsByteCountAndClearsTheEvent) {
    Fixture f;
    ASSERT_TRUE(f.handle);
    EXPECT_FALSE(f.handle->finishWrite()) << "a result with no write started";

    f.handle->startWrite(kStatusRequest);
    ASSERT_TRUE(isSet(f.handle->writeWaitable(), 5000)) << "the write never ended";
    const std::optional<WriteResult> result = f.handle->finishWrite();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->written, 9);
    EXPECT_EQ(result->error, 0);
    EXPECT_FALSE(result->timedOut);
    EXPECT_FALSE(isSet(f.handle->writeWaitable())) << "the event stays set after the result";
    EXPECT_FALSE(f.handle->finishWrite()) << "one write, two results";

    f.handle->startWrite(kPower);
    ASSERT_TRUE(isSet(f.handle->writeWaitable(), 5000));
    ASSERT_TRUE(f.handle->finishWrite());
    EXPECT_EQ(f.device.drain(), (std::vector<std::vector<uint8_t>>{kStatusRequest, kPower}));
}

TEST(WinHidHandleWrite, AWriteTheDeviceDoesNotTakeWaitsUntilCancelledAndThenCountsAsTimedOut) {
    Fixture f(0, {}, 64);
    ASSERT_TRUE(f.handle);
    std::vector<uint8_t> report = kPower;
    ASSERT_TRUE(f.fillUntilAWriteWaits(report)) << "no write ever waited for the device";
    // The handle sent its own copy: the caller's buffer is free at once.
    report[cardbytes::kPowerAByte] = 0xee;
    EXPECT_FALSE(f.handle->finishWrite()) << "a result while the write is in flight";
    EXPECT_FALSE(isSet(f.handle->writeWaitable(), 200));

    f.handle->cancelWrite();
    ASSERT_TRUE(isSet(f.handle->writeWaitable(), 5000)) << "the cancelled write never ended";
    const std::optional<WriteResult> result = f.handle->finishWrite();
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->ok());
    EXPECT_TRUE(result->timedOut);
    EXPECT_EQ(result->error, ERROR_TIMEOUT);
    EXPECT_FALSE(isSet(f.handle->writeWaitable()));

    // The device takes reports again: the next write goes out.
    for (const auto& message : f.device.drain()) {
        EXPECT_EQ(message, kPower) << "a report changed after startWrite()";
    }
    f.handle->startWrite(kStatusRequest);
    ASSERT_TRUE(isSet(f.handle->writeWaitable(), 5000));
    const std::optional<WriteResult> next = f.handle->finishWrite();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->written, 9);
    EXPECT_FALSE(next->timedOut);
    EXPECT_EQ(f.device.drain(), (std::vector<std::vector<uint8_t>>{kStatusRequest}));
}

TEST(WinHidHandleWrite, AWriteTheSystemEndsOnlyOnceTheDeviceTookItHoldsNeitherCallerNorClose) {
    Fixture f(0, {}, 64, false);
    ASSERT_TRUE(f.handle);
    // Were WriteFile called here, this would never return.
    ASSERT_TRUE(f.fillUntilAWriteWaits(kPower)) << "no write ever waited for the device";
    f.handle->cancelWrite();  // out of the system's reach: the write goes on
    f.device.drain();         // the device takes reports again
    ASSERT_TRUE(isSet(f.handle->writeWaitable(), 5000));
    const std::optional<WriteResult> result = f.handle->finishWrite();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->written, 9) << "the report went out after all: it counts as written";
    EXPECT_FALSE(result->timedOut);

    // Stuck again, and closed: the close leaves the write to the system.
    ASSERT_TRUE(f.fillUntilAWriteWaits(kPower));
    f.handle.reset();
}

TEST(WinHidHandleWrite, AWriteThatFailsAtOnceEndsNotTimedOut) {
    Fixture f;
    ASSERT_TRUE(f.handle);
    f.device.close();
    f.handle->startWrite(kStatusRequest);
    EXPECT_TRUE(isSet(f.handle->writeWaitable(), 5000))
        << "the queue would never hear of the failure";
    const std::optional<WriteResult> result = f.handle->finishWrite();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->written, -1);
    EXPECT_NE(result->error, 0);
    EXPECT_FALSE(result->timedOut);
    EXPECT_FALSE(isSet(f.handle->writeWaitable()));
    f.handle->cancelWrite();  // nothing in flight: nothing happens
    EXPECT_FALSE(f.handle->finishWrite());
}

TEST(WinHidHandleWrite, ClosingWithAWriteInFlightDoesNotWaitForTheDevice) {
    Fixture f(0, {}, 64);
    ASSERT_TRUE(f.handle);
    ASSERT_TRUE(f.fillUntilAWriteWaits(kPower));
    // Waiting for the write itself would never return: the device end is
    // never read while the handle closes.
    f.handle.reset();
    // Whatever reached the device is whole reports.
    for (const auto& message : f.device.drain()) {
        EXPECT_EQ(message, kPower);
    }
}

TEST(WinHidHandleRead, AReportIsReadWithItsIdFirstThenAFailureEndsReadingAndTellsOnce) {
    std::vector<DWORD> deaf;
    Fixture f(9, [&deaf](DWORD error) { deaf.push_back(error); });
    ASSERT_TRUE(f.handle);
    std::vector<uint8_t> buffer(f.handle->maxReportSize());
    EXPECT_EQ(f.handle->read(buffer).status, hid::ReadStatus::Empty);

    const std::vector<uint8_t> status{0x00, 0xc8, 0x96, 0x64, 0x32, 0x32, 0x32, 0x00, 0x00};
    ASSERT_TRUE(f.device.send(status));
    ASSERT_TRUE(isSet(f.handle->waitable(), 5000));
    const hid::ReadResult report = f.handle->read(buffer);
    ASSERT_EQ(report.status, hid::ReadStatus::Report);
    EXPECT_EQ(report.reportId, 0);
    EXPECT_EQ(std::vector<uint8_t>(report.data.begin(), report.data.end()),
              std::vector<uint8_t>(status.begin() + 1, status.end()));

    // The device stays, but its reads fail (here: the pipe broke).
    f.device.close();
    ASSERT_TRUE(isSet(f.handle->waitable(), 5000));
    const hid::ReadResult gone = f.handle->read(buffer);
    EXPECT_EQ(gone.status, hid::ReadStatus::Gone);
    EXPECT_EQ(gone.error, ERROR_BROKEN_PIPE);
    EXPECT_EQ(deaf, std::vector<DWORD>{ERROR_BROKEN_PIPE});
    EXPECT_FALSE(isSet(f.handle->waitable())) << "a reader that stopped would be woken again";
    static_cast<void>(f.handle->read(buffer));
    EXPECT_EQ(deaf.size(), 1u) << "told twice";
}

TEST(WinHidHandleRead, OnlyTheErrorsOfARemovalCountAsTheDeviceGone) {
    struct Case {
        DWORD error;
        bool removal;
    };
    for (const Case c : {Case{ERROR_DEVICE_NOT_CONNECTED, true}, Case{ERROR_DEVICE_REMOVED, true},
                         Case{ERROR_DEV_NOT_EXIST, true}, Case{ERROR_ACCESS_DENIED, true},
                         Case{ERROR_FILE_NOT_FOUND, true}, Case{ERROR_GEN_FAILURE, false},
                         Case{ERROR_OPERATION_ABORTED, false}, Case{ERROR_BROKEN_PIPE, false},
                         Case{ERROR_CRC, false}, Case{0, false}}) {
        EXPECT_EQ(WinHidHandle::endsWithRemoval(c.error), c.removal) << "error " << c.error;
    }
}

// ---- The device's output queue on this handle, as the controller runs it:
// the handle's write event on Qt's Windows event notifier.

QCoreApplication& application() {
    static int argc = 1;
    static char name[] = "win-hid-unit";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    return app;
}

// Runs the event loop until `done`, at most `ms` milliseconds.
template <typename Done>
bool runUntil(Done done, int ms) {
    application();
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
    }
    return true;
}

TEST(WinHidHandleQueue, ACardThatStopsTakingReportsTimesOutOnceAndEndsWithTheNewestPower) {
    using namespace std::chrono_literals;
    application();
    Fixture f(0, {}, 64);
    ASSERT_TRUE(f.handle);
    hid::OutputQueue queue(
        *f.handle, [] { return std::chrono::steady_clock::now(); }, 300ms, {}, nullptr);
    std::vector<std::string> stalls;
    queue.setStallHandler(
        [&stalls](bool stalled) { stalls.push_back(stalled ? "stalled" : "taking"); });
    std::vector<hid::ReportFate> fates;
    const auto power = [](uint8_t value) { return cardbytes::power(value, 0, 0); };
    const auto send = [&](const std::vector<uint8_t>& report, uint8_t mergeClass) {
        queue.send(report,
                   {mergeClass, [&fates](const hid::SendOutcome& o) { fates.push_back(o.fate); }});
    };

    // A card that takes its reports: each written, in order.
    send(kStatusRequest, 0);
    send(power(1), 'b');
    ASSERT_TRUE(runUntil([&] { return fates.size() == 2; }, 5000));
    EXPECT_EQ(fates, (std::vector{hid::ReportFate::Written, hid::ReportFate::Written}));
    EXPECT_EQ(f.device.drain(), (std::vector<std::vector<uint8_t>>{kStatusRequest, power(1)}));

    // It stops taking them: the reports of a drag pile up behind a write that
    // waits, and that write is given up after the queue's time limit.
    fates.clear();
    int sent = 0;
    while (!queue.writing() && sent < 4096) {
        send(power(2), 'b');
        ++sent;
        runUntil([] { return false; }, 30);
    }
    ASSERT_TRUE(queue.writing()) << "no write ever waited for the card";
    for (uint8_t value = 10; value <= 20; ++value) {
        send(power(value), 'b');
    }
    ASSERT_TRUE(runUntil([&] { return !stalls.empty(); }, 5000)) << "the write never timed out";
    EXPECT_EQ(stalls, std::vector<std::string>{"stalled"});

    // It takes them again: the newest value arrives, and no value after a
    // newer one.
    std::vector<std::vector<uint8_t>> received;
    ASSERT_TRUE(runUntil(
        [&] {
            for (auto& message : f.device.drain()) {
                received.push_back(std::move(message));
            }
            return !received.empty() && received.back() == power(20) && !queue.writing() &&
                   queue.waiting() == 0;
        },
        10000))
        << received.size() << " reports received";
    EXPECT_EQ(stalls, (std::vector<std::string>{"stalled", "taking"}));
    uint8_t highest = 0;
    for (const auto& message : received) {
        ASSERT_EQ(message.size(), 9u);
        EXPECT_GE(message[cardbytes::kPowerAByte], highest) << "an older power after a newer one";
        highest = std::max(highest, message[cardbytes::kPowerAByte]);
    }
    EXPECT_NE(std::find(fates.begin(), fates.end(), hid::ReportFate::TimedOut), fates.end());
    EXPECT_NE(std::find(fates.begin(), fates.end(), hid::ReportFate::Replaced), fates.end())
        << "every report of the drag went out to a card that was behind";
}

// ---- What the system makes of a device that went deaf.

TEST(InterfaceEnds, EachEndGivesThePathANewKeyWhateverItsCase) {
    hid::InterfaceEnds ends;
    const std::wstring path = L"\\\\?\\hid#vid_0000&pid_0016#1&2&0&0000#{4d1e55b2}";
    EXPECT_EQ(ends.instanceKey(path, "p"), "p");
    ends.removed(L"\\\\?\\HID#VID_0000&PID_0016#1&2&0&0000#{4D1E55B2}");
    EXPECT_EQ(ends.instanceKey(path, "p"), "p|1");
    EXPECT_EQ(ends.deaf(path, 1000), 0u);
    EXPECT_EQ(ends.instanceKey(path, "p"), "p|2");
    EXPECT_EQ(ends.instanceKey(L"\\\\?\\other", "o"), "o");
}

TEST(InterfaceEnds, ADeviceDeafAgainSoonIsLeftOutForAWhileThenListedAgain) {
    hid::InterfaceEnds ends;
    const std::wstring path = L"\\\\?\\hid#card";
    const uint64_t t0 = 50'000;
    EXPECT_EQ(ends.deaf(path, t0), 0u) << "the first time it is listed anew at once";
    EXPECT_FALSE(ends.heldOut(path, t0));

    const uint64_t t1 = t0 + 2'000;
    EXPECT_EQ(ends.deaf(path, t1), hid::InterfaceEnds::kHoldMs);
    EXPECT_TRUE(ends.heldOut(path, t1));
    EXPECT_TRUE(ends.heldOut(path, t1 + hid::InterfaceEnds::kHoldMs - 1));
    EXPECT_FALSE(ends.heldOut(path, t1 + hid::InterfaceEnds::kHoldMs));
    EXPECT_FALSE(ends.heldOut(L"\\\\?\\hid#other", t1));

    // Long after, it counts as a first time again.
    const uint64_t t2 = t1 + hid::InterfaceEnds::kRepeatWithinMs;
    EXPECT_EQ(ends.deaf(path, t2), 0u);
    EXPECT_FALSE(ends.heldOut(path, t2));
}

// Runs this thread's messages (the system's hidden window) until `done`, at
// most `ms` milliseconds.
template <typename Done>
bool pumpUntil(Done done, DWORD ms) {
    const ULONGLONG end = GetTickCount64() + ms;
    while (!done()) {
        if (GetTickCount64() > end) {
            return false;
        }
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            DispatchMessageW(&message);
        }
    }
    return true;
}

std::string utf8(const std::wstring& text) {
    return {text.begin(), text.end()};  // the pipe names are ASCII
}

TEST(WinHidSystemDeaf, AReadFailureSignalsAChangeFromTheEventLoopAndARepeatAnotherLater) {
    hid::WinHidSystem system;
    int changes = 0;
    system.setChangeCallback([&changes] { ++changes; });

    const std::wstring name = uniquePipeName();
    hid::DeviceInfo info;
    info.path = utf8(name);
    info.caps = hid::HidCaps{9, 9, 0};

    // deafen: opens the device through the system, breaks its reads, and
    // takes the end of reading as the controller's reader would.
    const auto deafen = [&] {
        DeviceEnd device(name);
        hid::OpenResult opened = system.open(info);
        EXPECT_EQ(opened.status, hid::OpenStatus::ReadWrite);
        if (!opened.handle) {
            return std::unique_ptr<hid::HidHandle>();
        }
        device.close();
        EXPECT_TRUE(isSet(opened.handle->waitable(), 5000));
        std::vector<uint8_t> buffer(opened.handle->maxReportSize());
        EXPECT_EQ(opened.handle->read(buffer).status, hid::ReadStatus::Gone);
        return std::move(opened.handle);
    };

    std::unique_ptr<hid::HidHandle> first = deafen();
    ASSERT_TRUE(first);
    EXPECT_EQ(changes, 0) << "the change ran from inside read()";
    EXPECT_TRUE(pumpUntil([&] { return changes == 1; }, 5000)) << changes << " changes";

    // Deaf again at once: one change now (it leaves the listings), and one
    // when it is listed again.
    std::unique_ptr<hid::HidHandle> second = deafen();
    ASSERT_TRUE(second);
    EXPECT_TRUE(pumpUntil([&] { return changes == 2; }, 5000)) << changes << " changes";
    EXPECT_TRUE(pumpUntil([&] { return changes == 3; }, hid::InterfaceEnds::kHoldMs + 5000))
        << changes << " changes: no change once it may be listed again";
}

TEST(WinHidSystemDeaf, AHandleThatOutlivesTheSystemEndsQuietly) {
    const std::wstring name = uniquePipeName();
    DeviceEnd device(name);
    std::unique_ptr<hid::HidHandle> handle;
    {
        hid::WinHidSystem system;
        system.setChangeCallback([] {});
        hid::DeviceInfo info;
        info.path = utf8(name);
        info.caps = hid::HidCaps{9, 9, 0};
        handle = system.open(info).handle;
    }
    ASSERT_TRUE(handle);
    device.close();
    ASSERT_TRUE(isSet(handle->waitable(), 5000));
    std::vector<uint8_t> buffer(handle->maxReportSize());
    EXPECT_EQ(handle->read(buffer).status, hid::ReadStatus::Gone);
}

}  // namespace
