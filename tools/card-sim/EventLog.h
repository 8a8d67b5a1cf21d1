// What the virtual cards see and do, as JSON lines on an output stream.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string_view>

namespace cardsim {

// Keeps the members in the order they were added.
using Json = nlohmann::ordered_json;

// One JSON object per line: "event" first, then the members in the order
// given, then "t_ms", the milliseconds since the log was made. The guest
// scripts of the end-to-end tests wait for texts such as
// "event":"destroyed","card":0, so the order is part of the output. Each line
// is flushed at once, so that a reader of a pipe or a file sees it.
class EventLog {
public:
    explicit EventLog(std::ostream& out);

    // Texts that are not UTF-8 (a name from the command line, a mark from
    // stdin) are written with U+FFFD for the bytes that are not.
    void emit(std::string_view event, const Json& members = Json::object());
    // An "error" line: a command could not be carried out.
    void error(std::string_view message);

private:
    std::ostream& out_;
    std::chrono::steady_clock::time_point start_;
};

}  // namespace cardsim
