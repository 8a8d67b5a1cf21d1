// win-hid-probe: runs the HID controller on the Windows HID system, as the
// panel does, and writes what it sees as JSON lines to a file.
//
//   win-hid-probe.exe OUT.jsonl [--seconds N] [--request-status]
//                     [--control FILE] [--beat MS]
//
// One object per line, each flushed at once:
//   {"event":"started"}                         the change watch is set up
//   {"event":"list","reason":"start"|"change","devices":[…]}
//                                               after the first listing and
//                                               after every change event
//   {"event":"unplug","instance":…,"identity":…} the controller's unplug event
//   {"event":"change"}                          the controller's change event
//   {"event":"write","identity":…,"bytes":"00 61 …","fate":"written",
//    "written":9,"error":0,"timedOut":false}
//                                               with --request-status, once
//                                               for each card listed with
//                                               access: the outcome of the
//                                               status request, sent through
//                                               the device's output queue
//                                               (fate written, failed,
//                                               timed-out or replaced)
//   {"event":"data","identity":…,"reportId":0,"bytes":"…"}
//                                               every input report
//   {"event":"beat","lateMs":…}                 with --beat, every MS ms: how
//                                               late the event loop ran the
//                                               timer (a loop held up by a
//                                               write that waits shows here)
//   {"event":"exit"}                            after N seconds (default 60),
//                                               or at "quit"
//   {"event":"closed","ms":…}                   after that, once the controller
//                                               and its devices are closed:
//                                               how long that took
//
// With --control, the probe reads commands appended to FILE, one a line:
//   powers FROM TO [MS]
//                    sends each card held power reports with power A FROM,
//                    FROM+1, … TO (B and C 0), one call each, one every MS
//                    milliseconds (default: all at once), as a slider being
//                    dragged does; each outcome is a "write" line
//   quit             ends the probe as the time limit does
//
// Every device listed is claimed, as the panel's discovery does, so that its
// input reports are read; an unplugged device is released.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QStringList>
#include <QTimer>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <set>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "CardBytes.h"
#include "CardReports.h"
#include "HidDeviceController.h"
#include "WinHidSystem.h"

namespace {

using Json = nlohmann::ordered_json;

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
    QString control;
    int beatMs = 0;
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
        } else if (argument == QLatin1String("--control") && i + 1 < arguments.size()) {
            options.control = arguments[++i];
        } else if (argument == QLatin1String("--beat") && i + 1 < arguments.size()) {
            bool ok = false;
            options.beatMs = arguments[++i].toInt(&ok);
            if (!ok || options.beatMs <= 0) {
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
                            {"bytes", cardbytes::hex({data, size})}});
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

public:
    // Power A from `from` to `to`, one report each, to every card held.
    void sendPowers(int from, int to) {
        for (std::size_t i = 0; i < controller_.count(); ++i) {
            hid::HidDevice& device = *controller_.device(i);
            if (!device.isCheckedOut() || !device.isPluggedIn() || !IsCard(device) ||
                !device.hasReadWriteAccess()) {
                continue;
            }
            for (int power = from; power <= to; ++power) {
                send(device, cardreports::powerReport({static_cast<uint8_t>(power & 0xff), 0, 0}));
            }
        }
    }

private:
    void askStatus(hid::HidDevice& device) { send(device, cardreports::statusRequest()); }

    void send(hid::HidDevice& device, const cardreports::ReportBuffer& report) {
        const hid::HidCaps caps = device.caps().value_or(hid::HidCaps{});
        const std::size_t length =
            std::min<std::size_t>(caps.OutputReportByteLength, report.size());
        Json line{{"event", "write"},
                  {"identity", device.identity()},
                  {"bytes", cardbytes::hex({report.data(), length})}};
        // The outcome comes from the event loop, once the card took the
        // report or the system gave up on it; the device may be gone by then.
        const int refused =
            cardreports::sendReport(device, report, [this, line](const hid::SendOutcome& outcome) {
                Json done = line;
                done["fate"] = fateName(outcome.fate);
                done["written"] = outcome.result.written;
                done["error"] = outcome.result.error;
                done["timedOut"] = outcome.result.timedOut;
                out_.write(done);
            });
        if (refused != 0) {
            line["fate"] = "refused";
            line["written"] = -1;
            line["error"] = refused;
            line["timedOut"] = false;
            out_.write(line);
        }
    }

    static const char* fateName(hid::ReportFate fate) {
        switch (fate) {
            case hid::ReportFate::Written:
                return "written";
            case hid::ReportFate::Failed:
                return "failed";
            case hid::ReportFate::TimedOut:
                return "timed-out";
            case hid::ReportFate::Replaced:
                return "replaced";
        }
        return "?";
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

// Reads the commands appended to the control file, every 100 ms.
class Control {
public:
    Control(const QString& path, Probe& probe, JsonLines& out)
        : file_(path), probe_(probe), out_(out) {
        QObject::connect(&timer_, &QTimer::timeout, [this] { poll(); });
        timer_.start(100);
    }

private:
    void poll() {
        if (!file_.isOpen() && !file_.open(QIODevice::ReadOnly)) {
            return;
        }
        pending_ += file_.readAll();
        qsizetype end = 0;
        while ((end = pending_.indexOf('\n')) >= 0) {
            const QStringList words =
                QString::fromUtf8(pending_.left(end)).split(' ', Qt::SkipEmptyParts);
            pending_.remove(0, end + 1);
            if ((words.size() == 3 || words.size() == 4) && words[0] == QLatin1String("powers")) {
                drag(words[1].toInt(), words[2].toInt(), words.size() == 4 ? words[3].toInt() : 0);
            } else if (words.size() == 1 && words[0] == QLatin1String("quit")) {
                out_.write({{"event", "exit"}});
                QCoreApplication::quit();
            } else if (!words.isEmpty()) {
                out_.write({{"event", "error"}, {"control", words.join(' ').toStdString()}});
            }
        }
    }

    void drag(int from, int to, int everyMs) {
        if (everyMs <= 0) {
            probe_.sendPowers(from, to);
            return;
        }
        for (int power = from; power <= to; ++power) {
            QTimer::singleShot((power - from) * everyMs, &timer_,
                               [this, power] { probe_.sendPowers(power, power); });
        }
    }

    QFile file_;
    Probe& probe_;
    JsonLines& out_;
    QTimer timer_;
    QByteArray pending_;
};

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
    // Sets up the change watch.
    auto controller = std::make_unique<hid::HidDeviceController>(system);
    out.write({{"event", "started"}});
    auto probe = std::make_unique<Probe>(*controller, out, options.requestStatus);
    probe->start();
    std::unique_ptr<Control> control;
    if (!options.control.isEmpty()) {
        control = std::make_unique<Control>(options.control, *probe, out);
    }

    QTimer beat;
    QElapsedTimer sinceBeat;
    if (options.beatMs > 0) {
        QObject::connect(&beat, &QTimer::timeout, [&] {
            out.write({{"event", "beat"}, {"lateMs", sinceBeat.restart() - options.beatMs}});
        });
        beat.setTimerType(Qt::PreciseTimer);
        beat.start(options.beatMs);
        sinceBeat.start();
    }

    QTimer::singleShot(options.seconds * 1000, &app, [&] {
        out.write({{"event", "exit"}});
        QCoreApplication::quit();
    });
    const int status = QCoreApplication::exec();
    // Closing as the panel closes: every device released, a write still in
    // flight left to its handle.
    QElapsedTimer closing;
    closing.start();
    control.reset();
    probe.reset();
    controller.reset();
    out.write({{"event", "closed"}, {"ms", closing.elapsed()}});
    return status;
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
