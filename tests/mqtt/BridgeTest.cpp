// The bridge in process on the in-memory HID system, against a real
// mosquitto started for each test: what Home Assistant is told, what a
// command makes the card receive, and how the bridge meets a broker that
// goes away, refuses it or proves to be the wrong one.
#include <arpa/inet.h>
#include <netdb.h>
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
        if (!mqtttest::aedesDir().empty()) {
            if (!broker.aedesCanServe()) {
                GTEST_SKIP() << "needs passwords or TLS, which the MQTT 3.1.1 broker here has not";
            }
        } else if (::access("/usr/sbin/mosquitto", X_OK) != 0) {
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
// A light's state; off, it keeps the last non-zero power it had (0: none).
std::string state(int brightness) {
    return json{{"state", brightness > 0 ? "ON" : "OFF"}, {"brightness", brightness}}.dump();
}
std::string off(int lastOn) {
    return json{{"state", "OFF"}, {"brightness", lastOn}}.dump();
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
    // availability, states and limits; besides the bridge's message to
    // itself at start)...
    constexpr std::size_t kTopics = 12 + 3 + 6 + 6;
    ASSERT_TRUE(watcher->waitFor([](const std::vector<Message>& all) {
        std::set<std::string> topics;
        for (const Message& m : all) {
            if (m.topic != kNode + "/sync") {
                topics.insert(m.topic);
            }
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
    {"off", "b/set", R"({"state":"OFF"})", {power(50, 0, 50), kAsk}, "b/state", off(50)},
    {"on_with_brightness_0_is_off",
     "c/set",
     R"({"state":"ON","brightness":0})",
     {power(50, 50, 0), kAsk},
     "c/state",
     off(50)},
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
    // Numbers from an automation or a template: rounded to the nearest step.
    {"fractional_brightness_rounded_up",
     "a/set",
     R"({"state":"ON","brightness":12.5})",
     {power(13, 50, 50), kAsk},
     "a/state",
     state(13)},
    {"fractional_brightness_rounded_down",
     "b/set",
     R"({"state":"ON","brightness":99.49})",
     {power(50, 99, 50), kAsk},
     "b/state",
     state(99)},
    {"fractional_limit_rounded",
     "a/limit/set",
     "127.5",
     {limits({{128, 150, 100}, {50, 50, 50}}), kAsk},
     "a/limit",
     "128"},
    {"fractional_limit_just_under_the_top",
     "a/limit/set",
     "254.7",
     {limits({{255, 150, 100}, {50, 50, 50}}), kAsk},
     "a/limit",
     "255"},
    {"limit_0",
     "b/limit/set",
     "0",
     {limits({{200, 0, 100}, {50, 0, 50}}), kAsk},
     "b/state",
     off(50)},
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
    int ceiling = 255;  // no power above it once a report carried it as the limit
    // Channel A's states, all of them: each command's target when it
    // starts, and where it ended when that is not the target.
    std::vector<std::string> states;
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
    void waitForEnd(int power, const std::string& payload) {
        ASSERT_TRUE(watcher->waitFor(kNode + "/SER-A/a/state", payload)) << logText();
        ASSERT_TRUE(watcher->waitFor(
            [&](const auto&) { return cards.at(instanceA).state.powers[0] == power; }));
        watcher->waitFor([](const auto&) { return false; }, 300);
    }
};

// Card SER-A: limits 200 150 100, powers 50 50 50.
const FadeCase kFadeCases[] = {
    {"up",
     {},
     R"({"state":"ON","brightness":180,"transition":0.2})",
     0,
     "",
     "",
     180,
     1,
     255,
     {state(180)}},
    {"down",
     {},
     R"({"state":"ON","brightness":10,"transition":0.2})",
     0,
     "",
     "",
     10,
     -1,
     255,
     {state(10)}},
    {"off", {}, R"({"state":"OFF","transition":0.2})", 0, "", "", 0, -1, 255, {off(50)}},
    {"clamped_to_the_limit",
     {},
     R"({"state":"ON","brightness":255,"transition":0.2})",
     0,
     "",
     "",
     200,
     1,
     200,
     {state(200)}},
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
     {state(50)}},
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
     {state(200), state(20)}},
    {"limit_mid_fade",
     {},
     R"({"state":"ON","brightness":200,"transition":0.4})",
     80,
     "a/limit/set",
     "150",
     150,
     1,
     150,
     {state(200), state(150)}},
};

TEST_P(Fades, FadeInOrderToTheTargetAndPublishTheTargetThenTheEnd) {
    const FadeCase& c = GetParam();
    startOnA();
    const std::string set = kNode + "/SER-A/a/set";
    for (const std::string& payload : c.before) {
        watcher->publish(set, payload);
        const bool isOff = json::parse(payload).at("state") == "OFF";
        waitForEnd(isOff ? 0 : 50, isOff ? off(50) : state(50));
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
    waitForEnd(c.target, c.states.back());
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

    // The states: the target as the fade starts (before the card is
    // there), the end where it differs, nothing on the way: each state is a
    // row in Home Assistant's recorder.
    const std::vector<Message> states = watcher->on(kNode + "/SER-A/a/state");
    std::vector<std::string> payloads;
    for (const Message& m : states) {
        payloads.push_back(m.payload);
    }
    EXPECT_EQ(payloads, c.states);
    ASSERT_FALSE(states.empty());
    EXPECT_LT(states.front().arrived, steps.back().at) << "the target only at the end";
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
    EXPECT_EQ(watcher->last(kNode + "/SER-A/a/state"), state(200));  // the fade's target
    ASSERT_TRUE(watcher->waitFor([&](const auto&) {
        return cards.at(instanceA).state.powers[0] == 200;
    })) << logText();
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
    ASSERT_TRUE(watcher->waitFor(kNode + "/SER-A/a/state", off(0))) << logText();
    const std::string a = kNode + "/SER-A/a/set";
    const std::string b = kNode + "/SER-A/b/set";
    // A: never on since the bridge started: its limit.
    watcher->publish(a, R"({"state":"ON"})");
    ASSERT_TRUE(watcher->waitFor(kNode + "/SER-A/a/state", state(200)));
    // B: off, then on again: the 40 it had.
    watcher->publish(b, R"({"state":"OFF"})");
    ASSERT_TRUE(watcher->waitFor(kNode + "/SER-A/b/state", off(40)));
    watcher->publish(b, R"({"state":"ON"})");
    ASSERT_TRUE(watcher->waitFor(kNode + "/SER-A/b/state", state(40)));
    // A: dimmed, off, on: the dimmed power.
    watcher->publish(a, R"({"state":"ON","brightness":33})");
    ASSERT_TRUE(watcher->waitFor(kNode + "/SER-A/a/state", state(33)));
    watcher->publish(a, R"({"state":"OFF"})");
    ASSERT_TRUE(watcher->waitFor(kNode + "/SER-A/a/state", off(33)));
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
        {"a/set", "[]"},
        {"a/set", "42"},
        {"a/set", "{}"},
        {"a/set", R"({"brightness":20})"},
        {"a/set", R"({"state":"on"})"},
        {"a/set", R"({"state":1})"},
        {"a/set", R"({"state":"ON","brightness":256})"},
        {"a/set", R"({"state":"ON","brightness":-1})"},
        {"a/set", R"({"state":"ON","brightness":"128"})"},
        {"a/set", R"({"state":"ON","brightness":255.5})"},
        {"a/set", R"({"state":"ON","brightness":-0.2})"},
        {"a/set", R"({"state":"ON","brightness":1e400})"},
        {"a/set", R"({"state":"ON","brightness":null})"},
        {"a/set", R"({"state":"ON","transition":-1})"},
        {"a/set", R"({"state":"ON","transition":"soon"})"},
        {"a/set", R"({"state":"ON","brightness":9,"transition":6553.5})"},
        {"a/set", R"({"state":"ON","brightness":9,"transition":-0.5})"},
        {"a/set", R"({"state":"ON","brightness":9,"transition":"2"})"},
        {"a/set", R"({"state":"ON","brightness":9,"transition":null})"},
        {"a/set", "{\"state\":\"ON\",\"x\":\"\xff\xfe\"}"},
        {"a/set", std::string(2000, '[')},
        {"a/set", R"({"state":"ON","brightness":20)"},
        {"b/limit/set", "abc"},
        {"b/limit/set", "256"},
        {"b/limit/set", "-1"},
        {"b/limit/set", "255.01"},
        {"b/limit/set", R"({"value":1})"},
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

// An empty payload is no command: a retained command being deleted (which a
// broker with MQTT 3.1.1 passes on) or a client publishing nothing.
TEST_F(BridgeTest, EmptyPayloadsOnCommandTopicsAreIgnoredSilently) {
    startOnA();
    const char* topics[] = {"a/set", "c/set", "b/limit/set"};
    for (const char* topic : topics) {
        watcher->publish(kNode + "/SER-A/" + topic, "");
        watcher->publish(kNode + "/SER-A/" + topic, "", true);
    }
    watcher->publish(kNode + "/SER-A/c/set", R"({"state":"ON","brightness":2})");
    ASSERT_TRUE(watcher->waitFor(kNode + "/SER-A/c/state", state(2))) << logText();
    EXPECT_EQ(writes(), (std::vector<std::string>{power(50, 50, 2), kAsk}));
    for (const char* topic : topics) {
        EXPECT_EQ(logged(topic), 0) << logText();
    }
    EXPECT_EQ(logged("ignored"), 0) << logText();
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
    ASSERT_TRUE(watcher->waitFor(kNode + "/SER-B/a/state", off(9))) << logText();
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
    ASSERT_TRUE(watcher->waitFor([&](const auto&) {
        return cards.at(instanceA).state.powers[0] == 200;
    })) << logText();
    EXPECT_EQ(watcher->last(kNode + "/SER-A/a/state"), state(200));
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
    const auto started = std::chrono::steady_clock::now();
    start();
    // Attempts 1 s and 2 s (each within a fifth) apart: the third has
    // failed no sooner than 2.4 s after the first.
    ASSERT_TRUE(
        watcher->waitFor([this](const auto&) { return program->client().attempts() >= 3; }, 15000));
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2400));
    // The reason once, not a line per attempt.
    EXPECT_EQ(logged("not reached"), 1) << logText();
    EXPECT_EQ(logged("broker 127.0.0.1"), 1) << logText();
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

// A wrong password may be right later (the broker's users are set up after
// it started): tried again with the backoff, said once, never an exit.
TEST_F(WithPassword, WrongPasswordIsTriedAgainAndSaidOnce) {
    const std::string file = writeFile("wrong", "guess\n");
    start({"--username", "bridge", "--password-file", file});
    ASSERT_TRUE(
        watcher->waitFor([this](const auto&) { return program->client().attempts() >= 3; }, 15000))
        << logText();
    EXPECT_FALSE(finished.has_value()) << logText();
    EXPECT_EQ(logged("refused the login"), 1) << logText();
    EXPECT_EQ(logged("--password-file"), 1) << logText();
    EXPECT_EQ(logText().find("guess"), std::string::npos);
    EXPECT_TRUE(watcher->on(kNode + "/availability").empty());
}

// Home Assistant's Mosquitto add-on refuses every login until Home Assistant
// has started and given it the users: the bridge gets in once it has.
TEST_F(WithPassword, RefusedUserGetsInOnceTheBrokerKnowsIt) {
    instanceA = plugA();
    const std::string file = writeFile("late", "late pass\n");
    start({"--username", "late", "--password-file", file});
    ASSERT_TRUE(
        watcher->waitFor([this](const auto&) { return program->client().attempts() >= 2; }, 15000))
        << logText();
    ASSERT_TRUE(broker.addUser("late", "late pass")) << broker.log();
    // Within the backoff's next delay (4 s, a fifth more at most).
    EXPECT_TRUE(watcher->waitFor(kNode + "/SER-A/a/state", state(50), 15000)) << logText();
    EXPECT_EQ(watcher->last(kNode + "/availability"), "online");
    EXPECT_FALSE(finished.has_value()) << logText();
    EXPECT_EQ(logged("refused the login"), 1) << logText();
    EXPECT_EQ(logText().find("late pass"), std::string::npos);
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
    EXPECT_TRUE(watcher->waitFor(kNode + "/SER-A/a/state", off(50))) << logText();
}

// Each connection starts on a library state of its own: TLS is set up again
// after the broker went away, and checked again.
TEST_F(WithTls, ReconnectsAfterTheBrokerRestarted) {
    instanceA = plugA();
    start({"--ca-file", mqtttest::certificates().caFile}, tlsUrl());
    ASSERT_TRUE(watcher->waitFor(kNode + "/SER-A/a/state", state(50))) << logText();
    broker.stop();
    ASSERT_TRUE(broker.start()) << broker.log();
    Watcher fresh(broker.port());
    ASSERT_TRUE(fresh.waitFor(kNode + "/SER-A/availability", "online", 15000)) << logText();
    fresh.publish(kNode + "/SER-A/a/set", R"({"state":"ON","brightness":6})");
    EXPECT_TRUE(fresh.waitFor(kNode + "/SER-A/a/state", state(6))) << logText();
    EXPECT_FALSE(finished.has_value()) << logText();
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

// The broker away at first, the system's CAs: every later attempt must
// still check the certificate against them (and refuse this one).
TEST_F(WithTls, WithoutACaFileTheSystemsCasDecideAlsoAfterTheBrokerWasAway) {
    broker.stop();
    start({}, tlsUrl());
    ASSERT_TRUE(
        watcher->waitFor([this](const auto&) { return program->client().attempts() >= 2; }, 15000))
        << logText();
    ASSERT_TRUE(broker.start()) << broker.log();
    ASSERT_TRUE(waitFinished(20000)) << logText();
    EXPECT_EQ(*finished, mqtt::kNoPermission);
    EXPECT_EQ(logged("Invalid function arguments"), 0) << logText();
}

TEST_F(WithTls, RefusesACertificateForAnotherName) {
    // The right CA, but the certificate names localhost, not 127.0.0.1.
    start({"--ca-file", mqtttest::certificates().caFile},
          "mqtts://127.0.0.1:" + std::to_string(broker.tlsPort()));
    ASSERT_TRUE(waitFinished()) << logText();
    EXPECT_EQ(*finished, mqtt::kNoPermission);
}

// ---- A real home: Home Assistant's view, other bridges, other programs.

// Another machine with a bridge of its own on the same broker: its own
// in-memory system, cards and log.
struct Machine {
    fake::FakeHidSystem system;
    std::map<std::string, cardsim::CardState> cards;  // by instance
    std::unique_ptr<mqtt::Program> program;
    std::vector<std::string> log;
    std::optional<int> finished;

    Machine() {
        system.setWriteHook([this](const fake::Write& write) {
            cardsim::CardState& card = cards.at(write.instance);
            if (cardsim::applyOutputReport(write.bytes, card).statusRequested) {
                system.inject(write.instance, 0, cardsim::statusReport(card));
            }
        });
    }
    std::string plug(const std::string& identity, cardsim::CardState state, int number = 1) {
        fake::DeviceSetup setup = fake::card(identity + "\\" + std::to_string(number));
        setup.identity = identity;
        setup.path = "/dev/hidraw" + std::to_string(number);
        setup.name = "Pelgrid USB Lumistat";
        const std::string instance = system.plug(setup, false);
        cards[instance] = state;
        system.notifyChange();
        return instance;
    }
    void start(const std::string& url, const std::string& clientId,
               std::vector<std::string> args = {}) {
        args.insert(args.begin(), {"--broker", url, "--client-id", clientId, "--keepalive", "10"});
        const mqtt::Parsed parsed = mqtt::parseOptions(args);
        ASSERT_TRUE(parsed.options) << parsed.error;
        program = std::make_unique<mqtt::Program>(
            *parsed.options, system, [this](const std::string& line) { log.push_back(line); });
        program->onFinished = [this](int code) { finished = code; };
        ASSERT_TRUE(program->start());
    }
    int logged(const std::string& part) const {
        return static_cast<int>(std::count_if(log.begin(), log.end(), [&](const std::string& l) {
            return l.find(part) != std::string::npos;
        }));
    }
    std::string logText() const {
        std::string text;
        for (const std::string& line : log) {
            text += line + "\n";
        }
        return text;
    }
};

// What Home Assistant makes of the broker's messages, in the order they
// came: the last config of each discovery topic (an empty one deletes the
// entity), and an entity available while every one of its availability
// topics last said its payload_available (availability_mode "all").
class HomeAssistantView {
public:
    explicit HomeAssistantView(const std::vector<Message>& all) {
        for (const Message& m : all) {
            last_[m.topic] = m.payload;
            if (m.topic.rfind("homeassistant/", 0) == 0 && m.topic.size() > 7 &&
                m.topic.substr(m.topic.size() - 7) == "/config") {
                if (m.payload.empty()) {
                    configs_.erase(m.topic);
                } else {
                    configs_[m.topic] = json::parse(m.payload);
                }
            }
        }
    }
    bool exists(const std::string& config) const { return configs_.count(config) != 0; }
    // Where its state comes from; empty when there is no such entity.
    std::string stateTopic(const std::string& config) const {
        return exists(config) ? configs_.at(config).value("state_topic", "") : "";
    }
    bool available(const std::string& config) const {
        if (!exists(config)) {
            return false;
        }
        const json& c = configs_.at(config);
        EXPECT_EQ(c.value("availability_mode", "latest"), "all");
        for (const json& a : c.at("availability")) {
            const auto it = last_.find(a.at("topic").get<std::string>());
            if (it == last_.end() || it->second != a.value("payload_available", "online")) {
                return false;
            }
        }
        return true;
    }
    std::string state(const std::string& config) const {
        const auto it = last_.find(stateTopic(config));
        return it == last_.end() ? "" : it->second;
    }

private:
    std::map<std::string, json> configs_;
    std::map<std::string, std::string> last_;
};

const std::string kLightA = "homeassistant/light/pelgrid_SER-A_a/config";
const std::string kLimitA = "homeassistant/number/pelgrid_SER-A_limit_a/config";
const std::string kLightB = "homeassistant/light/pelgrid_SER-B_a/config";

// Card SER-A moves from this machine (bridge node1) to another (node2);
// SER-B stays here. Whatever either bridge publishes again, Home Assistant
// shows SER-A on node2, available, and SER-B on node1, available.
TEST_F(BridgeTest, CardMovedToAnotherBridgeIsShownThereWhateverEitherBridgeDoes) {
    plug("SER-B", {{90, 80, 70}, {9, 8, 7}}, 2);
    startOnA();
    Machine other;
    other.start(broker.url(), "node2");
    ASSERT_TRUE(watcher->waitFor("pelgrid/node2/availability", "online")) << other.logText();
    system.unplug(instanceA);
    ASSERT_TRUE(watcher->waitFor(kNode + "/SER-A/availability", "offline")) << logText();
    other.plug("SER-A", {{200, 150, 100}, {70, 50, 50}});

    const auto rightView = [](const std::vector<Message>& all) {
        const HomeAssistantView ha(all);
        return ha.stateTopic(kLightA) == "pelgrid/node2/SER-A/a/state" && ha.available(kLightA) &&
               ha.stateTopic(kLimitA) == "pelgrid/node2/SER-A/a/limit" && ha.available(kLimitA) &&
               ha.state(kLightA) == state(70) &&
               ha.stateTopic(kLightB) == kNode + "/SER-B/a/state" && ha.available(kLightB);
    };
    const auto expectRightViewAfter = [&](const std::string& what,
                                          const std::function<void()>& event,
                                          const std::function<bool()>& done) {
        SCOPED_TRACE(what);
        event();
        ASSERT_TRUE(watcher->waitFor([&](const auto&) { return done(); }, 20000))
            << logText() << other.logText();
        // Anything either bridge still sends comes within this.
        watcher->waitFor([](const auto&) { return false; }, 500);
        EXPECT_TRUE(rightView(watcher->messages())) << logText() << other.logText();
    };
    const auto onlines = [&](const std::string& node) {
        const auto all = watcher->on("pelgrid/" + node + "/availability");
        return std::count_if(all.begin(), all.end(),
                             [](const Message& m) { return m.payload == "online"; });
    };
    ASSERT_TRUE(watcher->waitFor(rightView)) << logText() << other.logText();

    auto before = onlines("node1") + onlines("node2");
    expectRightViewAfter(
        "Home Assistant's birth message",
        [&] { watcher->publish("homeassistant/status", "online"); },
        [&] { return onlines("node1") + onlines("node2") >= before + 2; });
    // Each bridge reconnects: a client with its id pushes it off the broker.
    for (const std::string node : {"node1", "node2"}) {
        before = onlines(node);
        expectRightViewAfter(
            node + " reconnecting", [&] { Watcher intruder(broker.port(), "nothing", node); },
            [&] { return onlines(node) > before; });
    }
    // This bridge restarts, without SER-A: its clean-up of cards shown
    // online that it does not hold touches its own topics only.
    program.reset();
    before = onlines("node1");
    expectRightViewAfter(
        "node1 restarting", [&] { start(); }, [&] { return onlines("node1") > before; });
    EXPECT_EQ(watcher->last("pelgrid/node2/SER-A/availability"), "online");
}

// Two bridges given the same client id push each other off the broker: each
// says so once and backs off, instead of reconnecting at once for ever.
TEST_F(BridgeTest, TwoBridgesWithOneClientIdBackOffAndSaySoOnce) {
    startOnA();
    const auto started = std::chrono::steady_clock::now();
    Machine clone;
    clone.start(broker.url(), "node1");
    // The broker closes the other's connection at each connect (saying why
    // on MQTT 5 only where it says so at all): each bridge tells after a
    // few, once.
    const std::string why = "the same client id node1";
    EXPECT_TRUE(watcher->waitFor(
        [&](const auto&) { return logged(why) > 0 && clone.logged(why) > 0; }, 25000))
        << logText() << clone.logText();
    watcher->waitFor([](const auto&) { return false; }, 2000);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // Each connect publishes online. Reconnecting at once, that would be
    // one a second or more; with the backoff, far fewer.
    const auto all = watcher->on(kNode + "/availability");
    const auto onlines = std::count_if(all.begin(), all.end(),
                                       [](const Message& m) { return m.payload == "online"; });
    EXPECT_GE(onlines, 4) << "they did not meet";
    EXPECT_LE(onlines, 3 + seconds / 2) << seconds << " s\n" << logText() << clone.logText();
    EXPECT_EQ(logged(why), 1) << logText();
    EXPECT_EQ(clone.logged(why), 1) << clone.logText();
    EXPECT_EQ(logged("connection to the broker lost"), logged("connected to") - 1) << logText();
    EXPECT_FALSE(finished.has_value());
}

TEST_F(BridgeTest, LongestTransitionsHomeAssistantSendsStart) {
    startOnA();
    // 90 minutes, a wake-up light: its target state at once, the card on its
    // way (the first step comes after a little over a minute, at this rate).
    watcher->publish(kNode + "/SER-A/a/set",
                     R"({"state":"ON","brightness":200,"transition":5400})");
    ASSERT_TRUE(watcher->waitFor(kNode + "/SER-A/a/state", state(200))) << logText();
    watcher->waitFor([](const auto&) { return false; }, 300);
    EXPECT_EQ(cards.at(instanceA).state.powers[0], 50) << "set at once, not faded";
    // The longest Home Assistant allows, on another channel.
    watcher->publish(kNode + "/SER-A/b/set", R"({"state":"OFF","transition":6553})");
    ASSERT_TRUE(watcher->waitFor(kNode + "/SER-A/b/state", off(50))) << logText();
    EXPECT_EQ(logged("ignored"), 0) << logText();
    // Another command ends the fade where it stands.
    watcher->publish(kNode + "/SER-A/a/set", R"({"state":"ON","brightness":5})");
    ASSERT_TRUE(watcher->waitFor([&](const auto&) {
        return cards.at(instanceA).state.powers[0] == 5;
    })) << logText();
    EXPECT_TRUE(watcher->waitFor(kNode + "/SER-A/a/state", state(5)));
}

// The last non-zero power of each channel survives a restart of the bridge
// in its own retained states: ON goes back to it, not to the limit.
TEST_F(BridgeTest, OnAfterARestartGoesBackToTheLevelHomeAssistantLastShowed) {
    startOnA();
    const std::string a = kNode + "/SER-A/a/set";
    watcher->publish(a, R"({"state":"ON","brightness":33})");
    ASSERT_TRUE(watcher->waitFor(kNode + "/SER-A/a/state", state(33)));
    watcher->publish(a, R"({"state":"OFF"})");
    ASSERT_TRUE(watcher->waitFor(kNode + "/SER-A/a/state", off(33)));
    program->stop();
    ASSERT_TRUE(waitFinished());
    program.reset();
    finished.reset();
    // The machine was off meanwhile: the card starts with every channel off.
    cards.at(instanceA).state.powers = {0, 0, 0};
    system.clearWrites();
    start();
    ASSERT_TRUE(watcher->waitFor(kNode + "/availability", "online")) << logText();
    ASSERT_TRUE(watcher->waitFor(kNode + "/SER-A/b/state", off(50))) << logText();
    watcher->publish(a, R"({"state":"ON"})");
    ASSERT_TRUE(watcher->waitFor(kNode + "/SER-A/a/state", state(33))) << logText();
    EXPECT_EQ(cards.at(instanceA).state.powers[0], 33);
}

// The panel or pelgrid-ctl changes a card without the bridge hearing of it:
// the bridge's own status requests show it within the interval.
TEST_F(BridgeTest, RefreshShowsAChangeMadeBehindTheBridgesBack) {
    instanceA = plugA();
    start({"--refresh", "1"});
    ASSERT_TRUE(watcher->waitFor(kNode + "/SER-A/b/state", state(50))) << logText();
    cards.at(instanceA).state.powers[1] = 77;
    cards.at(instanceA).state.limits[2] = 90;
    EXPECT_TRUE(watcher->waitFor(kNode + "/SER-A/b/state", state(77), 3000)) << logText();
    EXPECT_TRUE(watcher->waitFor(kNode + "/SER-A/c/limit", "90", 3000)) << logText();
}

// A card that takes no reports holds the bridge's status request in its
// queue: the refresh adds no other behind it, however long it waits.
TEST_F(BridgeTest, RefreshNeverQueuesASecondRequestForACardThatTakesNoReports) {
    instanceA = plugA();
    start({"--refresh", "1"});
    ASSERT_TRUE(watcher->waitFor(kNode + "/SER-A/a/state", state(50))) << logText();
    system.setTakesReports(instanceA, false);
    system.clearWrites();
    // Three intervals: one request waits, none other is sent.
    ASSERT_TRUE(
        watcher->waitFor([&](const auto&) { return system.writeWaiting(instanceA); }, 5000));
    watcher->waitFor([](const auto&) { return false; }, 3000);
    cards.at(instanceA).state.powers[0] = 12;
    system.setTakesReports(instanceA, true);
    ASSERT_TRUE(watcher->waitFor(kNode + "/SER-A/a/state", state(12), 5000)) << logText();
    const std::vector<std::string> w = writes();
    ASSERT_FALSE(w.empty());
    EXPECT_EQ(w.front(), kAsk);
    // The one that waited, then at most the next interval's.
    EXPECT_LE(std::count(w.begin(), w.end(), kAsk), 2) << ::testing::PrintToString(w);
}

// A card is online once it can be used: read and written, its status known.
TEST_F(BridgeTest, CardIsOnlineOnlyOnceItWorks) {
    // No access to its node (the udev rule did not apply): offline, one line.
    fake::DeviceSetup locked = fake::card("SER-L\\0003");
    locked.identity = "SER-L";
    locked.path = "/dev/hidraw3";
    locked.name = "Pelgrid USB Lumistat";
    locked.access = hid::OpenStatus::NoAccess;
    system.plug(locked, false);
    // One that does not answer its status request yet.
    const std::string slow = plug("SER-S", {{10, 20, 30}, {1, 2, 3}}, 4);
    system.setTakesReports(slow, false);
    start();
    ASSERT_TRUE(watcher->waitFor(kNode + "/SER-L/availability", "offline")) << logText();
    ASSERT_TRUE(watcher->waitFor(kNode + "/SER-S/availability", "offline")) << logText();
    watcher->waitFor([](const auto&) { return false; }, 500);
    EXPECT_TRUE(watcher->on(kNode + "/SER-S/a/state").empty());
    EXPECT_EQ(logged("SER-L arrived on /dev/hidraw3 without read/write access"), 1) << logText();
    // Announced nonetheless: Home Assistant shows it, unavailable.
    const HomeAssistantView ha(watcher->messages());
    EXPECT_TRUE(ha.exists("homeassistant/light/pelgrid_SER-L_a/config"));
    EXPECT_FALSE(ha.available("homeassistant/light/pelgrid_SER-L_a/config"));
    EXPECT_FALSE(ha.available("homeassistant/light/pelgrid_SER-S_a/config"));
    // Once it answers: its states, then online.
    system.setTakesReports(slow, true);
    ASSERT_TRUE(watcher->waitFor(kNode + "/SER-S/availability", "online")) << logText();
    const HomeAssistantView now(watcher->messages());
    EXPECT_TRUE(now.available("homeassistant/light/pelgrid_SER-S_c/config"));
    EXPECT_EQ(now.state("homeassistant/light/pelgrid_SER-S_c/config"), state(3));
    EXPECT_EQ(watcher->last(kNode + "/SER-L/availability"), "offline");
    EXPECT_EQ(logged("SER-L"), 1) << logText();
}

// Retiring a card: --forget clears everything the broker keeps of it, and
// Home Assistant, its configs gone, drops the device.
TEST_F(BridgeTest, ForgetClearsTheCardFromTheBroker) {
    plug("SER-B", {{90, 80, 70}, {9, 8, 7}}, 2);
    startOnA();
    ASSERT_TRUE(watcher->waitFor(kNode + "/SER-B/c/limit", "70")) << logText();
    system.unplug(instanceA);
    ASSERT_TRUE(watcher->waitFor(kNode + "/SER-A/availability", "offline")) << logText();
    // While this bridge runs, from another process, as the README says.
    QProcess p;
    p.start(QStringLiteral(PELGRID_MQTT_BINARY), {"--broker", QString::fromStdString(broker.url()),
                                                  "--client-id", "node1", "--forget", "SER-A"});
    ASSERT_TRUE(p.waitForFinished(15000));
    const std::string forgetLog = p.readAllStandardError().toStdString();
    EXPECT_EQ(p.exitCode(), 0) << forgetLog;
    Watcher fresh(broker.port());
    fresh.waitFor([](const auto&) { return false; }, 500);
    std::set<std::string> kept;
    for (const Message& m : fresh.messages()) {
        kept.insert(m.topic);
    }
    for (const std::string& topic : kept) {
        EXPECT_EQ(topic.find("SER-A"), std::string::npos) << topic << "\n" << forgetLog;
    }
    EXPECT_EQ(kept.count("homeassistant/light/pelgrid_SER-B_a/config"), 1U);
    EXPECT_EQ(kept.count(kNode + "/SER-B/a/state"), 1U);
    // The running bridge, its card gone from the broker, stays quiet about
    // it when it publishes everything again, and stays connected.
    watcher->clear();
    watcher->publish("homeassistant/status", "online");
    ASSERT_TRUE(watcher->waitFor(kNode + "/SER-B/availability", "online")) << logText();
    watcher->waitFor([](const auto&) { return false; }, 300);
    for (const Message& m : watcher->messages()) {
        EXPECT_EQ(m.topic.find("SER-A"), std::string::npos) << m.topic;
    }
    EXPECT_EQ(logged("connection to the broker lost"), 0) << logText();
}

// Deleting the device in Home Assistant empties its configs: the bridge
// does not bring it back with its next announcement, only when the card is
// plugged in again.
TEST_F(BridgeTest, CardDeletedInHomeAssistantComesBackOnlyWhenPluggedInAgain) {
    startOnA();
    const std::vector<std::string> configs = {kLightA,
                                              "homeassistant/light/pelgrid_SER-A_b/config",
                                              "homeassistant/light/pelgrid_SER-A_c/config",
                                              kLimitA,
                                              "homeassistant/number/pelgrid_SER-A_limit_b/config",
                                              "homeassistant/number/pelgrid_SER-A_limit_c/config"};
    for (const std::string& topic : configs) {
        watcher->publish(topic, "", true);
    }
    ASSERT_TRUE(watcher->waitFor([&](const auto&) { return logged("were deleted") == 1; }))
        << logText();
    watcher->clear();
    watcher->publish("homeassistant/status", "online");
    ASSERT_TRUE(watcher->waitFor(kNode + "/availability", "online")) << logText();
    watcher->waitFor([](const auto&) { return false; }, 500);
    EXPECT_FALSE(HomeAssistantView(watcher->messages()).exists(kLightA));
    for (const Message& m : watcher->messages()) {
        // (An empty one is a deletion: on MQTT 3.1.1 the watcher hears its own.)
        if (!m.payload.empty()) {
            EXPECT_EQ(m.topic.find("pelgrid_SER-A"), std::string::npos) << m.topic;
        }
    }
    // Plugged in again: announced again.
    system.unplug(instanceA);
    cards.clear();
    plug("SER-A", {{200, 150, 100}, {60, 50, 50}});
    EXPECT_TRUE(watcher->waitFor([](const std::vector<Message>& all) {
        const HomeAssistantView ha(all);
        return ha.available(kLightA) && ha.state(kLightA) == state(60);
    })) << logText();
}

// A broker name with several addresses (localhost: ::1 first where
// /etc/hosts has it, as Debian's does, then 127.0.0.1): every one is tried,
// and the line says which.
TEST_F(BridgeTest, EveryAddressOfTheBrokersNameIsTried) {
    std::vector<std::string> addresses;
    {
        addrinfo hints{};
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        ASSERT_EQ(::getaddrinfo("localhost", nullptr, &hints, &found), 0);
        for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
            char text[INET6_ADDRSTRLEN] = {};
            const void* where = a->ai_family == AF_INET
                                    ? static_cast<const void*>(
                                          &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr)
                                    : static_cast<const void*>(
                                          &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr);
            ::inet_ntop(a->ai_family, where, text, sizeof text);
            if (std::find(addresses.begin(), addresses.end(), text) == addresses.end()) {
                addresses.emplace_back(text);
            }
        }
        ::freeaddrinfo(found);
    }
    if (std::getenv("PELGRID_TEST_IPV6_LOCALHOST_FIRST") != nullptr) {
        // The run with Debian's /etc/hosts: the case this is about.
        ASSERT_GE(addresses.size(), 2U);
        ASSERT_EQ(addresses.front(), "::1");
    }
    broker.stop();
    instanceA = plugA();
    start({}, "mqtt://localhost:" + std::to_string(broker.port()));
    ASSERT_TRUE(watcher->waitFor([&](const auto&) { return logged("not reached") == 1; }))
        << logText();
    std::string line;
    for (const std::string& l : log) {
        if (l.find("not reached") != std::string::npos) {
            line = l;
        }
    }
    std::size_t at = 0;
    for (const std::string& address : addresses) {
        // In the resolver's order.
        const std::size_t found = line.find(address + ": ", at);
        EXPECT_NE(found, std::string::npos) << address << " in " << line;
        at = found == std::string::npos ? at : found;
    }
    // The broker listens on 127.0.0.1 only.
    ASSERT_TRUE(broker.start());
    EXPECT_TRUE(watcher->waitFor(kNode + "/SER-A/a/state", state(50), 15000)) << logText();
    EXPECT_EQ(logged("(127.0.0.1, MQTT"), 1) << logText();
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
    ASSERT_TRUE(p.waitForFinished(30000));
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    EXPECT_TRUE(watcher->waitFor(kNode + "/availability", "offline"));
}

TEST_F(Binary, NoCardIsNoErrorAndBadOptionsAre64) {
    QProcess p;
    launch(p, {"--keepalive", "1"});
    ASSERT_TRUE(p.waitForFinished(30000));
    EXPECT_EQ(p.exitCode(), 64);
    EXPECT_NE(p.readAllStandardError().indexOf("keepalive"), -1);
}

}  // namespace
