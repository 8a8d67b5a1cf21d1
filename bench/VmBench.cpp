// Benchmarks on the real hidraw stack, meant for the test VM (bench/vm/run.sh)
// where pelgrid-card-sim provides one virtual card on /dev/uhid. Runs as
// root next to the simulator; every mode prints one line of figures.
//
//   lumistat-bench-vm latency [--samples N]
//       the whole program on hidraw: from right before a key press on the
//       focused power slider of channel A to the return of the power
//       report's write() on the card's node, as the GUI thread hears of it. The card must allow
//       every power (limits 255), so that each key press sends a report.
//   lumistat-bench-vm latency-memory [--samples N]
//       the same on the in-memory system, in the same machine, for the ratio.
//   lumistat-bench-vm roundtrip [--samples N] [--blocks B]
//       status request written -> status report handed to the program,
//       through our controller (the node read on the GUI thread when its
//       socket notifier fires, then the data handler, which writes the next
//       request and returns to the one event loop, as the panel does) against hidapi's C API
//       (hid_write, then a blocking hid_read on the same thread), on the same card, in B
//       alternating blocks each; one of the two has the node open at a time.
#include <hidapi.h>

#include <QApplication>
#include <QEventLoop>
#include <QTest>
#include <QTimer>

#include <cstring>
#include <memory>

#include "BenchUtil.h"
#include "CardBytes.h"
#include "HidDeviceController.h"
#include "LinuxHidSystem.h"

namespace {

constexpr uint16_t kVendor = 0x0000;
constexpr uint16_t kProduct = 0x0016;

// Passes everything through to another system and tells when a write has
// returned.
class TimingSystem : public hid::HidSystem {
public:
    explicit TimingSystem(hid::HidSystem& inner) : inner_(inner) {}

    std::function<void(const uint8_t* data, std::size_t length)> onWritten;

    std::vector<hid::DeviceInfo> enumerate() override { return inner_.enumerate(); }
    hid::OpenResult open(const hid::DeviceInfo& device) override {
        hid::OpenResult result = inner_.open(device);
        if (result.handle) {
            result.handle = std::make_unique<Handle>(*this, std::move(result.handle));
        }
        return result;
    }
    void setChangeCallback(std::function<void()> callback) override {
        inner_.setChangeCallback(std::move(callback));
    }

private:
    class Handle : public hid::HidHandle {
    public:
        Handle(TimingSystem& system, std::unique_ptr<hid::HidHandle> inner)
            : system_(system), inner_(std::move(inner)) {}
        std::size_t maxReportSize() const override { return inner_->maxReportSize(); }
        hid::Waitable waitable() const override { return inner_->waitable(); }
        hid::ReadResult read(std::span<uint8_t> buffer) override { return inner_->read(buffer); }
        void startWrite(std::span<const uint8_t> report) override {
            report_.assign(report.begin(), report.end());
            inner_->startWrite(report);
        }
        hid::Waitable writeWaitable() const override { return inner_->writeWaitable(); }
        // The program hears of the write's end here, on the GUI thread.
        std::optional<hid::WriteResult> finishWrite() override {
            std::optional<hid::WriteResult> result = inner_->finishWrite();
            if (result && system_.onWritten) {
                system_.onWritten(report_.data(), report_.size());
            }
            return result;
        }
        void cancelWrite() override { inner_->cancelWrite(); }

    private:
        TimingSystem& system_;
        std::unique_ptr<hid::HidHandle> inner_;
        std::vector<uint8_t> report_;
    };

    hid::HidSystem& inner_;
};

struct Figures {
    std::vector<double> us;
    void print(const char* what) const {
        std::printf("%s: n=%zu p50_us=%.1f p99_us=%.1f\n", what, us.size(), bench::median(us),
                    bench::quantile(us, 0.99));
        std::fflush(stdout);
    }
};

// Key presses on the focused power slider of channel A; `written` is set
// by the system's write hook when the GUI thread hears that a power
// report's write has ended.
bool sliderLatency(int samples, const bench::Clock::time_point& written, const long& powerReports,
                   Figures& figures) {
    TTrackBar* slider = testutil::window()->TrackBar2;
    testutil::window()->activateWindow();
    slider->setFocus(Qt::TabFocusReason);
    bool right = true;
    for (int i = 0; i < samples; ++i) {
        const long before = powerReports;
        const auto t0 = bench::Clock::now();
        QTest::keyClick(slider, right ? Qt::Key_Right : Qt::Key_Left);
        right = !right;
        // The write ends on the handle's writer thread (hidraw) or at once
        // (in memory); the GUI thread hears of it from its event loop.
        testutil::pumpUntil([&] { return powerReports != before; }, 5000);
        if (powerReports != before + 1) {
            std::fprintf(stderr, "a key press did not send exactly one power report\n");
            return false;
        }
        figures.us.push_back(bench::seconds(written - t0) * 1e6);
        // Let the event loop serve what the key press left behind (repaints),
        // as it would between two presses of a user.
        QCoreApplication::processEvents();
    }
    return true;
}

int latencyHidraw(int samples) {
    hid::LinuxHidSystem hidraw;
    TimingSystem system(hidraw);
    bench::Clock::time_point written{};
    long powerReports = 0;
    system.onWritten = [&](const uint8_t* data, std::size_t length) {
        if (length > 1 && data[1] == 'b') {
            written = bench::Clock::now();
            ++powerReports;
        }
    };
    testutil::launchProgram(system);
    if (!testutil::pumpUntil(
            [] {
                return !testutil::model().startupPending() && testutil::model().statusReceived();
            },
            30000)) {
        std::fprintf(stderr, "latency: no card answered the status request\n");
        return 1;
    }
    Figures figures;
    const bool ok = sliderLatency(samples, written, powerReports, figures);
    testutil::stopProgram();
    if (!ok) {
        return 1;
    }
    figures.print("latency hidraw");
    return 0;
}

int latencyMemory(int samples) {
    Figures figures;
    bool ok = false;
    {
        bench::RunningPanel panel(1, /*limit=*/255, /*power=*/100);
        if (!panel.ok()) {
            std::fprintf(stderr, "latency-memory: the panel did not start\n");
            return 1;
        }
        bench::Clock::time_point written{};
        long powerReports = 0;
        panel.system.setWriteHook([&](const fake::Write& w) {
            if (w.bytes.size() > 1 && w.bytes[1] == 'b') {
                written = bench::Clock::now();
                ++powerReports;
            }
        });
        ok = sliderLatency(samples, written, powerReports, figures);
        panel.system.setWriteHook({});
    }
    if (!ok) {
        return 1;
    }
    figures.print("latency memory");
    return 0;
}

// The status request, as long as the card's output report (at least the
// report ID and the letter).
std::vector<uint8_t> statusRequest(std::size_t length) {
    return cardbytes::statusRequest(std::max<std::size_t>(length, 2));
}

class OurRoundTrip {
public:
    OurRoundTrip() : controller_(system_) {
        controller_.setOnDeviceChange([this] {
            while (hid::HidDevice* d = controller_.claim()) {
                if (d->vendorId() == kVendor && d->productId() == kProduct && card_ == nullptr) {
                    card_ = d;
                }
            }
        });
        // Like the panel, which answers a status report from its data
        // handler and goes back to its one event loop: each report that
        // arrives ends one sample and writes the next request.
        controller_.setOnDeviceData(
            [this](hid::HidDevice& device, uint8_t, const uint8_t*, uint16_t) {
                if (&device != card_ || figures_ == nullptr) {
                    return;
                }
                figures_->us.push_back(bench::seconds(bench::Clock::now() - t0_) * 1e6);
                if (--left_ > 0) {
                    send();
                } else {
                    loop_.quit();
                }
            });
        QObject::connect(&watchdog_, &QTimer::timeout, &loop_, [this] {
            timedOut_ = true;
            loop_.quit();
        });
        watchdog_.setSingleShot(true);
    }

    bool found() {
        testutil::pumpUntil([this] { return card_ != nullptr; }, 30000);
        if (card_ == nullptr) {
            return false;
        }
        const hid::HidCaps caps = card_->caps().value_or(hid::HidCaps{});
        request_ = statusRequest(caps.OutputReportByteLength);
        return true;
    }
    std::size_t requestLength() const { return request_.size(); }
    // Gives the node back, so that only one reader has it open.
    void close() { controller_.release(card_); }
    bool reopen() {
        // The card is the only device handed back: claim() offers it again.
        return controller_.claim() == card_ && card_->hasReadWriteAccess();
    }

    bool run(int samples, Figures& figures) {
        figures_ = &figures;
        left_ = samples;
        watchdog_.start(30000);
        if (send()) {
            loop_.exec();
        }
        watchdog_.stop();
        figures_ = nullptr;
        if (timedOut_) {
            std::fprintf(stderr, "ours: the card stopped answering\n");
        }
        return !timedOut_ && !failed_;
    }

private:
    bool send() {
        t0_ = bench::Clock::now();
        if (card_->send(request_) != 0) {
            std::fprintf(stderr, "ours: the status request was not written\n");
            failed_ = true;
            loop_.quit();
            return false;
        }
        return true;
    }

    hid::LinuxHidSystem system_;
    hid::HidDeviceController controller_;
    hid::HidDevice* card_ = nullptr;
    std::vector<uint8_t> request_;
    QEventLoop loop_;
    QTimer watchdog_;
    Figures* figures_ = nullptr;
    int left_ = 0;
    bench::Clock::time_point t0_{};
    bool timedOut_ = false;
    bool failed_ = false;
};

bool hidapiRoundTrip(const std::string& path, std::size_t length, int samples, Figures& figures) {
    hid_device* device = hid_open_path(path.c_str());
    if (device == nullptr) {
        std::fprintf(stderr, "hidapi: cannot open %s\n", path.c_str());
        return false;
    }
    const std::vector<uint8_t> request = statusRequest(length);
    unsigned char buffer[64];
    bool ok = true;
    for (int i = 0; i < samples; ++i) {
        const auto t0 = bench::Clock::now();
        if (hid_write(device, request.data(), request.size()) < 0) {
            std::fprintf(stderr, "hidapi: the status request was not written\n");
            ok = false;
            break;
        }
        if (hid_read_timeout(device, buffer, sizeof buffer, 30000) <= 0) {
            std::fprintf(stderr, "hidapi: no status report\n");
            ok = false;
            break;
        }
        figures.us.push_back(bench::seconds(bench::Clock::now() - t0) * 1e6);
    }
    hid_close(device);
    return ok;
}

std::string hidapiCardPath() {
    std::string path;
    hid_device_info* list = hid_enumerate(0, 0);  // 0, 0: every device
    for (hid_device_info* d = list; d != nullptr; d = d->next) {
        if (d->vendor_id == kVendor && d->product_id == kProduct) {
            path = d->path;
            break;
        }
    }
    hid_free_enumeration(list);
    return path;
}

constexpr int kWarmUp = 500;

int roundTrip(int samples, int blocks) {
    if (hid_init() != 0) {
        std::fprintf(stderr, "hidapi: hid_init failed\n");
        return 1;
    }
    OurRoundTrip ours;
    if (!ours.found()) {
        std::fprintf(stderr, "roundtrip: no card\n");
        return 1;
    }
    ours.close();
    const std::string path = hidapiCardPath();
    if (path.empty()) {
        std::fprintf(stderr, "roundtrip: hidapi finds no card\n");
        return 1;
    }
    const std::size_t length = ours.requestLength();
    Figures our;
    Figures theirs;
    const int perBlock = std::max(1, samples / blocks);
    // A warm-up of each, not counted: under software emulation the first
    // passes through a code path pay for translating it, and the panel's
    // path goes through more code (the toolkit's event loop) than hidapi's.
    Figures warmUp;
    if (!hidapiRoundTrip(path, length, kWarmUp, warmUp) || !ours.reopen() ||
        !ours.run(kWarmUp, warmUp)) {
        return 1;
    }
    ours.close();
    for (int b = 0; b < blocks; ++b) {
        if (!hidapiRoundTrip(path, length, perBlock, theirs)) {
            return 1;
        }
        if (!ours.reopen() || !ours.run(perBlock, our)) {
            return 1;
        }
        ours.close();
    }
    hid_exit();
    our.print("roundtrip ours");
    theirs.print("roundtrip hidapi");
    std::printf("roundtrip ours/hidapi: p50 %.3f p99 %.3f\n",
                bench::median(our.us) / bench::median(theirs.us),
                bench::quantile(our.us, 0.99) / bench::quantile(theirs.us, 0.99));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr,
                     "usage: lumistat-bench-vm latency|latency-memory|roundtrip [--samples N] "
                     "[--blocks B]\n");
        return 2;
    }
    const std::string mode = argv[1];
    int samples = 2000;
    int blocks = 10;
    for (int i = 2; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--samples") == 0) {
            samples = std::max(1, std::atoi(argv[i + 1]));
        } else if (std::strcmp(argv[i], "--blocks") == 0) {
            blocks = std::max(1, std::atoi(argv[i + 1]));
        }
    }
    if (mode == "latency") {
        return latencyHidraw(samples);
    }
    if (mode == "latency-memory") {
        return latencyMemory(samples);
    }
    if (mode == "roundtrip") {
        return roundTrip(samples, blocks);
    }
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
}
