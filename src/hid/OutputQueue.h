// One held device's output reports, written in order, one at a time, without
// the caller ever waiting for the device. A card whose firmware stops taking
// reports makes a write wait in the system for seconds (on Linux usbhid's
// 5 s, on Windows for ever unless cancelled); that wait happens in the
// system's handle, never on the thread that queues.
#pragma once

#include <QObject>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <vector>

#include "HidSystem.h"

class QTimer;

namespace hid {

// What became of one queued report.
enum class ReportFate {
    Written,   // the system took it
    Failed,    // the system refused it (see the result's error)
    TimedOut,  // the device took nothing within the system's time limit
    Replaced,  // a newer report of the same merge class took its place
};

struct SendOutcome {
    ReportFate fate = ReportFate::Failed;
    WriteResult result;  // the system's, for Written, Failed and TimedOut
};

using SendDone = std::function<void(const SendOutcome&)>;

struct SendOptions {
    // Reports of one non-zero merge class stand for each other: the newest
    // says all that an older one would. Once the device is behind, a report
    // queued directly after an unsent one of its class replaces it; one that
    // timed out goes again unless a newer one of its class is queued, so the
    // device ends with the newest value once it takes reports again. 0:
    // never merged, dropped, repeated or moved.
    uint8_t mergeClass = 0;
    // Runs from the event loop, never inside the call that queued it, once
    // the report's fate is known: for a report that was written, refused,
    // timed out or replaced, also when the device was released since (as
    // long as its controller lives); a report still queued at the release
    // has no outcome.
    SendDone done;
};

using Clock = std::function<std::chrono::steady_clock::time_point()>;

class OutputQueue : public QObject {
    Q_OBJECT

public:
    // A device is behind once the write in progress has been waiting longer
    // than one frame, and stays behind until it has taken every report
    // queued: meanwhile the newest value matters, not every one. A device
    // that keeps up is never behind, and gets every report. A write counts
    // as waiting only once the event loop has turned since it started (the
    // loop is where its end is heard): the reports one call sends together
    // (the six that answer a status) are never merged, however long a busy
    // machine keeps the GUI thread from finishing them.
    static constexpr std::chrono::milliseconds kBehindAfter{16};
    // A write still in progress after this long is given up.
    static constexpr std::chrono::milliseconds kWriteTimeLimit{5000};

    using StallHandler = std::function<void(bool stalled)>;

    // Writes through `handle`, which must outlive the queue.
    OutputQueue(HidHandle& handle, Clock clock, std::chrono::milliseconds writeTimeLimit,
                QObject* parent);
    // Forgets what is queued (those reports have no outcome) and stops
    // watching; a write in progress is left to the handle to end.
    ~OutputQueue() override;

    OutputQueue(const OutputQueue&) = delete;
    OutputQueue& operator=(const OutputQueue&) = delete;

    void send(std::span<const uint8_t> report, SendOptions options);

    // Runs when a write timed out while the device was taking reports
    // (stalled = true), and when a write went through after that (false):
    // once per stall, not once per report.
    void setStallHandler(StallHandler handler) { onStall_ = std::move(handler); }
    bool stalled() const { return stalled_; }

    // Reports queued and not yet handed to the system.
    std::size_t waiting() const { return queue_.size(); }
    bool writing() const { return inFlight_; }

private:
    struct Entry {
        std::vector<uint8_t> bytes;
        uint8_t mergeClass = 0;
        SendDone done;
    };

    bool behind();
    // Starts writes while the system finishes them at once; stops at the
    // first one it has to wait for, or when nothing is left.
    void pump();
    // A write did not end at once: it is in progress from now.
    void started();
    // The write in progress may have ended.
    void writeEnded();
    void ended(const WriteResult& result);
    void finish(Entry& entry, SendOutcome outcome);
    static void later(QObject* context, std::function<void()> call);

    HidHandle& handle_;
    Clock clock_;
    std::deque<Entry> queue_;
    Entry current_;
    bool inFlight_ = false;
    std::chrono::steady_clock::time_point startedAt_{};
    bool loopTurned_ = false;  // since the write in progress started
    bool turnPosted_ = false;  // a call that sets loopTurned_ is on its way
    bool stalled_ = false;
    bool behind_ = false;
    StallHandler onStall_;
    QObject* watcher_ = nullptr;
    QTimer* timeLimit_ = nullptr;
};

}  // namespace hid
