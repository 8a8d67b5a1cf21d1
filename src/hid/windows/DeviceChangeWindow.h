// A hidden window that hears of HID devices coming and going.
//
// The window is a top-level one, never shown: DBT_DEVNODES_CHANGED is
// broadcast to top-level windows only, so a message-only window (parent
// HWND_MESSAGE) would miss it. It also registers for the arrivals and
// removals of HID interfaces, which some systems (Wine) send instead; where
// no top-level window can be made (Wine without a display), a message-only
// window hears those.
#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <string_view>

namespace hid {

class DeviceChangeWindow {
public:
    // Runs for each device change; `removed` is the path of the HID
    // interface that went when the system names it, else empty.
    using OnChange = std::function<void(std::wstring_view removed)>;

    // Creates the window on the calling thread, whose event loop must pump
    // its messages; `onChange` runs from there. Returns nullptr when the
    // window cannot be created.
    static std::unique_ptr<DeviceChangeWindow> create(OnChange onChange);

    ~DeviceChangeWindow();
    DeviceChangeWindow(const DeviceChangeWindow&) = delete;
    DeviceChangeWindow& operator=(const DeviceChangeWindow&) = delete;

    // Runs `onChange` (with nothing removed) from the event loop, soon: for
    // a change the program found itself, from where it must not run it at
    // once.
    void post();
    // The same after `ms` milliseconds; a later call moves the time.
    void postAfter(unsigned ms);

private:
    explicit DeviceChangeWindow(OnChange onChange);
    // The path in a DBT_DEVICEREMOVECOMPLETE of a HID interface; empty for
    // any other kind of device.
    std::wstring_view removedInterface(LPARAM lParam) const;
    // The object a window of this class belongs to; nullptr once it let go.
    static DeviceChangeWindow* owner(HWND window);
    static LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

    OnChange onChange_;
    GUID hidClass_{};
    HWND window_ = nullptr;
    HDEVNOTIFY notification_ = nullptr;
};

}  // namespace hid
