/*
 * Builds each event as one JSON object and prints it without indentation; error() uses the same
 * path. The time comes from a steady clock, so setting the system clock does not make t_ms jump.
 */
#include "EventLog.h"

#include <string>

namespace cardsim {

EventLog::EventLog(std::ostream& out) : out_(out), start_(std::chrono::steady_clock::now()) {}

void EventLog::emit(std::string_view event, const Json& members) {
    Json line = {{"event", std::string(event)}};
    for (const auto& [key, value] : members.items()) {
        line[key] = value;
    }
    line["t_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now() - start_)
                       .count();
    out_ << line.dump(-1, ' ', false, Json::error_handler_t::replace) << '\n' << std::flush;
}

void EventLog::error(std::string_view message) {
    emit("error", {{"message", std::string(message)}});
}

}  // namespace cardsim
