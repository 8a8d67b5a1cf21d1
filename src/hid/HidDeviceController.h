// The HID device controller: keeps the list of present HID devices, hands
// them out and takes them back, runs a reader thread per handed-out device
// and delivers its input reports on the GUI thread.
#pragma once

#include <QObject>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "GuiWakeup.h"
#include "HidDevice.h"
#include "HidSystem.h"

class QTimer;

namespace hid {

struct ReaderState;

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
    // Stops every reader without delivering what it still holds.
    ~HidDeviceController() override;

    HidDeviceController(const HidDeviceController&) = delete;
    HidDeviceController& operator=(const HidDeviceController&) = delete;

    // Attaching a change handler refreshes the device list at once.
    void setOnDeviceChange(DeviceChangeHandler handler);
    // Reaches the devices already listed as well as later ones.
    void setOnDeviceData(DeviceDataHandler handler);
    void setOnDeviceUnplug(DeviceUnplugHandler handler);

    // Hands out the first listed device that is present and not handed out
    // yet, starting its reader when it was opened for reading and writing.
    // Returns nullptr when none is left.
    HidDevice* claim();

    // Takes a handed-out device back: stops its reader (serving a report the
    // reader is handing over meanwhile) and closes it. A device that has gone
    // is destroyed and leaves the list; the pointer is then dangling.
    void release(HidDevice* device);

    // The listed devices, in order of first appearance.
    std::size_t count() const { return devices_.size(); }
    HidDevice* device(std::size_t index) const { return devices_.at(index).get(); }

    // Looks for added and removed devices now. Unplug events come first, one
    // per device found gone, then the new devices are appended, then the
    // change handler runs once if anything went or came, or when forced. A
    // refresh asked for while one is running runs right after it.
    void refresh(bool forced = false);

private:
    friend class HidDevice;

    void refreshOnce(bool forced);
    void startReader(HidDevice& device);
    void stopReader(HidDevice& device, bool deliverPending);
    void readerLoop(const std::shared_ptr<ReaderState>& state);
    void deliverReady();
    void deliver(ReaderState& state);
    void destroy(HidDevice* device);
    // Where `device` stands in the list; end() once it was destroyed.
    std::vector<std::unique_ptr<HidDevice>>::iterator find(const HidDevice* device);
    void scheduleRetry();

    HidSystem& system_;
    DeviceChangeHandler onChange_;
    DeviceDataHandler onData_;
    DeviceUnplugHandler onUnplug_;

    std::vector<std::unique_ptr<HidDevice>> devices_;
    // Every device listed before this index is handed out or gone.
    std::size_t claimFrom_ = 0;
    std::unordered_map<std::string, HidDevice*> byInstance_;

    bool refreshing_ = false;
    bool refreshAgain_ = false;
    bool refreshAgainForced_ = false;
    QTimer* retryTimer_ = nullptr;

    // Hand-off from the readers to the GUI thread.
    std::mutex mutex_;
    std::vector<std::shared_ptr<ReaderState>> ready_;
    std::vector<std::shared_ptr<ReaderState>> batch_;
    bool deliveryPosted_ = false;
    GuiWakeup wakeup_{[this] { deliverReady(); }};
};

}  // namespace hid
