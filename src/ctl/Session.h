// The cards as pelgrid-ctl sees them: the HID controller on a system, which
// opens the cards only, each claimed as the panel's discovery claims them,
// and one card (the target) that reports are sent to and whose status is
// waited for.
#pragma once

#include <QEventLoop>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "CardReports.h"
#include "HidDeviceController.h"
#include "HidSystem.h"
#include "Output.h"

namespace ctl {

class Session {
public:
    // What happens to cards, for `watch`. Cards present when the session
    // starts arrive first.
    struct Listener {
        std::function<void(const CardInfo&)> arrived;
        std::function<void(const CardInfo&)> left;
        std::function<void(const hid::HidDevice&, const cardreports::Status&)> status;
    };

    // Lists the cards present now and claims them.
    explicit Session(hid::HidSystem& system, Listener listener = {});
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // The cards present, in order of first appearance.
    std::vector<hid::HidDevice*> cards() const;

    // The card the next calls address. It must be one of cards().
    void setTarget(hid::HidDevice* device);
    // The target was unplugged since setTarget().
    bool targetGone() const { return targetGone_; }
    // The target; nullptr once it went.
    hid::HidDevice* target() const { return target_; }

    // Serves what is pending (reports already queued, a refresh), then
    // sends the report to the target and waits at most `timeoutMs` for the
    // card to take it: ENODEV once it is gone, timed out (ETIMEDOUT) when
    // it took nothing in that time.
    hid::WriteResult send(const cardreports::ReportBuffer& report, int timeoutMs);
    // The first status report from the target since the last send(),
    // waiting at most `timeoutMs`; nothing when the time ran out or the
    // target went.
    std::optional<cardreports::Status> waitForStatus(int timeoutMs);
    // Serves the event loop for `ms`, or until the target went or wake()
    // was called.
    void pause(int ms);
    // Ends the pause() running now, from a handler it serves.
    void wake();
    // Runs right before a device that was unplugged is released (and its
    // pointer no longer valid): for what keeps pointers to devices.
    void setOnRelease(std::function<void(hid::HidDevice&)> handler) {
        onRelease_ = std::move(handler);
    }

private:
    void onChange();
    void onUnplug(hid::HidDevice& device);
    void onData(hid::HidDevice& device, const uint8_t* data, uint16_t size);
    // Runs the event loop until `ms` passed or waiting_ is quit.
    void serve(int ms);

    Listener listener_;
    std::function<void(hid::HidDevice&)> onRelease_;
    hid::HidDeviceController controller_;
    // Cards that left during the refresh now running: announced once it has
    // seen what came (a card that gained access leaves and comes back in one
    // refresh, and only its arrival is news).
    std::vector<CardInfo> leaving_;

    hid::HidDevice* target_ = nullptr;
    bool targetGone_ = false;
    QEventLoop* waiting_ = nullptr;
    bool waitingForStatus_ = false;
    std::optional<cardreports::Status> status_;
};

// The card a command addresses: the one named by `id` (an identity or a
// node, as `list` prints them), else the only card present.
struct Selection {
    hid::HidDevice* device = nullptr;
    int code = 0;       // an exit code when no card was selected
    std::string error;  // and why
};
Selection selectCard(const std::vector<hid::HidDevice*>& cards,
                     const std::optional<std::string>& id);

}  // namespace ctl
