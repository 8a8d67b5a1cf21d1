#include "CardLink.h"

namespace mqtt {

CardLink::CardLink(hid::HidSystem& system, Events events)
    : events_(std::move(events)), controller_(system) {
    controller_.setOnDeviceUnplug([this](hid::HidDevice& device) {
        if (device.isCheckedOut() && IsCard(device) && events_.left) {
            events_.left(device);
        }
        controller_.release(&device);
    });
    controller_.setOnDeviceData(
        [this](hid::HidDevice& device, uint8_t, const uint8_t* data, uint16_t size) {
            if (IsCard(device) && events_.status) {
                events_.status(device, cardreports::decodeStatus(data, size));
            }
        });
    controller_.setOnWriteStall([this](hid::HidDevice& device, bool stalled) {
        if (IsCard(device) && events_.stall) {
            events_.stall(device, stalled);
        }
    });
    controller_.setOnDeviceChange([this] { onChange(); });
}

void CardLink::onChange() {
    std::vector<hid::HidDevice*> others;
    std::vector<hid::HidDevice*> cards;
    while (hid::HidDevice* device = controller_.claim()) {
        (IsCard(*device) ? cards : others).push_back(device);
    }
    // Given back once the claiming is done (a device given back is on offer
    // again, and the loop above would take it once more).
    for (hid::HidDevice* device : others) {
        controller_.release(device);
    }
    for (hid::HidDevice* card : cards) {
        if (events_.arrived) {
            events_.arrived(*card);
        }
    }
}

int CardLink::send(hid::HidDevice& card, const cardreports::ReportBuffer& report,
                   hid::SendDone done) {
    return cardreports::sendReport(card, report, std::move(done));
}

}  // namespace mqtt
