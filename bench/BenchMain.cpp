// Entry point of lumistat-bench: a Qt application on the offscreen platform
// (the benchmarks run on its GUI thread), Google Benchmark's usual flags, and
// at the end the figures of docs/performance.md worked out from the medians
// of this run: ratios between cards, device counts and the physical limit.
#include <benchmark/benchmark.h>

#include <QApplication>

#include <cstdio>
#include <map>
#include <string>

namespace {

// Prints the usual console report while keeping the median run of each benchmark, then works out
// the summary from those medians. The library hands finished runs to ReportRuns, which fills
// medians_; Finalize comes after the last of them and calls the three printing methods, which only
// read that map. Each looks its runs up by name and leaves out the lines whose runs are absent, so
// a filtered run still ends with a shorter summary. main sets up Qt before the benchmarks start,
// because they need the application object.
class FiguresReporter : public benchmark::ConsoleReporter {
public:
    // OO_Tabular without the colour bit: user counters get columns of their own and the output
    // carries no colour codes.
    FiguresReporter() : benchmark::ConsoleReporter(OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            // The library computes a median only for repeated benchmarks, so one run with a single
            // repetition adds nothing here.
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median" &&
                !run.error_occurred) {
                // The key leaves out the suffixes for minimum time, repetitions and manual time
                // that the printed name has, as in "BM_Discovery/1000/1". A benchmark without
                // arguments keeps the trailing slash.
                medians_[run.run_name.function_name + "/" + run.run_name.args] = run;
            }
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\n==== Figures (medians of the repetitions above, this run)\n");
        intake();
        latency();
        discovery();
        std::fflush(stdout);
    }

private:
    const Run* find(const std::string& name) const {
        const auto it = medians_.find(name);
        return it == medians_.end() ? nullptr : &it->second;
    }
    // A missing counter reads as 0, the same as a measured zero.
    static double counter(const Run& run, const char* name) {
        const auto it = run.counters.find(name);
        return it == run.counters.end() ? 0.0 : it->second.value;
    }
    static double secondsOf(const Run& run) {
        // The adjusted time is per iteration in the run's own unit, and the multiplier is units
        // per second: 250 us / 1e6 = 0.00025 s.
        return run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
    }

    void intake() const {
        const Run* one = find("BM_StatusIntake/1/1");
        // The one-card run is the divisor of the "vs 1 card" column, so without it the whole
        // section is dropped.
        if (one == nullptr) {
            return;
        }
        const double base = counter(*one, "gui_ns_per_report");
        std::printf("\nStatus intake (1 card: full speed 1,000/s, high speed 8,000/s)\n");
        for (int oneNumber : {1, 0}) {
            std::printf(oneNumber != 0
                            ? "every card with the current card's number: each report moves the "
                              "panel and sends three power reports\n"
                            : "every card its own number: only the current card's reports move "
                              "the panel\n");
            std::printf(
                "cards  reports/s  vs cards x 8000/s  GUI ns/report  vs 1 card  GUI busy  "
                "GUI load at cards x 8000/s\n");
            for (int cards : {1, 4, 16}) {
                // A single card has the current number either way, so both tables share the run
                // "1/1" as their first row.
                const Run* r = find("BM_StatusIntake/" + std::to_string(cards) + "/" +
                                    std::to_string(cards == 1 ? 1 : oneNumber));
                if (r == nullptr) {
                    continue;
                }
                const double rate = counter(*r, "reports_per_s");
                const double ns = counter(*r, "gui_ns_per_report");
                // The load scales the cost to the full report rate: 2000 ns with 16 cards is 2e-6
                // s x 128,000/s = 25.6%.
                std::printf("%5d  %9.0f  %17.2f  %13.0f  %9.2f  %8.2f  %25.1f%%\n", cards, rate,
                            rate / (cards * 8000.0), ns, ns / base, counter(*r, "gui_busy"),
                            ns * 1e-9 * cards * 8000.0 * 100.0);
            }
        }
        std::printf("GUI thread budget at 16 x 8000/s: %.0f ns/report\n", 1e9 / 128000.0);
        for (const char* args : {"1/1", "16/1", "16/0"}) {
            const Run* whole = find(std::string("BM_StatusIntake/") + args);
            const Run* alone = find(std::string("BM_IntakeHandlerOnly/") + args);
            if (whole == nullptr || alone == nullptr) {
                continue;
            }
            const double ns = counter(*whole, "gui_ns_per_report");
            // Compared with a cost per report, so one iteration of the handler benchmark has to
            // stand for one report.
            const double work = secondsOf(*alone) * 1e9;
            std::printf(
                "%s: intake alone %.0f ns/report, reading %.0f ns/report "
                "(%.0f%% of the GUI thread's cost)\n",
                args, work, ns - work, (ns - work) / ns * 100.0);
        }
    }

    void latency() const {
        const Run* r = find("BM_SliderToCard/");
        if (r == nullptr) {
            r = find("BM_SliderToCard");
        }
        if (r == nullptr) {
            return;
        }
        const double p50 = counter(*r, "p50_us");
        const double p99 = counter(*r, "p99_us");
        std::printf(
            "\nSlider to card, in process (key press -> power report written)\n"
            "p50 %.1f us (%.3f of a 1 ms USB frame), p99 %.1f us (%.3f of a frame)\n",
            p50, p50 / 1000.0, p99, p99 / 1000.0);
    }

    void discovery() const {
        for (int access : {1, 0}) {
            const std::string kind = "/" + std::to_string(access);
            std::printf(
                "\nDiscovery, %s\n"
                "devices  discovery ms  us/device  us per added device  "
                "refresh, no change: us  vs discovery\n",
                access ? "every device opened read/write (each one watched)"
                       : "4 cards opened, the other devices listed only");
            // Starts afresh for each access kind, so the first row printed has no added-device
            // cost.
            const Run* previous = nullptr;
            int previousN = 0;
            // Sizes must ascend, as each row is set against the last one found.
            for (int n : {10, 100, 1000}) {
                const Run* r = find("BM_Discovery/" + std::to_string(n) + kind);
                if (r == nullptr) {
                    continue;
                }
                const double s = secondsOf(*r);
                std::printf("%7d  %12.3f  %9.2f", n, s * 1e3, s * 1e6 / n);
                if (previous != nullptr) {
                    // With 100 us at 10 devices and 1000 us at 100, each added device costs 900 /
                    // 90 = 10 us. If 100 is absent, 1000 is compared with 10.
                    std::printf("  %19.2f", (s - secondsOf(*previous)) * 1e6 / (n - previousN));
                } else {
                    std::printf("  %19s", "");
                }
                if (const Run* same = find("BM_RefreshNoChange/" + std::to_string(n) + kind)) {
                    std::printf("  %22.2f  %11.4f", secondsOf(*same) * 1e6, secondsOf(*same) / s);
                }
                std::printf("\n");
                previous = r;
                previousN = n;
            }
        }
        if (const Run* listing = find("BM_EnumerateOnly/1000/1")) {
            std::printf(
                "of a refresh at 1000 devices, the in-memory system's listing alone: %.2f us\n",
                secondsOf(*listing) * 1e6);
        }
    }

    std::map<std::string, Run> medians_;
};

}  // namespace

int main(int argc, char** argv) {
    // Has to precede the QApplication constructor, which picks the platform; a value already in
    // the environment wins.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    // Qt removes its own options from argv first, then the library removes its flags, so what
    // remains is unknown to both and ends the program with 1.
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    FiguresReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
