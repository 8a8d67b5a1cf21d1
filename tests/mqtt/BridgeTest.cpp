// The bridge in process on the in-memory HID system, against a real
// mosquitto started for each test: what Home Assistant is told, what a
// command makes the card receive, and how the bridge meets a broker that
// goes away, refuses it or proves to be the wrong one.
#include <unistd.h>

#include <QProcess>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Broker.h"
#include "CardBytes.h"
#include "CardProtocol.h"
#include "ExitCodes.h"
#include "FakeHidSystem.h"
#include "Options.h"
#include "Program.h"
#include "Topics.h"

namespace {

using mqtttest::Broker;
using mqtttest::Message;
using mqtttest::Watcher;
using nlohmann::json;

const std::string kNode = "pelgrid/node1";

std::string writeFile(const std::string& name, const std::string& text) {
    const std::string path = mqtttest::scratchDir() + "/" + name;
    std::ofstream(path) << text;
    return path;
}

class BridgeTest : public ::testing::Test {
public:
    struct Card {
        cardsim::CardState state;
        // Runs after the card took a report from the bridge.
        std::function<void(const std::string& instance, cardsim::CardState& state)> after;
    };

    explicit BridgeTest(Broker::Setup setup = {}) : broker(std::move(setup)) {
        system.setWriteHook([this](const fake::Write& write) {
            Card& card = cards.at(write.instance);
            const cardsim::OutputEffect effect =
                cardsim::applyOutputReport(write.bytes, card.state);
            if (card.after) {
                card.after(write.instance, card.state);
            }
            if (effect.statusRequested) {
                system.inject(write.instance, 0, cardsim::statusReport(card.state));
            }
        });
    }

    void SetUp() override {
        if (::access("/usr/sbin/mosquitto", X_OK) != 0) {
            GTEST_SKIP() << "no /usr/sbin/mosquitto: install it with scripts/setup.sh test";
        }
        ASSERT_TRUE(broker.start()) << broker.log();
        watcher = std::make_unique<Watcher>(broker.port());
        ASSERT_TRUE(watcher->connected());
    }

    void TearDown() override {
        program.reset();
        watcher.reset();
    }

    std::string plug(const std::string& identity, cardsim::CardState state, int number = 1) {
        char key[8];
        std::snprintf(key, sizeof key, "\\%04d", number);
        fake::DeviceSetup setup = fake::card(identity + key);
        setup.identity = identity;
        setup.path = "/dev/hidraw" + std::to_string(number);
        setup.name = "Pelgrid USB Lumistat";
        // Known to the write hook before the bridge hears of it.
        const std::string instance = system.plug(setup, false);
        cards[instance] = Card{state, {}};
        system.notifyChange();
        return instance;
    }
    // SER-A: limits 200 150 100, powers 50 50 50.
    std::string plugA() { return plug("SER-A", {{200, 150, 100}, {50, 50, 50}}); }

    // Starts the bridge with these options besides --broker and --client-id.
    void start(std::vector<std::string> args = {}, std::string url = {}) {
        args.insert(args.begin(), {"--broker", url.empty() ? broker.url() : url, "--client-id",
                                   "node1", "--keepalive", "10"});
        const mqtt::Parsed parsed = mqtt::parseOptions(args);
        ASSERT_TRUE(parsed.options) << parsed.error;
        program = std::make_unique<mqtt::Program>(
            *parsed.options, system, [this](const std::string& line) { log.push_back(line); });
        program->onFinished = [this](int code) { finished = code; };
        ASSERT_TRUE(program->start());
    }
    // Starts the bridge on card SER-A and waits for its states.
    void startOnA() {
        instanceA = plugA();
        start();
        ASSERT_TRUE(watcher->waitFor(kNode + "/SER-A/c/limit", "100")) << logText();
        ASSERT_TRUE(
            watcher->waitFor(kNode + "/SER-A/a/state", R"({"brightness":50,"state":"ON"})"));
        system.clearWrites();
    }

    std::vector<std::string> writes() const {
        std::vector<std::string> w;
        for (const fake::Write& write : system.writes()) {
            w.push_back(cardsim::hexBytes(write.bytes));
        }
        return w;
    }
    bool waitFinished(int timeoutMs = 15000) {
        return watcher->waitFor([this](const auto&) { return finished.has_value(); }, timeoutMs);
    }
    std::string logText() const {
        std::string text;
        for (const std::string& line : log) {
            text += line + "\n";
        }
        return text;
    }
    // A card that has stopped taking reports with a write waiting: that
    // write and the next time out, the stall is logged, and the card takes
    // reports again.
    void stallWhileAWriteWaits(const std::string& instance) {
        ASSERT_TRUE(watcher->waitFor([&](const auto&) { return system.writeWaiting(instance); }));
        system.timeOutWrites(instance);
        ASSERT_TRUE(watcher->waitFor([&](const auto&) {
            return logged("does not take reports") > 0;
        })) << logText();
        system.timeOutWrites(instance);
        system.setTakesReports(instance, true);
    }
    void expectStallLoggedOnceEachWay() {
        EXPECT_EQ(logged("does not take reports"), 1) << logText();
        EXPECT_TRUE(watcher->waitFor([&](const auto&) {
            return logged("takes reports again") == 1;
        })) << logText();
    }

    int logged(const std::string& part) const {
        int n = 0;
        for (const std::string& line : log) {
            n += line.find(part) != std::string::npos ? 1 : 0;
        }
        return n;
    }

    Broker broker;
    fake::FakeHidSystem system;
    std::map<std::string, Card> cards;  // by instance
    std::unique_ptr<Watcher> watcher;
    std::unique_ptr<mqtt::Program> program;
    std::vector<std::string> log;
    std::optional<int> finished;
    std::string instanceA;
};

// The reports as a card with output report length 9 receives them.
const std::string kAsk = cardbytes::hex(cardbytes::statusRequest());
std::string power(uint8_t a, uint8_t b, uint8_t c) {
    return cardbytes::hex(cardbytes::power(a, b, c));
}
std::string limits(cardsim::CardState s) {
    return cardbytes::hex(cardbytes::limits(s.limits[0], s.limits[1], s.limits[2], s.powers[0],
                                            s.powers[1], s.powers[2]));
}
std::string state(int brightness) {
    return json{{"state", brightness > 0 ? "ON" : "OFF"}, {"brightness", brightness}}.dump();
}

// ---- Discovery, as Home Assistant reads it.

TEST_F(BridgeTest, AnnouncesEveryChannelAsALightAndALimit) {
    plug("SER-A", {{200, 150, 100}, {50, 50, 50}}, 1);
    // No serial: known by its port, which another machine may have too.
    plug("usb-0000:00:14.0-3/input0", {{255, 255, 255}, {0, 0, 0}}, 2);
    start();
    ASSERT_TRUE(watcher->waitFor([](const std::vector<Message>& all) {
        std::set<std::string> configs;
        for (const Message& m : all) {
            if (m.topic.rfind("homeassistant/", 0) == 0) {
                configs.insert(m.topic);
            }
        }
        return configs.size() == 12;
    })) << logText();

    std::set<std::string> uniqueIds;
    std::map<std::string, std::set<std::string>> deviceOf;  // device id -> entity topics
    for (const Message& m : watcher->messages()) {
        if (m.topic.rfind("homeassistant/", 0) != 0) {
            continue;
        }
        SCOPED_TRACE(m.topic);
        EXPECT_FALSE(m.payload.empty());
        const json c = json::parse(m.payload);
        const std::string uid = c.at("unique_id");
        EXPECT_TRUE(uniqueIds.insert(uid).second) << "unique id used twice: " << uid;
        const bool light = m.topic.rfind("homeassistant/light/", 0) == 0;
        EXPECT_EQ(m.topic,
                  std::string("homeassistant/") + (light ? "light/" : "number/") + uid + "/config");
        // Availability: the bridge's and the card's, both needed.
        EXPECT_EQ(c.at("availability_mode"), "all");
        ASSERT_EQ(c.at("availability").size(), 2U);
        EXPECT_EQ(c["availability"][0]["topic"], kNode + "/availability");
        const std::string cardAvailability = c["availability"][1]["topic"];
        const std::string stateTopic = c.at("state_topic");
        const std::string commandTopic = c.at("command_topic");
        for (const std::string& t : {cardAvailability, stateTopic, commandTopic}) {
            EXPECT_EQ(t.rfind(kNode + "/", 0), 0U) << t;
            EXPECT_EQ(t.find_first_of("+#"), std::string::npos) << t;
        }
        const json& d = c.at("device");
        deviceOf[d.at("identifiers").at(0)].insert(m.topic);
        EXPECT_EQ(d.at("manufacturer"), "Pelgrid");
        EXPECT_EQ(d.at("model"), "Pelgrid USB Lumistat");
        EXPECT_TRUE(d.contains("sw_version"));
        EXPECT_EQ(c.at("origin").at("name"), "pelgrid-mqtt");
        const bool serial = cardAvailability == kNode + "/SER-A/availability";
        EXPECT_EQ(d.contains("serial_number"), serial);
        if (serial) {
            EXPECT_EQ(d["serial_number"], "SER-A");
            EXPECT_EQ(uid.rfind("pelgrid_SER-A_", 0), 0U) << uid;
        } else {
            // The port card: this machine's node in its id, and the topic
            // level made safe from the '/' and ':' of the port.
            EXPECT_NE(uid.find("node1"), std::string::npos) << uid;
            EXPECT_EQ(
                cardAvailability,
                kNode + "/" + mqtt::sanitiseLevel("usb-0000:00:14.0-3/input0") + "/availability");
        }
        if (light) {
            EXPECT_EQ(c.at("schema"), "json");
            EXPECT_EQ(c.at("brightness"), true);
            EXPECT_EQ(c.at("brightness_scale"), 255);
            EXPECT_EQ(c.at("supported_color_modes"), json::array({"brightness"}));
            EXPECT_EQ(c.at("flash"), false);
            EXPECT_EQ(stateTopic.substr(stateTopic.size() - 6), "/state");
        } else {
            EXPECT_EQ(c.at("min"), 0);
            EXPECT_EQ(c.at("max"), 255);
            EXPECT_EQ(c.at("step"), 1);
            EXPECT_EQ(c.at("entity_category"), "config");
        }
    }
    ASSERT_EQ(deviceOf.size(), 2U);
    for (const auto& [id, entities] : deviceOf) {
        EXPECT_EQ(entities.size(), 6U) << id;
    }
    // Retained online for the bridge and each card, the state of every channel.
    EXPECT_TRUE(watcher->waitFor(kNode + "/availability", "online"));
    EXPECT_TRUE(watcher->waitFor(kNode + "/SER-A/availability", "online"));
    EXPECT_TRUE(watcher->waitFor(kNode + "/SER-A/b/state", state(50)));
    EXPECT_TRUE(watcher->waitFor(kNode + "/SER-A/b/limit", "150"));
    // Once all of it is out (27 topics: configs, the bridge's and the cards'
    // availability, states and limits)...
    constexpr std::size_t kTopics = 12 + 3 + 6 + 6;
    ASSERT_TRUE(watcher->waitFor([](const std::vector<Message>& all) {
        std::set<std::string> topics;
        for (const Message& m : all) {
            topics.insert(m.topic);
        }
        return topics.size() == kTopics;
    }));
    // ...all of it is retained: a client that comes later (Home Assistant
    // restarting) gets it from the broker.
    Watcher later(broker.port());
    EXPECT_TRUE(later.waitFor([](const std::vector<Message>& all) {
        return std::count_if(all.begin(), all.end(), [](const Message& m) { return m.retained; }) ==
               kTopics;
    })) << later.messages().size();
}

// ---- Commands: the exact reports the card receives, and the state after.

struct CommandCase {
    const char* name;
    std::string topic;  // after BASE/NODE/SER-A/
    std::string payload;
    std::vector<std::string> writes;
    std::string stateTopic;
    std::string state;
};

void PrintTo(const CommandCase& c, std::ostream* os) {
    *os << c.name;
}

class Commands : public BridgeTest, public ::testing::WithParamInterface<CommandCase> {};

// Card SER-A: limits 200 150 100, powers 50 50 50.
const CommandCase kCommandCases[] = {
    {"on_with_brightness",
     "a/set",
     R"({"state":"ON","brightness":20})",
     {power(20, 50, 50), kAsk},
     "a/state",
     state(20)},
    {"clamped_to_the_limit",
     "a/set",
     R"({"state":"ON","brightness":250})",
     {power(200, 50, 50), kAsk},
     "a/state",
     state(200)},
    {"off", "b/set", R"({"state":"OFF"})", {power(50, 0, 50), kAsk}, "b/state", state(0)},
    {"on_with_brightness_0_is_off",
     "c/set",
     R"({"state":"ON","brightness":0})",
     {power(50, 50, 0), kAsk},
     "c/state",
     state(0)},
    {"transition_0_sets_at_once",
     "c/set",
     R"({"state":"ON","brightness":90,"transition":0})",
     {power(50, 50, 90), kAsk},
     "c/state",
     state(90)},
    {"float_brightness_without_fraction",
     "b/set",
     R"({"state":"ON","brightness":7.0})",
     {power(50, 7, 50), kAsk},
     "b/state",
     state(7)},
    {"limit_pulls_the_power_down",
     "c/limit/set",
     "10",
     {limits({{200, 150, 10}, {50, 50, 10}}), kAsk},
     "c/state",
     state(10)},
    {"limit_raised",
     "a/limit/set",
     "255",
     {limits({{255, 150, 100}, {50, 50, 50}}), kAsk},
     "a/limit",
     "255"},
    {"limit_0",
     "b/limit/set",
     "0",
     {limits({{200, 0, 100}, {50, 0, 50}}), kAsk},
     "b/state",
     state(0)},
};

TEST_P(Commands, SendsTheReportAndPublishesWhatTheCardHolds) {
    const CommandCase& c = GetParam();
    startOnA();
    watcher->publish(kNode + "/SER-A/" + c.topic, c.payload);
    ASSERT_TRUE(watcher->waitFor(kNode + "/SER-A/" + c.stateTopic, c.state)) << logText();
    EXPECT_EQ(writes(), c.writes);
}

INSTANTIATE_TEST_SUITE_P(Bridge, Commands, ::testing::ValuesIn(kCommandCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Transitions: the channel fades as a stream of power reports.

struct FadeCase {
    const char* name;
    // On a/set, each carried out to its end before the one under test.
    std::vector<std::string> before;
    std::string command;  // on a/set
    // Sent once channel A's power has passed `midAt` (0: none).
    int midAt = 0;
    std::string midTopic;  // after BASE/NODE/SER-A/
    std::string midPayload;
    int target = 0;
    // +1 rising, -1 falling, 0 rising then falling.
    int direction = 1;
    int ceiling = 255;   // no power above it once a report carried it as the limit
    double seconds = 0;  // the transitions' time in all, for the states' rate
};

void PrintTo(const FadeCase& c, std::ostream* os) {
    *os << c.name;
}

class Fades : public BridgeTest, public ::testing::WithParamInterface<FadeCase> {
public:
    struct Step {
        std::chrono::steady_clock::time_point at;
        int power;
        int limit;
    };
    // Channel A as the card held it after each report it took.
    std::vector<Step> steps;
    void record() {
        cards.at(instanceA).after = [this](const std::string&, cardsim::CardState& s) {
            steps.push_back({std::chrono::steady_clock::now(), s.powers[0], s.limits[0]});
        };
    }
    // Waits until A's state and the card show `power`, and a while after
    // (a late report or state would show up then).
    void waitForEnd(int power) {
        ASSERT_TRUE(watcher->waitFor(kNode + "/SER-A/a/state", state(power))) << logText();
        ASSERT_TRUE(watcher->waitFor(
            [&](const auto&) { return cards.at(instanceA).state.powers[0] == power; }));
        watcher->waitFor([](const auto&) { return false; }, 300);
    }
};

// Card SER-A: limits 200 150 100, powers 50 50 50.
const FadeCase kFadeCases[] = {
    {"up", {}, R"({"state":"ON","brightness":180,"transition":0.2})", 0, "", "", 180, 1, 255, 0.2},
    {"down", {}, R"({"state":"ON","brightness":10,"transition":0.2})", 0, "", "", 10, -1, 255, 0.2},
    {"off", {}, R"({"state":"OFF","transition":0.2})", 0, "", "", 0, -1, 255, 0.2},
    {"clamped_to_the_limit",
     {},
     R"({"state":"ON","brightness":255,"transition":0.2})",
     0,
     "",
     "",
     200,
     1,
     200,
     0.2},
    // The power before the faded OFF, not a value on the way down.
    {"on_restores_after_a_faded_off",
     {R"({"state":"OFF","transition":0.2})"},
     R"({"state":"ON","transition":0.2})",
     0,
     "",
     "",
     50,
     1,
     255,
     0.2},
    // From where the first fade stands: no jump back to 50 or up to 200.
    {"new_command_mid_fade",
     {},
     R"({"state":"ON","brightness":200,"transition":0.4})",
     100,
     "a/set",
     R"({"state":"ON","brightness":20,"transition":0.2})",
     20,
     0,
     255,
     0.6},
    {"limit_mid_fade",
     {},
     R"({"state":"ON","brightness":200,"transition":0.4})",
     80,
     "a/limit/set",
     "150",
     150,
     1,
     150,
     0.4},
};

TEST_P(Fades, FadeInOrderToTheTargetAndPublishTheStateAtMostTenTimesASecond) {
    const FadeCase& c = GetParam();
    startOnA();
    const std::string set = kNode + "/SER-A/a/set";
    for (const std::string& payload : c.before) {
        watcher->publish(set, payload);
        const int power = json::parse(payload).at("state") == "OFF" ? 0 : 50;
        waitForEnd(power);
        ASSERT_FALSE(HasFatalFailure());
    }
    record();
    watcher->clear();
    const int from = cards.at(instanceA).state.powers[0];
    const auto sent = std::chrono::steady_clock::now();
    watcher->publish(set, c.command);
    if (c.midAt > 0) {
        ASSERT_TRUE(watcher->waitFor([&](const auto&) {
            return !steps.empty() && steps.back().power >= c.midAt;
        })) << logText();
        watcher->publish(kNode + "/SER-A/" + c.midTopic, c.midPayload);
    }
    waitForEnd(c.target);
    ASSERT_FALSE(HasFatalFailure());

    // The reports: many, in order, never above a limit the card was given,
    // the last exactly the target, and the time taken.
    ASSERT_GE(steps.size(), 4U) << "set at once, not faded";
    EXPECT_EQ(steps.back().power, c.target);
    EXPECT_GE(steps.back().at - sent, std::chrono::milliseconds(180)) << "ended early";
    int previous = from;
    int peak = from;
    bool falling = false;
    int limit = 255;
    for (const Step& s : steps) {
        SCOPED_TRACE(::testing::Message() << "power " << s.power << " after " << previous);
        limit = std::min(limit, s.limit);
        EXPECT_LE(s.power, std::max(limit, c.ceiling));
        if (c.direction > 0) {
            EXPECT_GE(s.power, previous);
        } else if (c.direction < 0) {
            EXPECT_LE(s.power, previous);
        } else {
            // Up, then down from where it stood: never a jump (a step of
            // 20 ms here is about 10; a late timer makes a few of them one).
            falling = falling || s.power < previous;
            EXPECT_TRUE(falling ? s.power <= previous : s.power >= previous);
            EXPECT_LE(std::abs(s.power - previous), 40);
        }
        peak = std::max(peak, s.power);
        previous = s.power;
    }
    if (c.direction == 0) {
        EXPECT_TRUE(falling);
        EXPECT_LT(peak, 200);
    }
    EXPECT_LE(limit, c.ceiling);

    // The states: the last exactly the target, a few on the way, at most
    // one per 100 ms besides the final one.
    const std::vector<Message> states = watcher->on(kNode + "/SER-A/a/state");
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.back().payload, state(c.target));
    EXPECT_GE(states.size(), 2U) << "no state during the fade";
    EXPECT_LE(states.size(), static_cast<std::size_t>(c.seconds * 10) + 2);
    int close = 0;
    for (std::size_t i = 1; i < states.size(); ++i) {
        close += states[i].arrived - states[i - 1].arrived < std::chrono::milliseconds(50) ? 1 : 0;
    }
    EXPECT_LE(close, 1);
    // No state the same twice in a row: published only when it changed.
    for (std::size_t i = 1; i < states.size(); ++i) {
        EXPECT_NE(states[i].payload, states[i - 1].payload);
    }
    if (c.midTopic == "a/limit/set") {
        EXPECT_EQ(watcher->last(kNode + "/SER-A/a/limit"), std::to_string(c.ceiling));
    }
}

INSTANTIATE_TEST_SUITE_P(Bridge, Fades, ::testing::ValuesIn(kFadeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(BridgeTest, CommandAtOnceDuringAnotherChannelsFadeLeavesThatFadeAlone) {
    startOnA();
    std::vector<cardsim::CardState> held;
    cards.at(instanceA).after = [&](const std::string&, cardsim::CardState& s) {
        held.push_back(s);
    };
    watcher->publish(kNode + "/SER-A/a/set", R"({"state":"ON","brightness":200,"transition":0.3})");
    ASSERT_TRUE(watcher->waitFor(
        [&](const auto&) { return !held.empty() && held.back().powers[0] >= 100; }));
    watcher->publish(kNode + "/SER-A/b/set", R"({"state":"ON","brightness":5})");
    ASSERT_TRUE(watcher->waitFor(kNode + "/SER-A/b/state", state(5))) << logText();
    ASSERT_TRUE(watcher->waitFor(kNode + "/SER-A/a/state", state(200))) << logText();
    int previous = 50;
    for (const cardsim::CardState& s : held) {
        EXPECT_GE(s.powers[0], previous) << "channel A went back";
        previous = s.powers[0];
    }
    EXPECT_EQ(cards.at(instanceA).state, (cardsim::CardState{{200, 150, 100}, {200, 5, 50}}));
}

TEST_F(BridgeTest, CardPulledOutDuringAFadeStopsItAndComesBackFine) {
    startOnA();
    std::size_t reports = 0;
    cards.at(instanceA).after = [&](const std::string&, cardsim::CardState&) { ++reports; };
    watcher->publish(kNode + "/SER-A/a/set", R"({"state":"ON","brightness":200,"transition":2})");
    ASSERT_TRUE(watcher->waitFor([&](const auto&) { return reports >= 3; })) << logText();
    system.unplug(instanceA);
    ASSERT_TRUE(watcher->waitFor(kNode + "/SER-A/availability", "offline")) << logText();
    const std::size_t writesThen = system.writes().size();
    watcher->waitFor([](const auto&) { return false; }, 200);
    EXPECT_EQ(system.writes().size(), writesThen) << "reports to a card that went";
    cards.clear();
    plug("SER-A", {{200, 150, 100}, {60, 50, 50}});
    ASSERT_TRUE(watcher->waitFor(kNode + "/SER-A/a/state", state(60))) << logText();
    watcher->publish(kNode + "/SER-A/a/set", R"({"state":"ON","brightness":70,"transition":0.1})");
    EXPECT_TRUE(watcher->waitFor(kNode + "/SER-A/a/state", state(70))) << logText();
}

TEST_F(BridgeTest, OnAloneRestoresTheLastPowerElseTheLimit) {
    instanceA = plug("SER-A", {{200, 150, 100}, {0, 40, 0}});
    start();
    ASSERT_TRUE(watcher->waitFor(kNode + "/SER-A/a/state", state(0))) << logText();
    const std::string a = kNode + "/SER-A/a/set";
    const std::string b = kNode + "/SER-A/b/set";
    // A: never on since the bridge started: its limit.
    watcher->publish(a, R"({"state":"ON"})");
    ASSERT_TRUE(watcher->waitFor(kNode + "/SER-A/a/state", state(200)));
    // B: off, then on again: the 40 it had.
    watcher->publish(b, R"({"state":"OFF"})");
    ASSERT_TRUE(watcher->waitFor(kNode + "/SER-A/b/state", state(0)));
    watcher->publish(b, R"({"state":"ON"})");
    ASSERT_TRUE(watcher->waitFor(kNode + "/SER-A/b/state", state(40)));
    // A: dimmed, off, on: the dimmed power.
    watcher->publish(a, R"({"state":"ON","brightness":33})");
    ASSERT_TRUE(watcher->waitFor(kNode + "/SER-A/a/state", state(33)));
    watcher->publish(a, R"({"state":"OFF"})");
    ASSERT_TRUE(watcher->waitFor(kNode + "/SER-A/a/state", state(0)));
    watcher->publish(a, R"({"state":"ON"})");
    ASSERT_TRUE(watcher->waitFor(kNode + "/SER-A/a/state", state(33)));
    EXPECT_EQ(cards.at(instanceA).state, (cardsim::CardState{{200, 150, 100}, {33, 40, 0}}));
}

TEST_F(BridgeTest, StateIsPublishedOnlyWhenItChanges) {
    startOnA();
    // Another program's status request: the same values, nothing new.
    system.inject(instanceA, 0, cardsim::statusReport(cards.at(instanceA).state));
    // Then the card changes behind the bridge's back (the panel's slider),
    // and that program's REFRESH shows it.
    cards.at(instanceA).state.powers[1] = 77;
    system.inject(instanceA, 0, cardsim::statusReport(cards.at(instanceA).state));
    ASSERT_TRUE(watcher->waitFor(kNode + "/SER-A/b/state", state(77)));
    EXPECT_EQ(watcher->on(kNode + "/SER-A/b/state").size(), 2U);  // start, then 77
    EXPECT_EQ(watcher->on(kNode + "/SER-A/a/state").size(), 1U);
    EXPECT_TRUE(writes().empty());
}

// ---- Bad input: nothing sent, one line logged, the bridge carries on.

TEST_F(BridgeTest, BadCommandsChangeNothing) {
    startOnA();
    const std::vector<std::pair<std::string, std::string>> bad = {
        {"a/set", "not json"},
        {"a/set", ""},
        {"a/set", "[]"},
        {"a/set", "42"},
        {"a/set", "{}"},
        {"a/set", R"({"brightness":20})"},
        {"a/set", R"({"state":"on"})"},
        {"a/set", R"({"state":1})"},
        {"a/set", R"({"state":"ON","brightness":256})"},
        {"a/set", R"({"state":"ON","brightness":-1})"},
        {"a/set", R"({"state":"ON","brightness":"128"})"},
        {"a/set", R"({"state":"ON","brightness":12.5})"},
        {"a/set", R"({"state":"ON","brightness":1e400})"},
        {"a/set", R"({"state":"ON","brightness":null})"},
        {"a/set", R"({"state":"ON","transition":-1})"},
        {"a/set", R"({"state":"ON","transition":"soon"})"},
        {"a/set", R"({"state":"ON","brightness":9,"transition":3601})"},
        {"a/set", R"({"state":"ON","brightness":9,"transition":-0.5})"},
        {"a/set", R"({"state":"ON","brightness":9,"transition":"2"})"},
        {"a/set", R"({"state":"ON","brightness":9,"transition":null})"},
        {"a/set", "{\"state\":\"ON\",\"x\":\"\xff\xfe\"}"},
        {"a/set", std::string(2000, '[')},
        {"a/set", R"({"state":"ON","brightness":20)"},
        {"b/limit/set", "abc"},
        {"b/limit/set", "256"},
        {"b/limit/set", "-1"},
        {"b/limit/set", "12.5"},
        {"b/limit/set", R"({"value":1})"},
        {"b/limit/set", ""},
        {"d/set", R"({"state":"ON"})"},
        {"ab/set", R"({"state":"ON"})"},
        {"x/limit/set", "10"},
    };
    for (const auto& [topic, payload] : bad) {
        watcher->publish(kNode + "/SER-A/" + topic, payload);
    }
    watcher->publish(kNode + "/NO-SUCH-CARD/a/set", R"({"state":"OFF"})");
    // After all of them, in order, a good one: only its reports reach the card.
    watcher->publish(kNode + "/SER-A/c/set", R"({"state":"ON","brightness":1})");
    ASSERT_TRUE(watcher->waitFor(kNode + "/SER-A/c/state", state(1))) << logText();
    EXPECT_EQ(writes(), (std::vector<std::string>{power(50, 50, 1), kAsk}));
    EXPECT_EQ(logged("ignored"), static_cast<int>(bad.size()) + 1) << logText();
    EXPECT_EQ(cards.at(instanceA).state, (cardsim::CardState{{200, 150, 100}, {50, 50, 1}}));
}

TEST_F(BridgeTest, RetainedCommandIsNotObeyed) {
    instanceA = plugA();
    // Left on the broker by some client long ago.
    watcher->publish(kNode + "/SER-A/a/set", R"({"state":"ON","brightness":1})", true);
    watcher->publish(kNode + "/SER-A/a/limit/set", "2", true);
    // On the broker before the bridge comes (the watcher hears them back).
    ASSERT_TRUE(watcher->waitFor(kNode + "/SER-A/a/limit/set", "2"));
    start();
    ASSERT_TRUE(watcher->waitFor(kNode + "/SER-A/a/state", state(50))) << logText();
    watcher->publish(kNode + "/SER-A/b/set", R"({"state":"ON","brightness":9})");
    ASSERT_TRUE(watcher->waitFor(kNode + "/SER-A/b/state", state(9)));
    EXPECT_EQ(writes(), (std::vector<std::string>{kAsk, power(50, 9, 50), kAsk}));
}

// ---- Another program beside the bridge.

TEST_F(BridgeTest, EndsAtTheCommandedValuesWhenThePanelAnswersLate) {
    startOnA();
    // The panel's answer to an older status reaches the card right after the
    // bridge's power report, and puts the old powers back, once.
    bool reverted = false;
    cards.at(instanceA).after = [&](const std::string&, cardsim::CardState& s) {
        if (!reverted && s.powers[0] == 120) {
            reverted = true;
            s.powers = {50, 50, 50};
        }
    };
    watcher->publish(kNode + "/SER-A/a/set", R"({"state":"ON","brightness":120})");
    ASSERT_TRUE(watcher->waitFor(kNode + "/SER-A/a/state", state(120))) << logText();
    EXPECT_TRUE(reverted);
    EXPECT_EQ(writes(),
              (std::vector<std::string>{power(120, 50, 50), kAsk, power(120, 50, 50), kAsk}));
    EXPECT_EQ(cards.at(instanceA).state.powers[0], 120);
}

TEST_F(BridgeTest, CardThatStopsTakingReportsIsLoggedOnceAndDoesNotHoldUpOthers) {
    const std::string b = plug("SER-B", {{90, 80, 70}, {9, 8, 7}}, 2);
    startOnA();
    ASSERT_TRUE(watcher->waitFor(kNode + "/SER-B/a/state", state(9)));
    system.setTakesReports(instanceA, false);
    watcher->publish(kNode + "/SER-A/a/set", R"({"state":"ON","brightness":1})");
    watcher->publish(kNode + "/SER-A/a/set", R"({"state":"ON","brightness":2})");
    // The other card answers at once meanwhile.
    watcher->publish(kNode + "/SER-B/a/set", R"({"state":"OFF"})");
    ASSERT_TRUE(watcher->waitFor(kNode + "/SER-B/a/state", state(0))) << logText();
    stallWhileAWriteWaits(instanceA);
    ASSERT_FALSE(HasFatalFailure());
    // Back: the newest power goes out and the card says so.
    ASSERT_TRUE(watcher->waitFor(kNode + "/SER-A/a/state", state(2))) << logText();
    expectStallLoggedOnceEachWay();
    EXPECT_EQ(cards.at(b).state.powers[0], 0);
}

// The same when the card stops in the middle of a fade, whose reports the
// fade engine sends: logged once each way, and the fade ends at its target
// once the card takes reports again.
TEST_F(BridgeTest, CardThatStopsTakingReportsDuringAFadeIsLoggedOnce) {
    startOnA();
    watcher->publish(kNode + "/SER-A/a/set", R"({"state":"ON","brightness":200,"transition":0.4})");
    ASSERT_TRUE(
        watcher->waitFor([&](const auto&) { return cards.at(instanceA).state.powers[0] >= 80; }));
    system.setTakesReports(instanceA, false);
    stallWhileAWriteWaits(instanceA);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(watcher->waitFor(kNode + "/SER-A/a/state", state(200))) << logText();
    EXPECT_EQ(cards.at(instanceA).state.powers[0], 200);
    expectStallLoggedOnceEachWay();
}

// ---- Cards and Home Assistant coming and going.

TEST_F(BridgeTest, CardPulledOutIsUnavailableAndComesBackWithItsState) {
    startOnA();
    const std::string availability = kNode + "/SER-A/availability";
    system.unplug(instanceA);
    ASSERT_TRUE(watcher->waitFor(availability, "offline")) << logText();
    // Its entities stay: no config was removed.
    for (const Message& m : watcher->messages()) {
        if (m.topic.rfind("homeassistant/", 0) == 0) {
            EXPECT_FALSE(m.payload.empty()) << m.topic;
        }
    }
    watcher->clear();
    cards.clear();
    plug("SER-A", {{200, 150, 100}, {60, 50, 50}});
    ASSERT_TRUE(watcher->waitFor(availability, "online"));
    EXPECT_TRUE(watcher->waitFor(kNode + "/SER-A/a/state", state(60)));
    EXPECT_TRUE(watcher->waitFor(kNode + "/SER-A/b/state", state(50)));
}

TEST_F(BridgeTest, HomeAssistantsBirthMessageRepublishesEverything) {
    startOnA();
    watcher->clear();
    watcher->publish("homeassistant/status", "online");
    ASSERT_TRUE(watcher->waitFor(
        [](const std::vector<Message>& all) {
            std::set<std::string> topics;
            for (const Message& m : all) {
                topics.insert(m.topic);
            }
            // 6 configs, 2 availabilities, 3 states, 3 limits, and the birth itself.
            return topics.size() == 15;
        },
        10000))
        << logText();
    EXPECT_EQ(watcher->last(kNode + "/availability"), "online");
    EXPECT_EQ(watcher->last(kNode + "/SER-A/c/limit"), "100");
    EXPECT_TRUE(writes().empty());
}

TEST_F(BridgeTest, StaleOnlineOfACardNotPresentIsTurnedOffline) {
    watcher->publish(kNode + "/GONE/availability", "online", true);
    ASSERT_TRUE(watcher->waitFor(kNode + "/GONE/availability", "online"));
    start();
    EXPECT_TRUE(watcher->waitFor(kNode + "/GONE/availability", "offline")) << logText();
}

// ---- The broker.

TEST_F(BridgeTest, BrokerRestartRestoresEverything) {
    startOnA();
    broker.stop();
    ASSERT_TRUE(broker.start()) << broker.log();
    // The restarted broker kept nothing: what it has now the bridge sent again.
    {
        Watcher first(broker.port());
        ASSERT_TRUE(first.waitFor(kNode + "/SER-A/c/limit", "100", 10000)) << logText();
    }
    Watcher fresh(broker.port());  // sees what the broker keeps
    EXPECT_TRUE(fresh.waitFor(kNode + "/availability", "online"));
    EXPECT_TRUE(fresh.waitFor(kNode + "/SER-A/availability", "online"));
    EXPECT_TRUE(fresh.waitFor(kNode + "/SER-A/a/state", state(50)));
    EXPECT_TRUE(fresh.waitFor([](const std::vector<Message>& all) {
        return std::count_if(all.begin(), all.end(), [](const Message& m) {
                   return m.topic.rfind("homeassistant/", 0) == 0 && m.retained;
               }) == 6;
    }));
    // And it takes commands again.
    fresh.publish(kNode + "/SER-A/a/set", R"({"state":"ON","brightness":5})");
    EXPECT_TRUE(fresh.waitFor(kNode + "/SER-A/a/state", state(5))) << logText();
    EXPECT_EQ(logged("connection to the broker lost"), 1) << logText();
}

TEST_F(BridgeTest, UnreachableBrokerIsTriedAgainWithBackoff) {
    broker.stop();
    instanceA = plugA();
    start();
    // Attempts 1 s and 2 s (each within a fifth) apart: two lines by 4 s.
    watcher->waitFor([this](const auto&) { return logged("attempt 3 in") == 1; }, 4000);
    EXPECT_EQ(logged("not reached"), 1) << logText();  // the reason, once
    EXPECT_EQ(logged("attempt 1 in"), 1) << logText();
    EXPECT_EQ(logged("attempt 2 in"), 1) << logText();
    ASSERT_TRUE(broker.start());
    Watcher fresh(broker.port());
    EXPECT_TRUE(fresh.waitFor(kNode + "/SER-A/a/state", state(50), 10000)) << logText();
    EXPECT_FALSE(finished.has_value());
}

TEST_F(BridgeTest, StopPublishesOfflineFirst) {
    startOnA();
    program->stop();
    ASSERT_TRUE(waitFinished());
    EXPECT_EQ(*finished, 0);
    EXPECT_TRUE(watcher->waitFor(kNode + "/availability", "offline"));
}

class WithPassword : public BridgeTest {
public:
    WithPassword() : BridgeTest(Broker::Setup{"bridge", "s3cret pass", false}) {}
};

TEST_F(WithPassword, RightPasswordConnects) {
    const std::string file = writeFile("right", "s3cret pass\n");
    start({"--username", "bridge", "--password-file", file});
    ASSERT_TRUE(watcher->waitFor(kNode + "/availability", "online")) << logText();
    EXPECT_FALSE(finished.has_value()) << logText();
    EXPECT_EQ(logText().find("s3cret"), std::string::npos);
}

TEST_F(WithPassword, WrongPasswordEnds77) {
    const std::string file = writeFile("wrong", "guess\n");
    start({"--username", "bridge", "--password-file", file});
    ASSERT_TRUE(waitFinished()) << logText();
    EXPECT_EQ(*finished, mqtt::kNoPermission);
    EXPECT_EQ(logged("refused"), 1) << logText();
    EXPECT_EQ(logText().find("guess"), std::string::npos);
}

class WithTls : public BridgeTest {
public:
    WithTls() : BridgeTest(Broker::Setup{"", "", true}) {}
    std::string tlsUrl() const { return "mqtts://localhost:" + std::to_string(broker.tlsPort()); }
};

TEST_F(WithTls, ConnectsWithTheRightCa) {
    instanceA = plugA();
    start({"--ca-file", mqtttest::certificates().caFile}, tlsUrl());
    EXPECT_TRUE(watcher->waitFor(kNode + "/SER-A/a/state", state(50))) << logText();
    watcher->publish(kNode + "/SER-A/a/set", R"({"state":"OFF"})");
    EXPECT_TRUE(watcher->waitFor(kNode + "/SER-A/a/state", state(0))) << logText();
}

TEST_F(WithTls, RefusesABrokerItsCaDidNotSign) {
    start({"--ca-file", mqtttest::certificates().wrongCaFile}, tlsUrl());
    ASSERT_TRUE(waitFinished()) << logText();
    EXPECT_EQ(*finished, mqtt::kNoPermission);
    EXPECT_TRUE(watcher->on(kNode + "/availability").empty());
}

TEST_F(WithTls, WithoutACaFileTheSystemsCasDecide) {
    // The test's CA is not among the system's: refused, not sent in clear.
    start({}, tlsUrl());
    ASSERT_TRUE(waitFinished()) << logText();
    EXPECT_EQ(*finished, mqtt::kNoPermission);
}

TEST_F(WithTls, RefusesACertificateForAnotherName) {
    // The right CA, but the certificate names localhost, not 127.0.0.1.
    start({"--ca-file", mqtttest::certificates().caFile},
          "mqtts://127.0.0.1:" + std::to_string(broker.tlsPort()));
    ASSERT_TRUE(waitFinished()) << logText();
    EXPECT_EQ(*finished, mqtt::kNoPermission);
}

// ---- The program itself, as the service manager runs it.

class Binary : public BridgeTest {
public:
    void launch(QProcess& p, const QStringList& extra = {}) {
        p.setProcessChannelMode(QProcess::SeparateChannels);
        QStringList args{"--broker", QString::fromStdString(broker.url()), "--client-id", "node1"};
        p.start(QStringLiteral(PELGRID_MQTT_BINARY), args + extra);
        ASSERT_TRUE(p.waitForStarted());
    }
};

TEST_F(Binary, KilledBridgeTurnsOfflineThroughItsLastWill) {
    QProcess p;
    launch(p);
    ASSERT_TRUE(watcher->waitFor(kNode + "/availability", "online"));
    // After a broker restart too: the will is set again on every connect.
    broker.stop();
    ASSERT_TRUE(broker.start()) << broker.log();
    Watcher fresh(broker.port());
    ASSERT_TRUE(fresh.waitFor(kNode + "/availability", "online", 10000));
    p.kill();
    p.waitForFinished();
    EXPECT_TRUE(fresh.waitFor(kNode + "/availability", "offline"));
}

TEST_F(Binary, SigtermPublishesOfflineAndExits0) {
    QProcess p;
    launch(p);
    ASSERT_TRUE(watcher->waitFor(kNode + "/availability", "online"));
    p.terminate();
    ASSERT_TRUE(p.waitForFinished(5000));
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    EXPECT_TRUE(watcher->waitFor(kNode + "/availability", "offline"));
}

TEST_F(Binary, NoCardIsNoErrorAndBadOptionsAre64) {
    QProcess p;
    launch(p, {"--keepalive", "1"});
    ASSERT_TRUE(p.waitForFinished(5000));
    EXPECT_EQ(p.exitCode(), 64);
    EXPECT_NE(p.readAllStandardError().indexOf("keepalive"), -1);
}

}  // namespace
