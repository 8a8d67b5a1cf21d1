// A card's USB gadget as written into configfs, against a temporary folder
// standing in for /sys/kernel/config/usb_gadget: the files and what they
// hold, plugging in and pulling out, taking the folder apart in an order
// configfs accepts, and the choice of a free device controller.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "CardProtocol.h"
#include "Gadget.h"
#include "UsbCard.h"

namespace {

using namespace cardsim;
namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// Owns one uniquely named folder for the length of a test. Copying is deleted because the
// destructor removes the whole tree: a copy going out of scope would delete the folder under the
// original.
class TempDir {
public:
    TempDir() {
        // mkdtemp() replaces the X's in place, so it needs a writable buffer, hence the local
        // string and its non-const data().
        std::string tmpl = (fs::temp_directory_path() / "gadget-test.XXXXXX").string();
        path = ::mkdtemp(tmpl.data());
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() { fs::remove_all(path); }
    fs::path path;
};

// A file that is missing or can't be opened gives "", the same as an empty one; a test that must
// tell them apart has to look at tree(), where a missing file has no entry.
std::string contents(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void writeFile(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // text can be read back at once. An existing file is truncated first.
    std::ofstream(p, std::ios::binary) << text;
}

// Every file and link under `root` with what it holds ("-> target" for a
// link), the folders left out.
std::map<std::string, std::string> tree(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        // Relative keys keep the random name of the temporary folder out of the expected maps.
        const std::string rel = e.path().lexically_relative(root).string();
        // Links are tested first because is_regular_file() follows them. The iterator doesn't
        // descend into linked folders, so configs/c.1/hid.usb0 is a single entry and the
        // function's files aren't listed twice.
        if (e.is_symlink()) {
            out[rel] = "-> " + fs::read_symlink(e.path()).string();
        } else if (e.is_regular_file()) {
            out[rel] = contents(e.path());
        }
    }
    return out;
}

// A folder that behaves as configfs does when a folder is removed: its
// attributes and the sub-folders configfs made go with it (here: files, and
// sub-folders left empty), a folder with anything else in it stays. Records
// the order.
class ConfigfsLikeGadget : public Gadget {
public:
    using Gadget::Gadget;
    Strings removed;

protected:
    void removeDir(const fs::path& p) override {
        // Relative to the folder that holds the gadget, so the gadget's own folder is recorded as
        // "sim.0", not ".".
        removed.push_back(p.lexically_relative(path().parent_path()).string());
        // With an error code, a folder that can't be opened yields an empty loop instead of an
        // exception.
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(p, ec)) {
            if (e.is_regular_file() && !e.is_symlink()) {
                fs::remove(e.path());
            } else if (e.is_directory() && !e.is_symlink() && fs::is_empty(e.path())) {
                // Only one level is cleared, which makes the order matter: c.1/strings is empty,
                // and goes with c.1, only if c.1/strings/0x409 was removed before. Links are never
                // cleared here, so the one in c.1 has to be taken out separately.
                fs::remove(e.path());
            }
        }
        Gadget::removeDir(p);
    }
};

CardConfig cardConfig() {
    CardConfig c;
    c.name = "Pelgrid USB Lumistat (virtual card 0)";
    c.uniq = "E2E-UA";
    return c;
}

TEST(Gadget, LayoutOfACard) {
    const GadgetLayout layout = gadgetLayout(cardConfig(), "sim.0");
    EXPECT_EQ(layout.manufacturer, "Pelgrid");
    EXPECT_EQ(layout.productName, "USB Lumistat (virtual card 0)")
        << "usbhid names the device 'manufacturer product': the name as on uhid";
    EXPECT_EQ(layout.reportLength, 8u);
    // Vendor page 0xff00, usage 1, application collection, 0..255 in eight
    // bits, eight bytes in (usage 2) and eight bytes out (usage 3).
    EXPECT_EQ(hexBytes(layout.descriptor),
              "06 00 ff 09 01 a1 01 15 00 26 ff 00 75 08 09 02 95 08 81 02 09 03 95 08 91 02 c0");

    // A name of one word has nothing to split: it all becomes the product and the manufacturer
    // stays empty. The lengths differ so that the longer one, max(2, 40) = 40, can be told from
    // the input length.
    CardConfig odd = cardConfig();
    odd.name = "Solo";
    odd.inputLength = 2;
    odd.outputLength = 40;
    const GadgetLayout solo = gadgetLayout(odd, "sim.1");
    EXPECT_EQ(solo.manufacturer, "");
    EXPECT_EQ(solo.productName, "Solo");
    EXPECT_EQ(solo.reportLength, 40u) << "the endpoints carry the longer report";
    EXPECT_EQ(solo.descriptor, reportDescriptor(2, 40));
}

TEST(Gadget, CreateBindUnbindRemove) {
    // Declared before the gadget and so destroyed after it: the folder outlives the object that
    // works in it.
    TempDir root;
    ConfigfsLikeGadget g(root.path, gadgetLayout(cardConfig(), "sim.0"));
    g.create();
    // Compared as a whole map, so a file too many fails as well as one missing. There is no UDC
    // entry, as create() doesn't plug the gadget in.
    const std::map<std::string, std::string> expected = {
        {"sim.0/idVendor", "0x0000\n"},
        {"sim.0/idProduct", "0x0016\n"},
        {"sim.0/bcdDevice", "0x0100\n"},
        {"sim.0/bcdUSB", "0x0200\n"},
        {"sim.0/strings/0x409/manufacturer", "Pelgrid\n"},
        {"sim.0/strings/0x409/product", "USB Lumistat (virtual card 0)\n"},
        {"sim.0/strings/0x409/serialnumber", "E2E-UA\n"},
        {"sim.0/configs/c.1/MaxPower", "100\n"},
        {"sim.0/configs/c.1/strings/0x409/configuration", "dimmer\n"},
        {"sim.0/configs/c.1/hid.usb0", "-> " + (root.path / "sim.0/functions/hid.usb0").string()},
        {"sim.0/functions/hid.usb0/protocol", "0\n"},
        {"sim.0/functions/hid.usb0/subclass", "0\n"},
        {"sim.0/functions/hid.usb0/report_length", "8\n"},
    };
    auto written = tree(root.path);
    // operator[] adds an empty entry if the file is missing, so that case shows up as a failed
    // comparison below.
    const std::string desc = written["sim.0/functions/hid.usb0/report_desc"];
    EXPECT_EQ(std::vector<uint8_t>(desc.begin(), desc.end()), reportDescriptor(8, 8))
        << "the descriptor goes in as binary bytes";
    written.erase("sim.0/functions/hid.usb0/report_desc");
    EXPECT_EQ(written, expected);

    // A second create (the folders exist, as configfs makes some itself)
    // writes the same again.
    EXPECT_NO_THROW(g.create());

    // No UDC file exists yet; after unbind() it holds a lone newline. Both have to read as "not
    // bound".
    EXPECT_EQ(g.boundUdc(), "");
    g.bind("dummy_udc.1");
    EXPECT_EQ(contents(root.path / "sim.0/UDC"), "dummy_udc.1\n");
    EXPECT_EQ(g.boundUdc(), "dummy_udc.1");
    g.unbind();
    EXPECT_EQ(contents(root.path / "sim.0/UDC"), "\n") << "configfs never sees a write of nothing";
    EXPECT_EQ(g.boundUdc(), "");

    // Bound again, so that remove() is tried on a gadget that is still plugged in.
    g.bind("dummy_udc.1");
    g.remove();
    // Inner folders come before outer ones, and the configuration before the function it links to.
    EXPECT_EQ(g.removed, (Strings{"sim.0/configs/c.1/strings/0x409", "sim.0/configs/c.1",
                                  "sim.0/functions/hid.usb0", "sim.0/strings/0x409", "sim.0"}));
    EXPECT_TRUE(fs::is_empty(root.path)) << "the gadget is gone";
}

TEST(Gadget, WhatCannotBeWrittenSaysWhere) {
    TempDir root;
    Gadget g(root.path / "missing", gadgetLayout(cardConfig(), "sim.0"));
    // Caught by hand rather than with EXPECT_THROW, because the message has to name the path that
    // failed.
    try {
        g.create();
        ADD_FAILURE() << "created under a folder that does not exist";
    } catch (const GadgetError& e) {
        EXPECT_NE(std::string(e.what()).find("missing/sim.0"), std::string::npos) << e.what();
    }
}

TEST(Gadget, DeviceNumberOfTheFunction) {
    TempDir root;
    Gadget g(root.path, gadgetLayout(cardConfig(), "sim.0"));
    g.create();
    const fs::path dev = root.path / "sim.0/functions/hid.usb0/dev";
    EXPECT_EQ(g.deviceNumber(), std::nullopt) << "no dev file";
    struct Case {
        const char* text;
        std::optional<std::pair<unsigned, unsigned>> number;
    };
    // The trailing newline is optional, but both numbers and the colon are required; an empty file
    // counts as no number, like a missing one.
    const Case cases[] = {{"239:0\n", std::pair{239u, 0u}},
                          {"511:12", std::pair{511u, 12u}},
                          {"239\n", std::nullopt},
                          {"239:x\n", std::nullopt},
                          {"", std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        writeFile(dev, c.text);
        EXPECT_EQ(g.deviceNumber(), c.number);
    }
}

TEST(Gadget, ControllersInNaturalOrderAndThoseInUse) {
    TempDir sys;
    // Created out of order. Sorting as plain text would put "dummy_udc.10" before "dummy_udc.2";
    // natural order compares 2 with 10 as numbers.
    for (const char* udc : {"dummy_udc.10", "dummy_udc.2", "dummy_udc.0", "other"}) {
        fs::create_directories(sys.path / udc);
    }
    EXPECT_EQ(Gadget::controllers(sys.path),
              (Strings{"dummy_udc.0", "dummy_udc.2", "dummy_udc.10", "other"}));
    EXPECT_TRUE(Gadget::controllers(sys.path / "none").empty());

    TempDir gadgets;
    // Four states of a gadget: bound, unbound with a newline, an empty UDC file, and no UDC file
    // at all. Only the first occupies a controller, and its name comes back without the newline.
    writeFile(gadgets.path / "a/UDC", "dummy_udc.2\n");
    writeFile(gadgets.path / "b/UDC", "\n");
    writeFile(gadgets.path / "c/UDC", "");
    fs::create_directories(gadgets.path / "d");
    EXPECT_EQ(Gadget::udcsInUse(gadgets.path), Strings{"dummy_udc.2"});
}

}  // namespace
