// Small helpers shared by the benchmarks: clocks, order statistics, /proc
// readers, and the whole program started on the in-memory system.
#pragma once

#include <time.h>

#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "FakeHidSystem.h"
#include "ProcStats.h"
#include "Program.h"
#include "Pump.h"
#include "RunningProgram.h"
#include "upelgrids_lumistat.h"

namespace bench {

using Clock = std::chrono::steady_clock;

inline double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// CPU time the calling thread has used.
inline double threadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// CLOCK_MONOTONIC in nanoseconds: comparable between processes.
inline int64_t monotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// The p-quantile (0..1) of `values`, nearest rank; 0 for none.
inline double quantile(std::vector<double> values, double p) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    auto rank = static_cast<std::size_t>(p * static_cast<double>(values.size()));
    return values[std::min(rank, values.size() - 1)];
}
inline double median(std::vector<double> values) {
    return quantile(std::move(values), 0.5);
}

// The card a benchmark plugs: card `n`, with card number `number` (1..9999;
// its own `n` unless given) in its driver key.
inline fake::DeviceSetup benchCard(int n, int number = 0) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%04d", number > 0 ? number : n);
    return fake::card("bench-card-" + std::to_string(n) + "\\" + digits);
}

// The status report a card sends: data byte 0 unused, limits A, B, C,
// powers A, B, C, and a zero byte.
inline std::vector<uint8_t> statusReport(uint8_t limit, uint8_t power) {
    return {0, limit, limit, limit, power, power, power, 0};
}

// The whole program on the in-memory system with `cards` cards plugged,
// started as main() starts it: discovery done, and the first card (the
// current one) has answered its status request with `limit` and `power`.
// With `oneNumber`, every card has the current card's number, so that the
// panel takes every card's status in as the current card's.
class RunningPanel {
public:
    explicit RunningPanel(int cards, uint8_t limit = 200, uint8_t power = 100,
                          bool oneNumber = false) {
        for (int i = 1; i <= cards; ++i) {
            cards_.push_back(system.plug(benchCard(i, oneNumber ? 1 : i), /*notify=*/false));
        }
        ok_ = testutil::startProgram(system);
        if (ok_ && !cards_.empty()) {
            system.inject(cards_.front(), 0, statusReport(limit, power));
            testutil::settle();
            ok_ = testutil::model().statusReceived() && allRead();
        }
        system.clearWrites();
    }
    ~RunningPanel() { testutil::stopProgram(); }
    RunningPanel(const RunningPanel&) = delete;
    RunningPanel& operator=(const RunningPanel&) = delete;

    // False when the panel did not start as expected (no activation, no
    // status taken in).
    bool ok() const {
        return ok_ && testutil::model().cards().size() == static_cast<std::size_t>(size());
    }
    qsizetype size() const { return static_cast<qsizetype>(cards_.size()); }
    const std::string& card(std::size_t i) const { return cards_.at(i); }
    bool allRead() const {
        return std::all_of(cards_.begin(), cards_.end(),
                           [&](const std::string& c) { return system.allRead(c); });
    }

    fake::FakeHidSystem system;

private:
    std::vector<std::string> cards_;
    bool ok_ = false;
};

}  // namespace bench
