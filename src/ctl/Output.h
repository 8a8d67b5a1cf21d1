// What pelgrid-ctl prints: plain lines for people, or one JSON object per
// line (--json). Every JSON line has "event" first; the fields are listed in
// pelgrid-ctl.1.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "CardReports.h"
#include "HidDevice.h"

namespace ctl {

// A card as pelgrid-ctl names it.
struct CardInfo {
    uint16_t number = 0;     // the card number the panel would show for it
    std::string identity;    // USB serial, else the port path
    std::string node;        // /dev/hidrawN
    std::string name;        // the product name the card reports
    bool readWrite = false;  // this user may open its node for reading and writing
    std::string instance;    // the system's key of the node, for matching only

    static CardInfo of(const hid::HidDevice& device);
};

// "E2E-A on /dev/hidraw3", for messages.
std::string describe(const CardInfo& card);

class Printer {
public:
    Printer(std::ostream& out, bool json) : out_(out), json_(json) {}

    // `list`: a table with a header line, or one "card" object per card.
    void list(const std::vector<CardInfo>& cards);
    // A status report: the `status` and `set` answer, and a `watch` line.
    void status(const CardInfo& card, const cardreports::Status& status);
    // `watch`.
    void arrived(const CardInfo& card);
    void left(const CardInfo& card);

    // The system's error number of the first line that could not be
    // written (a closed pipe, a full disk), else 0.
    int failure() const { return failure_; }

private:
    void line(const std::string& text);

    std::ostream& out_;
    bool json_;
    int failure_ = 0;
};

}  // namespace ctl
