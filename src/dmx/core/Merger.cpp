#include "Merger.h"

#include <algorithm>
#include <utility>

namespace dmx {

namespace {

// How far behind a source's last sequence number a packet is discarded:
// sACN from 0 (a repeat) to 19 steps back, Art-Net from 1 to 20.
bool sacnLate(uint8_t last, uint8_t next) {
    const auto diff = static_cast<int8_t>(static_cast<uint8_t>(next - last));
    return diff <= 0 && diff > -20;
}

bool artNetLate(uint8_t last, uint8_t next) {
    const auto diff = static_cast<int8_t>(static_cast<uint8_t>(next - last));
    return diff < 0 && diff >= -20;
}

// The refused sources a universe remembers (so that each is reported once);
// beyond this many, more are refused without a report.
constexpr std::size_t kRememberedRefusals = 64;

SlotMask maskOf(uint16_t givenCount) {
    SlotMask mask;
    if (givenCount > 0) {
        mask.set();
        mask >>= kSlotCount - givenCount;
    }
    return mask;
}

// A frame waiting for its sync.
struct Held {
    uint16_t syncAddress = 0;  // sACN only
    uint8_t priority = 0;
    uint16_t slotCount = 0;
    SlotValues slots{};
};

struct Source {
    SourceId id;
    std::string name;
    uint8_t priority = sacn::kDefaultPriority;
    bool applied = false;  // has given values (counts in the merge)
    SlotValues values{};
    // A source gives slots 1 to givenCount: its frames start at slot 1, and
    // a shorter frame leaves the rest as they were.
    uint16_t givenCount = 0;
    TimePoint lastSeen{};
    bool haveSequence = false;
    uint8_t lastSequence = 0;
    std::optional<Held> held;
};

struct UniverseState {
    uint16_t number = 0;
    std::vector<Source> sources;
    SlotValues values{};
    uint16_t givenCount = 0;  // slots 1 to givenCount have a value
    std::vector<SourceId> refused;
};

void applyFrame(Source& source, uint8_t priority, uint16_t slotCount, const SlotValues& slots) {
    source.priority = priority;
    std::copy_n(slots.begin(), slotCount, source.values.begin());
    source.givenCount = std::max(source.givenCount, slotCount);
    source.applied = true;
    source.held.reset();
}

std::size_t countOf(const UniverseState& u, Protocol protocol) {
    return static_cast<std::size_t>(
        std::count_if(u.sources.begin(), u.sources.end(),
                      [protocol](const Source& s) { return s.id.protocol == protocol; }));
}

Event eventFor(Event::Kind kind, const UniverseState& u, const Source& s,
               Event::Reason reason = Event::Reason::None) {
    return Event{kind, u.number, s.id, s.name, reason};
}

}  // namespace

struct Merger::State {
    MergerLimits limits;
    std::map<uint16_t, UniverseState> universes;
    // When each source last sent a sync packet: sACN by CID and sync
    // address, Art-Net by sender. Only current sources are recorded.
    std::map<std::pair<Cid, uint16_t>, TimePoint> sacnSyncs;
    std::map<std::pair<uint32_t, uint16_t>, TimePoint> artSyncs;

    // The universes touched by the call in progress, and its events.
    std::vector<uint16_t> touched;
    std::vector<Event> events;

    static std::pair<uint32_t, uint16_t> key(const Endpoint& e) { return {e.ipv4, e.port}; }

    std::chrono::milliseconds lossOf(const Source& s) const {
        return s.id.protocol == Protocol::Sacn ? limits.sacnSourceLoss : limits.artNetSourceLoss;
    }

    // When a held frame is applied without its sync.
    std::optional<TimePoint> heldDeadline(const Source& s) const {
        if (!s.held) {
            return std::nullopt;
        }
        if (s.id.protocol == Protocol::Sacn) {
            const auto it = sacnSyncs.find({s.id.cid, s.held->syncAddress});
            return it == sacnSyncs.end() ? TimePoint{} : it->second + limits.sacnSyncLoss;
        }
        const auto it = artSyncs.find(key(s.id.endpoint));
        return it == artSyncs.end() ? TimePoint{} : it->second + limits.artSyncLoss;
    }

    bool sacnSyncInUse(const Cid& cid, uint16_t address, TimePoint now) const {
        const auto it = sacnSyncs.find({cid, address});
        return it != sacnSyncs.end() && now < it->second + limits.sacnSyncLoss;
    }

    bool artSyncInUse(const Endpoint& from, TimePoint now) const {
        const auto it = artSyncs.find(key(from));
        return it != artSyncs.end() && now < it->second + limits.artSyncLoss;
    }

    bool isSource(const SourceId& id) const {
        for (const auto& [number, u] : universes) {
            for (const Source& s : u.sources) {
                if (s.id == id) {
                    return true;
                }
            }
        }
        return false;
    }

    Source* find(UniverseState& u, const SourceId& id) {
        for (Source& s : u.sources) {
            if (s.id == id) {
                return &s;
            }
        }
        return nullptr;
    }

    // The source a packet comes from, nullptr for a new one. A source whose
    // time ran out before the timer removed it is gone, and starts again.
    Source* findLive(UniverseState& u, const SourceId& id, TimePoint now) {
        Source* s = find(u, id);
        if (s != nullptr && now >= s->lastSeen + lossOf(*s)) {
            remove(u, static_cast<std::size_t>(s - u.sources.data()), Event::Reason::Silent);
            return nullptr;
        }
        return s;
    }

    // A new source, or nullptr when the universe is full for its protocol.
    Source* admit(UniverseState& u, const SourceId& id, std::string name, TimePoint now) {
        const std::size_t max =
            id.protocol == Protocol::Sacn ? limits.maxSacnSources : limits.maxArtNetSources;
        if (countOf(u, id.protocol) >= max) {
            const bool known = std::find(u.refused.begin(), u.refused.end(), id) != u.refused.end();
            if (!known && u.refused.size() < kRememberedRefusals) {
                u.refused.push_back(id);
                events.push_back(Event{Event::Kind::SourceRefused, u.number, id, std::move(name),
                                       Event::Reason::None});
            }
            return nullptr;
        }
        Source& s = u.sources.emplace_back();
        s.id = id;
        s.name = std::move(name);
        s.lastSeen = now;
        events.push_back(eventFor(Event::Kind::SourceAppeared, u, s));
        return &s;
    }

    void remove(UniverseState& u, std::size_t index, Event::Reason reason) {
        const Source gone = std::move(u.sources[index]);
        u.sources.erase(u.sources.begin() + static_cast<std::ptrdiff_t>(index));
        events.push_back(eventFor(Event::Kind::SourceGone, u, gone, reason));
        // A place is free: a refused source is taken (and reported) again.
        u.refused.clear();
        touched.push_back(u.number);
        if (!isSource(gone.id)) {
            forgetSyncs(gone.id);
        }
        if (u.sources.empty()) {
            events.push_back(
                Event{Event::Kind::UniverseLost, u.number, {}, {}, Event::Reason::None});
            u.values.fill(0);
            u.givenCount = 0;
        }
    }

    void forgetSyncs(const SourceId& id) {
        if (id.protocol == Protocol::Sacn) {
            std::erase_if(sacnSyncs,
                          [&](const auto& entry) { return entry.first.first == id.cid; });
        } else {
            artSyncs.erase(key(id.endpoint));
        }
    }

    void applyHeld(UniverseState& u, Source& s) {
        const Held held = *s.held;
        applyFrame(s, held.priority, held.slotCount, held.slots);
        touched.push_back(u.number);
    }

    // The universe's values from its counting sources; true when they changed.
    static bool merge(UniverseState& u) {
        int top = -1;
        for (const Source& s : u.sources) {
            if (s.applied) {
                top = std::max(top, static_cast<int>(s.priority));
            }
        }
        SlotValues values = u.values;
        // Slots 1 to covered have a value from a counting source so far.
        std::size_t covered = 0;
        for (const Source& s : u.sources) {
            if (!s.applied || s.priority != top) {
                continue;
            }
            const std::size_t both = std::min<std::size_t>(covered, s.givenCount);
            for (std::size_t i = 0; i < both; ++i) {
                values[i] = std::max(values[i], s.values[i]);
            }
            for (std::size_t i = both; i < s.givenCount; ++i) {
                values[i] = s.values[i];
            }
            covered = std::max<std::size_t>(covered, s.givenCount);
        }
        const auto givenCount = static_cast<uint16_t>(std::max<std::size_t>(u.givenCount, covered));
        const bool changed = values != u.values || givenCount != u.givenCount;
        u.values = values;
        u.givenCount = givenCount;
        return changed;
    }

    Changes finish() {
        Changes changes;
        std::sort(touched.begin(), touched.end());
        touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
        for (const uint16_t number : touched) {
            UniverseState& u = universes.at(number);
            if (merge(u)) {
                changes.updates.push_back(UniverseUpdate{u.number, u.values, maskOf(u.givenCount)});
            }
        }
        changes.events = std::move(events);
        touched.clear();
        events.clear();
        return changes;
    }
};

Merger::Merger(std::span<const uint16_t> universes, MergerLimits limits)
    : state_(std::make_unique<State>()) {
    state_->limits = limits;
    for (const uint16_t u : universes) {
        state_->universes[u].number = u;
    }
}

Merger::~Merger() = default;

Changes Merger::feed(const sacn::Data& packet, TimePoint now) {
    State& st = *state_;
    const auto it = st.universes.find(packet.universe);
    if (it == st.universes.end() || packet.preview || packet.startCode != 0) {
        return {};
    }
    UniverseState& u = it->second;
    const SourceId id{Protocol::Sacn, packet.cid, {}};
    Source* s = st.findLive(u, id, now);
    if (s == nullptr) {
        // A source that is stopping is not taken on (the one it may have
        // been, gone silent, is reported).
        if (packet.terminated) {
            return st.finish();
        }
        s = st.admit(u, id, packet.sourceName, now);
        if (s == nullptr) {
            return st.finish();
        }
    } else if (s->haveSequence && sacnLate(s->lastSequence, packet.sequence)) {
        return {};
    }
    s->haveSequence = true;
    s->lastSequence = packet.sequence;
    if (packet.terminated) {
        st.remove(u, static_cast<std::size_t>(s - u.sources.data()), Event::Reason::Terminated);
        return st.finish();
    }
    s->lastSeen = now;
    s->name = packet.sourceName;
    if (packet.syncAddress != 0 && st.sacnSyncInUse(packet.cid, packet.syncAddress, now)) {
        s->held = Held{packet.syncAddress, packet.priority, packet.slotCount, packet.slots};
    } else {
        applyFrame(*s, packet.priority, packet.slotCount, packet.slots);
        st.touched.push_back(u.number);
    }
    return st.finish();
}

Changes Merger::feed(const sacn::Sync& packet, TimePoint now) {
    State& st = *state_;
    if (!st.isSource(SourceId{Protocol::Sacn, packet.cid, {}})) {
        return {};
    }
    st.sacnSyncs[{packet.cid, packet.syncAddress}] = now;
    for (auto& [number, u] : st.universes) {
        for (Source& s : u.sources) {
            if (s.id.protocol == Protocol::Sacn && s.id.cid == packet.cid && s.held &&
                s.held->syncAddress == packet.syncAddress) {
                st.applyHeld(u, s);
            }
        }
    }
    return st.finish();
}

Changes Merger::feed(const artnet::Dmx& packet, const Endpoint& from, TimePoint now) {
    State& st = *state_;
    const auto it = st.universes.find(packet.portAddress);
    if (it == st.universes.end()) {
        return {};
    }
    UniverseState& u = it->second;
    const SourceId id{Protocol::ArtNet, {}, from};
    Source* s = st.findLive(u, id, now);
    if (s == nullptr) {
        s = st.admit(u, id, toString(from), now);
        if (s == nullptr) {
            return st.finish();
        }
    } else if (packet.sequence != 0 && s->haveSequence &&
               artNetLate(s->lastSequence, packet.sequence)) {
        return {};
    }
    if (packet.sequence != 0) {
        s->haveSequence = true;
        s->lastSequence = packet.sequence;
    }
    s->lastSeen = now;
    const bool merging = countOf(u, Protocol::ArtNet) > 1;
    if (!merging && st.artSyncInUse(from, now)) {
        s->held = Held{0, sacn::kDefaultPriority, packet.slotCount, packet.slots};
    } else {
        applyFrame(*s, sacn::kDefaultPriority, packet.slotCount, packet.slots);
        st.touched.push_back(u.number);
    }
    return st.finish();
}

Changes Merger::feed(const artnet::Sync&, const Endpoint& from, TimePoint now) {
    State& st = *state_;
    const SourceId id{Protocol::ArtNet, {}, from};
    if (!st.isSource(id)) {
        return {};
    }
    st.artSyncs[State::key(from)] = now;
    for (auto& [number, u] : st.universes) {
        if (Source* s = st.find(u, id); s != nullptr && s->held) {
            st.applyHeld(u, *s);
        }
    }
    return st.finish();
}

Changes Merger::expire(TimePoint now) {
    State& st = *state_;
    for (auto& [number, u] : st.universes) {
        for (std::size_t i = u.sources.size(); i-- > 0;) {
            Source& s = u.sources[i];
            if (now >= s.lastSeen + st.lossOf(s)) {
                st.remove(u, i, Event::Reason::Silent);
            } else if (const auto due = st.heldDeadline(s); due && now >= *due) {
                st.applyHeld(u, s);
            }
        }
    }
    // Syncs that stopped: their addresses are out of use.
    std::erase_if(st.sacnSyncs,
                  [&](const auto& e) { return now >= e.second + st.limits.sacnSyncLoss; });
    std::erase_if(st.artSyncs,
                  [&](const auto& e) { return now >= e.second + st.limits.artSyncLoss; });
    return st.finish();
}

std::optional<TimePoint> Merger::nextDeadline() const {
    const State& st = *state_;
    std::optional<TimePoint> next;
    const auto consider = [&next](TimePoint t) {
        if (!next || t < *next) {
            next = t;
        }
    };
    for (const auto& [number, u] : st.universes) {
        for (const Source& s : u.sources) {
            consider(s.lastSeen + st.lossOf(s));
            if (const auto due = st.heldDeadline(s)) {
                consider(*due);
            }
        }
    }
    return next;
}

std::optional<UniverseUpdate> Merger::current(uint16_t universe) const {
    const auto it = state_->universes.find(universe);
    if (it == state_->universes.end()) {
        return std::nullopt;
    }
    return UniverseUpdate{it->second.number, it->second.values, maskOf(it->second.givenCount)};
}

artnet::OutputPort Merger::portStatus(uint16_t universe) const {
    artnet::OutputPort port{universe, false, false};
    const auto it = state_->universes.find(universe);
    if (it == state_->universes.end()) {
        return port;
    }
    int top = -1;
    for (const Source& s : it->second.sources) {
        if (s.applied) {
            top = std::max(top, static_cast<int>(s.priority));
        }
    }
    const auto counting =
        std::count_if(it->second.sources.begin(), it->second.sources.end(),
                      [top](const Source& s) { return s.applied && s.priority == top; });
    port.receiving = counting > 0;
    port.merging = counting > 1;
    return port;
}

}  // namespace dmx
