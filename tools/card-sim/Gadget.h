// A USB gadget in configfs (libcomposite): one HID function (usb_f_hid) in
// one configuration, plugged into a device controller by writing that
// controller's name into the gadget's UDC file. With dummy_hcd, every
// controller comes with a host-side root hub of the same machine, and the
// host's usbcore, usbhid and hidraw take the gadget for a device on a port.
//
// Written by hand: no library in Debian 12 writes a HID gadget into configfs
// from C++ (libusbgx does not ship its HID function there), and the layout
// is a handful of files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace cardsim {

// What the gadget's folder holds.
struct GadgetLayout {
    std::string name;  // the folder under the gadget root
    uint16_t vendor = 0;
    uint16_t product = 0;
    uint16_t bcdDevice = 0x0100;
    std::string manufacturer;  // empty: not written
    std::string productName;
    std::string serial;  // empty: not written
    std::size_t reportLength = 8;
    std::vector<uint8_t> descriptor;
};

// A file could not be written, a folder not made: the path and the reason.
class GadgetError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Gadget {
public:
    // `root` is /sys/kernel/config/usb_gadget (in the tests, a temporary
    // folder standing in for it).
    Gadget(const std::filesystem::path& root, GadgetLayout layout);
    Gadget(const Gadget&) = delete;
    Gadget& operator=(const Gadget&) = delete;
    virtual ~Gadget() = default;

    const std::filesystem::path& path() const { return path_; }

    // Writes the layout: ids, strings, the configuration, the HID function
    // and its link into the configuration. configfs makes the fixed
    // sub-folders (strings, configs, functions) itself; folders that exist
    // already are fine.
    void create();
    // Plugs the gadget into the controller `udc` (a name from
    // /sys/class/udc), or pulls it out (configfs takes a newline for "none":
    // it never sees a write of nothing).
    void bind(const std::string& udc);
    void unbind();
    // Takes the gadget's folder apart again, in reverse order: the
    // function's link, the configuration's strings and the configuration,
    // the function, the strings, the gadget. Pulls it out first when bound.
    void remove();

    // The controller the gadget is plugged into, empty when none.
    std::string boundUdc() const;
    // The gadget side's character device (/dev/hidgN) as major and minor,
    // from the function's "dev" file.
    std::optional<std::pair<unsigned, unsigned>> deviceNumber() const;

    // The controllers every gadget under `root` is plugged into.
    static std::vector<std::string> udcsInUse(const std::filesystem::path& root);
    // The controllers in `classDir` (/sys/class/udc), in natural order
    // (dummy_udc.2 before dummy_udc.10).
    static std::vector<std::string> controllers(const std::filesystem::path& classDir);

    static constexpr const char* kConfig = "configs/c.1";
    static constexpr const char* kFunction = "functions/hid.usb0";

protected:
    // Removes one folder of the layout; configfs takes its attributes and
    // the sub-folders it made itself with it.
    virtual void removeDir(const std::filesystem::path& p);

private:
    void makeDir(const std::filesystem::path& p) const;
    void write(const std::filesystem::path& p, const std::string& text) const;
    void writeBytes(const std::filesystem::path& p, const std::vector<uint8_t>& bytes) const;

    std::filesystem::path path_;
    GadgetLayout layout_;
};

// "0x1234".
std::string hexWord(uint16_t v);
// The first line of a small file (a sysfs or configfs attribute), without
// its newline; nothing when it cannot be read.
std::optional<std::string> readLine(const std::filesystem::path& p);

}  // namespace cardsim
