#include "Program.h"

#include <QEventLoop>
#include <QTimer>
#include <ostream>

#include "Bridge.h"
#include "ExitCodes.h"
#include "Log.h"
#include "StopSignals.h"
#include "Topics.h"

namespace mqtt {

Program::Program(const Options& options, hid::HidSystem& system, Log log) : log_(std::move(log)) {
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
    s.willTopic = topics.bridgeAvailability();
    s.willPayload = "offline";
    client_ = std::make_unique<MqttClient>(s, log_);
    client_->onFatal = [this](int code, const std::string& why) {
        log_(why);
        // Out of the library's callback first.
        QTimer::singleShot(0, client_.get(), [this, code] { finish(code); });
    };
    bridge_ = std::make_unique<Bridge>(system, *client_, std::move(topics), log_);
}

Program::~Program() {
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
        out << parsed.output;
        if (!parsed.error.empty()) {
            err << "pelgrid-mqtt: " << parsed.error << std::endl;
        }
        return parsed.code;
    }
    const Log log = common::lineLog(err, "pelgrid-mqtt");
    const Options& o = *parsed.options;
    log("starting: broker " + std::string(o.broker.tls ? "mqtts://" : "mqtt://") + o.broker.host +
        ":" + std::to_string(o.broker.port) + ", client id " + o.clientId + ", base topic " +
        o.baseTopic + ", discovery prefix " + o.discoveryPrefix);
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
