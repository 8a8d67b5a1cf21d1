/*
 * Turns readability of a descriptor into one callback per batch of device events. The notifier
 * calls onReadable(), which has drain() empty receive_ and record added and removed nodes in
 * recent_, where isNew() looks them up. A direct drain() updates the same record without running
 * the callback.
 */
#include "ChangeMonitor.h"

#include <QObject>
#include <QSocketNotifier>

namespace hid {

ChangeMonitor::ChangeMonitor(int fd, Receive receive) : fd_(fd), receive_(std::move(receive)) {}

ChangeMonitor::~ChangeMonitor() = default;

void ChangeMonitor::setCallback(std::function<void()> callback) {
    callback_ = std::move(callback);
    // The notifier is made once; later calls only swap callback_, which onReadable() looks up at
    // each wake-up.
    if (callback_ && fd_ >= 0 && !notifier_) {
        notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
        QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(),
                         [this] { onReadable(); });
    }
}

int ChangeMonitor::drain() {
    if (fd_ < 0) {
        return 0;
    }
    int events = 0;
    const auto now = RecentNodes::Clock::now();
    while (const std::optional<DeviceEvent> event = receive_()) {
        ++events;
        if (event->devnode.empty()) {
            continue;
        }
        if (event->action == "add") {
            recent_.added(event->devnode, now);
        } else if (event->action == "remove") {
            recent_.removed(event->devnode);
        }
    }
    recent_.prune(now);
    return events;
}

bool ChangeMonitor::isNew(const std::string& devnode, RecentNodes::Clock::time_point now) const {
    return recent_.isNew(devnode, now);
}

void ChangeMonitor::onReadable() {
    // A wake-up that finds nothing, say because a direct drain() came first, is not reported.
    if (drain() > 0 && callback_) {
        // The callback may replace itself; call a copy.
        const auto callback = callback_;
        callback();
    }
}

}  // namespace hid
