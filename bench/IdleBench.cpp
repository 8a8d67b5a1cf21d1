// Idle cost: wake-ups per second of the whole panel process while four cards
// are plugged and nothing happens.
//
//   lumistat-bench-idle [--seconds S] [--settle S]
//
// Starts itself twice as a child, once per subject, waits until the child
// says it is ready, lets it settle, and counts the voluntary context switches
// of all its threads (/proc/<pid>/task/*/status) over S seconds (default 10):
//
//   panel    the program on the in-memory system: each held device is
//            waited on through its eventfd, with no timeout
//   polling  the same program on an in-memory system whose devices say they
//            are ready every 100 ms, as a design that polls its devices
//            would (expected: 10 wake-ups/s; the devices' timers run in
//            step, so one wake-up looks at all of them)
//
// Both run on Qt's offscreen platform.
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "BenchUtil.h"

namespace {

// ---------------------------------------------------------------------------
// The polling comparison: an in-memory system whose handles say they are
// ready every 100 ms (a timerfd), so the controller looks for a report of
// each device ten times a second, as a design that polls its devices would.

constexpr int kPollMs = 100;

class PollingSystem : public hid::HidSystem {
public:
    struct Device {
        hid::DeviceInfo info;
        std::deque<std::vector<uint8_t>> input;
    };

    std::string plug(const fake::DeviceSetup& setup) {
        auto device = std::make_shared<Device>();
        device->info.instance = "polling:" + std::to_string(devices_.size() + 1);
        device->info.vendorId = setup.vendorId;
        device->info.productId = setup.productId;
        device->info.driverKey = setup.driverKey;
        device->info.name = setup.name;
        device->info.caps = setup.caps;
        devices_.push_back(device);
        return device->info.instance;
    }
    void inject(const std::string& instance, std::vector<uint8_t> data) {
        for (auto& d : devices_) {
            if (d->info.instance == instance) {
                d->input.push_back(std::move(data));
            }
        }
    }
    bool allRead() const {
        return std::all_of(devices_.begin(), devices_.end(),
                           [](const auto& d) { return d->input.empty(); });
    }

    std::vector<hid::DeviceInfo> enumerate() override {
        std::vector<hid::DeviceInfo> out;
        for (const auto& d : devices_) {
            out.push_back(d->info);
        }
        return out;
    }
    hid::OpenResult open(const hid::DeviceInfo& info) override {
        for (const auto& d : devices_) {
            if (d->info.instance == info.instance) {
                return {hid::OpenStatus::ReadWrite, std::make_unique<Handle>(d)};
            }
        }
        return {};
    }
    void setChangeCallback(std::function<void()>) override {}

private:
    class Handle : public hid::HidHandle {
    public:
        explicit Handle(std::shared_ptr<Device> device)
            : device_(std::move(device)), timer_(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC)) {
            itimerspec every{};
            every.it_interval.tv_nsec = kPollMs * 1000000L;
            every.it_value = every.it_interval;
            timerfd_settime(timer_, 0, &every, nullptr);
        }
        ~Handle() override {
            close(timer_);
            close(never_);
        }

        std::size_t maxReportSize() const override { return 64; }
        hid::Waitable waitable() const override { return timer_; }
        hid::ReadResult read(std::span<uint8_t> buffer) override {
            uint64_t ticks = 0;
            [[maybe_unused]] const ssize_t n = ::read(timer_, &ticks, sizeof ticks);
            hid::ReadResult result;
            result.status = hid::ReadStatus::Empty;
            if (!device_->input.empty()) {
                const std::vector<uint8_t>& report = device_->input.front();
                const std::size_t size = std::min(report.size(), buffer.size());
                std::copy_n(report.begin(), size, buffer.begin());
                result.status = hid::ReadStatus::Report;
                result.data = buffer.first(size);
                device_->input.pop_front();
            }
            return result;
        }
        // Writes end at once; their waitable never fires.
        void startWrite(std::span<const uint8_t> report) override {
            written_ = hid::WriteResult{static_cast<long>(report.size()), 0, false};
        }
        hid::Waitable writeWaitable() const override { return never_; }
        std::optional<hid::WriteResult> finishWrite() override {
            return std::exchange(written_, std::nullopt);
        }
        void cancelWrite() override {}

    private:
        std::shared_ptr<Device> device_;
        const int timer_;
        const int never_ = eventfd(0, EFD_CLOEXEC);
        std::optional<hid::WriteResult> written_;
    };

    std::vector<std::shared_ptr<Device>> devices_;
};

// ---------------------------------------------------------------------------
// The children.

constexpr int kCards = 4;

int runPanel() {
    bench::RunningPanel panel(kCards);
    if (!panel.ok()) {
        std::fprintf(stderr, "the panel did not start\n");
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    return QApplication::exec();
}

int runPolling() {
    PollingSystem system;
    std::vector<std::string> cards;
    for (int i = 1; i <= kCards; ++i) {
        cards.push_back(system.plug(bench::benchCard(i)));
    }
    if (!testutil::startProgram(system)) {
        std::fprintf(stderr, "the panel was never activated\n");
        return 1;
    }
    system.inject(cards.front(), bench::statusReport(200, 100));
    if (!testutil::pumpUntil(
            [&] { return testutil::model().statusReceived() && system.allRead(); })) {
        std::fprintf(stderr, "the status was not taken in\n");
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    const int status = QApplication::exec();
    testutil::stopProgram();
    return status;
}

// ---------------------------------------------------------------------------
// The driver.

struct Sample {
    std::map<std::string, std::pair<std::string, long long>> threads;  // tid -> name, count
    long long total = 0;
};

Sample sample(pid_t pid) {
    Sample s;
    for (const std::string& tid : bench::tasks(pid)) {
        const std::string dir = "/proc/" + std::to_string(pid) + "/task/" + tid;
        std::string name;
        std::ifstream(dir + "/comm") >> name;
        const long long n = bench::procStatusValue(dir + "/status", "voluntary_ctxt_switches");
        if (n >= 0) {
            s.threads[tid] = {name, n};
            s.total += n;
        }
    }
    return s;
}

// Runs one subject; returns its wake-ups per second, or -1.
double measure(const char* self, const char* subject, double secs, double settle) {
    int out[2];
    if (pipe(out) != 0) {
        return -1;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        execl(self, self, "--subject", subject, static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    pollfd fd{out[0], POLLIN, 0};
    char line[64] = {};
    const bool ready = poll(&fd, 1, 60000) > 0 && ::read(out[0], line, sizeof line - 1) > 0 &&
                       std::strncmp(line, "ready", 5) == 0;
    double rate = -1;
    if (ready) {
        std::this_thread::sleep_for(std::chrono::duration<double>(settle));
        const Sample a = sample(pid);
        const auto t0 = bench::Clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(secs));
        const Sample b = sample(pid);
        const double elapsed = bench::seconds(bench::Clock::now() - t0);
        rate = static_cast<double>(b.total - a.total) / elapsed;
        std::printf("%-8s %8.2f wake-ups/s over %.1f s, %zu threads\n", subject, rate, elapsed,
                    b.threads.size());
        for (const auto& [tid, entry] : b.threads) {
            const auto before = a.threads.find(tid);
            const long long n =
                entry.second - (before == a.threads.end() ? 0 : before->second.second);
            if (n != 0) {
                std::printf("         thread %s (%s%s): %.2f/s\n", tid.c_str(), entry.first.c_str(),
                            tid == std::to_string(pid) ? ", GUI" : "",
                            static_cast<double>(n) / elapsed);
            }
        }
    } else {
        std::fprintf(stderr, "%s: the child never got ready\n", subject);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(out[0]);
    return rate;
}

}  // namespace

int main(int argc, char** argv) {
    double secs = 10;
    double settle = 1;
    const char* subject = nullptr;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--seconds") == 0) {
            secs = std::atof(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--settle") == 0) {
            settle = std::atof(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--subject") == 0) {
            subject = argv[i + 1];
        }
    }
    if (subject != nullptr) {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
            qputenv("QT_QPA_PLATFORM", "offscreen");
        }
        QApplication app(argc, argv);
        if (std::strcmp(subject, "panel") == 0) {
            return runPanel();
        }
        if (std::strcmp(subject, "polling") == 0) {
            return runPolling();
        }
        return 2;
    }

    std::printf("==== Idle cost: %d cards plugged, nothing happening, offscreen\n", kCards);
    char self[4096] = {};
    if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) {
        return 1;
    }
    const double ours = measure(self, "panel", secs, settle);
    const double polling = measure(self, "polling", secs, settle);
    if (ours < 0 || polling < 0) {
        return 1;
    }
    std::printf("panel %.2f wake-ups/s, polling every 100 ms %.2f wake-ups/s\n", ours, polling);
    return 0;
}
