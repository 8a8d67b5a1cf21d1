// A program's configuration file: one "key = value" a line, the keys being
// the program's long options without the dashes. Blank lines and lines whose
// first non-blank character is '#' are comments; a value may be put in double
// quotes (to keep blanks or a '#' at its ends). Every error names the line.
#pragma once

#include <functional>
#include <istream>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace CLI {
class App;
}

namespace common {

class ConfigFile {
public:
    struct Entry {
        std::string key;
        std::string value;
        int line = 0;
    };

    // The file's entries in order, or one line saying what is wrong with it
    // ("cannot read the configuration file PATH", "configuration file PATH
    // line N: ...").
    static std::variant<ConfigFile, std::string> read(const std::string& path);
    static std::variant<ConfigFile, std::string> parse(std::istream& in, const std::string& path);

    const std::vector<Entry>& entries() const { return entries_; }
    // "configuration file PATH line N" for the last line that set `key`
    // ("configuration file PATH" when none did), to begin an error with.
    std::string where(const std::string& key) const;

    // Gives every entry, as --key=value, to a command line that `addOptions`
    // declares (called once per entry, on a fresh CLI::App: an option bound
    // to a variable takes the last entry's value, one that appends collects
    // them all). The error, if any, names the line and the key.
    std::optional<std::string> apply(const std::function<void(CLI::App&)>& addOptions) const;

private:
    std::string path_;
    std::vector<Entry> entries_;
};

}  // namespace common
