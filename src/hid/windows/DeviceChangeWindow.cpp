#include "DeviceChangeWindow.h"

#include <dbt.h>

#include <cstddef>
extern "C" {  // MinGW's HID headers do not say so to C++
#include <hidsdi.h>
}

namespace hid {
namespace {

constexpr wchar_t kClassName[] = L"PelgridLumistatDeviceChanges";
// A change the program posted itself, and the timer of a later one.
constexpr UINT kPostedChange = WM_APP + 1;
constexpr UINT_PTR kChangeTimer = 1;

// Registered once per process; a second registration of the same class
// fails with ERROR_CLASS_ALREADY_EXISTS, which is as good.
bool registerClass(WNDPROC windowProc) {
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = windowProc;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = kClassName;
    return RegisterClassExW(&windowClass) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

}  // namespace

std::unique_ptr<DeviceChangeWindow> DeviceChangeWindow::create(OnChange onChange) {
    if (!registerClass(&DeviceChangeWindow::windowProc)) {
        return nullptr;
    }
    std::unique_ptr<DeviceChangeWindow> self(new DeviceChangeWindow(std::move(onChange)));
    // Top level (no parent), never shown, not in the task bar. Where no
    // top-level window can be made (Wine without a display), a message-only
    // one still gets the registered arrivals and removals.
    for (const HWND parent : {HWND(nullptr), HWND_MESSAGE}) {
        self->window_ = CreateWindowExW(WS_EX_TOOLWINDOW, kClassName, L"", WS_POPUP, 0, 0, 0, 0,
                                        parent, nullptr, GetModuleHandleW(nullptr), self.get());
        if (self->window_ != nullptr) {
            break;
        }
    }
    if (self->window_ == nullptr) {
        return nullptr;
    }
    DEV_BROADCAST_DEVICEINTERFACE_W filter{};
    filter.dbcc_size = sizeof filter;
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_classguid = self->hidClass_;
    // Without it the broadcast DBT_DEVNODES_CHANGED still comes, where the
    // system sends it.
    self->notification_ =
        RegisterDeviceNotificationW(self->window_, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
    return self;
}

DeviceChangeWindow::DeviceChangeWindow(OnChange onChange) : onChange_(std::move(onChange)) {
    HidD_GetHidGuid(&hidClass_);
}

DeviceChangeWindow::~DeviceChangeWindow() {
    if (notification_ != nullptr) {
        UnregisterDeviceNotification(notification_);
    }
    if (window_ != nullptr) {
        SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
        DestroyWindow(window_);
    }
}

void DeviceChangeWindow::post() {
    PostMessageW(window_, kPostedChange, 0, 0);
}

void DeviceChangeWindow::postAfter(unsigned ms) {
    SetTimer(window_, kChangeTimer, ms, nullptr);
}

std::wstring_view DeviceChangeWindow::removedInterface(LPARAM lParam) const {
    // Window messages carry their pointers as integers.
    // NOLINTNEXTLINE(performance-no-int-to-ptr)
    const auto* header = reinterpret_cast<const DEV_BROADCAST_HDR*>(lParam);
    constexpr std::size_t kNameAt = offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name);
    if (header == nullptr || header->dbch_devicetype != DBT_DEVTYP_DEVICEINTERFACE ||
        header->dbch_size <= kNameAt) {
        return {};
    }
    const auto* removed = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(header);
    if (!IsEqualGUID(removed->dbcc_classguid, hidClass_)) {
        return {};
    }
    const std::size_t units = (header->dbch_size - kNameAt) / sizeof(wchar_t);
    std::size_t length = 0;
    while (length < units && removed->dbcc_name[length] != L'\0') {
        ++length;
    }
    return {removed->dbcc_name, length};
}

DeviceChangeWindow* DeviceChangeWindow::owner(HWND window) {
    // The window keeps its owner in its user data, as an integer.
    // NOLINTBEGIN(performance-no-int-to-ptr)
    return reinterpret_cast<DeviceChangeWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    // NOLINTEND(performance-no-int-to-ptr)
}

LRESULT CALLBACK DeviceChangeWindow::windowProc(HWND window, UINT message, WPARAM wParam,
                                                LPARAM lParam) {
    if (message == WM_NCCREATE) {
        // NOLINTNEXTLINE(performance-no-int-to-ptr): the message's pointer, as an integer
        const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
        SetWindowLongPtrW(window, GWLP_USERDATA,
                          reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    } else if (message == WM_DEVICECHANGE) {
        DeviceChangeWindow* self = owner(window);
        const bool devicesChanged = wParam == DBT_DEVICEARRIVAL ||
                                    wParam == DBT_DEVICEREMOVECOMPLETE ||
                                    wParam == DBT_DEVNODES_CHANGED;
        if (self != nullptr && devicesChanged && self->onChange_) {
            self->onChange_(wParam == DBT_DEVICEREMOVECOMPLETE ? self->removedInterface(lParam)
                                                               : std::wstring_view());
        }
        return TRUE;
    } else if (message == kPostedChange || (message == WM_TIMER && wParam == kChangeTimer)) {
        if (message == WM_TIMER) {
            KillTimer(window, kChangeTimer);
        }
        DeviceChangeWindow* self = owner(window);
        if (self != nullptr && self->onChange_) {
            self->onChange_(std::wstring_view());
        }
        return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

}  // namespace hid
