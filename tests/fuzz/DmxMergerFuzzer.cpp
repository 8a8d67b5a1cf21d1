// Random streams of sACN and Art-Net packets from a few senders, at random
// times, through the parsers into the merger, with the timer run as the
// program runs it. The events always tell a consistent story (a source
// appears before it goes, never twice; a universe is lost only when its last
// source went, and then has no values); updates come at most once per
// universe per call, in order; a deadline, once reached, moves on; and when
// every sender falls silent, every universe ends up lost with no timer left.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <set>
#include <utility>
#include <variant>
#include <vector>

#include "DmxPackets.h"
#include "FuzzCheck.h"
#include "Merger.h"

namespace {

using dmx::Event;

constexpr std::array<uint16_t, 3> kUniverses = {1, 2, 300};

// A universe a packet names: mostly merged ones, sometimes another.
uint16_t universe(FuzzedDataProvider& in) {
    const auto pick = in.ConsumeIntegralInRange<std::size_t>(0, kUniverses.size());
    return pick < kUniverses.size() ? kUniverses[pick] : in.ConsumeIntegral<uint16_t>();
}

std::vector<uint8_t> slots(FuzzedDataProvider& in, std::size_t min) {
    std::vector<uint8_t> s(in.ConsumeIntegralInRange<std::size_t>(min, 512));
    const uint8_t base = in.ConsumeIntegral<uint8_t>();
    const uint8_t step = in.ConsumeIntegral<uint8_t>();
    for (std::size_t i = 0; i < s.size(); ++i) {
        s[i] = static_cast<uint8_t>(base + step * i);
    }
    return s;
}

class Story {
public:
    void check(const dmx::Changes& changes, const dmx::Merger& merger) {
        for (const Event& e : changes.events) {
            const auto key = std::make_pair(e.universe, id(e.source));
            switch (e.kind) {
                case Event::Kind::SourceAppeared:
                    FUZZ_CHECK(live_.insert(key).second);
                    break;
                case Event::Kind::SourceGone:
                    FUZZ_CHECK(live_.erase(key) == 1);
                    break;
                case Event::Kind::SourceRefused:
                    FUZZ_CHECK(live_.count(key) == 0);
                    break;
                case Event::Kind::UniverseLost:
                    FUZZ_CHECK(count(e.universe) == 0);
                    break;
            }
        }
        int last = -1;
        for (const auto& u : changes.updates) {
            FUZZ_CHECK(static_cast<int>(u.universe) > last);
            last = u.universe;
            FUZZ_CHECK(std::find(kUniverses.begin(), kUniverses.end(), u.universe) !=
                       kUniverses.end());
        }
        for (const uint16_t u : kUniverses) {
            const auto now = merger.current(u);
            FUZZ_CHECK(now.has_value());
            if (count(u) == 0) {
                FUZZ_CHECK(now->given.none());
            }
        }
        FUZZ_CHECK(merger.nextDeadline().has_value() == !live_.empty());
    }

    std::size_t live() const { return live_.size(); }

private:
    static std::vector<uint8_t> id(const dmx::SourceId& s) {
        std::vector<uint8_t> bytes(s.cid.begin(), s.cid.end());
        bytes.push_back(static_cast<uint8_t>(s.protocol));
        for (int shift = 0; shift < 32; shift += 8) {
            bytes.push_back(static_cast<uint8_t>(s.endpoint.ipv4 >> shift));
        }
        bytes.push_back(static_cast<uint8_t>(s.endpoint.port));
        bytes.push_back(static_cast<uint8_t>(s.endpoint.port >> 8));
        return bytes;
    }

    std::size_t count(uint16_t universe) const {
        std::size_t n = 0;
        for (const auto& [u, source] : live_) {
            n += u == universe ? 1 : 0;
        }
        return n;
    }

    std::set<std::pair<uint16_t, std::vector<uint8_t>>> live_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    dmx::Merger merger(kUniverses);
    Story story;
    dmx::TimePoint now{};
    const auto runTimer = [&](dmx::TimePoint until) {
        while (const auto due = merger.nextDeadline()) {
            if (*due > until) {
                break;
            }
            now = std::max(now, *due);
            story.check(merger.expire(now), merger);
            const auto next = merger.nextDeadline();
            FUZZ_CHECK(!next || *next > *due);
        }
        now = until;
    };
    while (in.remaining_bytes() > 0) {
        // Up to 3 s between packets, in ms.
        runTimer(now + std::chrono::milliseconds(in.ConsumeIntegralInRange<int>(0, 3000)));
        const uint8_t sender = in.ConsumeIntegralInRange<uint8_t>(1, 12);
        switch (in.ConsumeIntegralInRange<int>(0, 4)) {
            case 0: {
                dmxpackets::SacnData p;
                p.cid = dmxpackets::cid(sender);
                p.priority = in.ConsumeIntegralInRange<uint8_t>(98, 102);
                p.sequence = in.ConsumeIntegral<uint8_t>();
                p.preview = in.ConsumeIntegralInRange<int>(0, 7) == 0;
                p.terminated = in.ConsumeIntegralInRange<int>(0, 7) == 0;
                p.startCode = in.ConsumeIntegralInRange<int>(0, 7) == 0 ? 0xDD : 0;
                p.syncAddress = in.ConsumeBool() ? 0 : in.ConsumeIntegralInRange<uint16_t>(1, 3);
                p.universe = universe(in);
                p.slots = slots(in, 0);
                const auto packet = dmx::sacn::parse(p.bytes());
                if (const auto* d = std::get_if<dmx::sacn::Data>(&packet)) {
                    story.check(merger.feed(*d, now), merger);
                }
                break;
            }
            case 1: {
                dmxpackets::SacnSync p;
                p.cid = dmxpackets::cid(sender);
                p.syncAddress = in.ConsumeIntegralInRange<uint16_t>(1, 3);
                const auto packet = dmx::sacn::parse(p.bytes());
                FUZZ_CHECK(std::holds_alternative<dmx::sacn::Sync>(packet));
                story.check(merger.feed(std::get<dmx::sacn::Sync>(packet), now), merger);
                break;
            }
            case 2: {
                dmxpackets::ArtDmx p;
                p.sequence = in.ConsumeIntegral<uint8_t>();
                p.portAddress = universe(in) & 0x7FFF;
                p.slots = slots(in, 2);
                const auto packet = dmx::artnet::parse(p.bytes());
                FUZZ_CHECK(std::holds_alternative<dmx::artnet::Dmx>(packet));
                story.check(merger.feed(std::get<dmx::artnet::Dmx>(packet),
                                        dmx::Endpoint{0x0A000000U | sender, 6454}, now),
                            merger);
                break;
            }
            case 3: {
                const auto packet = dmx::artnet::parse(dmxpackets::artSync());
                FUZZ_CHECK(std::holds_alternative<dmx::artnet::Sync>(packet));
                story.check(merger.feed(std::get<dmx::artnet::Sync>(packet),
                                        dmx::Endpoint{0x0A000000U | sender, 6454}, now),
                            merger);
                break;
            }
            default:
                // The timer fires late.
                now += std::chrono::milliseconds(in.ConsumeIntegralInRange<int>(0, 12000));
                story.check(merger.expire(now), merger);
                break;
        }
    }
    // Everyone falls silent.
    runTimer(now + std::chrono::seconds(30));
    FUZZ_CHECK(story.live() == 0);
    FUZZ_CHECK(!merger.nextDeadline().has_value());
    return 0;
}
