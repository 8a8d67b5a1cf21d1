// pelgrid-mqtt on a real kernel, with a real mosquitto in the guest and the
// panel beside it, checked from what guest/mqtt.sh left: the messages that
// reached the broker (broker.txt, "RETAIN TOPIC PAYLOAD"), the bridge's log
// and exit status, and the bytes the virtual cards received between the mark
// lines (sim.jsonl: card 0 is A, serial E2E-MA, the panel's card; card 1 is
// B, known by its port).
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "GuestPartTest.h"

namespace {

using namespace e2e;

struct Message {
    std::string topic;
    std::string payload;
};

const std::string kBase = "pelgrid/e2e/";

class MqttOnKernel : public GuestPartTest {
protected:
    void SetUp() override {
        openPart("mqtt");
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        sim_ = log("sim");
        std::istringstream in(readText(part_ + "/broker.txt"));
        std::string line;
        while (std::getline(in, line)) {
            // "0 topic payload": the payload may hold spaces, the topic none.
            const std::size_t a = line.find(' ');
            const std::size_t b = line.find(' ', a + 1);
            if (a == std::string::npos || b == std::string::npos) {
                continue;
            }
            messages_.push_back({line.substr(a + 1, b - a - 1), line.substr(b + 1)});
        }
        ASSERT_FALSE(messages_.empty()) << "nothing reached the broker\n"
                                        << readText(part_ + "/bridge.log");
    }

    std::vector<std::string> on(const std::string& topic) const {
        std::vector<std::string> payloads;
        for (const Message& m : messages_) {
            if (m.topic == topic) {
                payloads.push_back(m.payload);
            }
        }
        return payloads;
    }

    // The reports card `card` received in the step `mark`.
    std::vector<std::string> received(const std::string& mark, long card) {
        return bytesOf(reportsOf(step(sim_, mark), card));
    }

    // In step `mark` card A got the bridge's `report` first, then a status
    // request, and every power or limits report in the step (the panel's
    // answers included) carries the commanded values; card B got nothing.
    void expectCommand(const std::string& mark, const std::string& report,
                       const std::string& powers) {
        const std::vector<std::string> got = received(mark, 0);
        ASSERT_GE(got.size(), 2u) << mark;
        EXPECT_EQ(got[0], report) << mark;
        EXPECT_EQ(got[1], kStatusRequest) << mark;
        for (const std::string& bytes : got) {
            if (bytes.rfind("00 62", 0) == 0) {
                EXPECT_EQ(bytes, powers) << mark << ": a power report with other values";
            } else if (bytes != kStatusRequest) {
                EXPECT_EQ(bytes, report) << mark;
            }
        }
        EXPECT_TRUE(received(mark, 1).empty()) << mark;
    }

    JsonLog sim_;
    std::vector<Message> messages_;
};

TEST_F(MqttOnKernel, BothCardsAreAnnouncedWithAvailabilityAndState) {
    std::set<std::string> configs;
    std::set<std::string> uniqueIds;
    for (const Message& m : messages_) {
        if (m.topic.rfind("homeassistant/", 0) == 0) {
            configs.insert(m.topic);
            const Json c = Json::parse(m.payload, nullptr, false);
            ASSERT_FALSE(c.is_discarded()) << m.payload;
            uniqueIds.insert(c.value("unique_id", ""));
        }
    }
    EXPECT_EQ(configs.size(), 12u);
    EXPECT_EQ(uniqueIds.size(), 12u);
    EXPECT_TRUE(uniqueIds.count("pelgrid_E2E-MA_a"));
    EXPECT_TRUE(uniqueIds.count("pelgrid_E2E-MA_limit_c"));
    // Card B has no serial: the bridge's node is in its ids.
    int portIds = 0;
    for (const std::string& id : uniqueIds) {
        portIds += id.rfind("pelgrid_e2e_e2e_mqtt1-", 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(portIds, 6);
    EXPECT_FALSE(on(kBase + "availability").empty());
    EXPECT_EQ(on(kBase + "availability").front(), "online");
    ASSERT_FALSE(on(kBase + "E2E-MA/a/state").empty());
    EXPECT_EQ(on(kBase + "E2E-MA/a/state").front(), R"({"brightness":50,"state":"ON"})");
    EXPECT_EQ(on(kBase + "E2E-MA/b/limit").front(), "150");
}

TEST_F(MqttOnKernel, CommandsReachTheCardExactlyWithThePanelBeside) {
    expectCommand("command", "00 62 00 00 00 14 32 32 00", "00 62 00 00 00 14 32 32 00");
    // Brightness 250 on B, whose limit is 150: clamped.
    expectCommand("clamp", "00 62 00 00 00 14 96 32 00", "00 62 00 00 00 14 96 32 00");
    // Limit C 10 pulls power C (50) down with it; the limits report carries the powers.
    expectCommand("limit", "00 63 c8 96 0a 14 96 0a 00", "00 62 00 00 00 14 96 0a 00");
    EXPECT_EQ(on(kBase + "E2E-MA/b/state").back(), R"({"brightness":150,"state":"ON"})");
    EXPECT_EQ(on(kBase + "E2E-MA/c/state").back(), R"({"brightness":10,"state":"ON"})");
    EXPECT_EQ(readText(part_ + "/panel-alive"), "alive\n");
}

TEST_F(MqttOnKernel, BadCommandChangesNothingAndIsLoggedOnce) {
    // Only the OFF that followed it reached the card.
    expectCommand("bad", "00 62 00 00 00 00 96 0a 00", "00 62 00 00 00 00 96 0a 00");
    const std::string log = readText(part_ + "/bridge.log");
    std::size_t lines = 0;
    for (std::size_t at = log.find("ignored"); at != std::string::npos;
         at = log.find("ignored", at + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, 1u) << log;
    EXPECT_NE(log.find("not JSON"), std::string::npos) << log;
}

TEST_F(MqttOnKernel, TransitionFadesCardBInOrderToTheTarget) {
    std::vector<Json> steps;
    for (const Json& r : reportsOf(step(sim_, "transition"), 1)) {
        if (r.value("command", "") == "b") {
            steps.push_back(r);
        }
    }
    // 9 to 90 over 0.5 s: a report every 20 ms or so, not one at once.
    ASSERT_GE(steps.size(), 10u) << "the power was not faded";
    int last = 9;
    for (const Json& s : steps) {
        const int a = s["powers"][0].get<int>();
        EXPECT_GE(a, last) << "backwards at " << s.value("t_ms", -1L);
        EXPECT_LE(a, 90) << "beyond the target at " << s.value("t_ms", -1L);
        EXPECT_EQ(s["powers"][1].get<int>(), 8);
        EXPECT_EQ(s["powers"][2].get<int>(), 7);
        last = a;
    }
    EXPECT_EQ(last, 90);
    const long took = steps.back().value("t_ms", 0L) - steps.front().value("t_ms", 0L);
    EXPECT_GE(took, 400) << "the fade was too short";
    EXPECT_LE(took, 1500) << "the fade was too long";
    EXPECT_TRUE(received("transition", 0).empty()) << "card A got reports";
    // Its state: what it held, then the target as the transition starts;
    // nothing on the way.
    std::vector<std::string> states;
    for (const Message& m : messages_) {
        if (m.topic.rfind(kBase + "e2e_mqtt1-", 0) == 0 && m.topic.size() > 8 &&
            m.topic.compare(m.topic.size() - 8, 8, "/a/state") == 0) {
            states.push_back(m.payload);
        }
    }
    EXPECT_EQ(states, (std::vector<std::string>{R"({"brightness":9,"state":"ON"})",
                                                R"({"brightness":90,"state":"ON"})"}));
}

// A card's availability as published, less an offline first: a card is
// offline until the bridge knows its status, which may come only after the
// bridge announced it.
std::vector<std::string> fromTheFirstOnline(std::vector<std::string> payloads) {
    if (!payloads.empty() && payloads.front() == "offline") {
        payloads.erase(payloads.begin());
    }
    return payloads;
}

TEST_F(MqttOnKernel, CardPulledOutIsUnavailableUntilItIsBack) {
    const std::string availability = kBase + "E2E-MA/availability";
    // online at the start, offline when pulled out, online again.
    EXPECT_EQ(fromTheFirstOnline(on(availability)),
              (std::vector<std::string>{"online", "offline", "online"}));
    // After it came back: its state again, what the card now holds, before
    // it is online again (never available with an unknown state).
    bool gone = false;
    bool online = false;
    bool stateBeforeOnline = false;
    for (const Message& m : messages_) {
        if (m.topic == availability && m.payload == "online") {
            online = true;
        } else if (m.topic == availability && m.payload == "offline" && online) {
            gone = true;
            online = false;
        } else if (gone && !online && m.topic == kBase + "E2E-MA/a/state") {
            stateBeforeOnline = true;
        }
    }
    EXPECT_TRUE(gone);
    EXPECT_TRUE(online);
    EXPECT_TRUE(stateBeforeOnline);
    // Card B stayed: once online, its availability only ever online.
    std::vector<std::string> cardB;
    for (const Message& m : messages_) {
        const std::string suffix = "/availability";
        if (m.topic.rfind(kBase + "e2e_mqtt1-", 0) == 0 && m.topic.size() > suffix.size() &&
            m.topic.compare(m.topic.size() - suffix.size(), suffix.size(), suffix) == 0) {
            cardB.push_back(m.payload);
        }
    }
    EXPECT_EQ(fromTheFirstOnline(cardB), std::vector<std::string>{"online"});
}

TEST_F(MqttOnKernel, SigtermPublishesOfflineAndEnds0) {
    EXPECT_EQ(readText(part_ + "/bridge.rc"), "0\n") << readText(part_ + "/bridge.log");
    EXPECT_EQ(on(kBase + "availability").back(), "offline");
}

}  // namespace
