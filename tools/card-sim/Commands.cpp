/*
 * Turns pieces of text input into actions on the cards. feed() gathers bytes in pending_ and cuts
 * them into lines, execute() splits a line into words and finds the target card, and run() picks
 * the action. Cards are changed through their own methods, while failures to parse are written to
 * the log and end that command. The selected card and the quit flag carry over from line to line;
 * quitting sets just the flag, which the caller has to poll.
 */
#include "Commands.h"

#include <cstdio>
#include <optional>

namespace cardsim {

const char* const kCommandHelp =
    R"HELP(Commands on stdin, one per line. A command works on the selected card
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
  take on|off|MS         on the USB path (--usb): take output reports, take
                         none (the host's writes then wait), or take one
                         per MS milliseconds
  card N                 select card N for the following commands
  list                   print every card's settings and state
  mark TEXT              print a "mark" line with TEXT (to divide a log)
  quit                   destroy all cards and exit (also at end of input)
)HELP";

namespace {

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

// Runs of blanks count as one separator and those at the ends are dropped, so no word is empty.
// execute() relies on this when it looks at the first character of the first word.
std::vector<std::string> words(std::string_view line) {
    std::vector<std::string> out;
    std::size_t at = 0;
    for (;;) {
        while (at < line.size() && isBlank(line[at])) {
            ++at;
        }
        if (at == line.size()) {
            return out;
        }
        std::size_t end = at;
        while (end < line.size() && !isBlank(line[end])) {
            ++end;
        }
        out.emplace_back(line.substr(at, end - at));
        at = end;
    }
}

// The same limit as the flood setting in CommandLine.cpp, which spells the number out; change both
// together.
constexpr long kMaxFlood = 100000000;

}  // namespace

// The cards are borrowed, not owned, and must outlive this object, as must the log. At least one
// is needed, because card 0 is selected from the start.
Commands::Commands(std::vector<Card*> cards, EventLog& log) : cards_(std::move(cards)), log_(log) {}

// Input may be cut anywhere: after "sta" and then "tus\nli", "status" has run and "li" waits for
// its line end.
void Commands::feed(std::string_view input) {
    pending_.append(input);
    std::size_t start = 0;
    for (auto nl = pending_.find('\n', start); nl != std::string::npos && !quit_;
         nl = pending_.find('\n', start)) {
        // A view into pending_, valid only until that string changes. This is why the finished
        // lines are erased together after the loop, and why nothing called from execute() may call
        // feed().
        std::string_view line(pending_.data() + start, nl - start);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        start = nl + 1;
        execute(line);
    }
    pending_.erase(0, start);
}

// An empty rest is harmless, since execute() ignores a line without words. Whatever was left
// behind by a quit is dropped.
void Commands::endOfInput() {
    if (!quit_) {
        execute(pending_);
    }
    pending_.clear();
}

// On failure it writes the error line itself and leaves `to` alone, which is how select() keeps
// the old selection after a bad number.
bool Commands::cardNumber(const std::string& text, std::size_t& to) {
    // The size is made signed before 1 is taken off, so an empty list would give the range 0..-1,
    // which accepts nothing, and not a huge upper bound.
    auto n = parseNumber(text, 0, static_cast<long>(cards_.size()) - 1);
    if (!n) {
        log_.error("no card " + text);
        return false;
    }
    to = static_cast<std::size_t>(*n);
    return true;
}

void Commands::execute(std::string_view line) {
    auto w = words(line);
    if (w.empty()) {
        return;
    }
    std::size_t target = selected_;
    // "@1 status" becomes target 1 and the single word "status"; selected_ stays as it was. A lone
    // "@" leaves an empty number and is refused.
    if (w[0][0] == '@') {
        if (!cardNumber(w[0].substr(1), target)) {
            return;
        }
        w.erase(w.begin());
        if (w.empty()) {
            log_.error("no command after card number");
            return;
        }
    }
    run(*cards_[target], w, line);
}

// `w` starts with the command, without any "@N", while `line` is the whole line for mark and the
// error text. Most branches also test the number of words, so a wrong count ends in the "unknown
// command" error; `set` is let through with any count because set() has its own usage message.
void Commands::run(Card& card, const std::vector<std::string>& w, std::string_view line) {
    const std::string& cmd = w[0];
    if (cmd == "status" && w.size() == 1) {
        card.sendStatus("command");
    } else if (cmd == "set") {
        set(card, w);
    } else if (cmd == "answer" && w.size() == 2 && (w[1] == "on" || w[1] == "off")) {
        card.setAnswer(w[1] == "on");
    } else if (cmd == "unplug" && w.size() == 1) {
        card.unplug();
    } else if (cmd == "plug" && w.size() == 1) {
        card.plug();
    } else if (cmd == "flood" && (w.size() == 2 || w.size() == 3)) {
        flood(card, w);
    } else if (cmd == "take" && w.size() == 2) {
        if (auto t = parseTaking(w[1])) {
            card.setTaking(*t);
        } else {
            log_.error("usage: take on | take off | take MS (one report per MS milliseconds)");
        }
    } else if (cmd == "card" && w.size() == 2) {
        select(w[1]);
    } else if (cmd == "list" && w.size() == 1) {
        for (const auto* c : cards_) {
            c->list();
        }
    } else if (cmd == "mark") {
        // The text as written, blanks inside it kept.
        auto text = line.substr(line.find("mark") + 4);
        // Only blanks in front are removed: "@1 mark  a  b" logs "a  b".
        while (!text.empty() && isBlank(text.front())) {
            text.remove_prefix(1);
        }
        log_.emit("mark", {{"text", std::string(text)}});
    } else if ((cmd == "quit" || cmd == "exit") && w.size() == 1) {
        quit_ = true;
    } else if (cmd == "help" && w.size() == 1) {
        // Goes to stderr because stdout carries the JSON lines.
        std::fputs(kCommandHelp, stderr);
    } else {
        log_.error("unknown command '" + std::string(line) + "' (try 'help')");
    }
}

void Commands::set(Card& card, const std::vector<std::string>& w) {
    // The values are parsed into a copy and handed to the card only when all are good. "set 1 2 3
    // 4 5 999" fills the copy's limits, fails on 999 and leaves the card untouched.
    CardState s = card.state();
    auto triple = [&](std::size_t from, std::array<uint8_t, 3>& to) {
        for (std::size_t i = 0; i < 3; ++i) {
            auto n = parseNumber(w[from + i], 0, 255);
            if (!n) {
                log_.error("'" + w[from + i] + "' is not a number 0..255");
                return false;
            }
            to[i] = static_cast<uint8_t>(*n);
        }
        return true;
    };
    bool ok = false;
    // The sizes count the word "set": seven words put the limits at 1..3 and the powers at 4..6,
    // and five words put the three values at 2..4.
    if (w.size() == 7) {
        ok = triple(1, s.limits) && triple(4, s.powers);
    } else if (w.size() == 5 && w[1] == "limits") {
        ok = triple(2, s.limits);
    } else if (w.size() == 5 && w[1] == "powers") {
        ok = triple(2, s.powers);
    } else {
        log_.error("usage: set LA LB LC PA PB PC | set limits A B C | set powers A B C");
    }
    if (ok) {
        card.set(s);
    }
}

void Commands::flood(Card& card, const std::vector<std::string>& w) {
    auto count = parseNumber(w[1], 1, kMaxFlood);
    // -1 stands for no AFTER. It cannot be typed, as the parsed range starts at 0, so an empty
    // optional here always means a bad word.
    auto after = w.size() == 3 ? parseNumber(w[2], 0, kMaxFlood) : std::optional<long>(-1);
    if (!count || !after) {
        log_.error("usage: flood COUNT [UNPLUG_AFTER]");
    } else if (!card.plugged()) {
        log_.error("card " + std::to_string(card.index()) + " is not plugged in");
    } else {
        card.startFlood(*count, *after, "command");
    }
}

void Commands::select(const std::string& number) {
    if (cardNumber(number, selected_)) {
        log_.emit("selected", {{"card", selected_}});
    }
}

}  // namespace cardsim
