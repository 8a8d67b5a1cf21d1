// pelgrid-dmx's options and configuration file, and the exit codes of the
// whole program: bad options 64, a bad file 78, what the system refuses 71,
// a clean stop 0.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QTimer>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "ExitCodes.h"
#include "FakeHidSystem.h"
#include "Options.h"
#include "Program.h"
#include "ReceiverFixture.h"

namespace {

// The files of these tests, in a directory removed when the process ends.
std::string file(const std::string& name, const std::string& text) {
    static const struct Dir {
        std::string path;
        Dir() {
            char templ[] = "/tmp/pelgrid-dmx-options-XXXXXX";
            path = ::mkdtemp(templ) != nullptr ? templ : "/tmp";
        }
        ~Dir() {
            if (path != "/tmp") {
                std::filesystem::remove_all(path);
            }
        }
    } dir;
    std::string path = dir.path + "/" + name;
    std::ofstream(path) << text;
    return path;
}

TEST(Options, Patches) {
    struct Case {
        const char* text;
        std::optional<dmx::Patch> patch;
    };
    const Case cases[] = {
        {"SER-A=1/1", dmx::Patch{"SER-A", 1, 1}},
        {"SER-A 3/510", dmx::Patch{"SER-A", 3, 510}},
        {"usb-0000:00:14.0-2/input0=63999/7", dmx::Patch{"usb-0000:00:14.0-2/input0", 63999, 7}},
        {"a=b=0/2", dmx::Patch{"a=b", 0, 2}},
        {"SER-A   2/4", dmx::Patch{"SER-A", 2, 4}},
        {"SER-A=1/511", std::nullopt},  // channel C would be slot 513
        {"SER-A=1/0", std::nullopt},
        {"SER-A=64000/1", std::nullopt},
        {"SER-A=1", std::nullopt},
        {"SER-A=1/", std::nullopt},
        {"SER-A=/1", std::nullopt},
        {"SER-A=x/1", std::nullopt},
        {"SER-A=1/1x", std::nullopt},
        {"SER-A=-1/1", std::nullopt},
        {"=1/1", std::nullopt},
        {"1/1", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(dmx::parsePatch(c.text), c.patch) << c.text;
    }
}

TEST(Options, BadOptionsGive64AndBadConfigurations78) {
    const std::string unknownKey = file("unknown.conf", "univers = 2\n");
    const std::string badLine = file("line.conf", "universe = 2\naddress 4\n");
    const std::string badPatch = file("patch.conf", "patch = SER-A 1/511\n");
    const std::string badProtocol = file("protocol.conf", "protocol = dmx\n");
    const std::string artNetOnly = file("artnet.conf", "protocol = artnet\nuniverse = 40000\n");
    struct Case {
        std::vector<std::string> args;
        int code;
        const char* error;  // a part of the one line
    };
    const Case cases[] = {
        {{"--universe"}, dmx::kUsage, "--universe"},
        {{"--universe", "64000"}, dmx::kUsage, "--universe"},
        {{"--universe", "x"}, dmx::kUsage, "--universe"},
        {{"--address", "0"}, dmx::kUsage, "--address"},
        {{"--address", "511"}, dmx::kUsage, "--address"},
        {{"--patch", "SER-A"}, dmx::kUsage, "--patch: 'SER-A' is not CARD=U/A"},
        {{"--protocol", "dmx"}, dmx::kUsage, "--protocol"},
        {{"--protocol", "sacn", "--universe", "0"}, dmx::kUsage, "universe 0 is Art-Net only"},
        {{"--protocol", "artnet", "--patch", "A=32768/1"}, dmx::kUsage, "--patch: universe 32768"},
        {{"--bind", "eth0"}, dmx::kUsage, "--bind: 'eth0' is not an IPv4 address"},
        {{"--bind", "::1"}, dmx::kUsage, "--bind"},
        {{"--name", ""}, dmx::kUsage, "--name"},
        {{"--name", "eighteen characters"}, dmx::kUsage, "--name"},
        {{"--name", "tab\there"}, dmx::kUsage, "--name"},
        {{"--on-loss", "off"}, dmx::kUsage, "--on-loss"},
        {{"--bogus"}, dmx::kUsage, "--bogus"},
        {{"--config", "/nonexistent/pelgrid-dmx.conf"}, dmx::kConfig, "cannot read"},
        {{"--config", unknownKey}, dmx::kConfig, "line 1: unknown key 'univers'"},
        {{"--config", badLine}, dmx::kConfig, "line 2: not key = value"},
        {{"--config", badPatch}, dmx::kConfig, "line 1: patch: 'SER-A 1/511'"},
        {{"--config", badProtocol}, dmx::kConfig, "line 1: "},
        {{"--config", artNetOnly}, dmx::kConfig, "line 2: universe: universe 40000"},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const std::string& a : c.args) {
            line += a + " ";
        }
        const dmx::Parsed p = dmx::parseOptions(c.args);
        EXPECT_FALSE(p.options) << line;
        EXPECT_EQ(p.code, c.code) << line;
        EXPECT_NE(p.error.find(c.error), std::string::npos) << line << ": " << p.error;
        EXPECT_EQ(p.error.find('\n'), std::string::npos) << line;
    }
}

TEST(Options, TheCommandLineWinsOverTheFile) {
    const std::string conf = file("full.conf",
                                  "# the packaged sample, filled in\n"
                                  "universe = 3\n"
                                  "address = 10\n"
                                  "protocol = sacn\n"
                                  "bind = 192.168.1.20\n"
                                  "name = \"Truss dimmers\"\n"
                                  "on-loss = zero\n"
                                  "patch = SER-A 4/1\n"
                                  "patch = usb-0000:00:14.0-2/input0 5/4\n");
    const dmx::Parsed f = dmx::parseOptions({"--config", conf});
    ASSERT_TRUE(f.options) << f.error;
    EXPECT_EQ(f.options->universe, 3);
    EXPECT_EQ(f.options->address, 10);
    EXPECT_TRUE(f.options->sacn);
    EXPECT_FALSE(f.options->artNet);
    EXPECT_EQ(f.options->bind, "192.168.1.20");
    EXPECT_EQ(f.options->name, "Truss dimmers");
    EXPECT_EQ(f.options->onLoss, dmx::OnLoss::Zero);
    EXPECT_EQ(f.options->patches,
              (std::vector<dmx::Patch>{{"SER-A", 4, 1}, {"usb-0000:00:14.0-2/input0", 5, 4}}));
    EXPECT_EQ(f.options->universes(), (std::vector<uint16_t>{4, 5}));

    const dmx::Parsed p = dmx::parseOptions({"--config", conf, "--universe", "2", "--protocol",
                                             "both", "--patch", "SER-B=9/7", "--on-loss", "hold"});
    ASSERT_TRUE(p.options) << p.error;
    EXPECT_EQ(p.options->universe, 2);
    EXPECT_EQ(p.options->address, 10);
    EXPECT_TRUE(p.options->sacn && p.options->artNet);
    EXPECT_EQ(p.options->onLoss, dmx::OnLoss::Hold);
    EXPECT_EQ(p.options->patches, (std::vector<dmx::Patch>{{"SER-B", 9, 7}}))
        << "the command line's patches replace the file's";

    const dmx::Parsed d = dmx::parseOptions({});
    ASSERT_TRUE(d.options);
    EXPECT_EQ(d.options->universes(), (std::vector<uint16_t>{1}));
    EXPECT_EQ(d.options->address, 1);
    EXPECT_TRUE(d.options->sacn && d.options->artNet);
    EXPECT_FALSE(d.options->bind);
    EXPECT_EQ(d.options->name, "Pelgrid dimmer");
    EXPECT_EQ(d.options->onLoss, dmx::OnLoss::Hold);
    EXPECT_EQ(d.options->sacnPort, 5568);
    EXPECT_EQ(d.options->artNetPort, 6454);
}

// The whole program, as main() runs it.
class Program : public ::testing::Test {
public:
    int run(const std::vector<std::string>& args) {
        std::ostringstream outStream;
        std::ostringstream errStream;
        const int code = dmx::run(args, system, outStream, errStream);
        out = outStream.str();
        err = errStream.str();
        return code;
    }
    fake::FakeHidSystem system;
    std::string out;
    std::string err;
};

TEST_F(Program, HelpAndVersionEnd0AndBadOptions64) {
    EXPECT_EQ(run({"--help"}), dmx::kOk);
    EXPECT_NE(out.find("--patch"), std::string::npos);
    EXPECT_EQ(run({"--version"}), dmx::kOk);
    EXPECT_EQ(out.rfind("pelgrid-dmx ", 0), 0u) << out;
    EXPECT_EQ(run({"--address", "600"}), dmx::kUsage);
    EXPECT_EQ(err.rfind("pelgrid-dmx: --address", 0), 0u) << err;
}

TEST_F(Program, AnAddressThatIsNotThisMachinesGives71) {
    // 192.0.2.0/24 is for documentation: no machine has it.
    EXPECT_EQ(run({"--bind", "192.0.2.1"}), dmx::kSystem);
    EXPECT_NE(err.find("--bind 192.0.2.1: no interface of this machine has that address"),
              std::string::npos)
        << err;
}

// A port another program holds, without sharing it, cannot be had.
TEST_F(Program, APortThatCannotBeBoundIsSaidWhy) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t size = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
    for (const bool sacn : {true, false}) {
        dmx::Options o;
        o.sacnPort = sacn ? ntohs(a.sin_port) : 0;
        o.artNetPort = sacn ? 0 : ntohs(a.sin_port);
        std::vector<std::string> log;
        dmx::Receiver receiver(o, system, [&](const std::string& l) { log.push_back(l); });
        const auto error = receiver.start();
        ASSERT_TRUE(error);
        EXPECT_EQ(error->rfind(sacn ? "sACN: cannot bind UDP port " : "Art-Net: cannot bind", 0),
                  0u)
            << *error;
        EXPECT_NE(error->find("Address already in use"), std::string::npos) << *error;
    }
    ::close(fd);
}

TEST_F(Program, SigtermAndSigintEnd0) {
    for (const int signal : {SIGTERM, SIGINT}) {
        QTimer::singleShot(50, [signal] { ::kill(::getpid(), signal); });
        EXPECT_EQ(run({"--protocol", "artnet", "--bind", "127.0.0.1"}), dmx::kOk) << err;
        EXPECT_NE(err.find("pelgrid-dmx: stopping"), std::string::npos) << err;
    }
}

}  // namespace
