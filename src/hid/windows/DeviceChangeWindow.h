// A hidden window that hears of HID devices coming and going.
//
// The window is a top-level one, never shown: DBT_DEVNODES_CHANGED is
// broadcast to top-level windows only, so a message-only window (parent
// HWND_MESSAGE) would miss it. It also registers for the arrivals and
// removals of HID interfaces, which some systems (Wine) send instead.
#pragma once

#include <windows.h>

#include <functional>
#include <memory>

namespace hid {

class DeviceChangeWindow {
public:
    // Creates the window on the calling thread, whose event loop must pump
    // its messages; `onChange` runs from there for each device change.
    // Returns nullptr when the window cannot be created.
    static std::unique_ptr<DeviceChangeWindow> create(std::function<void()> onChange);

    ~DeviceChangeWindow();
    DeviceChangeWindow(const DeviceChangeWindow&) = delete;
    DeviceChangeWindow& operator=(const DeviceChangeWindow&) = delete;

private:
    explicit DeviceChangeWindow(std::function<void()> onChange);
    static LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

    std::function<void()> onChange_;
    HWND window_ = nullptr;
    HDEVNOTIFY notification_ = nullptr;
};

}  // namespace hid
