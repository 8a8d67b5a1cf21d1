/*
 * Builds a USB HID gadget as a directory tree in configfs, where making a directory creates a
 * kernel object and writing a file sets an attribute. create() lays out the tree, bind() attaches
 * it to a controller, and remove() takes it down in reverse. Failed changes throw GadgetError,
 * while the reading functions report a missing file as an empty result. The static functions list
 * the controllers and those already taken, for choosing a free one.
 */
#include "Gadget.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace cardsim {

namespace fs = std::filesystem;

namespace {

std::string failure(const std::string& what, const fs::path& p, int err) {
    return what + " " + p.string() + ": " + std::strerror(err);
}

// Splits "dummy_udc.10" into "dummy_udc." and 10 for the natural order.
std::pair<std::string, long> naturalKey(const std::string& name) {
    std::size_t digits = name.size();
    while (digits > 0 && name[digits - 1] >= '0' && name[digits - 1] <= '9') {
        --digits;
    }
    // A name without a number at its end gets -1 and sorts before numbered names with the same
    // prefix. More than nine digits are treated as text too, so std::stol() cannot overflow.
    if (digits == name.size() || name.size() - digits > 9) {
        return {name, -1};
    }
    return {name.substr(0, digits), std::stol(name.substr(digits))};
}

}  // namespace

std::string hexWord(uint16_t v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%04x", v);
    return buf;
}

// Keeps apart an empty file, which gives an empty string, and one that cannot be opened or read,
// which gives nothing.
std::optional<std::string> readLine(const fs::path& p) {
    std::ifstream in(p);
    std::string line;
    if (!in || !std::getline(in, line)) {
        if (in.eof() && line.empty()) {
            return std::string();  // an empty file
        }
        return std::nullopt;
    }
    return line;
}

// path_ reads layout.name before layout is moved from, which holds as long as path_ is declared
// before layout_ in the class.
Gadget::Gadget(const fs::path& root, GadgetLayout layout)
    : path_(root / layout.name), layout_(std::move(layout)) {}

void Gadget::makeDir(const fs::path& p) const {
    // An existing directory is fine: configfs makes strings, configs and functions itself along
    // with the gadget.
    if (::mkdir(p.c_str(), 0755) != 0 && errno != EEXIST) {
        throw GadgetError(failure("cannot make", p, errno));
    }
}

void Gadget::writeBytes(const fs::path& p, const std::vector<uint8_t>& bytes) const {
    // One write() per attribute: configfs takes an attribute's value from a
    // single write.
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        throw GadgetError(failure("cannot open", p, errno));
    }
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    // Saved at once, because close() may overwrite errno.
    int err = errno;
    ::close(fd);
    // A short write counts as a failure too. It sets no errno, so EIO is reported for it.
    if (n != static_cast<ssize_t>(bytes.size())) {
        throw GadgetError(failure("cannot write", p, n < 0 ? err : EIO));
    }
}

void Gadget::write(const fs::path& p, const std::string& text) const {
    writeBytes(p, std::vector<uint8_t>(text.begin(), text.end()));
}

void Gadget::create() {
    makeDir(path_);
    write(path_ / "idVendor", hexWord(layout_.vendor) + "\n");
    write(path_ / "idProduct", hexWord(layout_.product) + "\n");
    write(path_ / "bcdDevice", hexWord(layout_.bcdDevice) + "\n");
    write(path_ / "bcdUSB", "0x0200\n");
    makeDir(path_ / "strings");
    const fs::path strings = path_ / "strings/0x409";
    makeDir(strings);
    if (!layout_.manufacturer.empty()) {
        write(strings / "manufacturer", layout_.manufacturer + "\n");
    }
    write(strings / "product", layout_.productName + "\n");
    if (!layout_.serial.empty()) {
        write(strings / "serialnumber", layout_.serial + "\n");
    }
    makeDir(path_ / "configs");
    const fs::path config = path_ / kConfig;
    makeDir(config);
    write(config / "MaxPower", "100\n");
    makeDir(config / "strings");
    makeDir(config / "strings/0x409");
    write(config / "strings/0x409/configuration", "dimmer\n");
    makeDir(path_ / "functions");
    const fs::path function = path_ / kFunction;
    makeDir(function);
    write(function / "protocol", "0\n");
    write(function / "subclass", "0\n");
    write(function / "report_length", std::to_string(layout_.reportLength) + "\n");
    writeBytes(function / "report_desc", layout_.descriptor);
    // The function joins the configuration through this link, made after its attributes are
    // written because usb_f_hid refuses to change them while the function is in use. remove()
    // builds the same name to find the link again.
    const fs::path link = config / fs::path(kFunction).filename();
    if (::symlink(function.c_str(), link.c_str()) != 0 && errno != EEXIST) {
        throw GadgetError(failure("cannot link", link, errno));
    }
}

void Gadget::bind(const std::string& udc) {
    write(path_ / "UDC", udc + "\n");
}

void Gadget::unbind() {
    write(path_ / "UDC", "\n");
}

std::string Gadget::boundUdc() const {
    return readLine(path_ / "UDC").value_or("");
}

void Gadget::remove() {
    // A missing UDC file reads as unbound, and the steps below accept ENOENT, so remove() also
    // works on a gadget that is partly or wholly gone.
    if (!boundUdc().empty()) {
        unbind();
    }
    const fs::path link = path_ / kConfig / fs::path(kFunction).filename();
    if (::unlink(link.c_str()) != 0 && errno != ENOENT) {
        throw GadgetError(failure("cannot remove", link, errno));
    }
    // Children go before parents, and the function goes after its link. Attribute files and the
    // directories configfs made itself need no removal; they vanish with the directory that holds
    // them.
    removeDir(path_ / kConfig / "strings/0x409");
    removeDir(path_ / kConfig);
    removeDir(path_ / kFunction);
    removeDir(path_ / "strings/0x409");
    removeDir(path_);
}

void Gadget::removeDir(const fs::path& p) {
    if (::rmdir(p.c_str()) != 0 && errno != ENOENT) {
        throw GadgetError(failure("cannot remove", p, errno));
    }
}

std::optional<std::pair<unsigned, unsigned>> Gadget::deviceNumber() const {
    auto text = readLine(path_ / kFunction / "dev");
    unsigned major = 0;
    unsigned minor = 0;
    char rest = 0;
    // The trailing %c catches leftover text: "236:0" converts two values and is accepted, "236:0x"
    // converts three and is refused.
    if (!text || std::sscanf(text->c_str(), "%u:%u%c", &major, &minor, &rest) != 2) {
        return std::nullopt;
    }
    return std::pair{major, minor};
}

std::vector<std::string> Gadget::udcsInUse(const fs::path& root) {
    std::vector<std::string> out;
    std::error_code ec;
    // With `ec`, a directory that cannot be opened gives an empty list and no exception.
    for (const auto& entry : fs::directory_iterator(root, ec)) {
        auto udc = readLine(entry.path() / "UDC");
        if (udc && !udc->empty()) {
            out.push_back(*udc);
        }
    }
    return out;
}

std::vector<std::string> Gadget::controllers(const fs::path& classDir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(classDir, ec)) {
        out.push_back(entry.path().filename().string());
    }
    // Directory order is unspecified, and plain text order would put dummy_udc.10 before
    // dummy_udc.2.
    std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
        return naturalKey(a) < naturalKey(b);
    });
    return out;
}

}  // namespace cardsim
