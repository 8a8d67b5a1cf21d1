// One virtual card: a uhid device that the kernel's HID core binds like a
// USB HID card, so that a hidraw node appears for it. Reports written to that
// node reach the card as uhid output events; its answers go back as uhid
// input events. Everything it does is written to the event log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "CardProtocol.h"
#include "EventLog.h"

struct uhid_event;
struct uhid_output_req;

namespace cardsim {

// How a card looks to the kernel and how it behaves. "%d" in the texts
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
};

class UhidCard {
public:
    // `fd` is /dev/uhid opened non-blocking for reading and writing (in the
    // tests, one end of a socket pair); the card closes it, which destroys the
    // device if it is still plugged in.
    UhidCard(int index, CardConfig config, int fd, EventLog& log);
    UhidCard(const UhidCard&) = delete;
    UhidCard& operator=(const UhidCard&) = delete;
    ~UhidCard();

    int fd() const { return fd_; }
    int index() const { return index_; }
    bool plugged() const { return plugged_; }
    bool flooding() const { return floodLeft_ > 0; }
    const CardState& state() const { return state_; }

    // Creates the device (the card is plugged in) or destroys it (pulled
    // out). False, with an error line, when that cannot be done.
    bool plug();
    bool unplug();

    // Sends one status report; `log` writes a "status-sent" line for it.
    bool sendStatus(std::string_view reason, bool log = true);

    // Starts sending `count` status reports as fast as the event loop
    // allows; with `unplugAfter` >= 0 the card is unplugged once that many
    // went out. A flood that still runs is replaced.
    void startFlood(long count, long unplugAfter, std::string_view reason);
    // Sends the next few reports of a flood.
    void floodStep();

    void set(const CardState& s);
    void setAnswer(bool on);
    // A "card" line with the card's settings and values.
    void list() const;

    // Reads and handles every event the kernel has queued for this card.
    void drainEvents();

private:
    bool writeEvent(const uhid_event& ev, std::string_view what);
    void finishFlood(std::string_view how);
    void handle(const uhid_event& ev);
    void handleOutput(const uhid_output_req& out);
    std::string errorPrefix() const;

    int index_;
    CardConfig config_;
    int fd_;
    EventLog& log_;
    CardState state_;
    bool plugged_ = false;
    long floodLeft_ = 0;
    long floodSent_ = 0;
    long floodUnplugAfter_ = -1;
};

}  // namespace cardsim
