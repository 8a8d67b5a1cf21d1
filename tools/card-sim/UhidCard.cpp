#include "UhidCard.h"

#include <linux/uhid.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <span>

namespace cardsim {

namespace {

std::string replaceIndex(std::string text, int index) {
    const std::string marker = "%d";
    for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
        text.replace(at, marker.size(), std::to_string(index));
    }
    return text;
}

std::string hex4(uint16_t v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%04x", v);
    return buf;
}

void copyText(uint8_t* to, std::size_t size, const std::string& text) {
    std::size_t n = std::min(size - 1, text.size());
    std::memcpy(to, text.data(), n);
    to[n] = 0;
}

}  // namespace

UhidCard::UhidCard(int index, CardConfig config, int fd, EventLog& log)
    : index_(index), config_(std::move(config)), fd_(fd), log_(log) {
    config_.name = replaceIndex(config_.name, index);
    config_.phys = replaceIndex(config_.phys, index);
    config_.uniq = replaceIndex(config_.uniq, index);
    state_ = config_.initial;
}

UhidCard::~UhidCard() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

std::string UhidCard::errorPrefix() const {
    return "card " + std::to_string(index_);
}

bool UhidCard::plug() {
    if (plugged_) {
        log_.error(errorPrefix() + " is already plugged in");
        return false;
    }
    uhid_event ev{};
    ev.type = UHID_CREATE2;
    auto& c = ev.u.create2;
    copyText(c.name, sizeof c.name, config_.name);
    copyText(c.phys, sizeof c.phys, config_.phys);
    copyText(c.uniq, sizeof c.uniq, config_.uniq);
    auto rd = reportDescriptor(config_.inputLength, config_.outputLength);
    std::memcpy(c.rd_data, rd.data(), rd.size());
    c.rd_size = static_cast<uint16_t>(rd.size());
    c.bus = BUS_USB;
    c.vendor = config_.vendor;
    c.product = config_.product;
    c.version = 0x0100;
    c.country = 0;
    if (!writeEvent(ev, "create")) {
        return false;
    }
    plugged_ = true;
    log_.emit("created", {{"card", index_},
                          {"name", config_.name},
                          {"phys", config_.phys},
                          {"uniq", config_.uniq},
                          {"vendor", hex4(config_.vendor)},
                          {"product", hex4(config_.product)},
                          {"input_length", config_.inputLength},
                          {"output_length", config_.outputLength},
                          {"descriptor", hexBytes(rd)},
                          {"limits", state_.limits},
                          {"powers", state_.powers}});
    return true;
}

bool UhidCard::unplug() {
    if (!plugged_) {
        log_.error(errorPrefix() + " is not plugged in");
        return false;
    }
    uhid_event ev{};
    ev.type = UHID_DESTROY;
    floodLeft_ = 0;
    if (!writeEvent(ev, "destroy")) {
        return false;
    }
    plugged_ = false;
    log_.emit("destroyed", {{"card", index_}, {"name", config_.name}});
    return true;
}

bool UhidCard::sendStatus(std::string_view reason, bool log) {
    auto report = statusReport(state_, config_.inputLength);
    uhid_event ev{};
    ev.type = UHID_INPUT2;
    ev.u.input2.size = static_cast<uint16_t>(report.size());
    std::memcpy(ev.u.input2.data, report.data(), report.size());
    if (!writeEvent(ev, "send status report")) {
        return false;
    }
    if (log) {
        log_.emit("status-sent", {{"card", index_},
                                  {"name", config_.name},
                                  {"reason", std::string(reason)},
                                  {"bytes", hexBytes(report)},
                                  {"length", report.size()}});
    }
    return true;
}

void UhidCard::startFlood(long count, long unplugAfter, std::string_view reason) {
    floodLeft_ = count;
    floodSent_ = 0;
    floodUnplugAfter_ = unplugAfter;
    log_.emit("flood-started", {{"card", index_},
                                {"reason", std::string(reason)},
                                {"count", count},
                                {"unplug_after", unplugAfter}});
}

void UhidCard::floodStep() {
    for (int i = 0; i < 16 && floodLeft_ > 0; ++i) {
        if (floodUnplugAfter_ >= 0 && floodSent_ >= floodUnplugAfter_) {
            finishFlood("unplugged");
            unplug();
            return;
        }
        if (!sendStatus("flood", false)) {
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

void UhidCard::finishFlood(std::string_view how) {
    log_.emit("flood-finished",
              {{"card", index_}, {"how", std::string(how)}, {"sent", floodSent_}});
    floodLeft_ = 0;
}

void UhidCard::set(const CardState& s) {
    state_ = s;
    log_.emit("set", {{"card", index_}, {"limits", state_.limits}, {"powers", state_.powers}});
}

void UhidCard::setAnswer(bool on) {
    config_.answer = on;
    log_.emit("answer", {{"card", index_}, {"on", on}});
}

void UhidCard::list() const {
    log_.emit("card", {{"card", index_},
                       {"name", config_.name},
                       {"phys", config_.phys},
                       {"uniq", config_.uniq},
                       {"plugged", plugged_},
                       {"answer", config_.answer},
                       {"limits", state_.limits},
                       {"powers", state_.powers}});
}

void UhidCard::drainEvents() {
    for (;;) {
        uhid_event ev{};
        ssize_t n = ::read(fd_, &ev, sizeof ev);
        if (n < 0) {
            if (errno != EAGAIN && errno != EINTR) {
                log_.error(errorPrefix() + ": read from uhid: " + std::strerror(errno));
            }
            return;
        }
        if (n == 0) {
            return;
        }
        handle(ev);
    }
}

bool UhidCard::writeEvent(const uhid_event& ev, std::string_view what) {
    if (::write(fd_, &ev, sizeof ev) < 0) {
        log_.error(errorPrefix() + ": " + std::string(what) + ": " + std::strerror(errno));
        return false;
    }
    return true;
}

void UhidCard::handle(const uhid_event& ev) {
    switch (ev.type) {
        case UHID_START:
            log_.emit("started", {{"card", index_}, {"dev_flags", ev.u.start.dev_flags}});
            break;
        case UHID_STOP:
            log_.emit("stopped", {{"card", index_}});
            break;
        case UHID_OPEN:
            log_.emit("opened", {{"card", index_}});
            break;
        case UHID_CLOSE:
            log_.emit("closed", {{"card", index_}});
            break;
        case UHID_OUTPUT:
            handleOutput(ev.u.output);
            break;
        case UHID_GET_REPORT: {
            log_.emit("get-report", {{"card", index_},
                                     {"report_number", ev.u.get_report.rnum},
                                     {"report_type", ev.u.get_report.rtype}});
            uhid_event reply{};
            reply.type = UHID_GET_REPORT_REPLY;
            reply.u.get_report_reply.id = ev.u.get_report.id;
            reply.u.get_report_reply.err = EIO;  // the card has no feature reports
            writeEvent(reply, "get-report reply");
            break;
        }
        case UHID_SET_REPORT: {
            const auto& r = ev.u.set_report;
            std::size_t size = std::min<std::size_t>(r.size, UHID_DATA_MAX);
            log_.emit("set-report", {{"card", index_},
                                     {"report_number", r.rnum},
                                     {"report_type", r.rtype},
                                     {"bytes", hexBytes({r.data, size})}});
            uhid_event reply{};
            reply.type = UHID_SET_REPORT_REPLY;
            reply.u.set_report_reply.id = r.id;
            reply.u.set_report_reply.err = EIO;
            writeEvent(reply, "set-report reply");
            break;
        }
        default:
            log_.emit("unknown-event", {{"card", index_}, {"type", ev.type}});
            break;
    }
}

void UhidCard::handleOutput(const uhid_output_req& out) {
    std::size_t size = std::min<std::size_t>(out.size, UHID_DATA_MAX);
    std::span<const uint8_t> bytes(out.data, size);
    auto effect = applyOutputReport(bytes, state_);
    Json command = nullptr;  // byte 1 as a letter, when it is a printable one
    if (effect.command && *effect.command >= 0x20 && *effect.command < 0x7f) {
        command = std::string(1, static_cast<char>(*effect.command));
    }
    log_.emit("report", {{"card", index_},
                         {"name", config_.name},
                         {"command", command},
                         {"known", effect.known},
                         {"report_type", out.rtype},
                         {"bytes", hexBytes(bytes)},
                         {"length", size},
                         {"limits", state_.limits},
                         {"powers", state_.powers}});
    if (effect.statusRequested && config_.answer) {
        if (config_.floodOnRequest > 0) {
            startFlood(config_.floodOnRequest, -1, "request");
        } else {
            sendStatus("request");
        }
    }
}

}  // namespace cardsim
