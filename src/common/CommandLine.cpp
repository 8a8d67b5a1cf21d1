#include "CommandLine.h"

#include <CLI/CLI.hpp>
#include <ostream>
#include <variant>

#include "SysExits.h"

namespace common {

int finish(const Ending& ending, const std::string& name, std::ostream& out, std::ostream& err) {
    out << ending.output;
    if (!ending.error.empty()) {
        err << name << ": " << ending.error << std::endl;
    }
    return ending.code;
}

CommandLine CommandLine::parse(const std::vector<std::string>& args, const Program& program,
                               const std::function<void(CLI::App&)>& addOptions,
                               const std::function<void(CLI::App&)>& addFileOptions,
                               const std::function<void(CLI::App&)>& addCommandLineOnly) {
    CommandLine line;
    std::optional<std::string> configFile;
    bool version = false;
    {
        CLI::App app(program.about, program.name);
        addOptions(app);
        app.add_option("--config", configFile, "configuration file (keys: the long options)");
        app.add_flag("--version", version, "the program's version");
        if (addCommandLineOnly) {
            addCommandLineOnly(app);
        }
        std::vector<std::string> reversed(args.rbegin(), args.rend());
        try {
            app.parse(reversed);
        } catch (const CLI::CallForHelp&) {
            line.ending_ = Ending{kOk, app.help(), {}};
            return line;
        } catch (const CLI::ParseError& e) {
            line.ending_ =
                Ending{kUsage, {}, std::string(e.what()) + ": see " + program.name + " --help"};
            return line;
        }
    }
    if (version) {
        line.ending_ = Ending{kOk, program.name + " " + program.version + "\n", {}};
        return line;
    }
    if (configFile) {
        auto read = ConfigFile::read(*configFile);
        if (auto* error = std::get_if<std::string>(&read)) {
            line.ending_ = Ending{kConfig, {}, *error};
            return line;
        }
        line.file_ = std::get<ConfigFile>(std::move(read));
        if (const auto error = line.file_->apply(addFileOptions)) {
            line.ending_ = Ending{kConfig, {}, *error};
            return line;
        }
    }
    return line;
}

Ending CommandLine::bad(const char* option, bool fromCommandLine, const std::string& why) const {
    if (fromCommandLine || !file_) {
        return Ending{kUsage, {}, std::string("--") + option + ": " + why};
    }
    return Ending{kConfig, {}, file_->where(option) + ": " + option + ": " + why};
}

}  // namespace common
