// SIGINT, SIGTERM and SIGHUP, taken on the event loop: the handler only writes a
// byte into a pipe, and a socket notifier on the pipe's other end calls
// `onStop` from the loop, where anything may be done.
#pragma once

#include <csignal>
#include <functional>
#include <memory>

class QSocketNotifier;

namespace common {

class StopSignals {
public:
    // Installs the handlers; one instance at a time.
    explicit StopSignals(std::function<void()> onStop);
    // Puts the earlier handlers back.
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // The handlers could not be installed (no pipe).
    bool failed() const { return !notifier_; }
    // The signal that came last, once onStop ran; else 0.
    int signal() const { return signal_; }

private:
    std::function<void()> onStop_;
    int signal_ = 0;
    std::unique_ptr<QSocketNotifier> notifier_;
    struct sigaction oldInt_ {};
    struct sigaction oldTerm_ {};
    struct sigaction oldHup_ {};
};

// SIGPIPE ignored while it lives: a write to a pipe nobody reads fails with
// EPIPE instead of ending the program.
class SigpipeIgnored {
public:
    SigpipeIgnored();
    // Puts the earlier handling back.
    ~SigpipeIgnored();
    SigpipeIgnored(const SigpipeIgnored&) = delete;
    SigpipeIgnored& operator=(const SigpipeIgnored&) = delete;

private:
    struct sigaction old_ {};
};

}  // namespace common
