/*
 * Keeps one virtual card's values, its queue of input reports and the progress of its flood, and
 * leaves the moving of bytes to the transport's attach, detach and sendInput. Output reports come
 * in through received, which changes the values, logs the result and may answer with a status
 * report or a flood. A status report goes straight to the transport while the queue is empty and
 * joins the queue otherwise. Once the transport has room again, inputWritable empties the queue
 * and then lets a flood go on.
 */
#include "Card.h"

namespace cardsim {

namespace {

std::string replaceIndex(std::string text, int index) {
    const std::string marker = "%d";
    // The number put in has at least one character and no percent sign, so going on one past its
    // start neither skips a marker nor finds one inside it.
    for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
        text.replace(at, marker.size(), std::to_string(index));
    }
    return text;
}

// Input reports a card keeps while the host takes none (usbhid reads a
// card's interrupt IN endpoint only while its hidraw node is open); the
// rest are dropped with an error line, as the kernel drops them on uhid.
constexpr std::size_t kMaxQueued = 64;

// Reports a flood sends in one go before the event loop looks at its other
// descriptors.
constexpr int kFloodBurst = 16;

}  // namespace

std::optional<Taking> parseTaking(std::string_view text) {
    if (text == "on") {
        return Taking{};
    }
    if (text == "off") {
        return Taking{Taking::Mode::off, 0};
    }
    // Zero is refused here, and hexadecimal is accepted: "0x10" means one report every 16 ms.
    if (auto ms = parseNumber(text, 1, 3600000)) {
        return Taking{Taking::Mode::every, *ms};
    }
    return std::nullopt;
}

std::string takingText(const Taking& t) {
    switch (t.mode) {
        case Taking::Mode::on:
            return "on";
        case Taking::Mode::off:
            return "off";
        case Taking::Mode::every:
            break;
    }
    return std::to_string(t.everyMs);
}

Card::Card(int index, CardConfig config, EventLog& log)
    : index_(index), config_(std::move(config)), log_(log) {
    config_.name = replaceIndex(config_.name, index);
    config_.phys = replaceIndex(config_.phys, index);
    config_.uniq = replaceIndex(config_.uniq, index);
    // The values are set once here and not in plug, so a card pulled out and plugged in again
    // keeps its latest ones.
    state_ = config_.initial;
}

std::string Card::errorPrefix() const {
    return "card " + std::to_string(index_);
}

bool Card::plug() {
    if (plugged_) {
        log_.error(errorPrefix() + " is already plugged in");
        return false;
    }
    Json details = Json::object();
    if (!attach(details)) {
        return false;
    }
    plugged_ = true;
    Json line = {{"card", index_}, {"name", config_.name}};
    line.update(details);
    line["limits"] = state_.limits;
    line["powers"] = state_.powers;
    log_.emit("created", line);
    return true;
}

bool Card::unplug() {
    if (!plugged_) {
        log_.error(errorPrefix() + " is not plugged in");
        return false;
    }
    // The flood and the waiting reports are dropped before detach is tried, so they are gone even
    // when it fails and the card stays plugged in.
    floodLeft_ = 0;
    queue_.clear();
    if (!detach()) {
        return false;
    }
    plugged_ = false;
    log_.emit("destroyed", {{"card", index_}, {"name", config_.name}});
    return true;
}

void Card::logSent(const Pending& p) {
    if (p.log) {
        log_.emit("status-sent", {{"card", index_},
                                  {"name", config_.name},
                                  {"reason", p.reason},
                                  {"bytes", hexBytes(p.bytes)},
                                  {"length", p.bytes.size()}});
    }
}

bool Card::sendStatus(std::string_view reason, bool log) {
    // The report is built now, so one that has to wait still carries the values of this moment,
    // not those at the time it goes out.
    Pending p{statusReport(state_, config_.inputLength), std::string(reason), log};
    // While others wait, the transport isn't tried at all; a direct send could overtake them.
    if (!queue_.empty()) {
        if (queue_.size() >= kMaxQueued) {
            log_.error(errorPrefix() + ": the host takes no input reports; " +
                       std::to_string(queue_.size()) + " wait already, this one is dropped");
            return false;
        }
        queue_.push_back(std::move(p));
        return true;
    }
    switch (sendInput(p.bytes)) {
        case Sent::sent:
            logSent(p);
            return true;
        case Sent::busy:
            // Queued counts as accepted, hence true; the "status-sent" line follows only when
            // drainQueue gets it out.
            queue_.push_back(std::move(p));
            return true;
        case Sent::failed:
            break;
    }
    return false;
}

bool Card::drainQueue() {
    while (!queue_.empty()) {
        switch (sendInput(queue_.front().bytes)) {
            case Sent::sent:
                logSent(queue_.front());
                queue_.pop_front();
                break;
            // The front report stays in place and is tried again on the next call.
            case Sent::busy:
                return true;
            case Sent::failed:
                // Only the report that failed is dropped; those behind it stay for the next call.
                queue_.pop_front();
                return false;
        }
    }
    return true;
}

void Card::inputWritable() {
    drainQueue();
    if (queue_.empty() && flooding()) {
        floodStep();
    }
}

// Only sets the counters; the reports themselves go out in floodStep. A count of 0 leaves
// flooding() false, so no "flood-finished" line follows.
void Card::startFlood(long count, long unplugAfter, std::string_view reason) {
    floodLeft_ = count;
    floodSent_ = 0;
    floodUnplugAfter_ = unplugAfter;
    log_.emit("flood-started", {{"card", index_},
                                {"reason", std::string(reason)},
                                {"count", count},
                                {"unplug_after", unplugAfter}});
}

void Card::floodStep() {
    if (floodLeft_ == 0) {
        return;
    }
    // A flood of 40 that never meets a busy transport takes three calls: 16, 16 and 8 reports.
    for (int i = 0; i < kFloodBurst && floodLeft_ > 0 && queue_.empty(); ++i) {
        // Tested before each send: with a limit of 5 in a flood of 100, five reports go out and
        // the sixth pass pulls the card; with 0 it is pulled before any. Finishing first puts
        // "flood-finished" ahead of "destroyed", and the return keeps the check after the loop
        // from logging a second finish.
        if (floodUnplugAfter_ >= 0 && floodSent_ >= floodUnplugAfter_) {
            finishFlood("unplugged");
            unplug();
            return;
        }
        // Built anew for each send, so a change of values during a flood shows in the reports that
        // follow.
        Sent sent = sendInput(statusReport(state_, config_.inputLength));
        // A refused flood report is neither queued nor counted; the next step builds another in
        // its place.
        if (sent == Sent::busy) {
            return;
        }
        if (sent == Sent::failed) {
            finishFlood("failed");
            return;
        }
        ++floodSent_;
        --floodLeft_;
    }
    if (floodLeft_ == 0) {
        finishFlood("done");
    }
}

void Card::finishFlood(std::string_view how) {
    log_.emit("flood-finished",
              {{"card", index_}, {"how", std::string(how)}, {"sent", floodSent_}});
    floodLeft_ = 0;
}

// Sends nothing to the host, which sees the new values in the next status report built.
void Card::set(const CardState& s) {
    state_ = s;
    log_.emit("set", {{"card", index_}, {"limits", state_.limits}, {"powers", state_.powers}});
}

void Card::setAnswer(bool on) {
    config_.answer = on;
    log_.emit("answer", {{"card", index_}, {"on", on}});
}

// The answer for a transport that doesn't override this: the setting is left as it was.
bool Card::setTaking(const Taking&) {
    log_.error(errorPrefix() +
               ": 'take' needs a card on the USB path (--usb); uhid never holds up a write");
    return false;
}

void Card::describe(Json&) const {}

void Card::list() const {
    Json line = {{"card", index_},       {"name", config_.name}, {"phys", config_.phys},
                 {"uniq", config_.uniq}, {"plugged", plugged_},  {"answer", config_.answer}};
    describe(line);
    line["limits"] = state_.limits;
    line["powers"] = state_.powers;
    log_.emit("card", line);
}

void Card::received(std::span<const uint8_t> bytes, bool reportIdFirst, const Json& extra) {
    // Applied before the line is built, so the "report" line shows the values after the command.
    auto effect = reportIdFirst ? applyOutputReport(bytes, state_) : applyOutputData(bytes, state_);
    Json command = nullptr;  // the command byte as a letter, when it is a printable one
    // Byte 0x61 is logged as "a"; a report without a command byte, or with an unprintable one,
    // keeps null.
    if (effect.command && *effect.command >= 0x20 && *effect.command < 0x7f) {
        command = std::string(1, static_cast<char>(*effect.command));
    }
    Json line = {
        {"card", index_}, {"name", config_.name}, {"command", command}, {"known", effect.known}};
    line.update(extra);
    line["bytes"] = hexBytes(bytes);
    line["length"] = bytes.size();
    line["limits"] = state_.limits;
    line["powers"] = state_.powers;
    log_.emit("report", line);
    // Comes after the "report" line, so the log shows a request ahead of its answer. With
    // answering off, the request is still logged.
    if (effect.statusRequested && config_.answer) {
        if (config_.floodOnRequest > 0) {
            // Each request starts the count again, and -1 means the flood never unplugs the card.
            startFlood(config_.floodOnRequest, -1, "request");
        } else {
            sendStatus("request");
        }
    }
}

}  // namespace cardsim
