// pelgrid-ctl's command line.
#pragma once

#include <QStringList>

#include <optional>
#include <string>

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

}  // namespace ctl
