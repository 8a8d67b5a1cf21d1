// The cards of this machine as the bridge follows them: the HID controller
// on a system, every card claimed as it appears and read on the event loop,
// its status reports decoded. Devices that are not cards are given back at
// once, so that the bridge never reads (and wakes up for) a keyboard.
#pragma once

#include <functional>
#include <vector>

#include "CardReports.h"
#include "HidDeviceController.h"
#include "HidSystem.h"

namespace mqtt {

class CardLink {
public:
    struct Events {
        std::function<void(hid::HidDevice&)> arrived;
        // The device is released right after this returns.
        std::function<void(hid::HidDevice&)> left;
        std::function<void(hid::HidDevice&, const cardreports::Status&)> status;
        // The card stopped taking reports (a write timed out), or took one
        // again after that: once per stall each way, whoever sent them (the
        // bridge's own reports, or a fade's).
        std::function<void(hid::HidDevice&, bool stalled)> stall;
    };

    // Lists the devices present from the event loop, shortly after.
    CardLink(hid::HidSystem& system, Events events);
    CardLink(const CardLink&) = delete;
    CardLink& operator=(const CardLink&) = delete;

    // Every report goes out through the card module's queue: returns at once,
    // 0 when queued (else the error), and `done` gets what became of it.
    [[nodiscard]] static int send(hid::HidDevice& card, const cardreports::ReportBuffer& report,
                                  hid::SendDone done);

private:
    void onChange();

    Events events_;
    hid::HidDeviceController controller_;
};

}  // namespace mqtt
