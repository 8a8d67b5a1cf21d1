#include "Options.h"

#include <arpa/inet.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <set>

#include "Log.h"

namespace dmx {

namespace {

// Every option as given, before defaults: what the command line gives wins
// over what the file gives, which wins over the defaults.
struct Given {
    std::optional<int> universe;
    std::optional<int> address;
    std::optional<std::vector<std::string>> patches;
    std::optional<std::string> protocol;
    std::optional<std::string> bind;
    std::optional<std::string> name;
    std::optional<std::string> onLoss;
};

void addOptions(CLI::App& app, Given& g) {
    app.add_option("--universe", g.universe,
                   "the universe the cards are on (default 1; 0 is Art-Net only)")
        ->check(CLI::Range(0, kMaxUniverse));
    app.add_option("--address", g.address,
                   "the slot of the first card's channel A (default 1); card n takes "
                   "ADDRESS+3(n-1) to ADDRESS+3(n-1)+2")
        ->check(CLI::Range(1, kMaxAddress));
    app.add_option_function<std::vector<std::string>>(
        "--patch",
        [&g](const std::vector<std::string>& values) {
            auto& patches = g.patches ? *g.patches : g.patches.emplace();
            patches.insert(patches.end(), values.begin(), values.end());
        },
        "CARD=U/A: the card with serial (or port) CARD takes slots A to A+2 of universe U; "
        "repeatable; once any is given only patched cards follow the network");
    app.add_option("--protocol", g.protocol, "sacn, artnet or both (default both)")
        ->check(CLI::IsMember({"sacn", "artnet", "both"}));
    app.add_option("--bind", g.bind, "receive on this IPv4 address only (default all)");
    app.add_option("--name", g.name, "the name consoles list (default \"Pelgrid dimmer\")");
    app.add_option("--on-loss", g.onLoss,
                   "hold or zero: what the cards do once every source has gone (default hold)")
        ->check(CLI::IsMember({"hold", "zero"}));
}

void merge(Given& into, const Given& from) {
    auto take = [](auto& a, const auto& b) {
        if (b) {
            a = b;
        }
    };
    take(into.universe, from.universe);
    take(into.address, from.address);
    take(into.patches, from.patches);
    take(into.protocol, from.protocol);
    take(into.bind, from.bind);
    take(into.name, from.name);
    take(into.onLoss, from.onLoss);
}

Parsed ended(common::Ending ending) {
    Parsed p;
    static_cast<common::Ending&>(p) = std::move(ending);
    return p;
}

std::optional<int> number(std::string_view text, int low, int high) {
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size() || value < low || value > high) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

std::optional<Patch> parsePatch(const std::string& text) {
    const std::size_t split = text.find_last_of("= \t");
    if (split == std::string::npos) {
        return std::nullopt;
    }
    std::string card = text.substr(0, split);
    while (!card.empty() && (card.back() == ' ' || card.back() == '\t')) {
        card.pop_back();
    }
    const std::string where = text.substr(split + 1);
    const std::size_t slash = where.find('/');
    if (card.empty() || slash == std::string::npos) {
        return std::nullopt;
    }
    for (const char c : card) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            return std::nullopt;
        }
    }
    const auto universe = number(std::string_view(where).substr(0, slash), 0, kMaxUniverse);
    const auto address = number(std::string_view(where).substr(slash + 1), 1, kMaxAddress);
    if (!universe || !address) {
        return std::nullopt;
    }
    return Patch{std::move(card), static_cast<uint16_t>(*universe),
                 static_cast<uint16_t>(*address)};
}

std::vector<uint16_t> Options::universes() const {
    if (patches.empty()) {
        return {universe};
    }
    std::set<uint16_t> set;
    for (const Patch& p : patches) {
        set.insert(p.universe);
    }
    return {set.begin(), set.end()};
}

Parsed parseOptions(const std::vector<std::string>& args) {
    Given cli;
    Given given;
    const auto line = common::CommandLine::parse(
        args,
        {"pelgrid-dmx",
         "Makes the Pelgrid dimmer cards of this machine dimmers of a lighting network: "
         "sACN (E1.31) and Art-Net receiver.",
         PELGRID_VERSION},
        [&](CLI::App& app) { addOptions(app, cli); },
        [&](CLI::App& app) { addOptions(app, given); });
    if (line.ending()) {
        return ended(*line.ending());
    }
    const auto bad = [&](const char* option, bool fromCli, const std::string& why) {
        return ended(line.bad(option, fromCli, why));
    };
    merge(given, cli);

    Options o;
    o.universe = static_cast<uint16_t>(given.universe.value_or(o.universe));
    o.address = static_cast<uint16_t>(given.address.value_or(o.address));
    const std::string protocol = given.protocol.value_or("both");
    o.sacn = protocol != "artnet";
    o.artNet = protocol != "sacn";
    if (given.patches) {
        const bool fromCli = cli.patches.has_value();
        for (const std::string& text : *given.patches) {
            const auto patch = parsePatch(text);
            if (!patch) {
                return bad("patch", fromCli,
                           "'" + common::printable(text) +
                               "' is not CARD=U/A (universe 0-63999, address 1-510)");
            }
            o.patches.push_back(*patch);
        }
    }
    for (const uint16_t u : o.universes()) {
        const bool fromCli = o.patches.empty() ? cli.universe.has_value() : cli.patches.has_value();
        const char* option = o.patches.empty() ? "universe" : "patch";
        if (!o.sacn && u > kMaxArtNetUniverse) {
            return bad(option, fromCli,
                       "universe " + std::to_string(u) + " is not an Art-Net port-address " +
                           "(0-32767): sACN only");
        }
        if (!o.artNet && u == 0) {
            return bad(option, fromCli, "universe 0 is Art-Net only");
        }
    }
    if (given.bind) {
        in_addr address{};
        if (::inet_pton(AF_INET, given.bind->c_str(), &address) != 1) {
            return bad("bind", cli.bind.has_value(),
                       "'" + common::printable(*given.bind) + "' is not an IPv4 address");
        }
        o.bind = given.bind;
    }
    o.name = given.name.value_or(o.name);
    if (o.name.empty() || o.name.size() > 17 ||
        std::any_of(o.name.begin(), o.name.end(), [](char c) {
            return static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f;
        })) {
        return bad("name", cli.name.has_value(), "must be 1 to 17 printable ASCII characters");
    }
    o.onLoss = given.onLoss.value_or("hold") == "zero" ? OnLoss::Zero : OnLoss::Hold;
    Parsed p;
    p.options = std::move(o);
    return p;
}

}  // namespace dmx
