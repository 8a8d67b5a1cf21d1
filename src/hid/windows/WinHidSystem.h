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
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "HidSystem.h"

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
    void changed(std::wstring_view removed);
    std::string instanceKey(const std::wstring& path) const;

    std::function<void()> callback_;
    // How often each interface was removed, by its path in lower case.
    std::map<std::wstring, unsigned> removals_;
    std::unique_ptr<DeviceChangeWindow> window_;
};

}  // namespace hid
