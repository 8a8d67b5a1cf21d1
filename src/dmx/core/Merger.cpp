#include "Merger.h"

#include <algorithm>

namespace dmx {

struct Merger::State {
    MergerLimits limits;
    std::map<uint16_t, UniverseUpdate> universes;
};

Merger::Merger(std::span<const uint16_t> universes, MergerLimits limits)
    : state_(std::make_unique<State>()) {
    state_->limits = limits;
    for (const uint16_t u : universes) {
        state_->universes[u].universe = u;
    }
}

Merger::~Merger() = default;

// First landing: the interface only; the rules follow in the next commit.
Changes Merger::feed(const sacn::Data&, TimePoint) {
    return {};
}
Changes Merger::feed(const sacn::Sync&, TimePoint) {
    return {};
}
Changes Merger::feed(const artnet::Dmx&, const Endpoint&, TimePoint) {
    return {};
}
Changes Merger::feed(const artnet::Sync&, const Endpoint&, TimePoint) {
    return {};
}
Changes Merger::expire(TimePoint) {
    return {};
}
std::optional<TimePoint> Merger::nextDeadline() const {
    return std::nullopt;
}
std::optional<UniverseUpdate> Merger::current(uint16_t universe) const {
    const auto it = state_->universes.find(universe);
    if (it == state_->universes.end()) {
        return std::nullopt;
    }
    return it->second;
}
artnet::OutputPort Merger::portStatus(uint16_t universe) const {
    return {universe, false, false};
}

}  // namespace dmx
