// The bridge's pure parts: the command parser, the topic names, the broker
// address, the options and the configuration file, the backoff.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <set>

#include "Backoff.h"
#include "CommandParser.h"
#include "ExitCodes.h"
#include "Options.h"
#include "Topics.h"

namespace {

using mqtt::LightCommand;

// ---- Commands that are commands (the bad ones are in BridgeTest, end to end).

TEST(CommandParser, ReadsWhatHomeAssistantSends) {
    struct Case {
        std::string payload;
        LightCommand want;
    };
    const Case cases[] = {
        {R"({"state":"ON"})", {true, std::nullopt, std::nullopt}},
        {R"({"state":"OFF"})", {false, std::nullopt, std::nullopt}},
        {R"({"state":"ON","brightness":255})", {true, 255, std::nullopt}},
        {R"({"state":"ON","brightness":0})", {true, 0, std::nullopt}},
        {R"({"state":"ON","brightness":128.0})", {true, 128, std::nullopt}},
        {R"({"state":"ON","brightness":3,"transition":0})", {true, 3, 0.0}},
        {R"( {"transition":1.5,"state":"OFF"} )", {false, std::nullopt, 1.5}},
        // Fractions from automations, rounded to the nearest step.
        {R"({"state":"ON","brightness":127.5})", {true, 128, std::nullopt}},
        {R"({"state":"ON","brightness":0.4})", {true, 0, std::nullopt}},
        {R"({"state":"ON","brightness":254.6})", {true, 255, std::nullopt}},
        // The longest transition Home Assistant sends.
        {R"({"state":"ON","transition":6553})", {true, std::nullopt, 6553.0}},
        // Keys a newer Home Assistant may add are no reason to refuse.
        {R"({"state":"ON","color_mode":"brightness","effect":null})", {true, std::nullopt, {}}},
    };
    for (const Case& c : cases) {
        const auto parsed = mqtt::parseLightCommand(c.payload);
        ASSERT_TRUE(std::holds_alternative<LightCommand>(parsed)) << c.payload;
        EXPECT_EQ(std::get<LightCommand>(parsed), c.want) << c.payload;
    }
}

TEST(CommandParser, LimitIsANumberUpTo255RoundedToTheStep) {
    const std::pair<std::string, std::optional<int>> cases[] = {
        {"0", 0},   {"255", 255},    {"17.0", 17},  {" 9\n", 9},     {"256", {}},   {"-1", {}},
        {"1.5", 2}, {"127.49", 127}, {"0.2", 0},    {"254.99", 255}, {"255.2", {}}, {"-0.1", {}},
        {"", {}},   {"0x10", {}},    {"\"5\"", {}}, {"[5]", {}},     {"nan", {}},   {"1e3", {}},
    };
    for (const auto& [payload, want] : cases) {
        const auto parsed = mqtt::parseLimitCommand(payload);
        if (want) {
            ASSERT_TRUE(std::holds_alternative<uint8_t>(parsed)) << payload;
            EXPECT_EQ(std::get<uint8_t>(parsed), *want) << payload;
        } else {
            EXPECT_TRUE(std::holds_alternative<mqtt::ParseError>(parsed)) << payload;
        }
    }
}

TEST(CommandParser, TransitionsUpTo6553Seconds) {
    for (const char* bad :
         {R"({"state":"ON","transition":6553.01})", R"({"state":"ON","transition":86400})"}) {
        EXPECT_TRUE(std::holds_alternative<mqtt::ParseError>(mqtt::parseLightCommand(bad))) << bad;
    }
}

TEST(CommandParser, LongPayloadIsRefusedUnread) {
    std::string payload = R"({"state":"ON","pad":")" + std::string(mqtt::kMaxPayload, 'x') + "\"}";
    EXPECT_TRUE(std::holds_alternative<mqtt::ParseError>(mqtt::parseLightCommand(payload)));
}

// ---- Topic names.

TEST(Topics, LevelsAreSafeAndDistinct) {
    const std::pair<std::string, std::string> kept[] = {{"LAMP1", "LAMP1"}, {"a_b-C9", "a_b-C9"}};
    for (const auto& [text, level] : kept) {
        EXPECT_EQ(mqtt::sanitiseLevel(text), level);
    }
    // Everything else: replaced, and a hash of the original keeps them apart.
    const std::string changed[] = {"a/b",
                                   "a_b-x",
                                   "a+b",
                                   "a#b",
                                   "a b",
                                   "",
                                   "\xc3\xa9",
                                   "a\nb",
                                   "$SYS",
                                   std::string(65, 'x'),
                                   std::string(66, 'x')};
    std::set<std::string> levels{"a_b"};
    for (const std::string& text : changed) {
        const std::string level = mqtt::sanitiseLevel(text);
        EXPECT_EQ(level.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                          "0123456789_-"),
                  std::string::npos)
            << level;
        EXPECT_TRUE(levels.insert(level).second) << "collides: " << level;
        EXPECT_LE(level.size(), 64U + 9U);
    }
    EXPECT_EQ(mqtt::sanitiseLevel("a/b"), mqtt::sanitiseLevel("a/b"));  // stable
}

TEST(Topics, UniqueIdsOfPortCardsNameTheMachine) {
    EXPECT_EQ(mqtt::cardNames("LAMP1", "node1").uniqueId, "pelgrid_LAMP1");
    EXPECT_EQ(mqtt::cardNames("LAMP1", "node2").uniqueId, "pelgrid_LAMP1");
    const auto here = mqtt::cardNames("usb-0000:00:14.0-3/input0", "node1");
    const auto there = mqtt::cardNames("usb-0000:00:14.0-3/input0", "node2");
    EXPECT_NE(here.uniqueId, there.uniqueId);
    EXPECT_EQ(here.level, there.level);
}

TEST(Topics, CommandTopicsAreRecognised) {
    const mqtt::Topics topics("pelgrid", "node1", "homeassistant");
    using K = mqtt::Topics::Command;
    struct Case {
        std::string topic;
        K::Kind kind;
        std::string card;
        int channel;
    };
    const Case cases[] = {
        {"pelgrid/node1/LAMP1/a/set", K::Light, "LAMP1", 0},
        {"pelgrid/node1/LAMP1/c/set", K::Light, "LAMP1", 2},
        {"pelgrid/node1/LAMP1/b/limit/set", K::Limit, "LAMP1", 1},
        {"pelgrid/node1/LAMP1/d/set", K::None, "", -1},
        {"pelgrid/node1/LAMP1/A/set", K::None, "", -1},
        {"pelgrid/node1/LAMP1/a/state", K::None, "", -1},
        {"pelgrid/node1/LAMP1/a/limit", K::None, "", -1},
        {"pelgrid/node1//a/set", K::None, "", -1},
        {"pelgrid/node2/LAMP1/a/set", K::None, "", -1},
        {"pelgrid/node1x/LAMP1/a/set", K::None, "", -1},
        {"pelgrid/node1/LAMP1/a/set/x", K::None, "", -1},
        {"pelgrid/node1", K::None, "", -1},
    };
    for (const Case& c : cases) {
        const K got = topics.parseCommandTopic(c.topic);
        EXPECT_EQ(got.kind, c.kind) << c.topic;
        EXPECT_EQ(got.card, c.card) << c.topic;
        EXPECT_EQ(got.channel, c.channel) << c.topic;
    }
    // Every topic the bridge builds for a command is read back as that command.
    for (int ch = 0; ch < 3; ++ch) {
        EXPECT_EQ(topics.parseCommandTopic(topics.lightCommand("X-1", ch)).channel, ch);
        EXPECT_EQ(topics.parseCommandTopic(topics.limitCommand("X-1", ch)).kind, K::Limit);
    }
    EXPECT_EQ(topics.cardOfAvailability("pelgrid/node1/X-1/availability"), "X-1");
    EXPECT_EQ(topics.cardOfAvailability("pelgrid/node1/availability"), "");
}

// ---- The broker's address, the options, the configuration file.

TEST(Options, BrokerUrls) {
    struct Case {
        std::string url;
        bool ok;
        std::string host;
        int port;
        bool tls;
    };
    const Case cases[] = {
        {"mqtt://broker", true, "broker", 1883, false},
        {"mqtts://broker", true, "broker", 8883, true},
        {"mqtt://10.0.0.2:1884", true, "10.0.0.2", 1884, false},
        {"mqtts://h.example:8884/", true, "h.example", 8884, true},
        {"mqtt://[::1]:1885", true, "::1", 1885, false},
        {"mqtt://[::1]", true, "::1", 1883, false},
        {"broker:1883", false, "", 0, false},
        {"http://broker", false, "", 0, false},
        {"mqtt://", false, "", 0, false},
        {"mqtt://h:", false, "", 0, false},
        {"mqtt://h:0", false, "", 0, false},
        {"mqtt://h:65536", false, "", 0, false},
        {"mqtt://h:12x", false, "", 0, false},
        {"mqtt://user@h", false, "", 0, false},
        {"mqtt://h/path", false, "", 0, false},
        {"mqtt://[::1", false, "", 0, false},
    };
    for (const Case& c : cases) {
        const auto a = mqtt::parseBrokerUrl(c.url);
        ASSERT_EQ(a.has_value(), c.ok) << c.url;
        if (a) {
            EXPECT_EQ(a->host, c.host) << c.url;
            EXPECT_EQ(a->port, c.port) << c.url;
            EXPECT_EQ(a->tls, c.tls) << c.url;
        }
    }
}

// The files of these tests, in a directory removed when the process ends.
std::string file(const std::string& name, const std::string& text) {
    static const struct Dir {
        std::string path;
        Dir() {
            char templ[] = "/tmp/pelgrid-mqtt-parts-XXXXXX";
            path = ::mkdtemp(templ) != nullptr ? templ : "/tmp";
        }
        ~Dir() {
            if (path != "/tmp") {
                std::filesystem::remove_all(path);
            }
        }
    } dir;
    const std::string path = dir.path + "/" + name;
    std::ofstream(path) << text;
    return path;
}

TEST(Options, BadOptionsGive64AndBadConfigurations78) {
    const std::string good = file("good.conf", "broker = mqtt://127.0.0.1:1883\n");
    const std::string unknownKey = file("unknown.conf", "brokr = mqtt://x\n");
    const std::string badBroker = file("badbroker.conf", "broker = 127.0.0.1\n");
    const std::string badKeepalive = file("keepalive.conf", "broker = mqtt://x\nkeepalive = 1\n");
    const std::string badTopic = file("topic.conf", "broker = mqtt://x\nbase-topic = a/+/b\n");
    struct Case {
        std::vector<std::string> args;
        int code;
    };
    const Case cases[] = {
        {{}, mqtt::kUsage},
        {{"--broker"}, mqtt::kUsage},
        {{"--broker", "localhost"}, mqtt::kUsage},
        {{"--broker", "mqtt://x", "--bogus"}, mqtt::kUsage},
        {{"--broker", "mqtt://x", "--password", "p"}, mqtt::kUsage},  // never on the command line
        {{"--broker", "mqtt://x", "--keepalive", "0"}, mqtt::kUsage},
        {{"--broker", "mqtt://x", "--keepalive", "ten"}, mqtt::kUsage},
        {{"--broker", "mqtt://x", "--base-topic", "a/#"}, mqtt::kUsage},
        {{"--broker", "mqtt://x", "--base-topic", "/a"}, mqtt::kUsage},
        {{"--broker", "mqtt://x", "--discovery-prefix", "$SYS"}, mqtt::kUsage},
        {{"--broker", "mqtt://x", "--ca-file", good}, mqtt::kUsage},        // not mqtts
        {{"--broker", "mqtt://x", "--password-file", good}, mqtt::kUsage},  // no user name
        {{"--broker", "mqtt://x", "--client-id", ""}, mqtt::kUsage},
        {{"--broker", "mqtt://x", "--refresh", "-1"}, mqtt::kUsage},
        {{"--broker", "mqtt://x", "--refresh", "soon"}, mqtt::kUsage},
        {{"--config", "/nonexistent/pelgrid-mqtt.conf"}, mqtt::kConfig},
        {{"--config", unknownKey}, mqtt::kConfig},
        {{"--config", badBroker}, mqtt::kConfig},
        {{"--config", badKeepalive}, mqtt::kConfig},
        {{"--config", badTopic}, mqtt::kConfig},
        {{"--config", good, "--username", "u", "--password-file", "/nonexistent"}, mqtt::kConfig},
        {{"--broker", "mqtts://x", "--ca-file", "/nonexistent.pem"}, mqtt::kConfig},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const std::string& a : c.args) {
            line += a + " ";
        }
        const mqtt::Parsed p = mqtt::parseOptions(c.args);
        EXPECT_FALSE(p.options) << line;
        EXPECT_EQ(p.code, c.code) << line;
        EXPECT_FALSE(p.error.empty()) << line;
        EXPECT_EQ(p.error.find('\n'), std::string::npos) << line;
    }
}

TEST(Options, CommandLineWinsOverTheConfigurationFile) {
    const std::string password = file("password", "pa ss\n");
    ::chmod(password.c_str(), 0644);
    const std::string conf = file("full.conf",
                                  "# the packaged default, filled in\n"
                                  "broker = mqtts://broker.lan:8884\n"
                                  "username = lights\n"
                                  "password-file = " +
                                      password +
                                      "\n"
                                      "client-id = cupboard\n"
                                      "base-topic = home/pelgrid\n"
                                      "keepalive = 30\n");
    const mqtt::Parsed p =
        mqtt::parseOptions({"--config", conf, "--client-id", "desk", "--discovery-prefix", "ha"});
    ASSERT_TRUE(p.options) << p.error;
    const mqtt::Options& o = *p.options;
    EXPECT_EQ(o.broker.host, "broker.lan");
    EXPECT_EQ(o.broker.port, 8884);
    EXPECT_TRUE(o.broker.tls);
    EXPECT_EQ(o.username, "lights");
    EXPECT_EQ(o.password, "pa ss");
    EXPECT_EQ(o.clientId, "desk");
    EXPECT_EQ(o.baseTopic, "home/pelgrid");
    EXPECT_EQ(o.discoveryPrefix, "ha");
    EXPECT_EQ(o.keepalive, 30);

    // The password file is readable by every user: said once.
    EXPECT_EQ(p.warnings.size(), 1u);
    ::chmod(password.c_str(), 0640);
    EXPECT_TRUE(mqtt::parseOptions({"--config", conf}).warnings.empty());

    const mqtt::Parsed d = mqtt::parseOptions({"--broker", "mqtt://b"});
    ASSERT_TRUE(d.options);
    EXPECT_EQ(d.options->clientId, mqtt::defaultClientId());
    EXPECT_EQ(d.options->baseTopic, "pelgrid");
    EXPECT_EQ(d.options->discoveryPrefix, "homeassistant");
    EXPECT_EQ(d.options->keepalive, 60);
    EXPECT_EQ(d.options->refresh, 60);
    EXPECT_TRUE(d.options->forget.empty());
    const mqtt::Parsed r = mqtt::parseOptions({"--broker", "mqtt://b", "--refresh", "0"});
    ASSERT_TRUE(r.options) << r.error;
    EXPECT_EQ(r.options->refresh, 0);
}

// Unique per installation, the same at every start, and telling nothing of
// the machine id it comes from.
TEST(Options, DefaultClientIdComesFromTheMachineId) {
    const std::string one = file("machine-id-1", "0123456789abcdef0123456789abcdef\n");
    const std::string two = file("machine-id-2", "fedcba9876543210fedcba9876543210\n");
    const std::string empty = file("machine-id-empty", "");
    const std::string a = mqtt::defaultClientId(one);
    EXPECT_EQ(a, mqtt::defaultClientId(one));
    EXPECT_NE(a, mqtt::defaultClientId(two));
    EXPECT_EQ(a.rfind("pelgrid-mqtt-", 0), 0U) << a;
    EXPECT_LE(a.size(), 128U);
    for (const std::string& part :
         {std::string("0123456789abcdef"), std::string("01234567"), std::string("89abcdef")}) {
        EXPECT_EQ(a.find(part), std::string::npos) << a;
    }
    // No machine id (a chroot, an image not booted yet): the host name only.
    const std::string bare = mqtt::defaultClientId(empty);
    EXPECT_EQ(bare, mqtt::defaultClientId("/nonexistent/machine-id"));
    EXPECT_EQ(a.rfind(bare + "-", 0), 0U) << a << " " << bare;
    EXPECT_EQ(a.size(), bare.size() + 9);
}

TEST(Options, HelpAndVersionEnd0) {
    for (const char* flag : {"--help", "--version"}) {
        const mqtt::Parsed p = mqtt::parseOptions({flag});
        EXPECT_FALSE(p.options);
        EXPECT_EQ(p.code, 0);
        EXPECT_FALSE(p.output.empty());
    }
}

// ---- Backoff: 1 s doubling to 30 s, spread by a fifth.

TEST(Backoff, DoublesToThirtySecondsWithJitter) {
    const int bases[] = {1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000};
    std::set<int> seen;
    for (unsigned seed = 1; seed <= 50; ++seed) {
        mqtt::Backoff b(seed);
        for (const int base : bases) {
            const int d = b.next();
            EXPECT_GE(d, base - base / 5);
            EXPECT_LE(d, std::min(base + base / 5, 30000));
            if (base == 1000) {
                seen.insert(d);
            }
        }
        b.reset();
        EXPECT_LE(b.next(), 1200);
    }
    EXPECT_GT(seen.size(), 10U);  // spread, not one value for every bridge
}

}  // namespace
