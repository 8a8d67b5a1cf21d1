// pelgrid-mqtt's options: from the command line and from a configuration
// file whose keys are the long option names ("broker = mqtts://host:8883").
// The command line wins over the file.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "CommandLine.h"

namespace mqtt {

// Where the broker is: mqtt://HOST[:PORT] (1883) or mqtts://HOST[:PORT] (8883).
struct BrokerAddress {
    std::string host;
    int port = 0;
    bool tls = false;
};
std::optional<BrokerAddress> parseBrokerUrl(const std::string& url);

struct Options {
    BrokerAddress broker;
    std::string username;  // empty: no username
    std::string password;  // read from the password file; never logged
    std::string caFile;    // empty: the system's certificate authorities
    std::string clientId;
    std::string baseTopic = "pelgrid";
    std::string discoveryPrefix = "homeassistant";
    int keepalive = 60;
    // Seconds between the status requests that keep Home Assistant true to
    // changes made with other programs; 0: never.
    int refresh = 60;
    // Not empty: clear this card (its identity) from the broker and exit.
    std::string forget;
};

// The exit code, output and error line are for when the bridge should not run.
struct Parsed : common::Ending {
    std::optional<Options> options;  // set when the bridge should run
    // Lines to log when the bridge starts (a password file others may read).
    std::vector<std::string> warnings;
};

// Parses the arguments (without the program name), reads the configuration
// file that --config names, if any, and the password file. Bad options give
// 64, a bad or unreadable configuration or password file 78.
Parsed parseOptions(const std::vector<std::string>& args);

// The default client id: pelgrid-mqtt-<host name>-<8 hex digits>, the digits
// a hash of this installation's machine id (never the id itself, which is
// meant to stay private), so that two machines cloned from one image with
// the same host name still differ once the clone's machine id was made
// anew. Without a machine id: pelgrid-mqtt-<host name>.
std::string defaultClientId(const std::string& machineIdFile = "/etc/machine-id");

}  // namespace mqtt
