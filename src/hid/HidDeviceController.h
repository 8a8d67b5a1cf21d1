// The HID device controller: keeps the list of present HID devices, hands
// them out and takes them back, and reads the devices it has handed out on
// the GUI thread when the system says they are readable. It starts no
// threads.
#pragma once

#include <QObject>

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

    // Hands out the first listed device that is present and not handed out
    // yet, and starts reading it when it was opened for reading and writing.
    // Returns nullptr when none is left.
    HidDevice* claim();

    // Takes a handed-out device back: stops its reading (nothing of it is
    // delivered after this returns) and closes it. A device that has gone is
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

    void startReading(HidDevice& device);
    void stopReading(HidDevice& device);
    void deliver(HidDevice& device, uint8_t reportId, std::span<const uint8_t> data);

    HidSystem& system_;
    DeviceChangeHandler onChange_;
    DeviceDataHandler onData_;
    DeviceUnplugHandler onUnplug_;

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
