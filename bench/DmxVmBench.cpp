// pelgrid-dmx's receiver on the real hidraw stack, meant for the test VM
// (bench/vm/run.sh) where pelgrid-card-sim provides one virtual card on
// /dev/uhid with limits 255. Root, next to the simulator.
//
//   pelgrid-dmx-bench-vm [--samples N]
//       frame to card: from the sendto() of an sACN frame (unicast to
//       127.0.0.1, from another thread, one frame every 23 ms as a console
//       at the DMX maximum sends them) to the return of the power report's
//       write() on the card's node, as the receiver's event loop hears of
//       it. Each frame changes the card's channel A.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DmxPackets.h"
#include "LinuxHidSystem.h"
#include "Options.h"
#include "Receiver.h"

namespace {

using Clock = std::chrono::steady_clock;

// Passes everything through to the Linux system and tells when a power
// report's write has ended, on the event loop's thread.
class TimingSystem : public hid::HidSystem {
public:
    explicit TimingSystem(hid::HidSystem& inner) : inner_(inner) {}

    std::mutex mutex;
    Clock::time_point written{};
    std::atomic<long> powerReports{0};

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
            power_ = report.size() > 1 && report[1] == 'b';
            inner_->startWrite(report);
        }
        hid::Waitable writeWaitable() const override { return inner_->writeWaitable(); }
        std::optional<hid::WriteResult> finishWrite() override {
            std::optional<hid::WriteResult> result = inner_->finishWrite();
            if (result && power_) {
                std::lock_guard lock(system_.mutex);
                system_.written = Clock::now();
                ++system_.powerReports;
            }
            return result;
        }
        void cancelWrite() override { inner_->cancelWrite(); }

    private:
        TimingSystem& system_;
        std::unique_ptr<hid::HidHandle> inner_;
        bool power_ = false;
    };

    hid::HidSystem& inner_;
};

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v.at(static_cast<std::size_t>(p * static_cast<double>(v.size() - 1)));
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    int samples = 500;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string(argv[i]) == "--samples") {
            samples = std::atoi(argv[i + 1]);
        }
    }
    hid::LinuxHidSystem hidraw;
    TimingSystem system(hidraw);
    dmx::Options o = *dmx::parseOptions({"--protocol", "sacn"}).options;
    o.sacnPort = 0;
    dmx::Receiver receiver(
        o, system, [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); });
    if (const auto error = receiver.start()) {
        std::fprintf(stderr, "%s\n", error->c_str());
        return 1;
    }
    QEventLoop loop;
    std::vector<double> us;
    int lost = 0;
    std::thread sender([&] {
        std::this_thread::sleep_for(std::chrono::seconds(2));  // the card found and asked
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(receiver.sacnPort());
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        dmxpackets::SacnData d;
        d.cid = dmxpackets::cid(0x42);
        d.slots.assign(512, 0);
        auto next = Clock::now();
        for (int i = 0; i < samples + 20; ++i) {
            d.sequence = static_cast<uint8_t>(i);
            d.slots[0] = static_cast<uint8_t>(1 + i % 250);
            const std::vector<uint8_t> bytes = d.bytes();
            const long before = system.powerReports.load();
            const auto start = Clock::now();
            ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to),
                     sizeof to);
            const auto give = start + std::chrono::seconds(1);
            while (system.powerReports.load() == before && Clock::now() < give) {
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
            std::lock_guard lock(system.mutex);
            if (system.powerReports.load() == before) {
                ++lost;
            } else if (i >= 20) {
                us.push_back(
                    std::chrono::duration<double, std::micro>(system.written - start).count());
            }
            next += std::chrono::microseconds(22727);  // 44 frames/s
            std::this_thread::sleep_until(next);
        }
        ::close(fd);
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    loop.exec();
    sender.join();
    if (us.empty()) {
        std::printf("pelgrid-dmx frame to card on hidraw: no frame reached the card\n");
        return 1;
    }
    std::printf(
        "pelgrid-dmx frame to card on hidraw: n=%zu p50_us=%.1f p99_us=%.1f max_us=%.1f "
        "lost=%d\n",
        us.size(), percentile(us, 0.5), percentile(us, 0.99),
        *std::max_element(us.begin(), us.end()), lost);
    return 0;
}
