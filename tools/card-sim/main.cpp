// pelgrid-card-sim: virtual Pelgrid dimmer cards on Linux's /dev/uhid.
//
// Every card is one uhid device that the kernel's HID core binds like a USB
// HID card, so a hidraw node appears for it. Reports that the panel writes to
// that node reach this program as uhid output events; the card's answers go
// back as uhid input events. Everything the cards see and do is printed as
// JSON lines on stdout; commands come in on stdin.
#include <fcntl.h>
#include <linux/uhid.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "CardProtocol.h"

namespace {

using cardsim::CardState;

constexpr const char* kProgram = "pelgrid-card-sim";

const auto kStart = std::chrono::steady_clock::now();

// One JSON object on one line, keys in the order they were added.
class JsonLine {
public:
    explicit JsonLine(std::string_view event) { str("event", event); }
    JsonLine& str(std::string_view key, std::string_view value) {
        return raw(key, cardsim::jsonString(value));
    }
    JsonLine& num(std::string_view key, long long value) { return raw(key, std::to_string(value)); }
    JsonLine& boolean(std::string_view key, bool value) {
        return raw(key, value ? "true" : "false");
    }
    JsonLine& values(std::string_view key, const std::array<uint8_t, 3>& v) {
        return raw(key, "[" + std::to_string(v[0]) + "," + std::to_string(v[1]) + "," +
                            std::to_string(v[2]) + "]");
    }
    JsonLine& raw(std::string_view key, std::string_view json) {
        text_ += text_.empty() ? "{" : ",";
        text_ += cardsim::jsonString(key);
        text_ += ':';
        text_ += json;
        return *this;
    }
    // Writes the line with a time stamp (milliseconds since start) and
    // flushes, so that a reader of a pipe or file sees it at once.
    void emit() {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - kStart)
                      .count();
        num("t_ms", ms);
        std::fputs(text_.c_str(), stdout);
        std::fputs("}\n", stdout);
        std::fflush(stdout);
    }

private:
    std::string text_;
};

void reportError(std::string_view message) {
    JsonLine("error").str("message", message).emit();
}

std::string replaceIndex(std::string text, int index) {
    const std::string marker = "%d";
    for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
        text.replace(at, marker.size(), std::to_string(index));
    }
    return text;
}

struct CardConfig {
    std::string name = "Pelgrid USB Lumistat (virtual card %d)";
    std::string phys = "pelgrid-card-sim/card%d";
    std::string uniq;
    uint16_t vendor = 0x0000;
    uint16_t product = 0x0016;
    std::size_t inputLength = cardsim::kReportLength;
    std::size_t outputLength = cardsim::kReportLength;
    CardState initial;
    bool answer = true;
    long floodOnRequest = 0;  // 0: one status report per request
};

class Card {
public:
    Card(int index, CardConfig config) : index_(index), config_(std::move(config)) {
        config_.name = replaceIndex(config_.name, index);
        config_.phys = replaceIndex(config_.phys, index);
        config_.uniq = replaceIndex(config_.uniq, index);
        state_ = config_.initial;
    }
    Card(const Card&) = delete;
    Card& operator=(const Card&) = delete;
    ~Card() {
        if (fd_ >= 0) {
            ::close(fd_);  // closing /dev/uhid destroys the device
        }
    }

    int fd() const { return fd_; }
    int index() const { return index_; }
    bool plugged() const { return plugged_; }
    bool flooding() const { return floodLeft_ > 0; }

    // Opens /dev/uhid for this card. Errors are the caller's to report.
    int open(const char* path) {
        fd_ = ::open(path, O_RDWR | O_CLOEXEC | O_NONBLOCK);
        return fd_ < 0 ? errno : 0;
    }

    bool plug() {
        if (plugged_) {
            reportError("card " + std::to_string(index_) + " is already plugged in");
            return false;
        }
        uhid_event ev{};
        ev.type = UHID_CREATE2;
        auto& c = ev.u.create2;
        copyText(c.name, sizeof c.name, config_.name);
        copyText(c.phys, sizeof c.phys, config_.phys);
        copyText(c.uniq, sizeof c.uniq, config_.uniq);
        auto rd = cardsim::reportDescriptor(config_.inputLength, config_.outputLength);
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
        JsonLine("created")
            .num("card", index_)
            .str("name", config_.name)
            .str("phys", config_.phys)
            .str("uniq", config_.uniq)
            .str("vendor", hex4(config_.vendor))
            .str("product", hex4(config_.product))
            .num("input_length", static_cast<long long>(config_.inputLength))
            .num("output_length", static_cast<long long>(config_.outputLength))
            .str("descriptor", cardsim::hexBytes(rd))
            .values("limits", state_.limits)
            .values("powers", state_.powers)
            .emit();
        return true;
    }

    bool unplug() {
        if (!plugged_) {
            reportError("card " + std::to_string(index_) + " is not plugged in");
            return false;
        }
        uhid_event ev{};
        ev.type = UHID_DESTROY;
        floodLeft_ = 0;
        if (!writeEvent(ev, "destroy")) {
            return false;
        }
        plugged_ = false;
        JsonLine("destroyed").num("card", index_).str("name", config_.name).emit();
        return true;
    }

    // Sends one status report; `log` prints it.
    bool sendStatus(std::string_view reason, bool log = true) {
        auto report = cardsim::statusReport(state_, config_.inputLength);
        uhid_event ev{};
        ev.type = UHID_INPUT2;
        ev.u.input2.size = static_cast<uint16_t>(report.size());
        std::memcpy(ev.u.input2.data, report.data(), report.size());
        if (!writeEvent(ev, "send status report")) {
            return false;
        }
        if (log) {
            JsonLine("status-sent")
                .num("card", index_)
                .str("name", config_.name)
                .str("reason", reason)
                .str("bytes", cardsim::hexBytes(report))
                .num("length", static_cast<long long>(report.size()))
                .emit();
        }
        return true;
    }

    // Starts sending `count` status reports as fast as the event loop allows;
    // with `unplugAfter` >= 0 the card is unplugged once that many went out.
    void startFlood(long count, long unplugAfter, std::string_view reason) {
        floodLeft_ = count;
        floodSent_ = 0;
        floodUnplugAfter_ = unplugAfter;
        JsonLine("flood-started")
            .num("card", index_)
            .str("reason", reason)
            .num("count", count)
            .num("unplug_after", unplugAfter)
            .emit();
    }

    // Sends the next few reports of a flood.
    void floodStep() {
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

    void set(const CardState& s) {
        state_ = s;
        JsonLine("set")
            .num("card", index_)
            .values("limits", state_.limits)
            .values("powers", state_.powers)
            .emit();
    }
    const CardState& state() const { return state_; }

    void setAnswer(bool on) {
        config_.answer = on;
        JsonLine("answer").num("card", index_).boolean("on", on).emit();
    }

    void list() const {
        JsonLine("card")
            .num("card", index_)
            .str("name", config_.name)
            .str("phys", config_.phys)
            .str("uniq", config_.uniq)
            .boolean("plugged", plugged_)
            .boolean("answer", config_.answer)
            .values("limits", state_.limits)
            .values("powers", state_.powers)
            .emit();
    }

    // Reads and handles every event the kernel has queued for this card.
    void drainEvents() {
        for (;;) {
            uhid_event ev{};
            ssize_t n = ::read(fd_, &ev, sizeof ev);
            if (n < 0) {
                if (errno != EAGAIN && errno != EINTR) {
                    reportError("card " + std::to_string(index_) +
                                ": read from uhid: " + std::strerror(errno));
                }
                return;
            }
            if (n == 0) {
                return;
            }
            handle(ev);
        }
    }

private:
    static std::string hex4(uint16_t v) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "0x%04x", v);
        return buf;
    }

    static void copyText(uint8_t* to, std::size_t size, const std::string& text) {
        std::size_t n = std::min(size - 1, text.size());
        std::memcpy(to, text.data(), n);
        to[n] = 0;
    }

    bool writeEvent(const uhid_event& ev, std::string_view what) {
        if (::write(fd_, &ev, sizeof ev) < 0) {
            reportError("card " + std::to_string(index_) + ": " + std::string(what) + ": " +
                        std::strerror(errno));
            return false;
        }
        return true;
    }

    void finishFlood(std::string_view how) {
        JsonLine("flood-finished")
            .num("card", index_)
            .str("how", how)
            .num("sent", floodSent_)
            .emit();
        floodLeft_ = 0;
    }

    void simpleEvent(const char* name) { JsonLine(name).num("card", index_).emit(); }

    void handle(const uhid_event& ev) {
        switch (ev.type) {
            case UHID_START:
                JsonLine("started")
                    .num("card", index_)
                    .num("dev_flags", static_cast<long long>(ev.u.start.dev_flags))
                    .emit();
                break;
            case UHID_STOP:
                simpleEvent("stopped");
                break;
            case UHID_OPEN:
                simpleEvent("opened");
                break;
            case UHID_CLOSE:
                simpleEvent("closed");
                break;
            case UHID_OUTPUT:
                handleOutput(ev.u.output);
                break;
            case UHID_GET_REPORT: {
                JsonLine("get-report")
                    .num("card", index_)
                    .num("report_number", ev.u.get_report.rnum)
                    .num("report_type", ev.u.get_report.rtype)
                    .emit();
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
                JsonLine("set-report")
                    .num("card", index_)
                    .num("report_number", r.rnum)
                    .num("report_type", r.rtype)
                    .str("bytes", cardsim::hexBytes({r.data, size}))
                    .emit();
                uhid_event reply{};
                reply.type = UHID_SET_REPORT_REPLY;
                reply.u.set_report_reply.id = r.id;
                reply.u.set_report_reply.err = EIO;
                writeEvent(reply, "set-report reply");
                break;
            }
            default:
                JsonLine("unknown-event").num("card", index_).num("type", ev.type).emit();
                break;
        }
    }

    void handleOutput(const uhid_output_req& out) {
        std::size_t size = std::min<std::size_t>(out.size, UHID_DATA_MAX);
        std::span<const uint8_t> bytes(out.data, size);
        auto effect = cardsim::applyOutputReport(bytes, state_);
        JsonLine line("report");
        line.num("card", index_).str("name", config_.name);
        if (effect.command && *effect.command >= 0x20 && *effect.command < 0x7f) {
            line.str("command", std::string(1, static_cast<char>(*effect.command)));
        } else {
            line.raw("command", "null");
        }
        line.boolean("known", effect.known)
            .num("report_type", out.rtype)
            .str("bytes", cardsim::hexBytes(bytes))
            .num("length", static_cast<long long>(size))
            .values("limits", state_.limits)
            .values("powers", state_.powers)
            .emit();
        if (effect.statusRequested && config_.answer) {
            if (config_.floodOnRequest > 0) {
                startFlood(config_.floodOnRequest, -1, "request");
            } else {
                sendStatus("request");
            }
        }
    }

    int index_;
    CardConfig config_;
    CardState state_;
    int fd_ = -1;
    bool plugged_ = false;
    long floodLeft_ = 0;
    long floodSent_ = 0;
    long floodUnplugAfter_ = -1;
};

// ---------------------------------------------------------------------------
// Command line

const char* const kHelp = R"HELP(Usage: pelgrid-card-sim [OPTION]...
Virtual Pelgrid dimmer cards on /dev/uhid (needs the uhid kernel module,
"modprobe uhid", and write access to /dev/uhid, usually root).

Each card is a USB HID device, vendor 0x0000, product 0x0016, with one
unnumbered 8-byte input report and one unnumbered 8-byte output report on a
vendor usage page. A card answers the status request ('a') with a status
report (unused byte, limits A B C, powers A B C, zero), takes the powers from
the power report ('b') and the limits and powers from the limits report ('c').
Every report a card receives and everything it does is printed on stdout as
one JSON object per line.

Cards:
  -n, --cards N          number of cards (default 1, or the number of --card)
      --card CARD        add a card; CARD is a comma-separated list of
                         KEY=VALUE with the keys of the per-card options below
                         (name, phys, uniq, limits, powers, vendor, product,
                         output-length, input-length, answer=on|off, flood);
                         values of limits and powers are separated by '/'.
                         Example: --card uniq=A1,limits=200/150/100
Per-card defaults (for every card that does not set them; "%d" in a text
becomes the card's index, counted from 0):
      --name TEXT        device name (default "Pelgrid USB Lumistat (virtual
                         card %d)")
      --phys TEXT        physical path (default "pelgrid-card-sim/card%d")
      --uniq TEXT        serial number (default none)
      --limits A,B,C     initial limits, 0..255 (default 0,0,0)
      --powers A,B,C     initial powers, 0..255 (default 0,0,0)
      --vendor ID        vendor id (default 0x0000); with --product, makes a
      --product ID       HID device that is not a card (default 0x0016)
      --output-length N  output report length in bytes, 0..4095 (default 8;
                         0 = no output report); the host then computes an
                         output length of N+1
      --input-length N   input report length in bytes, 1..4096 (default 8);
                         the status report is cut or padded with zeros
      --no-answer        do not answer status requests
      --flood N          answer each status request with N status reports,
                         sent as fast as possible
Other:
      --uhid PATH        the uhid device (default /dev/uhid)
      --ignore-stdin     take no commands; run until SIGINT or SIGTERM
  -h, --help             show this text

Commands on stdin, one per line. A command works on the selected card
(card 0 at start); "@N COMMAND" runs one command on card N.
  status                 send a status report now
  set LA LB LC PA PB PC  set limits and powers
  set limits A B C       set the limits
  set powers A B C       set the powers
  answer on|off          answer status requests or not
  unplug                 destroy the device (the card is pulled out)
  plug                   create the device again (same name, phys, serial)
  flood COUNT [AFTER]    send COUNT status reports as fast as possible; with
                         AFTER, unplug the card once AFTER reports went out
  card N                 select card N for the following commands
  list                   print every card's settings and state
  mark TEXT              print a "mark" line with TEXT (to divide a log)
  quit                   destroy all cards and exit (also at end of input)

Output lines carry "event": created, started, opened, closed, stopped,
destroyed, report (a received output report: command, bytes in hex, length,
and the card's limits and powers after it), status-sent, flood-started,
flood-finished, set, answer, card, mark, get-report, set-report, error.
)HELP";

[[noreturn]] void usageError(const std::string& message) {
    std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", kProgram, message.c_str(), kProgram);
    std::exit(2);
}

std::vector<std::string> split(std::string_view text, char sep) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        auto at = text.find(sep, start);
        parts.emplace_back(text.substr(start, at - start));
        if (at == std::string_view::npos) {
            return parts;
        }
        start = at + 1;
    }
}

std::array<uint8_t, 3> parseTriple(const std::string& text, char sep, const std::string& what) {
    auto parts = split(text, sep);
    std::array<uint8_t, 3> v{};
    if (parts.size() != 3) {
        usageError(what + " needs three values 0..255, got '" + text + "'");
    }
    for (std::size_t i = 0; i < 3; ++i) {
        auto n = cardsim::parseNumber(parts[i], 0, 255);
        if (!n) {
            usageError(what + ": '" + parts[i] + "' is not a number 0..255");
        }
        v[i] = static_cast<uint8_t>(*n);
    }
    return v;
}

long parseOption(const std::string& text, long min, long max, const std::string& what) {
    auto n = cardsim::parseNumber(text, min, max);
    if (!n) {
        usageError(what + ": '" + text + "' is not a number " + std::to_string(min) + ".." +
                   std::to_string(max));
    }
    return *n;
}

// Applies one per-card setting; `sep` separates the values of a triple.
// Returns false for an unknown key.
bool applySetting(CardConfig& c, const std::string& key, const std::string& value, char sep) {
    if (key == "name") {
        c.name = value;
    } else if (key == "phys") {
        c.phys = value;
    } else if (key == "uniq") {
        c.uniq = value;
    } else if (key == "limits") {
        c.initial.limits = parseTriple(value, sep, key);
    } else if (key == "powers") {
        c.initial.powers = parseTriple(value, sep, key);
    } else if (key == "vendor") {
        c.vendor = static_cast<uint16_t>(parseOption(value, 0, 0xffff, key));
    } else if (key == "product") {
        c.product = static_cast<uint16_t>(parseOption(value, 0, 0xffff, key));
    } else if (key == "output-length") {
        c.outputLength = static_cast<std::size_t>(parseOption(value, 0, UHID_DATA_MAX - 1, key));
    } else if (key == "input-length") {
        c.inputLength = static_cast<std::size_t>(parseOption(value, 1, UHID_DATA_MAX, key));
    } else if (key == "answer") {
        if (value != "on" && value != "off") {
            usageError("answer must be on or off");
        }
        c.answer = value == "on";
    } else if (key == "flood") {
        c.floodOnRequest = parseOption(value, 0, 100000000, key);
    } else {
        return false;
    }
    return true;
}

bool isCardOption(const std::string& arg) {
    static const char* const names[] = {
        "--name",   "--phys",    "--uniq",          "--limits",       "--powers",
        "--vendor", "--product", "--output-length", "--input-length", "--flood"};
    for (const char* n : names) {
        if (arg == n) {
            return true;
        }
    }
    return false;
}

struct Options {
    CardConfig defaults;
    std::vector<std::string> cardSpecs;
    long cards = -1;
    std::string uhid = "/dev/uhid";
    bool ignoreStdin = false;
};

Options parseArgs(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::string value;
        bool hasValue = false;
        if (arg.rfind("--", 0) == 0) {
            auto eq = arg.find('=');
            if (eq != std::string::npos) {
                value = arg.substr(eq + 1);
                arg.resize(eq);
                hasValue = true;
            }
        }
        auto need = [&]() -> std::string {
            if (hasValue) {
                return value;
            }
            if (i + 1 >= argc) {
                usageError("option " + arg + " needs a value");
            }
            return argv[++i];
        };
        if (arg == "-h" || arg == "--help") {
            std::fputs(kHelp, stdout);
            std::exit(0);
        } else if (arg == "-n" || arg == "--cards") {
            o.cards = parseOption(need(), 1, 64, "--cards");
        } else if (arg == "--card") {
            o.cardSpecs.push_back(need());
        } else if (arg == "--no-answer") {
            o.defaults.answer = false;
        } else if (arg == "--uhid") {
            o.uhid = need();
        } else if (arg == "--ignore-stdin") {
            o.ignoreStdin = true;
        } else if (isCardOption(arg)) {
            applySetting(o.defaults, arg.substr(2), need(), ',');
        } else {
            usageError("unknown option '" + arg + "'");
        }
    }
    if (o.cards > 0 && !o.cardSpecs.empty() && o.cards != static_cast<long>(o.cardSpecs.size())) {
        usageError("--cards and the number of --card options differ");
    }
    return o;
}

std::vector<CardConfig> cardConfigs(const Options& o) {
    std::vector<CardConfig> configs;
    if (o.cardSpecs.empty()) {
        configs.assign(static_cast<std::size_t>(o.cards > 0 ? o.cards : 1), o.defaults);
        return configs;
    }
    for (const auto& setup : o.cardSpecs) {
        CardConfig c = o.defaults;
        if (!setup.empty()) {
            for (const auto& kv : split(setup, ',')) {
                auto eq = kv.find('=');
                if (eq == std::string::npos) {
                    usageError("--card: '" + kv + "' is not KEY=VALUE");
                }
                if (!applySetting(c, kv.substr(0, eq), kv.substr(eq + 1), '/')) {
                    usageError("--card: unknown key '" + kv.substr(0, eq) + "'");
                }
            }
        }
        configs.push_back(std::move(c));
    }
    return configs;
}

// ---------------------------------------------------------------------------
// Commands

class Simulator {
public:
    explicit Simulator(std::vector<Card*> cards) : cards_(std::move(cards)) {}

    bool quitRequested() const { return quit_; }

    void execute(std::string_view line) {
        std::vector<std::string> words;
        for (auto& w : split(line, ' ')) {
            // tabs count as blanks too
            for (auto& part : split(w, '\t')) {
                if (!part.empty()) {
                    words.push_back(part);
                }
            }
        }
        if (words.empty()) {
            return;
        }
        std::size_t target = selected_;
        if (words[0][0] == '@') {
            auto n = cardsim::parseNumber(std::string_view(words[0]).substr(1), 0,
                                          static_cast<long>(cards_.size()) - 1);
            if (!n) {
                reportError("no card " + words[0].substr(1));
                return;
            }
            target = static_cast<std::size_t>(*n);
            words.erase(words.begin());
            if (words.empty()) {
                reportError("no command after card number");
                return;
            }
        }
        run(*cards_[target], words, line);
    }

private:
    std::optional<uint8_t> byteArg(const std::string& s) {
        auto n = cardsim::parseNumber(s, 0, 255);
        if (!n) {
            reportError("'" + s + "' is not a number 0..255");
            return std::nullopt;
        }
        return static_cast<uint8_t>(*n);
    }

    bool triple(const std::vector<std::string>& w, std::size_t from, std::array<uint8_t, 3>& to) {
        for (std::size_t i = 0; i < 3; ++i) {
            auto b = byteArg(w[from + i]);
            if (!b) {
                return false;
            }
            to[i] = *b;
        }
        return true;
    }

    void run(Card& card, const std::vector<std::string>& w, std::string_view line) {
        const std::string& cmd = w[0];
        if (cmd == "status" && w.size() == 1) {
            card.sendStatus("command");
        } else if (cmd == "set") {
            CardState s = card.state();
            bool ok = false;
            if (w.size() == 7) {
                ok = triple(w, 1, s.limits) && triple(w, 4, s.powers);
            } else if (w.size() == 5 && w[1] == "limits") {
                ok = triple(w, 2, s.limits);
            } else if (w.size() == 5 && w[1] == "powers") {
                ok = triple(w, 2, s.powers);
            } else {
                reportError("usage: set LA LB LC PA PB PC | set limits A B C | set powers A B C");
            }
            if (ok) {
                card.set(s);
            }
        } else if (cmd == "answer" && w.size() == 2 && (w[1] == "on" || w[1] == "off")) {
            card.setAnswer(w[1] == "on");
        } else if (cmd == "unplug" && w.size() == 1) {
            card.unplug();
        } else if (cmd == "plug" && w.size() == 1) {
            card.plug();
        } else if (cmd == "flood" && (w.size() == 2 || w.size() == 3)) {
            auto count = cardsim::parseNumber(w[1], 1, 100000000);
            auto after =
                w.size() == 3 ? cardsim::parseNumber(w[2], 0, 100000000) : std::optional<long>(-1);
            if (!count || !after) {
                reportError("usage: flood COUNT [UNPLUG_AFTER]");
            } else if (!card.plugged()) {
                reportError("card " + std::to_string(card.index()) + " is not plugged in");
            } else {
                card.startFlood(*count, *after, "command");
            }
        } else if (cmd == "card" && w.size() == 2) {
            auto n = cardsim::parseNumber(w[1], 0, static_cast<long>(cards_.size()) - 1);
            if (!n) {
                reportError("no card " + w[1]);
            } else {
                selected_ = static_cast<std::size_t>(*n);
                JsonLine("selected").num("card", *n).emit();
            }
        } else if (cmd == "list" && w.size() == 1) {
            for (const auto* c : cards_) {
                c->list();
            }
        } else if (cmd == "mark") {
            auto at = line.find("mark");
            auto text = line.substr(at + 4);
            while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
                text.remove_prefix(1);
            }
            JsonLine("mark").str("text", text).emit();
        } else if ((cmd == "quit" || cmd == "exit") && w.size() == 1) {
            quit_ = true;
        } else if (cmd == "help" && w.size() == 1) {
            std::fputs(kHelp, stderr);
        } else {
            reportError("unknown command '" + std::string(line) + "' (try 'help')");
        }
    }

    std::vector<Card*> cards_;
    std::size_t selected_ = 0;
    bool quit_ = false;
};

std::string openErrorText(const std::string& path, int err) {
    if (err == ENOENT || err == ENODEV || err == ENXIO) {
        return path + " is missing (" + std::strerror(err) +
               "): load the uhid kernel module with 'sudo modprobe uhid'";
    }
    if (err == EACCES || err == EPERM) {
        return "cannot open " + path + " for reading and writing (" + std::strerror(err) +
               "): run this program as root, for instance with sudo";
    }
    return "cannot open " + path + ": " + std::strerror(err);
}

}  // namespace

int main(int argc, char** argv) {
    Options options = parseArgs(argc, argv);
    std::vector<CardConfig> configs = cardConfigs(options);

    std::vector<std::unique_ptr<Card>> cards;
    std::vector<Card*> cardPtrs;
    for (std::size_t i = 0; i < configs.size(); ++i) {
        cards.push_back(std::make_unique<Card>(static_cast<int>(i), configs[i]));
        cardPtrs.push_back(cards.back().get());
        if (int err = cards.back()->open(options.uhid.c_str())) {
            std::fprintf(stderr, "%s: %s\n", kProgram, openErrorText(options.uhid, err).c_str());
            return 1;
        }
    }

    // SIGINT and SIGTERM end the program through the event loop, so that the
    // cards are destroyed in order.
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGINT);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGHUP);
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    int sigfd = signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);
    signal(SIGPIPE, SIG_IGN);

    for (auto& card : cards) {
        if (!card->plug()) {
            std::fprintf(stderr, "%s: cannot create card %d\n", kProgram, card->index());
            return 1;
        }
    }
    JsonLine("ready").num("cards", static_cast<long long>(cards.size())).emit();

    Simulator sim(cardPtrs);
    bool readStdin = !options.ignoreStdin;
    std::string input;
    std::string quitReason = "command";
    while (!sim.quitRequested()) {
        std::vector<pollfd> fds;
        fds.push_back({sigfd, POLLIN, 0});
        fds.push_back({readStdin ? 0 : -1, POLLIN, 0});
        for (auto& card : cards) {
            fds.push_back({card->fd(), POLLIN, 0});
        }
        bool flooding = false;
        for (auto& card : cards) {
            flooding = flooding || card->flooding();
        }
        if (::poll(fds.data(), fds.size(), flooding ? 0 : -1) < 0 && errno != EINTR) {
            std::fprintf(stderr, "%s: poll: %s\n", kProgram, std::strerror(errno));
            return 1;
        }
        if (fds[0].revents & POLLIN) {
            quitReason = "signal";
            break;
        }
        for (std::size_t i = 0; i < cards.size(); ++i) {
            if (fds[2 + i].revents & (POLLIN | POLLERR | POLLHUP)) {
                cards[i]->drainEvents();
            }
        }
        if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            char buf[4096];
            ssize_t n = ::read(0, buf, sizeof buf);
            if (n > 0) {
                input.append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                quitReason = "end of input";
                sim.execute(input);
                input.clear();
                break;
            }
            for (auto nl = input.find('\n'); nl != std::string::npos && !sim.quitRequested();
                 nl = input.find('\n')) {
                std::string line = input.substr(0, nl);
                input.erase(0, nl + 1);
                if (!line.empty() && line.back() == '\r') {
                    line.pop_back();
                }
                sim.execute(line);
            }
        }
        for (auto& card : cards) {
            if (card->flooding()) {
                card->floodStep();
            }
        }
    }

    for (auto& card : cards) {
        if (card->plugged()) {
            card->unplug();
        }
    }
    JsonLine("quit").str("reason", quitReason).emit();
    return 0;
}
