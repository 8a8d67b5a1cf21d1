// win-hid-probe: runs the HID controller on the Windows HID system, as the
// panel does, and writes what it sees as JSON lines to a file.
//
//   win-hid-probe.exe OUT.jsonl [--seconds N] [--request-status]
//
// One object per line, each flushed at once:
//   {"event":"started"}                         the change watch is set up
//   {"event":"list","reason":"start"|"change","devices":[…]}
//                                               after the first listing and
//                                               after every change event
//   {"event":"unplug","instance":…,"identity":…} the controller's unplug event
//   {"event":"change"}                          the controller's change event
//   {"event":"write","identity":…,"bytes":"00 61 …","written":9,"error":0}
//                                               with --request-status, once
//                                               for each card listed with
//                                               access: the status request
//   {"event":"data","identity":…,"reportId":0,"bytes":"…"}
//                                               every input report
//   {"event":"exit"}                            after N seconds (default 60)
//
// Every device listed is claimed, as the panel's discovery does, so that its
// input reports are read; an unplugged device is released.
#include <QCoreApplication>
#include <QFile>
#include <QStringList>
#include <QTimer>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <set>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "CardReports.h"
#include "HidDeviceController.h"
#include "WinHidSystem.h"

namespace {

using Json = nlohmann::ordered_json;

std::string hexBytes(std::span<const uint8_t> bytes) {
    std::string text;
    for (const uint8_t byte : bytes) {
        char two[4];
        std::snprintf(two, sizeof two, "%02x", byte);
        if (!text.empty()) {
            text += ' ';
        }
        text += two;
    }
    return text;
}

class JsonLines {
public:
    explicit JsonLines(const QString& path) : file_(path) {}
    bool open() { return file_.open(QIODevice::WriteOnly | QIODevice::Truncate); }

    void write(const Json& line) {
        const std::string text = line.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
        file_.write(text.data(), static_cast<qint64>(text.size()));
        file_.flush();
    }

private:
    QFile file_;
};

Json describe(const hid::HidDevice& device) {
    const bool haveCaps = device.caps().has_value();
    const hid::HidCaps caps = device.caps().value_or(hid::HidCaps{});
    const auto length = [haveCaps](uint16_t value) { return haveCaps ? Json(value) : Json(); };
    return Json{{"instance", device.instance()},
                {"path", device.path()},
                {"vendor", device.vendorId()},
                {"product", device.productId()},
                {"version", device.version()},
                {"driverKey", device.driverKey()},
                {"cardNumber", CardNumber(device)},
                {"input", length(caps.InputReportByteLength)},
                {"output", length(caps.OutputReportByteLength)},
                {"feature", length(caps.FeatureReportByteLength)},
                {"name", device.productName()},
                {"identity", device.identity()},
                {"access", device.hasReadWriteAccess()}};
}

struct Options {
    QString out;
    int seconds = 60;
    bool requestStatus = false;
};

bool parse(const QStringList& arguments, Options& options) {
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString& argument = arguments[i];
        if (argument == QLatin1String("--request-status")) {
            options.requestStatus = true;
        } else if (argument == QLatin1String("--seconds") && i + 1 < arguments.size()) {
            bool ok = false;
            options.seconds = arguments[++i].toInt(&ok);
            if (!ok || options.seconds < 0) {
                return false;
            }
        } else if (options.out.isEmpty() && !argument.startsWith(QLatin1String("--"))) {
            options.out = argument;
        } else {
            return false;
        }
    }
    return !options.out.isEmpty();
}

class Probe {
public:
    Probe(hid::HidDeviceController& controller, JsonLines& out, bool requestStatus)
        : controller_(controller), out_(out), requestStatus_(requestStatus) {}

    void start() {
        controller_.setOnDeviceUnplug([this](hid::HidDevice& device) { unplugged(device); });
        controller_.setOnDeviceData(
            [this](hid::HidDevice& device, uint8_t reportId, const uint8_t* data, uint16_t size) {
                out_.write({{"event", "data"},
                            {"identity", device.identity()},
                            {"reportId", reportId},
                            {"bytes", hexBytes({data, size})}});
            });
        // Attaching the change handler lists the devices at once; a change
        // event from that first listing is written, its list comes after.
        starting_ = true;
        controller_.setOnDeviceChange([this] { changed(); });
        starting_ = false;
        list("start");
        takeNewDevices();
    }

private:
    void changed() {
        out_.write({{"event", "change"}});
        if (starting_) {
            return;
        }
        list("change");
        takeNewDevices();
    }

    void unplugged(hid::HidDevice& device) {
        out_.write({{"event", "unplug"},
                    {"instance", device.instance()},
                    {"identity", device.identity()}});
        asked_.erase(&device);
        if (device.isCheckedOut()) {
            controller_.release(&device);
        }
    }

    void takeNewDevices() {
        while (hid::HidDevice* device = controller_.claim()) {
            if (requestStatus_ && IsCard(*device) && device->hasReadWriteAccess() &&
                asked_.insert(device).second) {
                askStatus(*device);
            }
        }
    }

    void askStatus(hid::HidDevice& device) {
        const cardreports::ReportBuffer report = cardreports::statusRequest();
        const hid::WriteResult result = cardreports::writeReport(device, report);
        const hid::HidCaps caps = device.caps().value_or(hid::HidCaps{});
        const std::size_t length =
            std::min<std::size_t>(caps.OutputReportByteLength, report.size());
        out_.write({{"event", "write"},
                    {"identity", device.identity()},
                    {"bytes", hexBytes({report.data(), length})},
                    {"written", result.written},
                    {"error", result.error}});
    }

    void list(const char* reason) {
        Json devices = Json::array();
        for (std::size_t i = 0; i < controller_.count(); ++i) {
            const hid::HidDevice& device = *controller_.device(i);
            if (device.isPluggedIn()) {
                devices.push_back(describe(device));
            }
        }
        out_.write({{"event", "list"}, {"reason", reason}, {"devices", devices}});
    }

    hid::HidDeviceController& controller_;
    JsonLines& out_;
    const bool requestStatus_;
    bool starting_ = false;
    std::set<const hid::HidDevice*> asked_;
};

}  // namespace

namespace {

int run(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    Options options;
    if (!parse(QCoreApplication::arguments(), options)) {
        std::fprintf(stderr, "usage: win-hid-probe OUT.jsonl [--seconds N] [--request-status]\n");
        return 2;
    }
    JsonLines out(options.out);
    if (!out.open()) {
        std::fprintf(stderr, "win-hid-probe: cannot write %s\n", qPrintable(options.out));
        return 1;
    }

    hid::WinHidSystem system;
    hid::HidDeviceController controller(system);  // sets up the change watch
    out.write({{"event", "started"}});
    Probe probe(controller, out, options.requestStatus);
    probe.start();

    QTimer::singleShot(options.seconds * 1000, &app, [&] {
        out.write({{"event", "exit"}});
        QCoreApplication::quit();
    });
    return QCoreApplication::exec();
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "win-hid-probe: %s\n", e.what());
        return 1;
    }
}
