// The receiver's protocol core alone: what reading one datagram costs, and
// reading it and merging it into its universe, for the source counts the
// receive rules allow. Frames go round 16 universes and change every slot
// each time (the worst case: every frame is an update), as a desk sending 16
// universes at 44 frames per second does. The figures are per frame; 16 x 44
// = 704 frames a second is the receiver's load at the DMX maximum.
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <variant>
#include <vector>

#include "ArtNet.h"
#include "DmxPackets.h"
#include "Merger.h"
#include "Sacn.h"

namespace {

constexpr uint16_t kUniverses = 16;

std::vector<uint16_t> universes() {
    std::vector<uint16_t> u;
    for (uint16_t i = 1; i <= kUniverses; ++i) {
        u.push_back(i);
    }
    return u;
}

// Frames of `sources` senders for every universe, with values that differ
// from one frame to the next.
std::vector<std::vector<uint8_t>> sacnFrames(int sources, int frames) {
    std::vector<std::vector<uint8_t>> out;
    for (int f = 0; f < frames; ++f) {
        for (uint16_t u = 1; u <= kUniverses; ++u) {
            for (int s = 0; s < sources; ++s) {
                dmxpackets::SacnData p;
                p.cid = dmxpackets::cid(static_cast<uint8_t>(s + 1));
                p.sourceName = "desk " + std::to_string(s);
                p.universe = u;
                p.sequence = static_cast<uint8_t>(f);
                for (std::size_t i = 0; i < p.slots.size(); ++i) {
                    p.slots[i] = static_cast<uint8_t>(f * 7 + s * 3 + i);
                }
                out.push_back(p.bytes());
            }
        }
    }
    return out;
}

void BM_SacnParse(benchmark::State& state) {
    const auto frames = sacnFrames(1, 4);
    std::size_t i = 0;
    for (auto _ : state) {
        auto packet = dmx::sacn::parse(frames[i++ % frames.size()]);
        benchmark::DoNotOptimize(packet);
    }
}
BENCHMARK(BM_SacnParse);

void BM_ArtNetParse(benchmark::State& state) {
    std::vector<std::vector<uint8_t>> frames;
    for (int f = 0; f < 4; ++f) {
        dmxpackets::ArtDmx p;
        p.sequence = static_cast<uint8_t>(f + 1);
        for (std::size_t i = 0; i < p.slots.size(); ++i) {
            p.slots[i] = static_cast<uint8_t>(f + i);
        }
        frames.push_back(p.bytes());
    }
    std::size_t i = 0;
    for (auto _ : state) {
        auto packet = dmx::artnet::parse(frames[i++ % frames.size()]);
        benchmark::DoNotOptimize(packet);
    }
}
BENCHMARK(BM_ArtNetParse);

// Parse and merge: 1 source per universe, 2 merged highest-takes-precedence,
// 8 (the most a universe takes).
void BM_SacnParseAndMerge(benchmark::State& state) {
    const int sources = static_cast<int>(state.range(0));
    auto frames = sacnFrames(sources, 8);
    const auto u = universes();
    dmx::Merger merger(u);
    dmx::TimePoint now{};
    std::size_t i = 0;
    std::size_t updates = 0;
    for (auto _ : state) {
        now += std::chrono::microseconds(100);
        auto& frame = frames[i % frames.size()];
        // The sequence goes on counting over the rounds (the frames repeat).
        frame[111] = static_cast<uint8_t>(i / (kUniverses * static_cast<std::size_t>(sources)));
        ++i;
        const auto packet = dmx::sacn::parse(frame);
        auto changes = merger.feed(std::get<dmx::sacn::Data>(packet), now);
        updates += changes.updates.size();
        benchmark::DoNotOptimize(changes);
    }
    // Each universe's frames change its values: every sending round gives
    // each universe one update at least.
    state.counters["updates/frame"] =
        static_cast<double>(updates) / static_cast<double>(state.iterations());
    state.SetLabel(std::to_string(sources) + " source(s) per universe");
}
BENCHMARK(BM_SacnParseAndMerge)->Arg(1)->Arg(2)->Arg(8);

void BM_NextDeadline(benchmark::State& state) {
    const auto frames = sacnFrames(2, 1);
    const auto u = universes();
    dmx::Merger merger(u);
    for (const auto& f : frames) {
        merger.feed(std::get<dmx::sacn::Data>(dmx::sacn::parse(f)), dmx::TimePoint{});
    }
    for (auto _ : state) {
        auto next = merger.nextDeadline();
        benchmark::DoNotOptimize(next);
    }
    state.SetLabel("16 universes, 2 sources each");
}
BENCHMARK(BM_NextDeadline);

}  // namespace

BENCHMARK_MAIN();
