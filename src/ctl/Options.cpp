#include "Options.h"

#include <QCommandLineParser>

#include <array>

namespace ctl {

namespace {

constexpr int kMaxTimeoutMs = 3600000;
// The longest transition Home Assistant sends a light, and so a wake-up
// light's: 6553 s (109 minutes).
constexpr std::chrono::milliseconds kMaxFade = std::chrono::seconds(6553);

struct CommandInfo {
    const char* name;
    Command command;
    // Options besides --json (and --help) that the command takes.
    std::array<const char*, 5> options;
};

const CommandInfo kCommands[] = {
    {"list", Command::List, {}},
    {"status", Command::Status, {"card", "timeout"}},
    {"set", Command::Set, {"card", "power", "limit", "timeout", "fade"}},
    {"watch", Command::Watch, {}},
};

bool takes(const CommandInfo& command, const QString& option) {
    for (const char* name : command.options) {
        if (name != nullptr && option == QLatin1String(name)) {
            return true;
        }
    }
    return false;
}

// Qt's "Unknown option 'x'." as a clause of our own message.
std::string clause(const QString& text) {
    std::string s = text.toStdString();
    if (!s.empty() && s.back() == '.') {
        s.pop_back();
    }
    if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') {
        s[0] = static_cast<char>(s[0] - 'A' + 'a');
    }
    return s;
}

Parsed failure(std::string message) {
    Parsed parsed;
    parsed.error = std::move(message);
    return parsed;
}

}  // namespace

std::string helpText() {
    return "Usage: pelgrid-ctl [--json] COMMAND [OPTIONS]\n"
           "Sets and reads Pelgrid USB dimmer cards.\n"
           "\n"
           "Commands:\n"
           "  list                 the cards present: identity, node, name, access, number\n"
           "  status [--card ID]   ask a card for its status; print its limits and powers\n"
           "  set [--card ID] [--power A=N,B=N,C=N] [--limit A=N,B=N,C=N] [--fade TIME]\n"
           "                       change powers and limits (0 to 255); every power stays\n"
           "                       at or below its limit; prints the status read back\n"
           "  watch                cards arriving and leaving, and every status report,\n"
           "                       until interrupted\n"
           "\n"
           "Options:\n"
           "  --card ID            the card's identity or node, as 'list' prints them;\n"
           "                       without it, the one card present\n"
           "  --power A=N,...      the powers of the channels named\n"
           "  --limit A=N,...      the limits of the channels named\n"
           "  --fade TIME          move the powers to their targets linearly over TIME\n"
           "                       (500ms, 2s, 1.5s, 1m; at most 6553s); limits change\n"
           "                       at once\n"
           "  --timeout MS         how long to wait for a status report (default 1000)\n"
           "  --json               one JSON object per line\n"
           "  -h, --help           this text\n"
           "  --version            the program's version\n"
           "\n"
           "See pelgrid-ctl(1) for the output, the JSON fields and the exit codes.\n";
}

Parsed parseArguments(const QStringList& arguments) {
    QCommandLineParser parser;
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption card(QStringLiteral("card"), {}, QStringLiteral("ID"));
    const QCommandLineOption power(QStringLiteral("power"), {}, QStringLiteral("A=N,B=N,C=N"));
    const QCommandLineOption limit(QStringLiteral("limit"), {}, QStringLiteral("A=N,B=N,C=N"));
    const QCommandLineOption timeout(QStringLiteral("timeout"), {}, QStringLiteral("MS"));
    const QCommandLineOption fade(QStringLiteral("fade"), {}, QStringLiteral("TIME"));
    const QCommandLineOption json(QStringLiteral("json"));
    const QCommandLineOption help(QStringList{QStringLiteral("h"), QStringLiteral("help")});
    const QCommandLineOption version(QStringLiteral("version"));
    parser.addOptions({card, power, limit, timeout, fade, json, help, version});

    if (!parser.parse(arguments)) {
        return failure(clause(parser.errorText()));
    }
    if (parser.isSet(help)) {
        Parsed parsed;
        parsed.text = helpText();
        return parsed;
    }
    if (parser.isSet(version)) {
        Parsed parsed;
        parsed.text = "pelgrid-ctl " PELGRID_VERSION "\n";
        return parsed;
    }

    const QStringList positional = parser.positionalArguments();
    if (positional.isEmpty()) {
        return failure("no command given: the commands are list, status, set and watch");
    }
    const CommandInfo* command = nullptr;
    for (const CommandInfo& c : kCommands) {
        if (positional[0] == QLatin1String(c.name)) {
            command = &c;
        }
    }
    if (command == nullptr) {
        return failure("unknown command '" + positional[0].toStdString() +
                       "': the commands are list, status, set and watch");
    }
    if (positional.size() > 1) {
        return failure("unexpected argument '" + positional[1].toStdString() + "' after '" +
                       command->name + "'");
    }
    for (const QString& name : parser.optionNames()) {
        if (name == QLatin1String("json")) {
            continue;
        }
        if (!takes(*command, name)) {
            return failure("'" + std::string(command->name) + "' takes no --" + name.toStdString());
        }
    }

    Options options;
    options.command = command->command;
    options.json = parser.isSet(json);
    for (const QCommandLineOption* once : {&card, &timeout, &fade}) {
        if (parser.values(*once).size() > 1) {
            return failure("--" + once->names().first().toStdString() + " is given twice");
        }
    }
    if (parser.isSet(card)) {
        options.card = parser.value(card).toStdString();
        if (options.card->empty()) {
            return failure("--card needs the identity or node that 'pelgrid-ctl list' prints");
        }
    }
    if (parser.isSet(timeout)) {
        const std::string text = parser.value(timeout).toStdString();
        long ms = 0;
        for (const char c : text) {
            ms = c >= '0' && c <= '9' && ms <= kMaxTimeoutMs ? ms * 10 + (c - '0') : -1;
            if (ms < 0) {
                break;
            }
        }
        if (text.empty() || ms < 1 || ms > kMaxTimeoutMs) {
            return failure("--timeout '" + text +
                           "' is not a number of milliseconds from 1 to 3600000");
        }
        options.timeoutMs = static_cast<int>(ms);
    }
    for (const QString& text : parser.values(power)) {
        if (auto error = parseChannelValues(text.toStdString(), "power", options.powers)) {
            return failure(*error);
        }
    }
    for (const QString& text : parser.values(limit)) {
        if (auto error = parseChannelValues(text.toStdString(), "limit", options.limits)) {
            return failure(*error);
        }
    }
    if (options.command == Command::Set && !parser.isSet(power) && !parser.isSet(limit)) {
        return failure("'set' needs --power or --limit, or both");
    }
    if (parser.isSet(fade)) {
        const std::string text = parser.value(fade).toStdString();
        const auto time = parseFadeTime(text);
        if (!time) {
            return failure("--fade '" + text +
                           "' is not a time: a number and its unit, ms, s or m (500ms, 1.5s, "
                           "1m), at most 6553s");
        }
        if (!parser.isSet(power)) {
            return failure("--fade needs --power: the powers fade, limits change at once");
        }
        options.fade = *time;
    }

    Parsed parsed;
    parsed.options = options;
    return parsed;
}

std::optional<std::chrono::milliseconds> parseFadeTime(std::string_view text) {
    // In microseconds while it is read: "1.0005s" is 1000.5 ms, then rounded.
    struct Unit {
        std::string_view name;
        int64_t micros;
    };
    static constexpr Unit kUnits[] = {{"ms", 1000}, {"s", 1000000}, {"m", 60000000}};
    std::size_t digitsEnd = 0;
    while (digitsEnd < text.size() &&
           ((text[digitsEnd] >= '0' && text[digitsEnd] <= '9') || text[digitsEnd] == '.')) {
        ++digitsEnd;
    }
    const std::string_view number = text.substr(0, digitsEnd);
    const std::string_view unitName = text.substr(digitsEnd);
    const Unit* unit = nullptr;
    for (const Unit& u : kUnits) {
        if (unitName == u.name) {
            unit = &u;
        }
    }
    const std::size_t point = number.find('.');
    const std::string_view whole = number.substr(0, point);
    const std::string_view fraction =
        point == std::string_view::npos ? std::string_view{} : number.substr(point + 1);
    if (unit == nullptr || (whole.empty() && fraction.empty()) ||
        fraction.find('.') != std::string_view::npos ||
        (point != std::string_view::npos && fraction.empty())) {
        return std::nullopt;
    }
    const int64_t limit = std::chrono::microseconds(kMaxFade).count();
    int64_t count = 0;
    for (const char c : whole) {
        count = count * 10 + (c - '0');
        if (count * unit->micros > limit) {
            return std::nullopt;  // over the limit already (and no overflow)
        }
    }
    int64_t micros = count * unit->micros;
    // Each digit after the point weighs a tenth of the one before; below a
    // microsecond they no longer count.
    int64_t weight = unit->micros;
    for (const char c : fraction) {
        weight /= 10;
        micros += (c - '0') * weight;
    }
    if (micros > limit) {
        return std::nullopt;
    }
    return std::chrono::milliseconds((micros + 500) / 1000);
}

}  // namespace ctl
