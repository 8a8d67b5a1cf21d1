// Start-up time and peak memory of the panel against the floor of the
// toolkit: a bare Qt Widgets window of the same size, started the same way.
//
//   lumistat-bench-startup [--runs N]
//
// Starts itself as a child N times per subject (default 15), taking the
// subjects in turn, on Qt's offscreen platform:
//
//   panel  the program on the in-memory system with four cards plugged;
//          done when its first discovery has found them and asked the first
//          card for its status (that write is the last step of discovery)
//   bare   a QWidget of the panel's size; done when it is first activated
//          (the event the panel's discovery runs from)
//   label  the same with one line of text on it, measured before it is
//          shown: the toolkit's fonts are then loaded before activation, as
//          they are for the panel
//
// Start-up is the time from right before fork() in the driver to "done" in
// the child (CLOCK_MONOTONIC in both). Peak RSS is the child's VmHWM 300 ms
// after done, once the first paint is over.
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QTimer>
#include <QWidget>

#include <cstring>

#include "BenchUtil.h"

namespace {

constexpr int kCards = 4;
constexpr int kSettleMs = 300;

long long vmHwmKb() {
    return bench::procStatusValue("/proc/self/status", "VmHWM");
}

// Prints "done <monotonic ns> <VmHWM kB at done> <VmHWM kB settled>" and ends
// the process once the event loop has run kSettleMs more.
void finishLater(int64_t doneNs) {
    const long long hwmAtDone = vmHwmKb();
    QTimer::singleShot(kSettleMs, [doneNs, hwmAtDone] {
        std::printf("done %lld %lld %lld\n", static_cast<long long>(doneNs), hwmAtDone, vmHwmKb());
        std::fflush(stdout);
        std::_Exit(0);
    });
}

int runPanel(int argc, char** argv) {
    QApplication app(argc, argv);
    fake::FakeHidSystem system;
    for (int i = 1; i <= kCards; ++i) {
        system.plug(bench::benchCard(i), /*notify=*/false);
    }
    bool done = false;
    system.setWriteHook([&](const fake::Write&) {
        if (!done) {
            done = true;
            finishLater(bench::monotonicNs());
        }
    });
    const Program program(system);
    return QApplication::exec();
}

class BareWindow : public QWidget {
protected:
    bool event(QEvent* e) override {
        if (e->type() == QEvent::WindowActivate && !done_) {
            done_ = true;
            finishLater(bench::monotonicNs());
        }
        return QWidget::event(e);
    }

private:
    bool done_ = false;
};

int runBare(int argc, char** argv, bool withLabel) {
    QApplication app(argc, argv);
    BareWindow window;
    window.setFixedSize(537, 369);
    if (withLabel) {
        auto* label = new QLabel(QStringLiteral("USB Lumistat"), &window);
        label->move(200, 8);
        label->adjustSize();  // measures the text, as a layout would
    }
    window.show();
    return QApplication::exec();
}

struct Result {
    double startupMs = 0;
    double hwmAtDoneKb = 0;
    double hwmKb = 0;
};

bool runChild(const char* subject, Result& result) {
    int out[2];
    if (pipe(out) != 0) {
        return false;
    }
    const int64_t t0 = bench::monotonicNs();
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        execl("/proc/self/exe", "lumistat-bench-startup", "--subject", subject,
              static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    std::string text;
    char buf[256];
    pollfd fd{out[0], POLLIN, 0};
    while (poll(&fd, 1, 30000) > 0) {
        const ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n <= 0) {
            break;
        }
        text.append(buf, static_cast<std::size_t>(n));
    }
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    long long doneNs = 0;
    long long hwmDone = 0;
    long long hwm = 0;
    if (std::sscanf(text.c_str(), "done %lld %lld %lld", &doneNs, &hwmDone, &hwm) != 3) {
        std::fprintf(stderr, "%s: no result (exit status %d)\n", subject, status);
        return false;
    }
    result.startupMs = static_cast<double>(doneNs - t0) * 1e-6;
    result.hwmAtDoneKb = static_cast<double>(hwmDone);
    result.hwmKb = static_cast<double>(hwm);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    int runs = 15;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--subject") == 0) {
            if (std::strcmp(argv[i + 1], "panel") == 0) {
                return runPanel(argc, argv);
            }
            return runBare(argc, argv, std::strcmp(argv[i + 1], "label") == 0);
        }
        if (std::strcmp(argv[i], "--runs") == 0) {
            runs = std::max(1, std::atoi(argv[i + 1]));
        }
    }

    constexpr int kSubjects = 3;
    std::vector<double> startup[kSubjects], hwmDone[kSubjects], hwm[kSubjects];
    const char* subjects[kSubjects] = {"panel", "bare", "label"};
    for (int r = 0; r < runs; ++r) {
        for (int k = 0; k < kSubjects; ++k) {
            const int s = (k + r) % kSubjects;  // each goes first in turn
            Result result;
            if (!runChild(subjects[s], result)) {
                return 1;
            }
            startup[s].push_back(result.startupMs);
            hwmDone[s].push_back(result.hwmAtDoneKb);
            hwm[s].push_back(result.hwmKb);
        }
    }
    std::printf("==== Start-up and memory: medians of %d runs each, platform %s\n", runs,
                qgetenv("QT_QPA_PLATFORM").constData());
    std::printf("subject  start-up ms (p10..p90)     VmHWM at done kB  VmHWM settled kB\n");
    for (int s = 0; s < kSubjects; ++s) {
        std::printf("%-7s  %7.1f (%5.1f..%5.1f)  %16.0f  %16.0f\n", subjects[s],
                    bench::median(startup[s]), bench::quantile(startup[s], 0.1),
                    bench::quantile(startup[s], 0.9), bench::median(hwmDone[s]),
                    bench::median(hwm[s]));
    }
    for (int s = 1; s < kSubjects; ++s) {
        std::printf("panel / %s: start-up %.2f, peak RSS %.2f (+%.0f kB)\n", subjects[s],
                    bench::median(startup[0]) / bench::median(startup[s]),
                    bench::median(hwm[0]) / bench::median(hwm[s]),
                    bench::median(hwm[0]) - bench::median(hwm[s]));
    }
    return 0;
}
