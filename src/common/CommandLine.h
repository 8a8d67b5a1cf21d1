// The start of a daemon's option parsing that pelgrid-dmx and pelgrid-mqtt
// share: the command line (with --help, --version and --config), then the
// configuration file it names, and the rule for a bad value found later: 64
// naming the option when the command line gave it, 78 naming the file's line
// when the file did.
#pragma once

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "ConfigFile.h"

namespace CLI {
class App;
}

namespace common {

// How a program's parsing ends without running it.
struct Ending {
    int code = 0;        // the exit code
    std::string output;  // --help and --version, for standard output
    std::string error;   // one line, for standard error
};

// Writes the ending's output to `out` and its error, after "NAME: ", to `err`,
// and gives its exit code: how run() ends when the options say not to run.
int finish(const Ending& ending, const std::string& name, std::ostream& out, std::ostream& err);

struct Program {
    std::string name;     // "pelgrid-dmx"
    std::string about;    // the first line of --help
    std::string version;  // "1.2.3"
};

class CommandLine {
public:
    // Parses `args` (without the program name). `addOptions` declares the
    // options both the command line and the file take, bound to what the
    // command line gives; `addFileOptions` the same ones, bound to what the
    // file gives; `addCommandLineOnly` (if set) options only the command line
    // takes, listed after --config and --version.
    static CommandLine parse(const std::vector<std::string>& args, const Program& program,
                             const std::function<void(CLI::App&)>& addOptions,
                             const std::function<void(CLI::App&)>& addFileOptions,
                             const std::function<void(CLI::App&)>& addCommandLineOnly = {});

    // Set when the program ends now: --help, --version, a bad command line
    // (64) or a bad configuration file (78).
    const std::optional<Ending>& ending() const { return ending_; }

    // The error for a bad value of `option` ("patch"): 64 and "--patch: WHY"
    // when the command line gave it or no file was read, otherwise 78 and
    // "configuration file PATH line N: patch: WHY".
    Ending bad(const char* option, bool fromCommandLine, const std::string& why) const;

private:
    std::optional<Ending> ending_;
    std::optional<ConfigFile> file_;
};

}  // namespace common
