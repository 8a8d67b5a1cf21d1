#include "Program.h"

#include <QEventLoop>
#include <QTimer>
#include <memory>
#include <ostream>
#include <set>

#include "Bridge.h"
#include "ExitCodes.h"
#include "Log.h"
#include "StopSignals.h"
#include "Topics.h"

namespace mqtt {

Program::Program(const Options& options, hid::HidSystem& system, Log log)
    : Program(options, system, std::move(log), MqttClient::Timing{}) {}

Program::Program(const Options& options, hid::HidSystem& system, Log log, MqttClient::Timing timing)
    : log_(std::move(log)) {
    Topics topics(options.baseTopic, sanitiseLevel(options.clientId), options.discoveryPrefix);
    MqttClient::Settings s;
    s.host = options.broker.host;
    s.port = options.broker.port;
    s.tls = options.broker.tls;
    s.caFile = options.caFile;
    s.username = options.username;
    s.password = options.password;
    s.clientId = options.clientId;
    s.keepalive = options.keepalive;
    if (!options.forget.empty()) {
        // Beside a running bridge of the same id, which it must not push
        // off the broker, and with no will: it speaks for no bridge.
        s.clientId = options.clientId.substr(0, 120) + "-forget";
    } else {
        s.willTopic = topics.bridgeAvailability();
        s.willPayload = "offline";
    }
    client_ = std::make_unique<MqttClient>(s, log_, timing);
    client_->onFatal = [this](int code, const std::string& why) {
        log_(why);
        // Out of the library's callback first.
        QTimer::singleShot(0, client_.get(), [this, code] { finish(code); });
    };
    if (!options.forget.empty()) {
        forget(topics, options.forget);
        return;
    }
    Bridge::Settings settings;
    settings.refreshSeconds = options.refresh;
    bridge_ = std::make_unique<Bridge>(system, *client_, std::move(topics), log_, settings);
}

void Program::forget(const Topics& topics, const std::string& identity) {
    const CardNames names = cardNames(identity, topics.node());
    std::vector<std::string> clear;
    for (const std::string& topic : topics.configs(names.uniqueId)) {
        clear.push_back(topic);
    }
    for (int ch = 0; ch < 3; ++ch) {
        clear.push_back(topics.lightState(names.level, ch));
        clear.push_back(topics.limitState(names.level, ch));
    }
    clear.push_back(topics.cardAvailability(names.level));
    forgetTimeout_ = std::make_unique<QTimer>();
    forgetTimeout_->setSingleShot(true);
    QObject::connect(forgetTimeout_.get(), &QTimer::timeout, [this] {
        log_("the broker was not reached within " + std::to_string(kForgetTimeoutMs / 1000) +
             " s: nothing was cleared");
        client_->stop([this] { finish(kUnavailable); });
    });
    forgetTimeout_->start(kForgetTimeoutMs);
    auto waiting = std::make_shared<std::set<int>>();
    client_->onConnected = [this, clear, identity, waiting] {
        // Empty and retained: the broker deletes what it keeps there, and
        // Home Assistant, told its configs are gone, removes the entities.
        // Done once the broker has acknowledged every one.
        waiting->clear();
        for (const std::string& topic : clear) {
            if (const int id = client_->publish(topic, "", true, 1); id >= 0) {
                waiting->insert(id);
            }
        }
        client_->onPublished = [this, identity, waiting, count = clear.size()](int id) {
            if (waiting->erase(id) == 1 && waiting->empty()) {
                forgetTimeout_->stop();
                log_("card " + identity + " cleared from the broker (" + std::to_string(count) +
                     " topics)");
                client_->stop([this] { finish(kOk); });
            }
        };
    };
}

Program::~Program() {
    forgetTimeout_.reset();
    bridge_.reset();
    client_.reset();
}

bool Program::start() {
    return client_->start();
}

void Program::stop() {
    log_("stopping: the bridge goes offline");
    client_->stop([this] { finish(kOk); });
}

void Program::finish(int code) {
    if (finished_) {
        return;
    }
    finished_ = true;
    if (onFinished) {
        onFinished(code);
    }
}

int run(const std::vector<std::string>& args, hid::HidSystem& system, std::ostream& out,
        std::ostream& err) {
    const Parsed parsed = parseOptions(args);
    if (!parsed.options) {
        return common::finish(parsed, "pelgrid-mqtt", out, err);
    }
    const Log log = common::lineLog(err, "pelgrid-mqtt");
    const Options& o = *parsed.options;
    log(std::string(o.forget.empty() ? "starting" : "forgetting card " + o.forget) + ": broker " +
        (o.broker.tls ? "mqtts://" : "mqtt://") + o.broker.host + ":" +
        std::to_string(o.broker.port) + ", client id " + o.clientId + ", base topic " +
        o.baseTopic + ", discovery prefix " + o.discoveryPrefix +
        (o.forget.empty() ? ", refresh " + std::to_string(o.refresh) + " s" : ""));
    for (const std::string& warning : parsed.warnings) {
        log(warning);
    }
    Program program(o, system, log);
    QEventLoop loop;
    int code = kOk;
    program.onFinished = [&](int c) {
        code = c;
        loop.quit();
    };
    common::StopSignals stopSignals([&program] { program.stop(); });
    if (stopSignals.failed()) {
        log("cannot take SIGTERM and SIGINT (no pipe)");
        return kSystem;
    }
    if (!program.start()) {
        return kSystem;
    }
    loop.exec();
    return code;
}

}  // namespace mqtt
