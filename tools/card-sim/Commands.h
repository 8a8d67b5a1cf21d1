// The commands the simulator takes on stdin, one per line:
//
//   [@N] status | set LA LB LC PA PB PC | set limits A B C | set powers A B C
//        | answer on|off | unplug | plug | flood COUNT [AFTER]
//        | take on|off|MS (a card on the USB path only)
//   card N | list | mark TEXT | quit | exit | help
//
// A command works on the selected card (card 0 at start); "@N COMMAND" runs
// one command on card N. Words are separated by blanks and tabs. A command
// that cannot be carried out writes an "error" line and changes nothing.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "Card.h"
#include "EventLog.h"

namespace cardsim {

// The commands' part of the usage text.
extern const char* const kCommandHelp;

class Commands {
public:
    Commands(std::vector<Card*> cards, EventLog& log);

    // Takes the next piece of the input: runs every line it completes (a
    // line ends with "\n" or "\r\n"). Lines after "quit" are not run.
    void feed(std::string_view input);
    // The input ended: runs what is left of a last line without its "\n".
    void endOfInput();

    // Runs one line.
    void execute(std::string_view line);

    bool quitRequested() const { return quit_; }

private:
    void run(Card& card, const std::vector<std::string>& words, std::string_view line);
    void set(Card& card, const std::vector<std::string>& words);
    void flood(Card& card, const std::vector<std::string>& words);
    void select(const std::string& number);
    // Card `text` (a number), or an error line and nothing.
    bool cardNumber(const std::string& text, std::size_t& to);

    std::vector<Card*> cards_;
    EventLog& log_;
    std::string pending_;
    std::size_t selected_ = 0;
    bool quit_ = false;
};

}  // namespace cardsim
