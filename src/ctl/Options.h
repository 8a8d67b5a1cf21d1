// pelgrid-ctl's command line.
#pragma once

#include <QStringList>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "Channels.h"

namespace ctl {

enum class Command { List, Status, Set, Watch };

struct Options {
    Command command = Command::List;
    // What --card named: a card's identity or its node.
    std::optional<std::string> card;
    ChannelValues powers{};
    ChannelValues limits{};
    int timeoutMs = 1000;
    // set --fade: the time the powers take to reach their targets; 0 (or
    // none) sets them at once.
    std::chrono::milliseconds fade{0};
    bool json = false;
};

// What the command line asks for: the options of a command, a text to print
// (--help, --version), or a usage error with its message.
struct Parsed {
    std::optional<Options> options;
    std::string text;   // for --help and --version
    std::string error;  // one line, without the program's name
};

// `arguments` as QCoreApplication::arguments() gives them, the program's
// name first. Checks everything: an Options comes back only when the
// command can run as given.
Parsed parseArguments(const QStringList& arguments);

std::string helpText();

// A fade time: a number (decimals allowed) and its unit, ms, s or m ("500ms",
// "1.5s", "1m"), at most 6553 s; rounded to the millisecond. Nothing when
// the text is not one.
std::optional<std::chrono::milliseconds> parseFadeTime(std::string_view text);

}  // namespace ctl
