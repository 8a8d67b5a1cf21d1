// pelgrid-mqtt as a whole: the MQTT client and the bridge over the cards of
// a HID system, from start to a clean stop. main() runs it on the Linux
// system; the tests run it in process on the in-memory one.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "HidSystem.h"
#include "MqttClient.h"
#include "Options.h"
#include "Topics.h"

class QTimer;

namespace mqtt {

class Bridge;

class Program {
public:
    Program(const Options& options, hid::HidSystem& system, Log log);
    // With the client's waits changed (the benchmarks).
    Program(const Options& options, hid::HidSystem& system, Log log, MqttClient::Timing timing);
    ~Program();
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    // Starts connecting and following the cards; false when the MQTT
    // library cannot be set up.
    bool start();
    // Publishes offline, disconnects, then finishes with 0.
    void stop();
    // How long --forget waits for the broker.
    static constexpr int kForgetTimeoutMs = 30000;

    // Runs once, with the exit code: 0 after stop() (or, with --forget, once
    // the card is cleared), 77 when the broker's certificate does not
    // verify, 69 when --forget did not reach the broker.
    std::function<void(int code)> onFinished;

    MqttClient& client() { return *client_; }

private:
    void finish(int code);
    // --forget: empties every retained topic of the card, then stops.
    void forget(const Topics& topics, const std::string& identity);

    std::unique_ptr<MqttClient> client_;
    std::unique_ptr<Bridge> bridge_;
    Log log_;
    bool finished_ = false;
    std::unique_ptr<QTimer> forgetTimeout_;
};

// The whole program: options, then the bridge until SIGTERM or SIGINT.
// Returns the exit code.
int run(const std::vector<std::string>& args, hid::HidSystem& system, std::ostream& out,
        std::ostream& err);

}  // namespace mqtt
