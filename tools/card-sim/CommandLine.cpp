/*
 * Turns the argument list into finished Options, with CLI11 splitting the words. describe() ties
 * the options to a Reading, where per-card options collect in `defaults` and the --card texts wait
 * unparsed. parseCommandLine() then copies the defaults for each card and lays that card's own
 * settings on top, so it does not matter whether a default stands before or after a --card. Bad
 * values surface as UsageError, and apply() puts the name of the option or key in front of the
 * message.
 */
#include "CommandLine.h"

#include <linux/uhid.h>

#include <CLI/CLI.hpp>
#include <array>
#include <cstdint>
#include <string_view>

#include "Commands.h"

namespace cardsim {

namespace {

const char* const kIntro =
    R"(Virtual Pelgrid dimmer cards on /dev/uhid (needs the uhid kernel module,
"modprobe uhid", and write access to /dev/uhid, usually root), or with --usb
as USB gadgets on software device controllers, seen by the host's usbcore,
usbhid and hidraw like cards on a port (needs "modprobe dummy_hcd num=N",
libcomposite, usb_f_hid and configfs, and root).

Each card is a USB HID device, vendor 0x0000, product 0x0016, with one
unnumbered 8-byte input report and one unnumbered 8-byte output report on a
vendor usage page. A card answers the status request ('a') with a status
report (unused byte, limits A B C, powers A B C, zero), takes the powers from
the power report ('b') and the limits and powers from the limits report ('c').
Every report a card receives and everything it does is printed on stdout as
one JSON object per line.
)";

// Starts with a newline because it is printed right after kCommandHelp, which ends in one;
// together they leave a blank line between the two parts of the footer.
const char* const kOutputHelp = R"(
Output lines carry "event": created, started, opened, closed, stopped,
destroyed, report (a received output report: command, bytes in hex, length,
and the card's limits and powers after it), status-sent, flood-started,
flood-finished, set, answer, take, selected, card, mark, ready, quit,
get-report, set-report, error; with --usb also udc-state (the device
controller's state as the host moves it).)";

// Turns parseNumber()'s empty result into a UsageError that names the text and the range. Callers
// pass a range that fits their target type, so their casts lose nothing.
long number(const std::string& text, long min, long max) {
    auto n = parseNumber(text, min, max);
    if (!n) {
        throw UsageError("'" + text + "' is not a number " + std::to_string(min) + ".." +
                         std::to_string(max));
    }
    return *n;
}

// Three bytes separated by `sep`.
std::array<uint8_t, 3> triple(const std::string& text, char sep) {
    std::array<uint8_t, 3> v{};
    std::size_t start = 0;
    for (std::size_t i = 0; i < v.size(); ++i) {
        auto end = text.find(sep, start);
        // A separator must follow the first two values and must not follow the third, so too few
        // and too many values both end here. With ',' the text "200,150,100" finds separators at 3
        // and 7 and none after 100, while "1,2" fails in the second round.
        if ((end == std::string::npos) != (i == v.size() - 1)) {
            throw UsageError("needs three values 0..255, got '" + text + "'");
        }
        // In the last round `end` is npos and substr() takes the rest of the text. An empty piece,
        // as in "1,,3", is not a number and is rejected by number().
        v[i] = static_cast<uint8_t>(number(text.substr(start, end - start), 0, 255));
        start = end + 1;
    }
    return v;
}

// One per-card setting. `apply` throws UsageError for a bad value; `sep`
// separates the values of limits and powers (',' in an option, '/' in
// --card, where ',' separates the settings).
struct CardSetting {
    // Stored without dashes: describe() puts "--" in front for the option, and applyCard()
    // compares it with the text before '='.
    const char* key;
    const char* value;  // what the value looks like, for the help
    const char* help;
    void (*apply)(CardConfig& c, const std::string& value, char sep);
};

// describe() registers the options and cardHelp() lists the keys in this order. The lambdas
// capture nothing, which is what lets them convert to the plain function pointer in CardSetting.
const CardSetting kCardSettings[] = {
    {"name", "TEXT", "device name (default \"Pelgrid USB Lumistat (virtual card %d)\")",
     [](CardConfig& c, const std::string& v, char) { c.name = v; }},
    {"phys", "TEXT", "physical path (default \"pelgrid-card-sim/card%d\")",
     [](CardConfig& c, const std::string& v, char) { c.phys = v; }},
    {"uniq", "TEXT", "serial number (default none)",
     [](CardConfig& c, const std::string& v, char) { c.uniq = v; }},
    {"limits", "A,B,C", "initial limits, 0..255 (default 0,0,0)",
     [](CardConfig& c, const std::string& v, char sep) { c.initial.limits = triple(v, sep); }},
    {"powers", "A,B,C", "initial powers, 0..255 (default 0,0,0)",
     [](CardConfig& c, const std::string& v, char sep) { c.initial.powers = triple(v, sep); }},
    {"vendor", "ID",
     "vendor id (default 0x0000); with --product, makes a HID\ndevice that is not a card",
     [](CardConfig& c, const std::string& v, char) {
         c.vendor = static_cast<uint16_t>(number(v, 0, 0xffff));
     }},
    {"product", "ID", "product id (default 0x0016)",
     [](CardConfig& c, const std::string& v, char) {
         c.product = static_cast<uint16_t>(number(v, 0, 0xffff));
     }},
    {"output-length", "N",
     "output report length in bytes, 0..4095 (default 8;\n0 = no output report); the host then "
     "computes an\noutput length of N+1",
     [](CardConfig& c, const std::string& v, char) {
         // One less than the uhid buffer size, because the host counts one byte more than N for
         // this report: 4095 gives 4096, which still fits.
         c.outputLength = static_cast<std::size_t>(number(v, 0, UHID_DATA_MAX - 1));
     }},
    {"input-length", "N",
     "input report length in bytes, 1..4096 (default 8);\nthe status report is cut or padded "
     "with zeros",
     [](CardConfig& c, const std::string& v, char) {
         c.inputLength = static_cast<std::size_t>(number(v, 1, UHID_DATA_MAX));
     }},
    {"answer", "on|off", "answer status requests or not (default on)",
     [](CardConfig& c, const std::string& v, char) {
         if (v != "on" && v != "off") {
             throw UsageError("must be on or off, got '" + v + "'");
         }
         c.answer = v == "on";
     }},
    {"flood", "N", "answer each status request with N status reports,\nsent as fast as possible",
     [](CardConfig& c, const std::string& v, char) { c.floodOnRequest = number(v, 0, 100000000); }},
    {"udc", "NAME",
     "--usb: the device controller to plug into (default:\nthe first one no gadget uses)",
     [](CardConfig& c, const std::string& v, char) { c.udc = v; }},
    {"take", "on|off|MS",
     "--usb: take output reports (on), take none (off),\nor take one per MS milliseconds "
     "(default on)",
     [](CardConfig& c, const std::string& v, char) {
         auto t = parseTaking(v);
         if (!t) {
             throw UsageError("must be on, off or a number of milliseconds, got '" + v + "'");
         }
         c.take = *t;
     }},
};

// Applies a setting; `where` names it in an error ("--limits", "--card limits").
void apply(const CardSetting& s, CardConfig& c, const std::string& value, char sep,
           const std::string& where) {
    // Rethrows with the origin in front, so --limits 300,0,0 reports "--limits: '300' is not a
    // number 0..255".
    try {
        s.apply(c, value, sep);
    } catch (const UsageError& e) {
        throw UsageError(where + ": " + e.what());
    }
}

// Applies KEY=VALUE,... to `c`.
void applyCard(const std::string& setup, CardConfig& c) {
    // Settings are applied from left to right, so a repeated key keeps its last value. A comma at
    // the very end is accepted, but an empty piece between two commas fails as not KEY=VALUE.
    // Since every comma splits, a text value such as a name cannot contain one here.
    std::size_t start = 0;
    while (start < setup.size()) {
        auto end = setup.find(',', start);
        if (end == std::string::npos) {
            end = setup.size();
        }
        const std::string kv = setup.substr(start, end - start);
        start = end + 1;
        // Splits at the first '=', so the value itself may contain more of them.
        auto eq = kv.find('=');
        if (eq == std::string::npos) {
            throw UsageError("--card: '" + kv + "' is not KEY=VALUE");
        }
        const std::string key = kv.substr(0, eq);
        const CardSetting* setting = nullptr;
        for (const auto& s : kCardSettings) {
            if (key == s.key) {
                setting = &s;
            }
        }
        if (!setting) {
            throw UsageError("--card: unknown key '" + key + "'");
        }
        apply(*setting, c, kv.substr(eq + 1), '/', "--card " + key);
    }
}

// The help of --card, with the keys of the table, wrapped.
std::string cardHelp() {
    std::string text =
        "add a card; CARD is a comma-separated list of\nKEY=VALUE with the keys of the per-card "
        "defaults\n(";
    // Index of the "(" that opens the current line, so text.size() - lineStart is the length of
    // that line so far.
    std::size_t lineStart = text.size() - 1;
    for (const auto& s : kCardSettings) {
        const bool last = &s == &std::end(kCardSettings)[-1];
        const std::string key = s.key + std::string(last ? ");" : ",");
        if (text.back() == ',') {
            // Counts the blank and the key with its comma. The first line grows to 51 characters
            // with "product,"; "output-length," would make it 51 + 1 + 14 = 66, so it starts a new
            // line.
            const bool fits = text.size() - lineStart + 1 + key.size() <= 52;
            text += fits ? " " : "\n";
            lineStart = fits ? lineStart : text.size();
        }
        text += key;
    }
    return text +
           "\nvalues of limits and powers are separated by '/'.\nExample: --card "
           "uniq=A1,limits=200/150/100";
}

// What the options set while the command line is read.
struct Reading {
    Options options;
    CardConfig defaults;
    // Kept as text until parsing is over, because the defaults they build on may still change
    // through a later option.
    std::vector<std::string> cardSetups;
    // -1 means that --cards was not given; a given value is at least 1.
    long cards = -1;
};

// Used both for parsing and for the help text, so the two cannot drift apart. The options keep
// references to `r`, which therefore has to outlive `app` and stay where it is.
void describe(CLI::App& app, Reading& r) {
    app.name("pelgrid-card-sim");
    app.description(kIntro);
    app.footer(std::string("\n") + kCommandHelp + kOutputHelp);
    app.get_formatter()->column_width(25);
    const std::string cards = "Cards";
    const std::string defaults =
        "Per-card defaults (for the cards that do not set them; \"%d\" in a text is the card's "
        "index, from 0)";
    const std::string other = "Other";
    // Read as text rather than as a number by CLI11, so that it follows the rules of
    // parseNumber(), hexadecimal included, and gives the same kind of message as the other
    // numbers.
    app.add_option_function<std::string>(
           "-n,--cards",
           [&r](const std::string& v) {
               try {
                   r.cards = number(v, 1, 64);
               } catch (const UsageError& e) {
                   throw UsageError(std::string("--cards: ") + e.what());
               }
           },
           "number of cards (default 1, or the number of --card)")
        ->type_name("N")
        ->group(cards);
    // Without allow_extra_args(false) an option that fills a vector would also swallow the words
    // after its first value; this way each CARD needs its own --card.
    app.add_option("--card", r.cardSetups, cardHelp())
        ->type_name("CARD")
        ->allow_extra_args(false)
        ->group(cards);
    // `s` may be captured by reference because the table is static, but `name` is a local of this
    // loop and has to be copied. take_last() lets a repeated option replace the earlier value,
    // where CLI11 would otherwise report an error.
    for (const auto& s : kCardSettings) {
        const std::string name = std::string("--") + s.key;
        app.add_option_function<std::string>(
               name, [&r, &s, name](const std::string& v) { apply(s, r.defaults, v, ',', name); },
               s.help)
            ->type_name(s.value)
            ->take_last()
            ->group(defaults);
    }
    // CLI11 runs these callbacks in the order the options were added, so --no-answer wins over
    // --answer on wherever it stands. A --card with answer=on still overrides it for that card.
    app.add_flag_callback(
           "--no-answer", [&r] { r.defaults.answer = false; }, "do not answer status requests")
        ->group(defaults);
    app.add_option("--uhid", r.options.uhid, "the uhid device (default /dev/uhid)")
        ->type_name("PATH")
        ->group(other);
    app.add_flag("--usb", r.options.usb,
                 "every card a USB gadget on a software device\ncontroller (dummy_hcd), not a "
                 "uhid device")
        ->group(other);
    app.add_option_function<std::string>(
           "--gadgets", [&r](const std::string& v) { r.options.usbPaths.gadgets = v; },
           "--usb: configfs' gadget folder (default\n/sys/kernel/config/usb_gadget)")
        ->type_name("PATH")
        ->group(other);
    app.add_flag("--ignore-stdin", r.options.ignoreStdin,
                 "take no commands; run until SIGINT or SIGTERM")
        ->group(other);
    app.set_help_flag("-h,--help", "show this text")->group(other);
}

}  // namespace

// A UsageError thrown in an option's callback is not a CLI::ParseError, so it passes the handlers
// below unchanged and reaches the caller with its own message.
Options parseCommandLine(int argc, const char* const* argv) {
    Reading r;
    CLI::App app;
    describe(app, r);
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        r.options.help = true;
        return r.options;
    } catch (const CLI::ParseError& e) {
        throw UsageError(e.what());
    }
    // --cards may repeat the number of --card options but not contradict it: --cards 2 with two
    // --card is fine, --cards 3 is an error.
    if (r.cards > 0 && !r.cardSetups.empty() && r.cards != static_cast<long>(r.cardSetups.size())) {
        throw UsageError("--cards and the number of --card options differ");
    }
    // Without --card, all cards are plain copies of the defaults; the -1 of a missing --cards
    // becomes one card.
    if (r.cardSetups.empty()) {
        r.options.cards.assign(static_cast<std::size_t>(r.cards > 0 ? r.cards : 1), r.defaults);
    }
    for (const auto& setup : r.cardSetups) {
        CardConfig c = r.defaults;
        applyCard(setup, c);
        r.options.cards.push_back(std::move(c));
    }
    // Checked on the merged cards, so it covers --take and --udc as well as the same keys inside
    // --card. A value equal to the default passes.
    if (!r.options.usb) {
        for (const auto& c : r.options.cards) {
            if (c.take != Taking{}) {
                throw UsageError("take needs --usb: a card on uhid never holds up a write");
            }
            if (!c.udc.empty()) {
                throw UsageError("udc needs --usb");
            }
        }
    }
    return r.options;
}

// Nothing is parsed here; the Reading exists only because describe() needs something to bind the
// options to.
std::string usage() {
    Reading r;
    CLI::App app;
    describe(app, r);
    return app.help();
}

}  // namespace cardsim
