// The configuration file as every program reads it, and the log lines.
#include <gtest/gtest.h>

#include <CLI/CLI.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "ConfigFile.h"
#include "Log.h"

namespace {

using common::ConfigFile;

std::variant<ConfigFile, std::string> parse(const std::string& text) {
    std::istringstream in(text);
    return ConfigFile::parse(in, "/etc/x.conf");
}

TEST(ConfigFile, LinesGiveEntriesOrAnErrorNamingTheLine) {
    struct Case {
        const char* text;
        std::vector<std::pair<std::string, std::string>> entries;
        const char* error;  // nullptr: read
    };
    const Case cases[] = {
        {"", {}, nullptr},
        {"# a comment\n\n   # indented\n", {}, nullptr},
        {"key = value\n", {{"key", "value"}}, nullptr},
        {"  key=value  \r\n", {{"key", "value"}}, nullptr},
        {"a-b2 = x = y\n", {{"a-b2", "x = y"}}, nullptr},
        {"name = \"  two words # not a comment \"\n",
         {{"name", "  two words # not a comment "}},
         nullptr},
        {"empty =\n", {{"empty", ""}}, nullptr},
        {"a = 1\na = 2\n", {{"a", "1"}, {"a", "2"}}, nullptr},
        {"a = 1\n\nb\n", {}, "configuration file /etc/x.conf line 3: not key = value"},
        {"= 1\n", {}, "configuration file /etc/x.conf line 1: '' is not a key"},
        {"\nBroker = x\n", {}, "configuration file /etc/x.conf line 2: 'Broker' is not a key"},
        {"--broker = x\n", {}, "line 1: '--broker' is not a key"},
        {"name = \"open\n", {}, "line 1: the value's quote is not closed"},
    };
    for (const Case& c : cases) {
        const auto result = parse(c.text);
        if (c.error != nullptr) {
            ASSERT_TRUE(std::holds_alternative<std::string>(result)) << c.text;
            EXPECT_NE(std::get<std::string>(result).find(c.error), std::string::npos)
                << c.text << " gave " << std::get<std::string>(result);
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<ConfigFile>(result))
            << c.text << " gave " << std::get<std::string>(result);
        std::vector<std::pair<std::string, std::string>> got;
        for (const auto& e : std::get<ConfigFile>(result).entries()) {
            got.emplace_back(e.key, e.value);
        }
        EXPECT_EQ(got, c.entries) << c.text;
    }
}

TEST(ConfigFile, AnUnreadableFileIsSaidSo) {
    const auto result = ConfigFile::read("/nonexistent/x.conf");
    ASSERT_TRUE(std::holds_alternative<std::string>(result));
    EXPECT_EQ(std::get<std::string>(result),
              "cannot read the configuration file /nonexistent/x.conf");
}

// Entries given to a program's options: the last value of a key wins, an
// appending option collects them all, and an error names the line.
TEST(ConfigFile, EntriesGoToTheProgramsOptions) {
    struct Given {
        std::optional<std::string> name;
        std::optional<int> count;
        std::vector<std::string> patches;
    };
    const auto addOptions = [](Given& g) {
        return [&g](CLI::App& app) {
            app.add_option("--name", g.name);
            app.add_option("--count", g.count)->check(CLI::Range(1, 10));
            app.add_option_function<std::string>(
                "--patch", [&g](const std::string& v) { g.patches.push_back(v); });
        };
    };
    struct Case {
        const char* text;
        const char* error;  // nullptr: applied
        std::optional<std::string> name;
        std::optional<int> count;
        std::vector<std::string> patches;
    };
    const Case cases[] = {
        {"name = a\ncount = 3\n", nullptr, "a", 3, {}},
        {"name = a\nname = b\n", nullptr, "b", std::nullopt, {}},
        {"name = -starts-with-a-dash\n", nullptr, "-starts-with-a-dash", std::nullopt, {}},
        {"patch = X 1/1\npatch = Y 2/4\n", nullptr, std::nullopt, std::nullopt, {"X 1/1", "Y 2/4"}},
        {"name = a\n# c\nnmae = b\n", "line 3: unknown key 'nmae'", "a", std::nullopt, {}},
        {"count = 3\ncount = 11\n", "line 2: ", std::nullopt, 3, {}},
        {"count = three\n", "line 1: ", std::nullopt, std::nullopt, {}},
        {"help = x\n", "line 1: unknown key 'help'", std::nullopt, std::nullopt, {}},
    };
    for (const Case& c : cases) {
        const auto file = parse(c.text);
        ASSERT_TRUE(std::holds_alternative<ConfigFile>(file)) << c.text;
        Given g;
        const auto error = std::get<ConfigFile>(file).apply(addOptions(g));
        if (c.error != nullptr) {
            ASSERT_TRUE(error) << c.text;
            EXPECT_NE(error->find(c.error), std::string::npos) << c.text << " gave " << *error;
            EXPECT_EQ(error->find('\n'), std::string::npos) << *error;
        } else {
            EXPECT_FALSE(error) << c.text << " gave " << *error;
            EXPECT_EQ(g.name, c.name) << c.text;
            EXPECT_EQ(g.count, c.count) << c.text;
        }
        EXPECT_EQ(g.patches, c.patches) << c.text;
    }
}

TEST(ConfigFile, WhereNamesTheLastLineThatSetAKey) {
    const auto file = parse("a = 1\n\nb = 2\na = 3\n");
    ASSERT_TRUE(std::holds_alternative<ConfigFile>(file));
    const ConfigFile& f = std::get<ConfigFile>(file);
    EXPECT_EQ(f.where("a"), "configuration file /etc/x.conf line 4");
    EXPECT_EQ(f.where("b"), "configuration file /etc/x.conf line 3");
    EXPECT_EQ(f.where("c"), "configuration file /etc/x.conf");
}

// A peer's text can neither break a log line nor make a line of its own.
TEST(Log, EveryCallIsOneLine) {
    std::ostringstream out;
    const common::Log log = common::lineLog(out, "prog");
    log("plain");
    log("two\nlines\r\x1b[2J and a tab\t");
    log("caf\xc3\xa9");
    EXPECT_EQ(out.str(), "prog: plain\nprog: two?lines??[2J and a tab?\nprog: caf\xc3\xa9\n");

    struct Case {
        std::string text;
        std::size_t max;
        std::string shown;
    };
    const Case cases[] = {
        {"name", 80, "name"},
        {std::string("a\0b\xff", 4), 80, "a?b?"},
        {"abcdef", 4, "abcd..."},
        {"abcd", 4, "abcd"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(common::printable(c.text, c.max), c.shown) << c.text;
    }
}

}  // namespace
