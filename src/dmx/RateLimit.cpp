#include "RateLimit.h"

namespace dmx {

bool RateLimit::allow(uint64_t key, Clock::time_point now) {
    if (const auto it = last_.find(key); it != last_.end()) {
        if (now - it->second < interval_) {
            return false;
        }
        it->second = now;
        return true;
    }
    if (last_.size() >= maxKeys_) {
        std::erase_if(last_, [&](const auto& entry) { return now - entry.second >= interval_; });
        if (last_.size() >= maxKeys_) {
            return false;
        }
    }
    last_.emplace(key, now);
    return true;
}

}  // namespace dmx
