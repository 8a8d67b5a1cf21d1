// HidSystem on Windows: HID device interfaces listed through SetupAPI,
// described and opened through HID.dll, changes heard from WM_DEVICECHANGE.
//
// A device is listed when a handle without read or write access opens it
// (the system lets anyone ask for the attributes and strings of a HID device
// that way, even one another program holds exclusively). Its caps are what
// HidP_GetCaps gives: Windows parses the report descriptor itself. Its driver
// key is the device's SPDRP_DRIVER registry property, which already ends in
// the four-digit instance number ("{745A17A0-…}\0007").
//
// The instance key is the interface path. A card plugged back into the same
// port, or with the same serial, gets the same path again; so once the
// system said that a path was removed, the key of the interface that comes
// back there has "|N" appended (N removals so far), and a removal and an
// arrival that one refresh sees together still count as an unplug.
//
// A device whose read fails while it stays (anything but its removal) would
// be listed, writable and deaf for good: it counts as ended too, as if it was
// pulled out and plugged back in. Its key changes and a change is signalled,
// so the controller announces it gone and lists it anew, and whoever held it
// starts afresh with a new handle. One that goes deaf again soon after is
// left out of the listings for a while (InterfaceEnds).
//
// A listing asks the device itself (strings, caps; a round trip to each,
// slow on some) only for interfaces it has not described under their
// current key: what was read of the others is reused.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "HidSystem.h"
#include "InterfaceEnds.h"

namespace hid {

class DeviceChangeWindow;

// Use it from the GUI thread, as the handles it opens.
class WinHidSystem final : public HidSystem {
public:
    WinHidSystem();
    ~WinHidSystem() override;

    std::vector<DeviceInfo> enumerate() override;
    OpenResult open(const DeviceInfo& device) override;
    // The first non-empty callback creates the window that hears the device
    // changes, on the calling thread (its event loop pumps the window's
    // messages).
    void setChangeCallback(std::function<void()> callback) override;

private:
    // What handles reach the system through: it goes with the system, so a
    // handle that outlives it tells nobody.
    struct Link {
        WinHidSystem* system;
    };

    void changed(std::wstring_view removed);
    void deaf(const std::wstring& path);

    std::function<void()> callback_;
    InterfaceEnds ends_;
    // What the last listing found, by instance key.
    std::map<std::string, DeviceInfo> described_;
    std::unique_ptr<DeviceChangeWindow> window_;
    std::shared_ptr<Link> link_ = std::make_shared<Link>(Link{this});
};

}  // namespace hid
