// Wakes the GUI thread from any other thread.
//
// wake() may be called from any thread; the callback then runs once on the
// thread that created the object, from its event loop. Several wake() calls
// before the callback runs are served by one run. Nothing is handed through
// the toolkit's event queue: whatever the callback reads, the waking thread
// hands over under a lock of its own, so the hand-over stays visible to race
// detectors.
#pragma once

#include <functional>
#include <memory>

class QSocketNotifier;

namespace hid {

class GuiWakeup {
public:
    explicit GuiWakeup(std::function<void()> callback);
    ~GuiWakeup();
    GuiWakeup(const GuiWakeup&) = delete;
    GuiWakeup& operator=(const GuiWakeup&) = delete;

    void wake();

private:
    void onReadable();

    std::function<void()> callback_;
    int readFd_ = -1;
    int writeFd_ = -1;
    std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace hid
