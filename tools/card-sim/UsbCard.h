// One virtual card on the USB path: a USB gadget (Gadget) on a software
// device controller (dummy_hcd), so that the host side of the same machine
// enumerates it through usbcore and usbhid and gives it a hidraw node like a
// card on a port. The card reads the host's output reports from its gadget
// node /dev/hidgN (they arrive without the report ID 0 the host wrote) and
// writes its status reports there; both wait on poll().
//
// A card that stops reading its node stops taking output reports: once the
// few the gadget function keeps queued are full, its interrupt OUT endpoint
// answers NAK and a host write waits in the kernel, as with a busy card.
#pragma once

#include <filesystem>

#include "Card.h"
#include "Gadget.h"

namespace cardsim {

// Where the USB path lives; the defaults are the running system's.
struct UsbPaths {
    std::filesystem::path gadgets = "/sys/kernel/config/usb_gadget";
    std::filesystem::path sys = "/sys";
    std::filesystem::path dev = "/dev";
};

// The gadget layout of a card: its ids, its name split into manufacturer
// (the first word) and product (the rest; all of it when it is one word),
// its serial number, a report length that holds the longer of its two
// reports, and its report descriptor. `gadgetName` names the folder.
GadgetLayout gadgetLayout(const CardConfig& config, const std::string& gadgetName);

class UsbCard : public Card {
public:
    UsbCard(int index, CardConfig config, UsbPaths paths, EventLog& log);
    // Pulls the card out and takes its gadget apart.
    ~UsbCard() override;

    bool setTaking(const Taking& t) override;

    void addPollFds(std::vector<pollfd>& fds) const override;
    void handlePoll(std::span<const pollfd> fds) override;
    int timeoutMs(std::chrono::steady_clock::time_point now) const override;

protected:
    bool attach(Json& details) override;
    bool detach() override;
    Sent sendInput(std::span<const uint8_t> report) override;
    void describe(Json& line) const override;

private:
    // The controller to plug into: the configured one, or the first that
    // no gadget uses. Empty, with an error line, when there is none.
    std::string chooseUdc() const;
    // Opens /dev/hidgN of the bound gadget; -1 with an error line.
    int openGadgetNode(std::string& node) const;
    bool takingNow(std::chrono::steady_clock::time_point now) const;
    void readReports();
    // The controller's state changed (or may have): "started" once the host
    // configured the card, "stopped" when it no longer has.
    void stateChanged();
    void closeNodes();

    UsbPaths paths_;
    Gadget gadget_;
    bool created_ = false;
    std::string udc_;
    int hidg_ = -1;
    int stateFd_ = -1;
    std::string udcState_;
    bool firstStateRead_ = false;
    bool started_ = false;
    bool inputBusy_ = false;
    Taking take_;
    std::chrono::steady_clock::time_point nextTake_{};
};

}  // namespace cardsim
