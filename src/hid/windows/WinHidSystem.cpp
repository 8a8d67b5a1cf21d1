#include "WinHidSystem.h"

#include <windows.h>
// After windows.h. MinGW's HID headers declare C functions without
// saying so to C++.
extern "C" {
#include <hidsdi.h>
}
#include <setupapi.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "DeviceChangeWindow.h"
#include "WinHidHandle.h"

namespace hid {
namespace {

// USB string descriptors hold at most 126 UTF-16 units; HidD_Get*String
// take at most 4093 bytes.
constexpr std::size_t kMaxStringUnits = 256;

std::string toUtf8(std::wstring_view text) {
    if (text.empty()) {
        return {};
    }
    // A lone surrogate becomes U+FFFD.
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
    if (size <= 0) {
        return {};
    }
    std::string utf8(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), utf8.data(), size,
                        nullptr, nullptr);
    return utf8;
}

std::wstring toUtf16(std::string_view text) {
    if (text.empty()) {
        return {};
    }
    const int size =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (size <= 0) {
        return {};
    }
    std::wstring utf16(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), utf16.data(), size);
    return utf16;
}

// The text up to its first NUL, or all of it when it has none.
std::wstring_view untilNul(const wchar_t* text, std::size_t units) {
    std::size_t length = 0;
    while (length < units && text[length] != L'\0') {
        ++length;
    }
    return {text, length};
}

class File {
public:
    explicit File(HANDLE handle) : handle_(handle) {}
    ~File() {
        if (isOpen()) {
            CloseHandle(handle_);
        }
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    bool isOpen() const { return handle_ != INVALID_HANDLE_VALUE; }
    HANDLE get() const { return handle_; }

private:
    HANDLE handle_;
};

// A handle that can neither read nor write, shared with every other opener:
// the system grants it for any HID device, also one another program holds
// for itself, and it is all that attributes, caps and strings need.
HANDLE openForQueries(const std::wstring& path) {
    return CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       0, nullptr);
}

std::optional<HidCaps> queryCaps(HANDLE device) {
    PHIDP_PREPARSED_DATA preparsed = nullptr;
    if (!HidD_GetPreparsedData(device, &preparsed)) {
        return std::nullopt;
    }
    HIDP_CAPS caps{};
    const NTSTATUS status = HidP_GetCaps(preparsed, &caps);
    HidD_FreePreparsedData(preparsed);
    if (status != HIDP_STATUS_SUCCESS) {
        return std::nullopt;
    }
    return HidCaps{caps.InputReportByteLength, caps.OutputReportByteLength,
                   caps.FeatureReportByteLength};
}

using StringQuery = BOOLEAN(NTAPI*)(HANDLE, PVOID, ULONG);

std::string queryString(HANDLE device, StringQuery query) {
    wchar_t text[kMaxStringUnits] = {};
    // The last unit stays NUL: a string that fills the buffer ends there.
    if (!query(device, text, sizeof text - sizeof text[0])) {
        return {};
    }
    return toUtf8(untilNul(text, kMaxStringUnits));
}

// The device's SPDRP_DRIVER property, the registry key of its driver
// instance ("{class GUID}\NNNN"); empty when it has none.
std::string driverKey(HDEVINFO set, SP_DEVINFO_DATA& device) {
    DWORD type = 0;
    DWORD size = 0;
    SetupDiGetDeviceRegistryPropertyW(set, &device, SPDRP_DRIVER, &type, nullptr, 0, &size);
    if (size == 0) {
        return {};
    }
    std::vector<wchar_t> text(size / sizeof(wchar_t) + 1, L'\0');
    if (!SetupDiGetDeviceRegistryPropertyW(set, &device, SPDRP_DRIVER, &type,
                                           reinterpret_cast<PBYTE>(text.data()), size, nullptr) ||
        type != REG_SZ) {
        return {};
    }
    return toUtf8(untilNul(text.data(), text.size()));
}

// The interface's path and the device it belongs to; nullopt when the
// system cannot say.
std::optional<std::wstring> interfacePath(HDEVINFO set, SP_DEVICE_INTERFACE_DATA& iface,
                                          SP_DEVINFO_DATA& device) {
    DWORD size = 0;
    SetupDiGetDeviceInterfaceDetailW(set, &iface, nullptr, 0, &size, nullptr);
    if (size < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) {
        return std::nullopt;
    }
    // DWORDs, for the alignment of the structure at the buffer's start.
    std::vector<DWORD> buffer(size / sizeof(DWORD) + 1);
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer.data());
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    device = SP_DEVINFO_DATA{};
    device.cbSize = sizeof device;
    if (!SetupDiGetDeviceInterfaceDetailW(set, &iface, detail, size, nullptr, &device)) {
        return std::nullopt;
    }
    const std::size_t units =
        (size - offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath)) / sizeof(wchar_t);
    return std::wstring(untilNul(detail->DevicePath, units));
}

// What a listing tells of one interface; nullopt when it cannot be opened
// even for queries, or has no attributes: it is tried again next time.
std::optional<DeviceInfo> describe(const std::wstring& path) {
    const File device(openForQueries(path));
    if (!device.isOpen()) {
        return std::nullopt;
    }
    HIDD_ATTRIBUTES attributes{};
    attributes.Size = sizeof attributes;
    if (!HidD_GetAttributes(device.get(), &attributes)) {
        return std::nullopt;
    }
    DeviceInfo info;
    info.path = toUtf8(path);
    info.vendorId = attributes.VendorID;
    info.productId = attributes.ProductID;
    info.version = attributes.VersionNumber;
    info.name = queryString(device.get(), HidD_GetProductString);
    const std::string serial = queryString(device.get(), HidD_GetSerialNumberString);
    info.identity = serial.empty() ? info.path : serial;
    // Every report read starts with its report ID, also when the device
    // does not number its reports (then it is 0).
    info.numberedReports = true;
    info.caps = queryCaps(device.get());
    return info;
}

}  // namespace

WinHidSystem::WinHidSystem() = default;

WinHidSystem::~WinHidSystem() = default;

std::vector<DeviceInfo> WinHidSystem::enumerate() {
    GUID hidClass;
    HidD_GetHidGuid(&hidClass);
    const HDEVINFO set =
        SetupDiGetClassDevsW(&hidClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) {
        return {};
    }
    const uint64_t now = GetTickCount64();
    std::vector<DeviceInfo> listed;
    std::map<std::string, DeviceInfo> described;
    SP_DEVICE_INTERFACE_DATA iface{};
    iface.cbSize = sizeof iface;
    for (DWORD index = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &hidClass, index, &iface);
         ++index) {
        SP_DEVINFO_DATA device{};
        const std::optional<std::wstring> path = interfacePath(set, iface, device);
        if (!path || ends_.heldOut(*path, now)) {
            continue;
        }
        const std::string key = ends_.instanceKey(*path, toUtf8(*path));
        if (const auto known = described_.find(key); known != described_.end()) {
            listed.push_back(known->second);
        } else {
            std::optional<DeviceInfo> info = describe(*path);
            if (!info) {
                continue;  // tried again next time
            }
            info->instance = key;
            info->driverKey = driverKey(set, device);
            listed.push_back(std::move(*info));
        }
        described.emplace(key, listed.back());
    }
    SetupDiDestroyDeviceInfoList(set);
    // Only what this listing found: an interface missing once is read again
    // when it comes back.
    described_ = std::move(described);
    return listed;
}

OpenResult WinHidSystem::open(const DeviceInfo& device) {
    OpenResult result;
    const std::wstring path = toUtf16(device.path);
    const HANDLE file =
        CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        result.error = static_cast<int>(error);
        if (error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION) {
            // Held for itself by another program, or not ours to use: it is
            // still there when a query handle opens.
            const File queries(openForQueries(path));
            if (queries.isOpen()) {
                result.status = OpenStatus::NoAccess;
            }
        }
        return result;
    }
    // The caps of this very handle, should the listing have found none.
    std::optional<HidCaps> caps = device.caps;
    if (!caps) {
        caps = queryCaps(file);
    }
    DWORD error = 0;
    result.handle = WinHidHandle::adopt(file, caps ? caps->InputReportByteLength : 0, error,
                                        [link = std::weak_ptr<Link>(link_), path](DWORD /*error*/) {
                                            if (const std::shared_ptr<Link> system = link.lock()) {
                                                system->system->deaf(path);
                                            }
                                        });
    if (!result.handle) {
        result.error = static_cast<int>(error);
        return result;
    }
    result.status = OpenStatus::ReadWrite;
    return result;
}

void WinHidSystem::setChangeCallback(std::function<void()> callback) {
    callback_ = std::move(callback);
    if (callback_ && !window_) {
        window_ =
            DeviceChangeWindow::create([this](std::wstring_view removed) { changed(removed); });
    }
}

void WinHidSystem::changed(std::wstring_view removed) {
    if (!removed.empty()) {
        ends_.removed(removed);
    }
    // The callback may replace itself (or stop the notifications) while it
    // runs: run a copy.
    if (const std::function<void()> callback = callback_) {
        callback();
    }
}

void WinHidSystem::deaf(const std::wstring& path) {
    // Called from inside the handle's read(): the refresh that drops the
    // device (and so the handle) runs later, from the event loop.
    const uint64_t heldFor = ends_.deaf(path, GetTickCount64());
    if (!window_) {
        return;  // nobody listens to changes
    }
    window_->post();
    if (heldFor > 0) {
        window_->postAfter(static_cast<unsigned>(heldFor));
    }
}

}  // namespace hid
