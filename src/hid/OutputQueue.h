// One held device's output reports, written in order, one at a time, without
// the caller ever waiting for the device. A card whose firmware stops taking
// reports makes a write wait in the system for seconds (on Linux usbhid's
// 5 s, on Windows for ever unless cancelled); that wait happens in the
// system's handle, never on the thread that queues. Once a write to the card
// has timed out, the card's next write waits (see kFirstBackOff): on Linux a
// write waiting on a card holds up every open and close of every hidraw node
// of the machine, so a hung card must not have one in progress all the time.
#pragma once

#include <QObject>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <vector>

#include "HidSystem.h"
#include "Timer.h"

namespace hid {

// What became of one queued report.
enum class ReportFate {
    Written,  // the system took it
    Failed,   // the system refused it (see the result's error)
    // The device took nothing within the system's time limit, and the
    // report does not go again (see SendOptions).
    TimedOut,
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
    // never merged, dropped or moved.
    uint8_t mergeClass = 0;
    // Runs from the event loop, never inside the call that queued it, once
    // the report's fate is known: for a report that was written, refused,
    // timed out or replaced, also when the device was released since (as
    // long as its controller lives); a report still queued at the release
    // has no outcome. A report that goes again after a timeout has one
    // outcome, that of its last try: the queue alone sends a report again,
    // whoever sent it waits for that.
    SendDone done;
    // A report of no class that goes again when it timed out, ahead of what
    // was queued after it, until the device takes it (a limits report: the
    // device must end with it). Without it, and of no class, a report that
    // timed out ends TimedOut (a status request: its answer would come too
    // late for whoever asked).
    bool again = false;
};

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
    // After a write timed out, the next write to the card waits this long
    // after its end, twice as long after each timeout in a row, at most
    // kLongestBackOff; the first write the card takes ends that. Meanwhile
    // the queue holds what is due (the newest of a merge class, every report
    // of none) and sends it when the wait is over. From the first minute of
    // a hang on, a hung card holds a write in the system at most 5 s of
    // every 35 s.
    static constexpr std::chrono::milliseconds kFirstBackOff{1000};
    static constexpr std::chrono::milliseconds kLongestBackOff{30000};

    using StallHandler = std::function<void(bool stalled)>;

    // Writes through `handle`, which must outlive the queue. Waits (the
    // time limit of a write, a back-off) on one timer from `timers` (Qt's
    // when empty), armed only while a write is in progress or reports wait
    // out a back-off.
    OutputQueue(HidHandle& handle, Clock clock, std::chrono::milliseconds writeTimeLimit,
                const TimerFactory& timers, QObject* parent);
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
    // How long the card's next write waits after the last one timed out; 0
    // while the card takes reports.
    std::chrono::milliseconds backOff() const { return backOff_; }

private:
    struct Entry {
        std::vector<uint8_t> bytes;
        uint8_t mergeClass = 0;
        bool again = false;
        SendDone done;
    };

    bool behind();
    // A back-off is not over yet: no write may start.
    bool holding() const;
    void queue(Entry entry);
    // Starts writes while the system finishes them at once; stops at the
    // first one it has to wait for, or when nothing is left.
    void pump();
    // A write did not end at once: it is in progress from now.
    void started();
    // The write in progress may have ended.
    void writeEnded();
    void ended(const WriteResult& result);
    void finish(Entry& entry, SendOutcome outcome);
    // Arms the timer for what the queue waits on now, or stops it.
    void arm();
    void onTimer();
    static void later(QObject* context, std::function<void()> call);

    HidHandle& handle_;
    Clock clock_;
    std::deque<Entry> queue_;
    Entry current_;
    bool inFlight_ = false;
    Time startedAt_{};
    bool loopTurned_ = false;  // since the write in progress started
    bool turnPosted_ = false;  // a call that sets loopTurned_ is on its way
    // Inside the system's startWrite() or finishWrite(): a report sent from
    // there (by whatever the system calls back) only queues.
    bool starting_ = false;
    bool stalled_ = false;
    bool behind_ = false;
    std::chrono::milliseconds writeTimeLimit_;
    std::chrono::milliseconds backOff_{0};
    Time resumeAt_{};  // while backing off: when the next write may start
    StallHandler onStall_;
    QObject* watcher_ = nullptr;
    std::unique_ptr<Timer> timer_;
};

}  // namespace hid
