// Cards that stop taking reports, or take them slowly, under the whole
// program, in process, on real descriptors: each card is one end of a
// SOCK_SEQPACKET socket pair (one report per read and write, as on hidraw),
// whose other end the program holds through the Linux hidraw handle and so
// writes from the handle's writer thread exactly as it writes a node. A card
// thread on the far end takes reports at the card's pace and answers status
// requests; the socket's small send buffer takes a few reports, as a USB
// card's endpoint does, and then a write waits until the card reads again.
//
//   lumistat-bench-stall [--seconds S]
//
// Scenarios (S seconds each, default 10; the drag at 100 notifications a
// second from a timer that presses Right and Left on the power A slider):
//   stalled    the current card takes no reports at all; a key press on the
//              slider every 500 ms (about what a user does)
//   slow       the current card takes one report per 50 ms; the drag
//   healthy    the card takes every report at once; the drag
//   inline     the same, with each write made on the GUI thread itself (as
//              before the writer threads): the cost of the thread hop
// Figures per scenario:
//   gui_in_writes  the GUI thread's time inside the handle's write calls
//                  (start, finish, cancel) against the wall time
//   loop_p50/p99   how late the drag's (or key press's) timer ran, plus the
//                  time its key press took: the event loop's latency (the
//                  timer is armed again after each press, so the drag runs
//                  at up to 100 notifications a second)
//   notifications  power reports the panel asked for; received: those the
//                  card read; last_exact: the card's last power A is the
//                  slider's
//   key_to_card    (healthy) key press to the card thread reading the report
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "BenchUtil.h"
#include "HidrawHandle.h"

namespace {

enum class Pace { AtOnce, OnePer50ms, Never };

// One card on the far end of a socket pair.
class SocketCard {
public:
    explicit SocketCard(int fd) : fd_(fd) {}
    ~SocketCard() { stop(); }
    SocketCard(const SocketCard&) = delete;
    SocketCard& operator=(const SocketCard&) = delete;

    void start() {
        thread_ = std::thread([this] { run(); });
    }
    void stop() {
        if (thread_.joinable()) {
            stopping_ = true;
            thread_.join();
        }
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    void setPace(Pace pace) { pace_ = pace; }
    long powerReports() const { return powerReports_; }
    int lastPowerA() const { return lastPowerA_; }
    int64_t lastPowerAt() const { return lastPowerAt_; }

private:
    void run() {
        uint8_t report[64];
        while (!stopping_) {
            if (pace_ == Pace::Never) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) != 1) {
                continue;
            }
            const ssize_t n = ::read(fd_, report, sizeof report);
            if (n <= 1) {
                continue;
            }
            const int64_t at = bench::monotonicNs();
            if (report[1] == 'a') {
                const uint8_t status[9] = {0, 0, 255, 255, 255, 100, 100, 100, 0};
                (void)!::write(fd_, status + 1, sizeof status - 1);
            } else if (report[1] == 'b' && n >= 6) {
                lastPowerA_ = report[5];
                lastPowerAt_ = at;
                ++powerReports_;
            }
            if (pace_ == Pace::OnePer50ms) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
    }

    int fd_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<Pace> pace_{Pace::AtOnce};
    std::atomic<long> powerReports_{0};
    std::atomic<int> lastPowerA_{-1};
    std::atomic<int64_t> lastPowerAt_{0};
};

// Counts the GUI thread's time inside the write calls of every handle.
struct WriteClock {
    double seconds = 0;
};

// With `inline`, a write runs on the calling (GUI) thread and ends before
// startWrite() returns, as the synchronous writes before the writer threads
// did: the comparison for the thread hop's cost.
class TimedHandle : public hid::HidHandle {
public:
    TimedHandle(std::unique_ptr<hid::HidHandle> inner, int fd, bool inlineWrites, WriteClock& clock)
        : inner_(std::move(inner)), fd_(fd), inline_(inlineWrites), clock_(clock) {}
    std::size_t maxReportSize() const override { return inner_->maxReportSize(); }
    hid::Waitable waitable() const override { return inner_->waitable(); }
    hid::ReadResult read(std::span<uint8_t> buffer) override { return inner_->read(buffer); }
    void startWrite(std::span<const uint8_t> report) override {
        const auto t0 = bench::Clock::now();
        if (inline_) {
            pollfd p{fd_, POLLOUT, 0};
            ssize_t n;
            while ((n = ::write(fd_, report.data(), report.size())) < 0 && errno == EAGAIN) {
                ::poll(&p, 1, -1);
            }
            done_ = hid::WriteResult{static_cast<long>(n), n < 0 ? errno : 0, false};
        } else {
            inner_->startWrite(report);
        }
        clock_.seconds += bench::seconds(bench::Clock::now() - t0);
    }
    hid::Waitable writeWaitable() const override { return inner_->writeWaitable(); }
    std::optional<hid::WriteResult> finishWrite() override {
        if (inline_) {
            return std::exchange(done_, std::nullopt);
        }
        const auto t0 = bench::Clock::now();
        auto result = inner_->finishWrite();
        clock_.seconds += bench::seconds(bench::Clock::now() - t0);
        return result;
    }
    void cancelWrite() override {
        const auto t0 = bench::Clock::now();
        inner_->cancelWrite();
        clock_.seconds += bench::seconds(bench::Clock::now() - t0);
    }

private:
    std::unique_ptr<hid::HidHandle> inner_;
    const int fd_;
    const bool inline_;
    WriteClock& clock_;
    std::optional<hid::WriteResult> done_;
};

// Cards on socket pairs, listed as the panel expects its cards.
class SocketSystem : public hid::HidSystem {
public:
    SocketSystem(int cards, bool inlineWrites) : inline_(inlineWrites) {
        for (int i = 1; i <= cards; ++i) {
            int fds[2];
            if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) {
                continue;
            }
            // A few reports fit, as in a USB card's endpoint; then a write
            // waits for the card.
            const int small = 1;
            ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
            hid::DeviceInfo info;
            info.instance = "socket:" + std::to_string(i);
            info.path = "/dev/socket" + std::to_string(i);
            info.vendorId = 0x0000;
            info.productId = 0x0016;
            char key[32];
            std::snprintf(key, sizeof key, "socket-card-%d\\%04d", i, i);
            info.driverKey = key;
            info.identity = "socket-card-" + std::to_string(i);
            info.caps = hid::HidCaps{9, 9, 0};
            infos_.push_back(info);
            hostEnds_[info.instance] = fds[0];
            cards_.push_back(std::make_unique<SocketCard>(fds[1]));
            cards_.back()->start();
        }
    }
    ~SocketSystem() override {
        for (auto& card : cards_) {
            card->stop();
        }
        for (auto& [instance, fd] : hostEnds_) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }

    std::vector<hid::DeviceInfo> enumerate() override { return infos_; }
    hid::OpenResult open(const hid::DeviceInfo& device) override {
        const auto it = hostEnds_.find(device.instance);
        if (it == hostEnds_.end() || it->second < 0) {
            return {hid::OpenStatus::Failed, nullptr, ENODEV};
        }
        // The handle takes the descriptor over; a second open gets a copy.
        const int fd = ::fcntl(it->second, F_DUPFD_CLOEXEC, 0);
        hid::OpenResult result;
        result.status = hid::OpenStatus::ReadWrite;
        int error = 0;
        result.handle = std::make_unique<TimedHandle>(hid::HidrawHandle::adopt(fd, false, error),
                                                      fd, inline_, writeClock);
        return result;
    }
    void setChangeCallback(std::function<void()>) override {}

    SocketCard& card(std::size_t i) { return *cards_.at(i); }
    WriteClock writeClock;

private:
    const bool inline_;
    std::vector<hid::DeviceInfo> infos_;
    std::map<std::string, int> hostEnds_;
    std::vector<std::unique_ptr<SocketCard>> cards_;
};

struct Figures {
    double guiInWrites = 0;
    std::vector<double> loopMs;
    long notifications = 0;
    long received = 0;
    bool lastExact = false;
    std::vector<double> keyToCardUs;
};

// Presses Right and Left on the power A slider from a timer every
// `intervalMs` for `seconds`, and measures.
Figures drive(SocketSystem& system, SocketCard& card, int intervalMs, double seconds,
              bool keyToCard) {
    Figures figures;
    TTrackBar* slider = testutil::window()->TrackBar2;
    testutil::window()->activateWindow();
    slider->setFocus(Qt::TabFocusReason);
    const double writesBefore = system.writeClock.seconds;
    const long receivedBefore = card.powerReports();
    // A single-shot timer armed again after each press: how late each one
    // runs, plus the press it serves, is the loop's latency, without the
    // drift a repeating timer that skips a tick would add up.
    QTimer timer;
    timer.setTimerType(Qt::PreciseTimer);
    timer.setSingleShot(true);
    bench::Clock::time_point due{};
    bool right = true;
    bool running = true;
    const auto arm = [&] {
        due = bench::Clock::now() + std::chrono::milliseconds(intervalMs);
        timer.start(intervalMs);
    };
    QObject::connect(&timer, &QTimer::timeout, [&] {
        const int before = slider->value();
        const int64_t pressed = bench::monotonicNs();
        QTest::keyClick(slider, right ? Qt::Key_Right : Qt::Key_Left);
        right = !right;
        if (slider->value() != before) {
            ++figures.notifications;
        }
        figures.loopMs.push_back(std::max(0.0, bench::seconds(bench::Clock::now() - due) * 1e3));
        if (keyToCard) {
            // The healthy card reads at once: wait (briefly, outside the
            // loop figure) for it to read this report.
            const long want = card.powerReports() + 1;
            const auto limit = bench::Clock::now() + std::chrono::milliseconds(100);
            while (card.powerReports() < want && bench::Clock::now() < limit) {
                QCoreApplication::processEvents();
            }
            if (card.powerReports() >= want) {
                figures.keyToCardUs.push_back(static_cast<double>(card.lastPowerAt() - pressed) /
                                              1e3);
            }
        }
        if (running) {
            arm();
        }
    });
    const auto start = bench::Clock::now();
    arm();
    testutil::pumpUntil([&] { return bench::seconds(bench::Clock::now() - start) >= seconds; },
                        static_cast<int>(seconds * 1000) + 1000);
    running = false;
    timer.stop();
    const double wall = bench::seconds(bench::Clock::now() - start);
    figures.guiInWrites = (system.writeClock.seconds - writesBefore) / wall;
    // Let the card take what is left, then compare its last value.
    card.setPace(Pace::AtOnce);
    testutil::pumpUntil([&] { return card.lastPowerA() == slider->value(); }, 10000);
    figures.received = card.powerReports() - receivedBefore;
    figures.lastExact = card.lastPowerA() == slider->value();
    return figures;
}

void print(const char* name, const Figures& f) {
    std::printf(
        "%-8s gui_in_writes %.5f%%  loop_p50 %.3f ms  loop_p99 %.3f ms  notifications %ld  "
        "received %ld  last_exact %s",
        name, f.guiInWrites * 100, bench::quantile(f.loopMs, 0.5), bench::quantile(f.loopMs, 0.99),
        f.notifications, f.received, f.lastExact ? "yes" : "NO");
    if (!f.keyToCardUs.empty()) {
        std::printf("  key_to_card_p50 %.1f us  p99 %.1f us", bench::quantile(f.keyToCardUs, 0.5),
                    bench::quantile(f.keyToCardUs, 0.99));
    }
    std::printf("\n");
}

bool run(const char* name, Pace pace, int intervalMs, double seconds, bool keyToCard,
         bool inlineWrites = false) {
    SocketSystem system(2, inlineWrites);
    if (!testutil::startProgram(system)) {
        std::fprintf(stderr, "%s: the panel did not start\n", name);
        return false;
    }
    if (!testutil::pumpUntil([] { return testutil::model().statusReceived(); }, 5000)) {
        std::fprintf(stderr, "%s: the card did not answer its status request\n", name);
        testutil::stopProgram();
        return false;
    }
    testutil::settle();
    system.card(0).setPace(pace);
    const Figures figures = drive(system, system.card(0), intervalMs, seconds, keyToCard);
    print(name, figures);
    testutil::stopProgram();
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 10;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--seconds") == 0) {
            seconds = std::atof(argv[i + 1]);
        }
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // A card end closed while a write waits on it must not end the bench.
    ::signal(SIGPIPE, SIG_IGN);
    QApplication app(argc, argv);
    std::printf(
        "==== Cards that stop taking reports (in process, socket-pair cards, %.0f s each)\n",
        seconds);
    bool ok = run("stalled", Pace::Never, 500, seconds, false);
    ok = run("slow", Pace::OnePer50ms, 10, seconds, false) && ok;
    ok = run("healthy", Pace::AtOnce, 10, seconds, true) && ok;
    ok = run("inline", Pace::AtOnce, 10, seconds, true, /*inlineWrites=*/true) && ok;
    return ok ? 0 : 1;
}
