// Fades in process, on the in-memory system, on the steady clock and Qt's
// timers as the programs run them:
//
//   lumistat-bench-fade [--runs N]
//
//   steps    one card that keeps up, three channels fading over 2 s: the
//            interval between the reports the card takes (goal 20 ms), and
//            the time of the last one against the fade's time; beside it a
//            bare Qt timer on the same 20 ms grid, the floor of this machine
//   load     16 cards, three channels each, fading at once over 5 s: CPU
//            time of the process per second of fading, wake-ups per second,
//            and the same step intervals over all cards
//   pacing   a card that takes one report per 35 ms (slower than a step),
//            fading 0 to 255 over 2 s, with the engine's two pacings: how
//            many reports the card takes, how far each value it takes lags
//            behind the fade's line at that moment, and the end
//
// Prints a table per part; every figure is over N runs (default 5), the
// quantiles over all samples of all runs.
#include <sys/resource.h>
#include <time.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BenchUtil.h"
#include "CardReports.h"
#include "Fade.h"
#include "FakeHidSystem.h"
#include "HidDeviceController.h"

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

double mean(const std::vector<double>& values) {
    double sum = 0;
    for (const double v : values) {
        sum += v;
    }
    return values.empty() ? 0 : sum / static_cast<double>(values.size());
}

double ms(SteadyClock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

double processCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

long voluntarySwitches() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_nvcsw;
}

struct Taken {
    SteadyClock::time_point time;
    cardreports::Bytes powers;
};

// Cards on the in-memory system, claimed by a controller, known to an engine.
struct Bed {
    fake::FakeHidSystem system;
    hid::HidDeviceController controller{system};
    fade::Engine engine;
    std::vector<std::string> instances;
    std::vector<hid::HidDevice*> devices;
    std::mutex mutex;
    std::map<std::string, std::vector<Taken>> taken;
    int ended = 0;

    explicit Bed(int cards, const cardreports::Status& state) {
        for (int i = 0; i < cards; ++i) {
            char key[16];
            std::snprintf(key, sizeof key, "F%02d\\%04d", i, i + 1);
            instances.push_back(system.plug(fake::card(key), false));
        }
        controller.setOnDeviceChange([] {});
        while (hid::HidDevice* device = controller.claim()) {
            devices.push_back(device);
            engine.setState(*device, state);
        }
        system.setWriteHook([this](const fake::Write& write) {
            const Taken t{SteadyClock::now(), {write.bytes[5], write.bytes[6], write.bytes[7]}};
            std::lock_guard lock(mutex);
            taken[write.instance].push_back(t);
        });
        engine.setListener({{}, [this](hid::HidDevice&, std::size_t, uint8_t, fade::End) {
                                if (++ended >= awaited && loop != nullptr) {
                                    loop->quit();
                                }
                            }});
    }

    // Runs the event loop until `count` fades ended; nothing else wakes it.
    void serveUntilEnded(int count) {
        QEventLoop waiting;
        awaited = count;
        loop = &waiting;
        if (ended < count) {
            waiting.exec();
        }
        loop = nullptr;
    }
    int awaited = 0;
    QEventLoop* loop = nullptr;
};

// The intervals between the reports each card took.
void intervals(const std::map<std::string, std::vector<Taken>>& taken, std::vector<double>& out) {
    for (const auto& [instance, list] : taken) {
        for (std::size_t i = 1; i < list.size(); ++i) {
            out.push_back(ms(list[i].time - list[i - 1].time));
        }
    }
}

// The floor: a bare precise QTimer re-armed for every 20 ms grid point as
// the engine's timer is (whole milliseconds, rounded down), on the same
// loaded machine.
std::vector<double> timerFloor(int runs) {
    std::vector<double> gaps;
    for (int run = 0; run < runs; ++run) {
        QEventLoop loop;
        QTimer timer;
        timer.setSingleShot(true);
        timer.setTimerType(Qt::PreciseTimer);
        const auto start = SteadyClock::now();
        auto last = start;
        int ticks = 0;
        QObject::connect(&timer, &QTimer::timeout, &loop, [&] {
            const auto now = SteadyClock::now();
            gaps.push_back(ms(now - last));
            last = now;
            if (++ticks == 100) {
                loop.quit();
                return;
            }
            const auto due = start + (ticks + 1) * 20ms;
            timer.start(std::max(std::chrono::floor<std::chrono::milliseconds>(due - now), 0ms));
        });
        timer.start(20ms);
        loop.exec();
    }
    return gaps;
}

void steps(int runs) {
    const std::vector<double> floor = timerFloor(runs);
    std::vector<double> gaps;
    std::vector<double> ends;
    std::vector<double> reports;
    for (int run = 0; run < runs; ++run) {
        Bed bed(1, {{255, 255, 255}, {0, 255, 0}});
        const auto start = SteadyClock::now();
        bed.engine.fadeTo(*bed.devices[0], 0, 255, 2s);
        bed.engine.fadeTo(*bed.devices[0], 1, 0, 2s);
        bed.engine.fadeTo(*bed.devices[0], 2, 128, 2s);
        bed.serveUntilEnded(3);
        intervals(bed.taken, gaps);
        const auto& list = bed.taken.begin()->second;
        ends.push_back(ms(list.back().time - start) - 2000.0);
        reports.push_back(static_cast<double>(list.size()));
    }
    std::printf("==== Fade steps: 1 card, 3 channels, 2 s, %d runs\n", runs);
    std::printf("step interval p50 %.2f ms, p99 %.2f ms, max %.2f ms, mean %.3f ms (goal 20 ms)\n",
                bench::quantile(gaps, 0.5), bench::quantile(gaps, 0.99), bench::quantile(gaps, 1.0),
                mean(gaps));
    std::printf(
        "bare QTimer on the same grid: p50 %.2f ms, p99 %.2f ms, max %.2f ms, mean %.3f ms\n",
        bench::quantile(floor, 0.5), bench::quantile(floor, 0.99), bench::quantile(floor, 1.0),
        mean(floor));
    std::printf("last report after TIME: median %+.2f ms, max %+.2f ms (goal within one step)\n",
                bench::median(ends), bench::quantile(ends, 1.0));
    std::printf("reports per fade: median %.0f (100 steps of 20 ms)\n\n", bench::median(reports));
}

void load(int runs) {
    constexpr int kCards = 16;
    constexpr auto kTime = 5s;
    std::vector<double> cpu;
    std::vector<double> wakeups;
    std::vector<double> gaps;
    std::vector<double> ends;
    double reports = 0;
    for (int run = 0; run < runs; ++run) {
        Bed bed(kCards, {{255, 255, 255}, {0, 255, 0}});
        const double cpu0 = processCpuSeconds();
        const long switches0 = voluntarySwitches();
        const auto start = SteadyClock::now();
        for (hid::HidDevice* device : bed.devices) {
            bed.engine.fadeTo(*device, 0, 255, kTime);
            bed.engine.fadeTo(*device, 1, 0, kTime);
            bed.engine.fadeTo(*device, 2, 200, kTime);
        }
        bed.serveUntilEnded(kCards * 3);
        const double seconds = bench::seconds(SteadyClock::now() - start);
        cpu.push_back((processCpuSeconds() - cpu0) / seconds * 1000.0);
        wakeups.push_back(static_cast<double>(voluntarySwitches() - switches0) / seconds);
        intervals(bed.taken, gaps);
        for (const auto& [instance, list] : bed.taken) {
            ends.push_back(ms(list.back().time - start) - ms(kTime));
            reports += static_cast<double>(list.size());
        }
    }
    std::printf("==== Fade load: %d cards x 3 channels at once, 5 s, %d runs\n", kCards, runs);
    std::printf("CPU time per second of fading: median %.2f ms (%.2f %% of one core)\n",
                bench::median(cpu), bench::median(cpu) / 10.0);
    std::printf("voluntary context switches per second: median %.1f\n", bench::median(wakeups));
    std::printf("step interval p50 %.2f ms, p99 %.2f ms, max %.2f ms, mean %.3f ms\n",
                bench::quantile(gaps, 0.5), bench::quantile(gaps, 0.99), bench::quantile(gaps, 1.0),
                mean(gaps));
    std::printf("last report after TIME: median %+.2f ms, max %+.2f ms\n", bench::median(ends),
                bench::quantile(ends, 1.0));
    std::printf("reports per card and fade: %.1f (250 steps of 20 ms)\n\n",
                reports / (runs * kCards));
}

void pacing(int runs) {
    constexpr auto kPeriod = 35ms;
    constexpr auto kTime = 2s;
    std::printf(
        "==== Fade pacing: a card that takes one report per 35 ms, 0 to 255 over 2 s, "
        "%d runs\n",
        runs);
    std::printf("| pacing | reports taken | lag p50 | lag p99 | last report after TIME |\n");
    std::printf("|---|---:|---:|---:|---:|\n");
    for (const fade::Pacing mode : {fade::Pacing::Outcome, fade::Pacing::Timer}) {
        std::vector<double> lags;
        std::vector<double> ends;
        std::vector<double> counts;
        for (int run = 0; run < runs; ++run) {
            Bed bed(1, {{255, 255, 255}, {0, 0, 0}});
            bed.engine.setPacing(mode);
            const std::string card = bed.instances[0];
            bed.system.setTakesReports(card, false);
            std::atomic<bool> stop{false};
            // The card: one report per period, as an endpoint polled at
            // that interval takes them.
            std::thread taker([&] {
                auto next = SteadyClock::now() + kPeriod;
                while (!stop) {
                    std::this_thread::sleep_until(next);
                    next += kPeriod;
                    bed.system.takeOneReport(card);
                }
            });
            const auto start = SteadyClock::now();
            bed.engine.fadeTo(*bed.devices[0], 0, 255, kTime);
            bed.serveUntilEnded(1);
            stop = true;
            taker.join();
            std::lock_guard lock(bed.mutex);
            const auto& list = bed.taken[card];
            for (const Taken& t : list) {
                // How long ago the line stood at the value the card took.
                const double line = std::min(1.0, ms(t.time - start) / ms(kTime)) * 255.0;
                lags.push_back((line - t.powers[0]) / 255.0 * ms(kTime));
            }
            ends.push_back(ms(list.back().time - start) - ms(kTime));
            counts.push_back(static_cast<double>(list.size()));
        }
        std::printf("| %s | %.0f | %.1f ms | %.1f ms | %+.1f ms |\n",
                    mode == fade::Pacing::Outcome ? "outcome (default)" : "timer, queue merges",
                    bench::median(counts), bench::quantile(lags, 0.5), bench::quantile(lags, 0.99),
                    bench::median(ends));
    }
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    int runs = 5;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
            runs = std::max(1, std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr, "usage: %s [--runs N]\n", argv[0]);
            return 2;
        }
    }
    steps(runs);
    load(runs);
    pacing(runs);
    return 0;
}
