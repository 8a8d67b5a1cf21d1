// What the Windows system remembers of the HID interfaces whose device ended:
// removed (the system said so), or deaf (a read failed while the device
// stayed). Either way, whatever comes back at the same interface path is a
// new device to the controller, so its instance key gets "|N" (N ends so
// far). A deaf device is listed anew at once, so that whoever held it starts
// afresh; one that goes deaf again soon after is left out of the listings
// for a while, so that a device that fails every read cannot keep the
// controller listing and dropping it. Times are milliseconds of a monotonic
// clock; paths are compared without regard to case, as Windows does.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace hid {

class InterfaceEnds {
public:
    // A second deafness this soon after the first counts as a repeat...
    static constexpr uint64_t kRepeatWithinMs = 30'000;
    // ...and leaves the interface out of the listings this long.
    static constexpr uint64_t kHoldMs = 5'000;

    // The system announced the removal of the interface at `path`.
    void removed(std::wstring_view path);
    // A read of the device at `path` failed while the device stayed. Returns
    // how long it is left out of the listings from now (0: listed anew at
    // the next listing).
    uint64_t deaf(std::wstring_view path, uint64_t now);

    // The instance key of the interface at `path` (its UTF-8 form given).
    std::string instanceKey(std::wstring_view path, const std::string& utf8Path) const;
    // Whether the interface at `path` is left out of a listing made `now`.
    bool heldOut(std::wstring_view path, uint64_t now) const;

private:
    struct Record {
        unsigned ends = 0;
        std::optional<uint64_t> lastDeaf;
        uint64_t heldUntil = 0;
    };
    static std::wstring fold(std::wstring_view path);
    std::map<std::wstring, Record> records_;
};

}  // namespace hid
