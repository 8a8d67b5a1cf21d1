// The HID device controller: keeps the list of present HID devices, hands
// them out and takes them back, reads the devices it has handed out on the
// GUI thread when the system says they are readable, and writes their queued
// reports as the system takes them, never waiting for a device.
#pragma once

#include <QObject>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "HidDevice.h"
#include "HidSystem.h"

class QTimer;

namespace hid {

class HidDeviceController : public QObject {
    Q_OBJECT

public:
    using DeviceChangeHandler = std::function<void()>;
    using DeviceDataHandler = std::function<void(HidDevice& device, uint8_t reportId,
                                                 const uint8_t* data, uint16_t size)>;
    using DeviceUnplugHandler = std::function<void(HidDevice& device)>;
    // A held device stopped taking reports (a write timed out), or took one
    // again after that: once per stall each way.
    using WriteStallHandler = std::function<void(HidDevice& device, bool stalled)>;
    // Which of the devices the system lists the controller takes at all.
    using DeviceFilter = std::function<bool(const DeviceInfo& info)>;

    // Lists nothing yet: the first refresh runs when a change handler is
    // attached. Posts itself one forced refresh, which runs shortly after,
    // from the event loop.
    explicit HidDeviceController(HidSystem& system, QObject* parent = nullptr);
    // Stops every reading without delivering what is still queued.
    ~HidDeviceController() override;

    HidDeviceController(const HidDeviceController&) = delete;
    HidDeviceController& operator=(const HidDeviceController&) = delete;

    // Attaching a change handler refreshes the device list at once.
    void setOnDeviceChange(DeviceChangeHandler handler);
    // Reaches the devices already listed as well as later ones. The handler
    // runs on the GUI thread, one report at a time, each device's reports in
    // the order they were read; `data` stays valid until it returns, also
    // when it releases the device.
    void setOnDeviceData(DeviceDataHandler handler);
    void setOnDeviceUnplug(DeviceUnplugHandler handler);
    void setOnWriteStall(WriteStallHandler handler);

    // From the next refresh on, a device the filter refuses is never opened,
    // listed or handed out, and its coming and going raises nothing; one
    // listed earlier counts as gone. Set it right after construction, before
    // anything refreshes (a change handler, a system notification, the
    // posted refresh), so that no refused device is ever opened. Without one
    // (the default) every device is taken.
    void setDeviceFilter(DeviceFilter filter);

    // For tests: the clock that says how long a write has been waiting, the
    // timers the output queues wait on (a write's time limit, a back-off
    // after a timeout), and the time after which a write is given up
    // (OutputQueue::kWriteTimeLimit). Devices claimed afterwards use them.
    void setClock(Clock clock);
    void setTimers(TimerFactory timers) { timers_ = std::move(timers); }
    void setWriteTimeLimit(std::chrono::milliseconds limit) { writeTimeLimit_ = limit; }

    // Hands out the first listed device that is present and not handed out
    // yet, and starts reading it and serving its writes when it was opened
    // for reading and writing.
    // Returns nullptr when none is left.
    HidDevice* claim();

    // Takes a handed-out device back: stops its reading (nothing of it is
    // delivered after this returns), forgets its queued reports and closes
    // it, without waiting for a write in progress. A device that has gone is
    // destroyed and leaves the list; the pointer is then dangling.
    void release(HidDevice* device);

    // The listed devices, in order of first appearance.
    std::size_t count() const { return devices_.size(); }
    HidDevice* device(std::size_t index) const { return devices_.at(index).get(); }

    // Looks for added and removed devices now. Unplug events come first, one
    // per device found gone, then the new devices are appended, then the
    // change handler runs once if anything went or came, or when forced. A
    // device listed without read/write access that has it now counts as gone
    // and new: whoever held it starts afresh with it. A refresh asked for
    // while one is running runs right after it.
    void refresh(bool forced = false);

private:
    void refreshOnce(bool forced);
    void scheduleRetry();
    void markGone(HidDevice& device);
    void destroy(HidDevice* device);

    void startServing(HidDevice& device);
    void stopServing(HidDevice& device);
    void deliver(HidDevice& device, uint8_t reportId, std::span<const uint8_t> data);

    HidSystem& system_;
    DeviceChangeHandler onChange_;
    DeviceDataHandler onData_;
    DeviceUnplugHandler onUnplug_;
    WriteStallHandler onStall_;
    Clock clock_;
    TimerFactory timers_;
    std::chrono::milliseconds writeTimeLimit_ = OutputQueue::kWriteTimeLimit;
    DeviceFilter filter_;

    std::vector<std::unique_ptr<HidDevice>> devices_;
    // The present devices by instance key; a device leaves it when found gone.
    std::unordered_map<std::string, HidDevice*> present_;
    // Every device listed before this index is handed out or gone.
    std::size_t claimFrom_ = 0;

    bool refreshing_ = false;
    bool refreshAgain_ = false;
    bool refreshAgainForced_ = false;
    QTimer* retryTimer_ = nullptr;
};

}  // namespace hid
