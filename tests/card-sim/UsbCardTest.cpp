// A card on the USB path against stand-ins: a temporary folder for configfs
// and sysfs (the device controllers, their state, the gadget node's device
// number) and a FIFO for the gadget node /dev/hidgN. What it plugs into, what
// it waits for in poll() as it takes reports, takes none or takes one per
// interval, and what it reads.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CardBytes.h"
#include "UsbCard.h"

namespace {

using namespace cardsim;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

class Stand {
public:
    Stand() {
        std::string tmpl = (fs::temp_directory_path() / "usbcard-test.XXXXXX").string();
        root = ::mkdtemp(tmpl.data());
        paths.gadgets = root / "gadgets";
        paths.sys = root / "sys";
        paths.dev = root / "dev";
        fs::create_directories(paths.gadgets);
        fs::create_directories(paths.dev);
    }
    Stand(const Stand&) = delete;
    Stand& operator=(const Stand&) = delete;
    ~Stand() { fs::remove_all(root); }

    void controller(const std::string& name) {
        write(paths.sys / "class/udc" / name / "state", "not attached\n");
    }

    // What configfs and devtmpfs would show for card `index`'s function:
    // its device number and a node (a FIFO) for it.
    void node(int index, const std::string& devname) {
        const std::string number = "240:" + std::to_string(index);
        write(paths.gadgets / gadgetName(index) / "functions/hid.usb0/dev", number + "\n");
        write(paths.sys / "dev/char" / number / "uevent", "MAJOR=240\nDEVNAME=" + devname + "\n");
        ASSERT_EQ(::mkfifo((paths.dev / devname).c_str(), 0600), 0);
    }

    static std::string gadgetName(int index) {
        return "pelgrid-card-sim." + std::to_string(::getpid()) + "." + std::to_string(index);
    }

    static void write(const fs::path& p, const std::string& text) {
        fs::create_directories(p.parent_path());
        std::ofstream(p) << text;
    }
    static std::string read(const fs::path& p) {
        std::ifstream in(p);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    // The log lines written since the last call, without their times.
    std::vector<Json> lines() {
        std::vector<Json> out;
        std::istringstream in(text.str());
        for (std::string l; std::getline(in, l);) {
            Json j = Json::parse(l);
            j.erase("t_ms");
            out.push_back(j);
        }
        text.str("");
        return out;
    }

    fs::path root;
    UsbPaths paths;
    std::ostringstream text;
    EventLog log{text};
};

CardConfig silentCard() {
    CardConfig c;
    c.name = "Pelgrid card %d";
    c.uniq = "U%d";
    c.answer = false;  // the FIFO stands for both directions: no answers in it
    return c;
}

// The card's poll entries, and what the loop may sleep.
std::vector<pollfd> pollFds(const Card& card) {
    std::vector<pollfd> fds;
    card.addPollFds(fds);
    return fds;
}

TEST(UsbCard, PlugsIntoAFreeControllerAndPullsOut) {
    Stand s;
    s.controller("dummy_udc.0");
    s.controller("dummy_udc.1");
    s.write(s.paths.gadgets / "someone-else/UDC", "dummy_udc.0\n");
    s.node(0, "hidg0");
    {
        UsbCard card(0, silentCard(), s.paths, s.log);
        ASSERT_TRUE(card.plug()) << s.text.str();
        const fs::path gadget = s.paths.gadgets / Stand::gadgetName(0);
        EXPECT_EQ(Stand::read(gadget / "UDC"), "dummy_udc.1\n") << "dummy_udc.0 is in use";
        auto lines = s.lines();
        ASSERT_FALSE(lines.empty());
        const Json& created = lines.back();
        EXPECT_EQ(created.value("event", ""), "created");
        EXPECT_EQ(created.value("name", ""), "Pelgrid card 0");
        EXPECT_EQ(created.value("uniq", ""), "U0");
        EXPECT_EQ(created.value("udc", ""), "dummy_udc.1");
        EXPECT_EQ(created.value("node", ""), (s.paths.dev / "hidg0").string());
        EXPECT_EQ(Stand::read(gadget / "strings/0x409/serialnumber"), "U0\n");

        ASSERT_TRUE(card.unplug());
        EXPECT_EQ(Stand::read(gadget / "UDC"), "\n");
        EXPECT_EQ(s.lines().back().value("event", ""), "destroyed");
        for (const pollfd& p : pollFds(card)) {
            EXPECT_EQ(p.fd, -1) << "a pulled-out card waits on nothing";
        }
    }
}

TEST(UsbCard, NoFreeControllerOrNoneOfThatName) {
    Stand s;
    s.controller("dummy_udc.0");
    s.write(s.paths.gadgets / "someone-else/UDC", "dummy_udc.0\n");
    UsbCard card(0, silentCard(), s.paths, s.log);
    EXPECT_FALSE(card.plug());
    EXPECT_FALSE(card.plugged());
    auto lines = s.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().value("message", "").find("no free USB device controller"),
              std::string::npos)
        << lines.back().dump();

    CardConfig named = silentCard();
    named.udc = "dummy_udc.7";
    UsbCard other(1, named, s.paths, s.log);
    EXPECT_FALSE(other.plug());
    EXPECT_EQ(s.lines().back().value("message", ""),
              "card 1: there is no USB device controller dummy_udc.7");
}

TEST(UsbCard, WaitsForReportsOnlyWhileItTakesThem) {
    Stand s;
    s.controller("dummy_udc.0");
    s.node(0, "hidg0");
    UsbCard card(0, silentCard(), s.paths, s.log);
    ASSERT_TRUE(card.plug()) << s.text.str();
    s.lines();
    int host = ::open((s.paths.dev / "hidg0").c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(host, 0);
    // A status request as the gadget's node gives it: no report ID.
    const std::vector<uint8_t> request = cardbytes::onUsb(cardbytes::statusRequest());
    const std::string requestText = cardbytes::hex(request);

    // Takes reports: waits for POLLIN, sleeps until then.
    auto fds = pollFds(card);
    ASSERT_EQ(fds.size(), 2u);
    EXPECT_TRUE(fds[0].events & POLLIN);
    EXPECT_EQ(card.timeoutMs(Clock::now()), -1);

    // Takes none: does not wait for POLLIN (the report stays unread).
    ASSERT_TRUE(card.setTaking({Taking::Mode::off, 0}));
    EXPECT_EQ(s.lines().back().dump(), R"({"event":"take","card":0,"take":"off"})");
    fds = pollFds(card);
    EXPECT_FALSE(fds[0].events & POLLIN);
    EXPECT_EQ(card.timeoutMs(Clock::now()), -1) << "nothing to wake up for";
    ASSERT_EQ(::write(host, request.data(), request.size()), 8);
    ASSERT_EQ(::poll(fds.data(), fds.size(), 0), 0) << "woken by a report it does not take";

    // One per 200 ms: reads one, then waits for the interval to pass.
    ASSERT_TRUE(card.setTaking({Taking::Mode::every, 200}));
    s.lines();
    fds = pollFds(card);
    ASSERT_TRUE(fds[0].events & POLLIN);
    ASSERT_EQ(::poll(fds.data(), fds.size(), 1000), 1);
    card.handlePoll(fds);
    auto lines = s.lines();
    ASSERT_EQ(lines.size(), 1u) << "one report per interval";
    EXPECT_EQ(lines[0].value("event", ""), "report");
    EXPECT_EQ(lines[0].value("bytes", ""), requestText);
    EXPECT_EQ(lines[0].value("command", ""), "a");
    ASSERT_EQ(::write(host, request.data(), request.size()), 8);  // the next one
    fds = pollFds(card);
    EXPECT_FALSE(fds[0].events & POLLIN) << "the interval has not passed";
    const int timeout = card.timeoutMs(Clock::now());
    EXPECT_GT(timeout, 0);
    EXPECT_LE(timeout, 200);
    std::this_thread::sleep_for(std::chrono::milliseconds(timeout + 5));
    fds = pollFds(card);
    ASSERT_TRUE(fds[0].events & POLLIN) << "the interval has passed";
    ASSERT_EQ(::poll(fds.data(), fds.size(), 1000), 1);
    card.handlePoll(fds);
    EXPECT_EQ(s.lines().size(), 1u);

    // Taking them again reads what waits, at once.
    ASSERT_EQ(::write(host, request.data(), request.size()), 8);
    ASSERT_TRUE(card.setTaking({}));
    s.lines();
    fds = pollFds(card);
    ASSERT_TRUE(fds[0].events & POLLIN);
    ASSERT_EQ(::poll(fds.data(), fds.size(), 1000), 1);
    card.handlePoll(fds);
    lines = s.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].value("bytes", ""), requestText);
    ::close(host);
    card.unplug();
}

}  // namespace
