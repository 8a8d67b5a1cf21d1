// One virtual card on uhid: a device that the kernel's HID core binds like a
// USB HID card, so that a hidraw node appears for it. Reports written to that
// node reach the card as uhid output events; its answers go back as uhid
// input events.
#pragma once

#include "Card.h"

struct uhid_event;

namespace cardsim {

class UhidCard : public Card {
public:
    // `fd` is /dev/uhid opened non-blocking for reading and writing (in the
    // tests, one end of a socket pair); the card closes it, which destroys the
    // device if it is still plugged in.
    UhidCard(int index, CardConfig config, int fd, EventLog& log);
    ~UhidCard() override;

    int fd() const { return fd_; }

    // Reads and handles every event the kernel has queued for this card.
    void drainEvents();

    void addPollFds(std::vector<pollfd>& fds) const override;
    void handlePoll(std::span<const pollfd> fds) override;
    int timeoutMs(std::chrono::steady_clock::time_point now) const override;

protected:
    bool attach(Json& details) override;
    bool detach() override;
    Sent sendInput(std::span<const uint8_t> report) override;

private:
    bool writeEvent(const uhid_event& ev, std::string_view what);
    void handle(const uhid_event& ev);

    int fd_;
};

}  // namespace cardsim
