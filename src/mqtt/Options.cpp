#include "Options.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QCryptographicHash>

#include <CLI/CLI.hpp>
#include <climits>
#include <fstream>
#include <iterator>

#include "ExitCodes.h"

namespace mqtt {

namespace {

// Every option as given, before defaults: what the command line gives wins
// over what the file gives, which wins over the defaults.
struct Given {
    std::optional<std::string> broker;
    std::optional<std::string> username;
    std::optional<std::string> passwordFile;
    std::optional<std::string> caFile;
    std::optional<std::string> clientId;
    std::optional<std::string> baseTopic;
    std::optional<std::string> discoveryPrefix;
    std::optional<int> keepalive;
    std::optional<int> refresh;
};

void addOptions(CLI::App& app, Given& g) {
    app.add_option("--broker", g.broker, "mqtt://HOST[:PORT] or mqtts://HOST[:PORT]");
    app.add_option("--username", g.username, "user name for the broker");
    app.add_option("--password-file", g.passwordFile, "file whose first line is the password");
    app.add_option("--ca-file", g.caFile, "certificate authorities for mqtts (PEM)");
    app.add_option("--client-id", g.clientId,
                   "MQTT client id (default pelgrid-mqtt-HOSTNAME-XXXXXXXX, from the machine id)");
    app.add_option("--base-topic", g.baseTopic, "first level of every topic (default pelgrid)");
    app.add_option("--discovery-prefix", g.discoveryPrefix,
                   "Home Assistant's discovery prefix (default homeassistant)");
    app.add_option("--keepalive", g.keepalive, "seconds between keepalive pings (default 60)")
        ->check(CLI::Range(5, 65535));
    app.add_option("--refresh", g.refresh,
                   "seconds between status requests to each card (default 60, 0: never)")
        ->check(CLI::Range(0, 86400));
}

void merge(Given& into, const Given& from) {
    auto take = [](auto& a, const auto& b) {
        if (b) {
            a = b;
        }
    };
    take(into.broker, from.broker);
    take(into.username, from.username);
    take(into.passwordFile, from.passwordFile);
    take(into.caFile, from.caFile);
    take(into.clientId, from.clientId);
    take(into.baseTopic, from.baseTopic);
    take(into.discoveryPrefix, from.discoveryPrefix);
    take(into.keepalive, from.keepalive);
    take(into.refresh, from.refresh);
}

Parsed ended(common::Ending ending) {
    Parsed p;
    static_cast<common::Ending&>(p) = std::move(ending);
    return p;
}

Parsed failure(int code, std::string error) {
    return ended(common::Ending{code, {}, std::move(error)});
}

// A topic prefix: levels of printable characters without the wildcards,
// no empty level, no leading or trailing slash, not starting with $.
bool validPrefix(const std::string& topic) {
    if (topic.empty() || topic.front() == '/' || topic.back() == '/' || topic.front() == '$' ||
        topic.find("//") != std::string::npos) {
        return false;
    }
    for (const char c : topic) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '+' || c == '#' || u < 0x20 || u == 0x7f) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::optional<BrokerAddress> parseBrokerUrl(const std::string& url) {
    BrokerAddress address;
    std::string rest;
    if (url.rfind("mqtt://", 0) == 0) {
        rest = url.substr(7);
        address.port = 1883;
    } else if (url.rfind("mqtts://", 0) == 0) {
        rest = url.substr(8);
        address.port = 8883;
        address.tls = true;
    } else {
        return std::nullopt;
    }
    if (!rest.empty() && rest.back() == '/') {
        rest.pop_back();
    }
    std::string host = rest;
    std::string port;
    if (!rest.empty() && rest.front() == '[') {  // [v6 address]:port
        const std::size_t close = rest.find(']');
        if (close == std::string::npos) {
            return std::nullopt;
        }
        host = rest.substr(1, close - 1);
        const std::string after = rest.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') {
                return std::nullopt;
            }
            port = after.substr(1);
            if (port.empty()) {
                return std::nullopt;
            }
        }
    } else if (const std::size_t colon = rest.rfind(':'); colon != std::string::npos) {
        host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
        if (port.empty()) {
            return std::nullopt;
        }
    }
    if (host.empty() || host.find_first_of("/@?# ") != std::string::npos) {
        return std::nullopt;
    }
    if (!port.empty()) {
        if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) {
            return std::nullopt;
        }
        const int p = std::stoi(port);
        if (p < 1 || p > 65535) {
            return std::nullopt;
        }
        address.port = p;
    }
    address.host = host;
    return address;
}

std::string defaultClientId(const std::string& machineIdFile) {
    char host[HOST_NAME_MAX + 1] = {};
    std::string id = "pelgrid-mqtt";
    if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') {
        id += std::string("-") + host;
    }
    std::ifstream in(machineIdFile);
    std::string machineId;
    std::getline(in, machineId);
    if (machineId.size() == 32 &&
        machineId.find_first_not_of("0123456789abcdef") == std::string::npos) {
        // Keyed with the program's name, as machine ids are meant to be
        // used: the digits tell nothing of the id to whoever reads topics.
        QCryptographicHash hash(QCryptographicHash::Sha256);
        hash.addData(QByteArrayView("pelgrid-mqtt client id\n"));
        hash.addData(QByteArrayView(machineId.data(), static_cast<qsizetype>(machineId.size())));
        id += "-" + hash.result().toHex().left(8).toStdString();
    }
    return id;
}

Parsed parseOptions(const std::vector<std::string>& args) {
    Given cli;
    Given given;
    std::string forget;
    const auto line = common::CommandLine::parse(
        args,
        {"pelgrid-mqtt",
         "Connects the Pelgrid dimmer cards of this machine to an MQTT broker and "
         "announces them to Home Assistant.",
         PELGRID_VERSION},
        [&](CLI::App& app) { addOptions(app, cli); },
        [&](CLI::App& app) { addOptions(app, given); },
        [&](CLI::App& app) {
            app.add_option("--forget", forget,
                           "clear the card with this identity (serial or port) from the broker, "
                           "so that Home Assistant drops it, and exit");
        });
    if (line.ending()) {
        return ended(*line.ending());
    }
    // What a value names and the code a bad one gives depends on where it
    // came from.
    const auto bad = [&](const char* option, bool fromCli, const std::string& why) {
        return ended(line.bad(option, fromCli, why));
    };
    merge(given, cli);

    Options o;
    std::vector<std::string> warnings;
    if (!given.broker) {
        return failure(kUsage,
                       "no broker: give --broker mqtt://HOST:PORT (or broker = ... in --config)");
    }
    const auto broker = parseBrokerUrl(*given.broker);
    if (!broker) {
        return bad("broker", cli.broker.has_value(),
                   "'" + *given.broker + "' is not mqtt://HOST[:PORT] or mqtts://HOST[:PORT]");
    }
    o.broker = *broker;
    o.username = given.username.value_or("");
    o.caFile = given.caFile.value_or("");
    o.clientId = given.clientId.value_or(defaultClientId());
    if (o.clientId.empty() || o.clientId.size() > 128) {
        return bad("client-id", cli.clientId.has_value(), "must be 1 to 128 characters");
    }
    o.baseTopic = given.baseTopic.value_or(o.baseTopic);
    if (!validPrefix(o.baseTopic)) {
        return bad("base-topic", cli.baseTopic.has_value(),
                   "'" + o.baseTopic + "' is not a topic (no +, #, empty levels or leading $)");
    }
    o.discoveryPrefix = given.discoveryPrefix.value_or(o.discoveryPrefix);
    if (!validPrefix(o.discoveryPrefix)) {
        return bad(
            "discovery-prefix", cli.discoveryPrefix.has_value(),
            "'" + o.discoveryPrefix + "' is not a topic (no +, #, empty levels or leading $)");
    }
    o.keepalive = given.keepalive.value_or(o.keepalive);
    o.refresh = given.refresh.value_or(o.refresh);
    o.forget = forget;
    if (!o.caFile.empty() && !o.broker.tls) {
        return bad("ca-file", cli.caFile.has_value(), "is for mqtts:// brokers only");
    }
    if (!o.caFile.empty()) {
        // The library says only "TLS error" for a file it cannot use, as it
        // does for a broker's certificate it refuses; a file with no
        // certificate in it is a configuration error, told apart here.
        std::ifstream in(o.caFile);
        const std::string text((std::istreambuf_iterator<char>(in)), {});
        if (!in.good() && !in.eof()) {
            return failure(kConfig, "cannot read the CA file " + o.caFile);
        }
        if (text.find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
            return failure(kConfig, "the CA file " + o.caFile + " holds no PEM certificate");
        }
    }
    if (given.passwordFile) {
        if (o.username.empty()) {
            return bad("password-file", cli.passwordFile.has_value(), "needs --username too");
        }
        std::ifstream in(*given.passwordFile);
        if (!in) {
            return failure(kConfig, "cannot read the password file " + *given.passwordFile);
        }
        std::getline(in, o.password);
        struct stat st {};
        if (::stat(given.passwordFile->c_str(), &st) == 0 && (st.st_mode & S_IROTH) != 0) {
            warnings.push_back("the password file " + *given.passwordFile +
                               " is readable by every user: chmod o-r it");
        }
        if (!o.password.empty() && o.password.back() == '\r') {
            o.password.pop_back();
        }
    }
    Parsed p;
    p.options = std::move(o);
    p.warnings = std::move(warnings);
    return p;
}

}  // namespace mqtt
