// The receive rules: which source's values a universe shows.
//
// The program feeds every parsed packet in with the time it was received and
// calls expire() when nextDeadline() is reached; each call returns the
// universes whose values changed and the events worth a log line. Nothing
// here reads a clock or starts a timer, so the program runs its timer only
// while nextDeadline() has a value (no source anywhere: no timer at all).
//
// A universe U is sACN universe U and Art-Net port-address U; sources of
// both are one set. Per universe:
//  - sACN: start code 0 only; preview packets ignored; a packet 0 to 19
//    steps behind the source's last sequence number is discarded (a repeat
//    or late); the source ends at its stream-terminated flag or after 2.5 s
//    without a packet; at most 8 sources, a further one is refused (one
//    SourceRefused event until a source of the universe leaves).
//  - Art-Net: sources are sender address:port; at most 2 per universe, a
//    third is refused; a source silent for 10 s leaves; a frame whose
//    non-zero sequence is 1 to 20 steps behind the source's last non-zero
//    one is discarded (further behind is a sender that started over, and is
//    taken); a sequence of 0 is never discarded. An Art-Net source counts
//    as an sACN source of priority 100.
//  - Only the sources of the highest priority count; several of them are
//    merged highest-takes-precedence per slot. A source's slots beyond its
//    latest frame's length keep the values it gave them before. A slot no
//    counting source has given keeps the universe's last value.
//  - sACN synchronisation: a data packet naming sync address S is held
//    while S is in use (a sync packet for S from that source arrived within
//    the last 2.5 s) and applied when the next one arrives; if none comes
//    within 2.5 s the held data is applied then and S is out of use until
//    its next sync packet (data naming it is applied at once meanwhile).
//  - ArtSync: a sender that sends ArtSync has its ArtDmx held until its next
//    ArtSync; after 4 s without one its held frames are applied and it is
//    back to applying each frame at once. A universe with two Art-Net
//    sources merging applies their frames at once (ArtSync is ignored there).
//  - When the last source of a universe goes, UniverseLost is reported and
//    the universe forgets its values: a later source starts from nothing
//    (its update's mask holds only the slots it gives).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ArtNet.h"
#include "Sacn.h"
#include "Universe.h"

namespace dmx {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

enum class Protocol { Sacn, ArtNet };

// Who a source is: an sACN sender by its CID, an Art-Net one by its address.
struct SourceId {
    Protocol protocol = Protocol::Sacn;
    Cid cid{};          // sACN only
    Endpoint endpoint;  // Art-Net only
    friend bool operator==(const SourceId&, const SourceId&) = default;
};

// The new state of a universe whose values or mask changed.
struct UniverseUpdate {
    uint16_t universe = 0;
    SlotValues values{};
    SlotMask given;  // the slots that have a value from the network
};

struct Event {
    enum class Kind {
        SourceAppeared,  // its first packet was taken
        SourceGone,      // terminated or silent; see reason
        SourceRefused,   // the universe has all the sources it takes
        UniverseLost,    // the universe's last source is gone
    };
    enum class Reason { None, Terminated, Silent };
    Kind kind = Kind::SourceAppeared;
    uint16_t universe = 0;
    SourceId source;   // not meaningful for UniverseLost
    std::string name;  // sACN: the source name; Art-Net: "a.b.c.d:port"
    Reason reason = Reason::None;
};

struct Changes {
    std::vector<UniverseUpdate> updates;  // at most one per universe, by universe number
    std::vector<Event> events;            // in the order they happened
    bool empty() const { return updates.empty() && events.empty(); }
};

struct MergerLimits {
    std::chrono::milliseconds sacnSourceLoss{2500};
    std::chrono::milliseconds sacnSyncLoss{2500};
    std::chrono::milliseconds artNetSourceLoss{10000};
    std::chrono::milliseconds artSyncLoss{4000};
    std::size_t maxSacnSources = 8;    // per universe
    std::size_t maxArtNetSources = 2;  // per universe
};

class Merger {
public:
    // Only the listed universes are merged; packets for others are ignored.
    explicit Merger(std::span<const uint16_t> universes, MergerLimits limits = {});
    ~Merger();
    Merger(const Merger&) = delete;
    Merger& operator=(const Merger&) = delete;

    Changes feed(const sacn::Data& packet, TimePoint now);
    Changes feed(const sacn::Sync& packet, TimePoint now);
    Changes feed(const artnet::Dmx& packet, const Endpoint& from, TimePoint now);
    Changes feed(const artnet::Sync& packet, const Endpoint& from, TimePoint now);

    // Sources silent too long leave, held data whose sync did not come is
    // applied. Call it at nextDeadline() (calling it early or late is fine:
    // a packet from a source whose time ran out before expire() removed it
    // reports that source gone, then new).
    Changes expire(TimePoint now);

    // When expire() next has something to do; nothing while no source and
    // no held data exists.
    std::optional<TimePoint> nextDeadline() const;

    // A universe's current values (for a card that just arrived), nullopt
    // for a universe that is not merged here.
    std::optional<UniverseUpdate> current(uint16_t universe) const;

    // For ArtPollReply: whether a universe has a source, and whether more
    // than one is merged onto it.
    artnet::OutputPort portStatus(uint16_t universe) const;

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace dmx
