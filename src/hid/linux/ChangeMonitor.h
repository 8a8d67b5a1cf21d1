// The change notifications of the hidraw system: the device events of a
// monitor are taken in when its descriptor polls readable, the nodes added
// are remembered for a moment (a refused open of one of them is tried again
// soon), and the callback hears of each batch of events once.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "OpenRetry.h"

class QSocketNotifier;

namespace hid {

struct DeviceEvent {
    std::string action;   // "add", "remove", "change", ...
    std::string devnode;  // empty when the event names none
};

class ChangeMonitor {
public:
    // The next pending event, without blocking; nullopt when none is.
    using Receive = std::function<std::optional<DeviceEvent>()>;

    // `fd` polls readable while an event is pending; the caller keeps it
    // open for as long as this monitor lives. With -1 there is no monitor:
    // nothing is taken in and no change is ever reported.
    ChangeMonitor(int fd, Receive receive);
    ~ChangeMonitor();
    ChangeMonitor(const ChangeMonitor&) = delete;
    ChangeMonitor& operator=(const ChangeMonitor&) = delete;

    // The first non-empty callback starts watching `fd` on the calling
    // thread's event loop. A new callback replaces the old one; an empty one
    // stops the notifications (the events are still taken in).
    void setCallback(std::function<void()> callback);

    // Takes in every pending event without telling the callback; returns how
    // many there were.
    int drain();

    // Whether `devnode` was added less than RecentNodes::kNewFor before `now`.
    bool isNew(const std::string& devnode, RecentNodes::Clock::time_point now) const;

private:
    void onReadable();

    const int fd_;
    Receive receive_;
    std::unique_ptr<QSocketNotifier> notifier_;
    std::function<void()> callback_;
    RecentNodes recent_;
};

}  // namespace hid
