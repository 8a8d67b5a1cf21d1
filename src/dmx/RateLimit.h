// At most one event per key in a time, for a bounded number of keys: what
// keeps a hostile or broken sender from flooding the log or drawing a flood
// of replies. Nothing runs between calls: a key's entry is dropped once its
// time is over and room is needed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <unordered_map>

namespace dmx {

class RateLimit {
public:
    using Clock = std::chrono::steady_clock;

    RateLimit(Clock::duration interval, std::size_t maxKeys)
        : interval_(interval), maxKeys_(maxKeys) {}

    // True (and counted) when `key` had no event within the interval before
    // `now`. False also when every key's room is taken by keys still within
    // their interval: a flood of new keys is not let through either.
    bool allow(uint64_t key, Clock::time_point now);

private:
    Clock::duration interval_;
    std::size_t maxKeys_;
    std::unordered_map<uint64_t, Clock::time_point> last_;
};

}  // namespace dmx
