// What the writer thread costs a card that takes every report at once: the
// Linux hidraw handle on one end of a SOCK_SEQPACKET socket pair (one report
// per write and read, as on hidraw), a card thread on the other end that
// notes when each report arrives, against the same write made on the
// calling thread, as before the writer threads. The two alternate report by
// report, each on a socket pair of its own, with a pause between reports
// (a USB card takes one per millisecond at most), so that both threads are
// asleep when a report comes, as they are in the panel.
//
//   lumistat-bench-writer [--reports N]   (default 10000 each)
//
// Figures, p50 and p99 in µs:
//   to_card    the call to the card thread reading the report
//   to_result  the call to its result being in the caller's hands: the
//              write's return, or the handle's eventfd polled readable and
//              finishWrite() giving the result (the panel waits for that
//              eventfd through its event loop instead of poll())
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchUtil.h"
#include "HidrawHandle.h"

namespace {

// The card end of a socket pair: reads reports and notes the time of each.
class Card {
public:
    Card(int fd, std::size_t reports) : fd_(fd), arrived_(reports, 0) {
        thread_ = std::thread([this] { run(); });
    }
    ~Card() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    Card(const Card&) = delete;
    Card& operator=(const Card&) = delete;

    // When report `i` arrived (monotonic ns), once it has.
    int64_t waitFor(std::size_t i) const {
        while (count_.load(std::memory_order_acquire) <= i) {
            std::this_thread::yield();
        }
        return arrived_[i];
    }

private:
    void run() {
        uint8_t report[64];
        for (std::size_t i = 0; i < arrived_.size(); ++i) {
            if (::recv(fd_, report, sizeof report, 0) <= 0) {
                return;
            }
            arrived_[i] = bench::monotonicNs();
            count_.store(i + 1, std::memory_order_release);
        }
    }

    const int fd_;
    std::vector<int64_t> arrived_;
    std::atomic<std::size_t> count_{0};
    std::thread thread_;
};

struct Pair {
    int host = -1;
    int card = -1;
};
Pair socketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) {
        std::perror("socketpair");
        std::exit(1);
    }
    return {fds[0], fds[1]};
}

std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen + "\n";
}

void print(const char* what, std::vector<double> inlineUs, std::vector<double> handleUs) {
    const double i50 = bench::quantile(inlineUs, 0.5), i99 = bench::quantile(inlineUs, 0.99);
    const double h50 = bench::quantile(handleUs, 0.5), h99 = bench::quantile(handleUs, 0.99);
    std::printf(
        "%-10s  calling thread p50 %6.1f p99 %6.1f  writer thread p50 %6.1f p99 %6.1f"
        "  added p50 %6.1f p99 %6.1f us\n",
        what, i50, i99, h50, h99, h50 - i50, h99 - i99);
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t reports = 10000;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--reports") == 0) {
            reports = std::stoul(argv[i + 1]);
        }
    }
    const uint8_t report[9] = {0, 'b', 0, 0, 0, 100, 100, 100, 0};
    const Pair direct = socketPair();
    const Pair handled = socketPair();
    Card directCard(direct.card, reports);
    Card handledCard(handled.card, reports);
    int error = 0;
    std::unique_ptr<hid::HidrawHandle> handle =
        hid::HidrawHandle::adopt(handled.host, false, error);
    if (!handle) {
        std::fprintf(stderr, "no handle: %s\n", std::strerror(error));
        return 1;
    }
    std::vector<double> inlineCard, inlineResult, handleCard, handleResult;
    for (std::size_t i = 0; i < reports; ++i) {
        std::this_thread::sleep_for(std::chrono::microseconds(500));
        int64_t t0 = bench::monotonicNs();
        if (::write(direct.host, report, sizeof report) != static_cast<ssize_t>(sizeof report)) {
            std::perror("write");
            return 1;
        }
        int64_t done = bench::monotonicNs();
        inlineResult.push_back((done - t0) / 1000.0);
        inlineCard.push_back((directCard.waitFor(i) - t0) / 1000.0);

        std::this_thread::sleep_for(std::chrono::microseconds(500));
        t0 = bench::monotonicNs();
        handle->startWrite(report);
        std::optional<hid::WriteResult> result = handle->finishWrite();
        while (!result) {
            pollfd p{handle->writeWaitable(), POLLIN, 0};
            ::poll(&p, 1, -1);
            result = handle->finishWrite();
        }
        done = bench::monotonicNs();
        if (!result->ok()) {
            std::fprintf(stderr, "write: %s\n", std::strerror(result->error));
            return 1;
        }
        handleResult.push_back((done - t0) / 1000.0);
        handleCard.push_back((handledCard.waitFor(i) - t0) / 1000.0);
    }
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    const int allowed = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : -1;
    std::printf("%zu reports each, %d CPUs allowed, load average %s", reports, allowed,
                loadAverage().c_str());
    print("to_card", inlineCard, handleCard);
    print("to_result", inlineResult, handleResult);
    ::close(direct.host);
    return 0;
}
