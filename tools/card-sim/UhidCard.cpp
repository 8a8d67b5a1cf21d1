/*
 * Speaks the uhid protocol for one card, with whole uhid_event structs going both ways over a
 * single descriptor. attach writes the create event and fills in the details for its caller. From
 * then on handlePoll drains what the kernel has queued, and handle logs or answers each event or
 * passes an output report to the base class. Everything sent goes through writeEvent, which logs a
 * failure and leaves the caller to act on it. detach destroys the device but keeps the descriptor,
 * which only the destructor closes.
 */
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

std::string hex4(uint16_t v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%04x", v);
    return buf;
}

// Cuts the text to fit and always ends it with a zero: of 70 characters, a field of 64 bytes gets
// the first 63. size must be at least 1, since size - 1 would wrap around at 0.
void copyText(uint8_t* to, std::size_t size, const std::string& text) {
    std::size_t n = std::min(size - 1, text.size());
    std::memcpy(to, text.data(), n);
    to[n] = 0;
}

}  // namespace

UhidCard::UhidCard(int index, CardConfig config, int fd, EventLog& log)
    : Card(index, std::move(config), log), fd_(fd) {}

UhidCard::~UhidCard() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

bool UhidCard::attach(Json& details) {
    const CardConfig& cfg = config();
    uhid_event ev{};
    ev.type = UHID_CREATE2;
    auto& c = ev.u.create2;
    copyText(c.name, sizeof c.name, cfg.name);
    copyText(c.phys, sizeof c.phys, cfg.phys);
    copyText(c.uniq, sizeof c.uniq, cfg.uniq);
    auto rd = reportDescriptor(cfg.inputLength, cfg.outputLength);
    std::memcpy(c.rd_data, rd.data(), rd.size());
    // rd_data is an array of fixed size, so the kernel needs the length to know how much of it is
    // descriptor.
    c.rd_size = static_cast<uint16_t>(rd.size());
    c.bus = BUS_USB;
    c.vendor = cfg.vendor;
    c.product = cfg.product;
    c.version = 0x0100;
    c.country = 0;
    if (!writeEvent(ev, "create")) {
        return false;
    }
    details = {{"phys", cfg.phys},
               {"uniq", cfg.uniq},
               {"vendor", hex4(cfg.vendor)},
               {"product", hex4(cfg.product)},
               {"input_length", cfg.inputLength},
               {"output_length", cfg.outputLength},
               {"descriptor", hexBytes(rd)}};
    return true;
}

bool UhidCard::detach() {
    uhid_event ev{};
    ev.type = UHID_DESTROY;
    return writeEvent(ev, "destroy");
}

// There is no busy result on this path: a write either hands the report to the kernel or counts as
// failed.
Card::Sent UhidCard::sendInput(std::span<const uint8_t> report) {
    uhid_event ev{};
    ev.type = UHID_INPUT2;
    ev.u.input2.size = static_cast<uint16_t>(report.size());
    std::memcpy(ev.u.input2.data, report.data(), report.size());
    return writeEvent(ev, "send status report") ? Sent::sent : Sent::failed;
}

void UhidCard::addPollFds(std::vector<pollfd>& fds) const {
    fds.push_back({fd_, POLLIN, 0});
}

void UhidCard::handlePoll(std::span<const pollfd> fds) {
    if (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) {
        drainEvents();
    }
    // This runs on every round of the loop, with or without an event, because during a flood
    // timeoutMs makes poll return at once.
    floodStep();
}

int UhidCard::timeoutMs(std::chrono::steady_clock::time_point) const {
    // A flood goes on as soon as the loop has looked at everything else.
    return flooding() ? 0 : -1;
}

void UhidCard::drainEvents() {
    for (;;) {
        // A fresh zeroed event for each read keeps bytes of an earlier, longer event out of a
        // shorter one.
        uhid_event ev{};
        ssize_t n = ::read(fd_, &ev, sizeof ev);
        if (n < 0) {
            // EAGAIN is the normal way out, with the queue empty. After EINTR the descriptor is
            // still readable if something is left, so the next poll comes back here.
            if (errno != EAGAIN && errno != EINTR) {
                log().error(errorPrefix() + ": read from uhid: " + std::strerror(errno));
            }
            return;
        }
        // End of file, as when the other end of a socket pair is closed; reading on would loop
        // forever.
        if (n == 0) {
            return;
        }
        handle(ev);
    }
}

bool UhidCard::writeEvent(const uhid_event& ev, std::string_view what) {
    if (::write(fd_, &ev, sizeof ev) < 0) {
        log().error(errorPrefix() + ": " + std::string(what) + ": " + std::strerror(errno));
        return false;
    }
    return true;
}

void UhidCard::handle(const uhid_event& ev) {
    switch (ev.type) {
        case UHID_START:
            log().emit("started", {{"card", index()}, {"dev_flags", ev.u.start.dev_flags}});
            break;
        case UHID_STOP:
            log().emit("stopped", {{"card", index()}});
            break;
        case UHID_OPEN:
            log().emit("opened", {{"card", index()}});
            break;
        case UHID_CLOSE:
            log().emit("closed", {{"card", index()}});
            break;
        case UHID_OUTPUT: {
            // The event carries its own size, so it is capped at the array's length to keep the
            // span inside the event.
            std::size_t size = std::min<std::size_t>(ev.u.output.size, UHID_DATA_MAX);
            received({ev.u.output.data, size}, true, {{"report_type", ev.u.output.rtype}});
            break;
        }
        case UHID_GET_REPORT: {
            log().emit("get-report", {{"card", index()},
                                      {"report_number", ev.u.get_report.rnum},
                                      {"report_type", ev.u.get_report.rtype}});
            uhid_event reply{};
            reply.type = UHID_GET_REPORT_REPLY;
            // The kernel matches a reply to its request by this id, and whoever asked waits until
            // the reply comes or the kernel gives up.
            reply.u.get_report_reply.id = ev.u.get_report.id;
            reply.u.get_report_reply.err = EIO;  // the card has no feature reports
            writeEvent(reply, "get-report reply");
            break;
        }
        case UHID_SET_REPORT: {
            const auto& r = ev.u.set_report;
            std::size_t size = std::min<std::size_t>(r.size, UHID_DATA_MAX);
            log().emit("set-report", {{"card", index()},
                                      {"report_number", r.rnum},
                                      {"report_type", r.rtype},
                                      {"bytes", hexBytes({r.data, size})}});
            uhid_event reply{};
            reply.type = UHID_SET_REPORT_REPLY;
            reply.u.set_report_reply.id = r.id;
            // The request is logged with its bytes but refused, so the host sees an error instead
            // of waiting for the timeout.
            reply.u.set_report_reply.err = EIO;
            writeEvent(reply, "set-report reply");
            break;
        }
        default:
            log().emit("unknown-event", {{"card", index()}, {"type", ev.type}});
            break;
    }
}

}  // namespace cardsim
