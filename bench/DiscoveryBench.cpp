// Discovery against the number of HID devices present, on the in-memory
// system, at the controller: the first refresh that lists N new devices and
// a change handler that claims every device on offer (as the panel's
// discovery does), against a refresh that finds nothing new.
//
//   BM_Discovery/N/1         every device opens read/write: each claimed
//                            device is watched for input
//   BM_Discovery/N/0         four cards open read/write, the other devices
//                            can only be listed (a user's keyboards and mice)
//   BM_RefreshNoChange/N/A   the same N devices already listed and claimed:
//                            a refresh that finds no new device
//
// The figures at the end of the run divide the times by N and give the
// cost of each added device between two sizes.
#include <benchmark/benchmark.h>

#include <memory>

#include "BenchUtil.h"
#include "HidDeviceController.h"

namespace {

constexpr int kCards = 4;

// N devices: kCards cards first, then other HID devices.
void plugDevices(fake::FakeHidSystem& system, int n, bool allOpen) {
    for (int i = 1; i <= n; ++i) {
        fake::DeviceSetup setup;
        if (i <= kCards) {
            setup = bench::benchCard(i);
        } else {
            char key[48];
            std::snprintf(key, sizeof key, "usb-0000:00:14.0-%d/input0\\0001", i);
            setup.vendorId = 0x1234;
            setup.productId = static_cast<uint16_t>(i);
            setup.driverKey = key;
            setup.name = "Other HID device";
            if (!allOpen) {
                setup.access = hid::OpenStatus::NoAccess;
            }
        }
        system.plug(setup, /*notify=*/false);
    }
}

void claimAll(hid::HidDeviceController& controller) {
    while (controller.claim() != nullptr) {
    }
}

void BM_Discovery(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    fake::FakeHidSystem system;
    plugDevices(system, n, state.range(1) != 0);
    std::size_t listed = 0;
    for (auto _ : state) {
        auto controller = std::make_unique<hid::HidDeviceController>(system);
        hid::HidDeviceController* c = controller.get();
        const auto t0 = bench::Clock::now();
        c->setOnDeviceChange([c] { claimAll(*c); });
        const auto t1 = bench::Clock::now();
        state.SetIterationTime(bench::seconds(t1 - t0));
        listed = c->count();
        controller.reset();  // stops the reading; not measured
    }
    if (listed != static_cast<std::size_t>(n)) {
        state.SkipWithError("not every device was listed");
    }
    state.counters["devices"] = n;
}

void BM_RefreshNoChange(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    fake::FakeHidSystem system;
    plugDevices(system, n, state.range(1) != 0);
    hid::HidDeviceController controller(system);
    int changes = 0;
    controller.setOnDeviceChange([&] {
        ++changes;
        claimAll(controller);
    });
    for (auto _ : state) {
        controller.refresh(false);
    }
    if (changes != 1 || controller.count() != static_cast<std::size_t>(n)) {
        state.SkipWithError("a refresh without a change ran the change handler");
    }
    state.counters["devices"] = n;
}

// The system's own share of a refresh: listing the devices.
void BM_EnumerateOnly(benchmark::State& state) {
    fake::FakeHidSystem system;
    plugDevices(system, static_cast<int>(state.range(0)), state.range(1) != 0);
    for (auto _ : state) {
        benchmark::DoNotOptimize(system.enumerate());
    }
}

void deviceCounts(benchmark::internal::Benchmark* b) {
    for (int access : {1, 0}) {
        for (int n : {10, 100, 1000}) {
            b->Args({n, access});
        }
    }
}

BENCHMARK(BM_Discovery)
    ->Apply(deviceCounts)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(0.2)
    ->Repetitions(5);

BENCHMARK(BM_EnumerateOnly)
    ->Args({1000, 1})
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(0.1)
    ->Repetitions(5);

BENCHMARK(BM_RefreshNoChange)
    ->Apply(deviceCounts)
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(0.1)
    ->Repetitions(5);

}  // namespace
