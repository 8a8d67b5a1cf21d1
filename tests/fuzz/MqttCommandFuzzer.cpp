// Any bytes on a command topic, and any topic: the parsers never crash, and
// what they accept is exactly a command. A light command accepted has its
// values in range and reads the same once written back as JSON; a limit
// accepted reads the same from its decimal text; a topic taken as a
// command is the topic the bridge builds for that card and channel; a
// topic level made from any text holds only safe characters.
#include <fuzzer/FuzzedDataProvider.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <string>

#include "CommandParser.h"
#include "FuzzCheck.h"
#include "Topics.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const std::string topic = input.ConsumeRandomLengthString(200);
    const std::string payload = input.ConsumeRemainingBytesAsString();

    const auto light = mqtt::parseLightCommand(payload);
    if (const auto* c = std::get_if<mqtt::LightCommand>(&light)) {
        FUZZ_CHECK(payload.size() <= mqtt::kMaxPayload);
        nlohmann::json again{{"state", c->on ? "ON" : "OFF"}};
        if (c->brightness) {
            again["brightness"] = *c->brightness;
        }
        if (c->transition) {
            FUZZ_CHECK(std::isfinite(*c->transition) && *c->transition >= 0 &&
                       *c->transition <= 3600);
            again["transition"] = *c->transition;
        }
        const auto reread = mqtt::parseLightCommand(again.dump());
        FUZZ_CHECK(std::holds_alternative<mqtt::LightCommand>(reread));
        FUZZ_CHECK(std::get<mqtt::LightCommand>(reread) == *c);
    } else {
        FUZZ_CHECK(!std::get<mqtt::ParseError>(light).why.empty());
    }

    const auto limit = mqtt::parseLimitCommand(payload);
    if (const auto* l = std::get_if<uint8_t>(&limit)) {
        const auto reread = mqtt::parseLimitCommand(std::to_string(*l));
        FUZZ_CHECK(std::holds_alternative<uint8_t>(reread) && std::get<uint8_t>(reread) == *l);
    }

    const mqtt::Topics topics("pelgrid", "node1", "homeassistant");
    const mqtt::Topics::Command command = topics.parseCommandTopic(topic);
    if (command.kind == mqtt::Topics::Command::Light) {
        FUZZ_CHECK(topics.lightCommand(command.card, command.channel) == topic);
    } else if (command.kind == mqtt::Topics::Command::Limit) {
        FUZZ_CHECK(topics.limitCommand(command.card, command.channel) == topic);
    }

    const std::string level = mqtt::sanitiseLevel(payload.substr(0, 300));
    FUZZ_CHECK(!level.empty() && level.size() <= 64 + 9);
    for (const char ch : level) {
        FUZZ_CHECK((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                   (ch >= '0' && ch <= '9') || ch == '_' || ch == '-');
    }
    return 0;
}
