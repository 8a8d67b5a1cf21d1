// Runs the GUI thread's event loop for tests, fuzzers and benchmarks.
#pragma once

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

namespace testutil {

// Serves what is pending now (posted events, ready notifiers, and so every
// device read the controller has waiting) and what that causes, until the
// event loop has nothing left to do at once. Never waits for time to pass:
// a timer that is not due yet stays pending.
inline void settle() {
    QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
    // Each round serves at least one event; the bound only stops an event
    // source that never runs dry.
    for (int round = 0; round < 100000; ++round) {
        QCoreApplication::sendPostedEvents();
        if (dispatcher == nullptr || !dispatcher->processEvents(QEventLoop::AllEvents)) {
            break;
        }
    }
}

// Serves events until `done` returns true or `timeoutMs` passed; for what
// other threads or timers bring. Returns whether `done` became true.
template <typename Predicate>
bool pumpUntil(Predicate done, int timeoutMs = 10000) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeoutMs) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::yieldCurrentThread();
    }
    return true;
}

}  // namespace testutil
