// Status intake end to end on the in-memory system: every card floods, that
// is it always has a status report ready (feeder threads queue them); the
// GUI thread reads each card when its eventfd says it is readable, at most
// 64 reports per card per wake-up, and runs the panel's intake for each
// (that stores every report in its card's record, and for the current
// card's reports moves the sliders and writes the power reports).
//
// Counters (per iteration, medians over the repetitions):
//   reports_per_s      status reports taken in by the intake per second
//   gui_ns_per_report  CPU time of the GUI thread per report taken in
//   gui_busy           GUI thread CPU time / wall time (1 = saturated)
//   writes_per_report  power reports the intake wrote per report taken in
#include <benchmark/benchmark.h>

#include <QEventLoop>

#include <atomic>
#include <thread>

#include "BenchUtil.h"

namespace {

// Reports per iteration, spread over the cards.
constexpr int kReportsPerIteration = 12000;

void BM_StatusIntake(benchmark::State& state) {
    const int cards = static_cast<int>(state.range(0));
    const bool oneNumber = state.range(1) != 0;
    const int perCard = kReportsPerIteration / cards;
    const long target = static_cast<long>(perCard) * cards;

    bench::RunningPanel panel(cards, 200, 100, oneNumber);
    if (!panel.ok()) {
        state.SkipWithError("the panel did not start");
        return;
    }
    long taken = 0;
    QEventLoop loop;
    // The model's own intake, counted.
    panel::PanelModel& model = testutil::model();
    model.controller().setOnDeviceData(
        [&](hid::HidDevice& device, uint8_t, const uint8_t* data, uint16_t size) {
            model.takeInStatus(device, {data, size});
            if (++taken == target) {
                loop.quit();
            }
        });
    std::atomic<long> powerWrites{0};
    panel.system.setWriteHook([&](const fake::Write& w) {
        if (w.bytes.size() > 1 && w.bytes[1] == 'b') {
            powerWrites.fetch_add(1, std::memory_order_relaxed);
        }
    });
    const std::vector<uint8_t> report = bench::statusReport(200, 100);

    double wall = 0;
    double guiCpu = 0;
    long reports = 0;
    long writes = 0;
    for (auto _ : state) {
        taken = 0;
        powerWrites = 0;
        // The feeders fill every card's queue while the GUI thread is not
        // serving events. The measured time is the drain.
        std::vector<std::thread> feeders;
        for (int c = 0; c < cards; ++c) {
            feeders.emplace_back([&, c] {
                for (int i = 0; i < perCard; ++i) {
                    panel.system.inject(panel.card(c), 0, report);
                }
            });
        }
        for (auto& f : feeders) {
            f.join();
        }
        const double cpu0 = bench::threadCpuSeconds();
        const auto t0 = bench::Clock::now();
        loop.exec();
        const auto t1 = bench::Clock::now();
        const double cpu1 = bench::threadCpuSeconds();
        state.SetIterationTime(bench::seconds(t1 - t0));
        wall += bench::seconds(t1 - t0);
        guiCpu += cpu1 - cpu0;
        reports += taken;
        writes += powerWrites.load();

        // Out of the measured time: serve what is left (repaints) and drop
        // the record of the writes.
        testutil::settle();
        panel.system.clearWrites();
    }
    panel.system.setWriteHook({});
    state.counters["cards"] = cards;
    state.counters["one_number"] = oneNumber ? 1 : 0;
    state.counters["reports_per_s"] = static_cast<double>(reports) / wall;
    state.counters["gui_ns_per_report"] = guiCpu * 1e9 / static_cast<double>(reports);
    state.counters["gui_busy"] = guiCpu / wall;
    state.counters["writes_per_report"] =
        static_cast<double>(writes) / static_cast<double>(reports);
}

// The intake alone, called on the GUI thread directly: what the panel itself
// spends per report; the rest of gui_ns_per_report above is the reading
// (the wake-up, the read and the hand-over to the handler).
void BM_IntakeHandlerOnly(benchmark::State& state) {
    const int cards = static_cast<int>(state.range(0));
    const bool oneNumber = state.range(1) != 0;
    bench::RunningPanel panel(cards, 200, 100, oneNumber);
    if (!panel.ok()) {
        state.SkipWithError("the panel did not start");
        return;
    }
    std::vector<hid::HidDevice*> devices;
    panel::PanelModel& model = testutil::model();
    for (const auto& record : model.cards()) {
        devices.push_back(record->device);
    }
    const std::vector<uint8_t> report = bench::statusReport(200, 100);
    const auto size = static_cast<uint16_t>(report.size());
    std::size_t next = 0;
    long calls = 0;
    for (auto _ : state) {
        model.takeInStatus(*devices[next], {report.data(), size});
        next = next + 1 == devices.size() ? 0 : next + 1;
        if (++calls % 4096 == 0) {
            state.PauseTiming();
            QCoreApplication::processEvents();  // repaints, as between two batches
            panel.system.clearWrites();
            state.ResumeTiming();
        }
    }
    state.counters["cards"] = cards;
}

// Second argument 1: every card has the current card's number, so every
// report goes the whole way (sliders, boxes, three power reports), as every
// report of the current card does; 0: every card its own number, so only
// the current card's reports move the panel and the rest are stored.
BENCHMARK(BM_StatusIntake)
    ->Args({1, 1})
    ->Args({4, 1})
    ->Args({16, 1})
    ->Args({4, 0})
    ->Args({16, 0})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->Repetitions(5);

BENCHMARK(BM_IntakeHandlerOnly)->Args({1, 1})->Args({16, 1})->Args({16, 0})->Repetitions(5);

}  // namespace
