// Slider to card, in process on the in-memory system: from right before a
// key press on the focused power slider of channel A to the moment the power
// report's write returns (the system's write hook runs last in write()).
//
// Counters: p50_us and p99_us over the iteration's samples; the time column
// is the mean.
#include <benchmark/benchmark.h>

#include <QTest>

#include "BenchUtil.h"

namespace {

void BM_SliderToCard(benchmark::State& state) {
    // Limits at 255: every position of the power slider is allowed, so every
    // key press sends a power report.
    bench::RunningPanel panel(1, /*limit=*/255, /*power=*/100);
    if (!panel.ok()) {
        state.SkipWithError("the panel did not start");
        return;
    }
    TTrackBar* slider = testutil::window()->TrackBar2;
    testutil::window()->activateWindow();
    slider->setFocus(Qt::TabFocusReason);
    bench::Clock::time_point written{};
    long powerReports = 0;
    panel.system.setWriteHook([&](const fake::Write& w) {
        if (w.bytes.size() > 1 && w.bytes[1] == 'b') {
            written = bench::Clock::now();
            ++powerReports;
        }
    });

    std::vector<double> samples;
    samples.reserve(static_cast<std::size_t>(state.max_iterations));
    bool right = true;
    for (auto _ : state) {
        // Right, Left, Right, ...: the slider moves between 100 and 101.
        const long before = powerReports;
        const auto t0 = bench::Clock::now();
        QTest::keyClick(slider, right ? Qt::Key_Right : Qt::Key_Left);
        right = !right;
        if (powerReports != before + 1) {
            state.SkipWithError("a key press did not send exactly one power report");
            break;
        }
        const double s = bench::seconds(written - t0);
        state.SetIterationTime(s);
        samples.push_back(s * 1e6);
        // Not measured: let the event loop serve what the key press left
        // behind (repaints), as it would between two presses of a user.
        QCoreApplication::processEvents();
    }
    panel.system.setWriteHook({});
    state.counters["p50_us"] = bench::quantile(samples, 0.50);
    state.counters["p99_us"] = bench::quantile(samples, 0.99);
}

BENCHMARK(BM_SliderToCard)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(4000)
    ->Repetitions(5);

}  // namespace
