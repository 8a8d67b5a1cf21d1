// One virtual card, whatever carries its reports: its values, its answers,
// its floods and every line it writes to the event log. A transport (uhid,
// or a USB gadget) derives from it and moves the bytes.
#pragma once

#include <poll.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "CardProtocol.h"
#include "EventLog.h"

namespace cardsim {

// How a card takes the output reports the host sends it. Only a card on
// the USB path can refuse them: the host's write then waits in the kernel.
struct Taking {
    enum class Mode { on, off, every };
    Mode mode = Mode::on;
    long everyMs = 0;  // Mode::every: one report per this many milliseconds

    friend bool operator==(const Taking&, const Taking&) = default;
};

// "on", "off" or a number of milliseconds (one report per that many).
// Returns nothing for anything else.
std::optional<Taking> parseTaking(std::string_view text);
std::string takingText(const Taking& t);

// How a card looks to the host and how it behaves. "%d" in the texts
// becomes the card's index.
struct CardConfig {
    std::string name = "Pelgrid USB Lumistat (virtual card %d)";
    std::string phys = "pelgrid-card-sim/card%d";
    std::string uniq;
    uint16_t vendor = 0x0000;
    uint16_t product = 0x0016;
    std::size_t inputLength = kReportLength;
    std::size_t outputLength = kReportLength;
    CardState initial;
    bool answer = true;
    long floodOnRequest = 0;  // 0: one status report per request
    // The USB path only: the device controller to plug into (empty: the
    // first one no gadget uses) and how the card takes output reports.
    std::string udc;
    Taking take;
};

class Card {
public:
    Card(int index, CardConfig config, EventLog& log);
    Card(const Card&) = delete;
    Card& operator=(const Card&) = delete;
    virtual ~Card() = default;

    int index() const { return index_; }
    const CardConfig& config() const { return config_; }
    bool plugged() const { return plugged_; }
    bool flooding() const { return floodLeft_ > 0; }
    const CardState& state() const { return state_; }

    // Creates the device (the card is plugged in) or destroys it (pulled
    // out). False, with an error line, when that cannot be done.
    bool plug();
    bool unplug();

    // Sends one status report; `log` writes a "status-sent" line for it
    // once it went out. A transport that cannot take it yet keeps it
    // queued, in order. False when it cannot be sent at all.
    bool sendStatus(std::string_view reason, bool log = true);

    // Starts sending `count` status reports as fast as the host takes them;
    // with `unplugAfter` >= 0 the card is unplugged once that many went out.
    // A flood that still runs is replaced.
    void startFlood(long count, long unplugAfter, std::string_view reason);
    // Sends the next few reports of a flood, as many as the transport takes.
    void floodStep();

    void set(const CardState& s);
    void setAnswer(bool on);
    // How the card takes output reports; an error line and false where the
    // transport cannot refuse them.
    virtual bool setTaking(const Taking& t);
    // A "card" line with the card's settings and values.
    void list() const;

    // The event loop: a card adds the descriptors it waits on, is told what
    // the poll found on them (the same entries, in the same order), and says
    // how long the loop may sleep before it has something to do (-1: until
    // a descriptor is ready).
    virtual void addPollFds(std::vector<pollfd>& fds) const = 0;
    virtual void handlePoll(std::span<const pollfd> fds) = 0;
    virtual int timeoutMs(std::chrono::steady_clock::time_point now) const = 0;

protected:
    enum class Sent { sent, busy, failed };

    // Creates the device; `details` gets the members of the "created" line
    // after the name (what the host sees of it).
    virtual bool attach(Json& details) = 0;
    virtual bool detach() = 0;
    // One input report to the host; busy: try again once the transport
    // calls inputWritable().
    virtual Sent sendInput(std::span<const uint8_t> report) = 0;
    // What a transport adds to the "list" line.
    virtual void describe(Json& line) const;

    // An output report arrived. `reportIdFirst`: byte 0 is the report ID
    // (uhid); otherwise the data alone (the USB path). `extra` goes into the
    // "report" line after "known".
    void received(std::span<const uint8_t> bytes, bool reportIdFirst,
                  const Json& extra = Json::object());
    // The transport can take input reports again: queued ones go first.
    void inputWritable();
    // Input reports wait in the queue (the transport said busy).
    bool inputQueued() const { return !queue_.empty(); }

    std::string errorPrefix() const;
    EventLog& log() const { return log_; }
    CardConfig& mutableConfig() { return config_; }

private:
    struct Pending {
        std::vector<uint8_t> bytes;
        std::string reason;
        bool log;
    };
    // Sends what the queue holds, in order; false when the transport failed.
    bool drainQueue();
    void logSent(const Pending& p);
    void finishFlood(std::string_view how);

    int index_;
    CardConfig config_;
    EventLog& log_;
    CardState state_;
    bool plugged_ = false;
    std::deque<Pending> queue_;
    long floodLeft_ = 0;
    long floodSent_ = 0;
    long floodUnplugAfter_ = -1;
};

}  // namespace cardsim
