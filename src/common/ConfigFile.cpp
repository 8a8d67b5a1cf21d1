#include "ConfigFile.h"

#include <CLI/CLI.hpp>
#include <fstream>

namespace common {

namespace {

std::string trimmed(const std::string& s) {
    const std::size_t first = s.find_first_not_of(" \t\r");
    if (first == std::string::npos) {
        return {};
    }
    const std::size_t last = s.find_last_not_of(" \t\r");
    return s.substr(first, last - first + 1);
}

bool validKey(const std::string& key) {
    if (key.empty() || key.front() == '-') {
        return false;
    }
    for (const char c : key) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::variant<ConfigFile, std::string> ConfigFile::read(const std::string& path) {
    std::ifstream in(path);
    if (!in) {
        return "cannot read the configuration file " + path;
    }
    return parse(in, path);
}

std::variant<ConfigFile, std::string> ConfigFile::parse(std::istream& in, const std::string& path) {
    ConfigFile file;
    file.path_ = path;
    std::string text;
    int number = 0;
    const auto error = [&](const std::string& why) {
        return "configuration file " + path + " line " + std::to_string(number) + ": " + why;
    };
    while (std::getline(in, text)) {
        ++number;
        const std::string line = trimmed(text);
        if (line.empty() || line.front() == '#') {
            continue;
        }
        const std::size_t equals = line.find('=');
        if (equals == std::string::npos) {
            return error("not key = value");
        }
        Entry entry;
        entry.key = trimmed(line.substr(0, equals));
        entry.value = trimmed(line.substr(equals + 1));
        entry.line = number;
        if (!validKey(entry.key)) {
            return error("'" + entry.key + "' is not a key (lower-case letters, digits and -)");
        }
        if (entry.value.size() >= 2 && entry.value.front() == '"' && entry.value.back() == '"') {
            entry.value = entry.value.substr(1, entry.value.size() - 2);
        } else if (!entry.value.empty() && entry.value.front() == '"') {
            return error("the value's quote is not closed");
        }
        file.entries_.push_back(std::move(entry));
    }
    if (in.bad()) {
        return "cannot read the configuration file " + path;
    }
    return file;
}

std::string ConfigFile::where(const std::string& key) const {
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
        if (it->key == key) {
            return "configuration file " + path_ + " line " + std::to_string(it->line);
        }
    }
    return "configuration file " + path_;
}

std::optional<std::string> ConfigFile::apply(
    const std::function<void(CLI::App&)>& addOptions) const {
    for (const Entry& entry : entries_) {
        const std::string at =
            "configuration file " + path_ + " line " + std::to_string(entry.line) + ": ";
        CLI::App app;
        app.set_help_flag();
        addOptions(app);
        const std::string option = "--" + entry.key;
        if (app.get_option_no_throw(option) == nullptr) {
            return at + "unknown key '" + entry.key + "'";
        }
        try {
            app.parse(std::vector<std::string>{option + "=" + entry.value});
        } catch (const CLI::ParseError& e) {
            return at + e.what();
        }
    }
    return std::nullopt;
}

}  // namespace common
