#include "OutputQueue.h"

#include <QMetaObject>
#include <QTimer>

#include <algorithm>

#include "ReadinessWatch.h"

namespace hid {

OutputQueue::OutputQueue(HidHandle& handle, Clock clock, std::chrono::milliseconds writeTimeLimit,
                         QObject* parent)
    : QObject(parent), handle_(handle), clock_(std::move(clock)) {
    timeLimit_ = new QTimer(this);
    timeLimit_->setSingleShot(true);
    timeLimit_->setInterval(writeTimeLimit);
    // Where the system ends a stuck write itself this does nothing, and the
    // write ends timed out on its own.
    connect(timeLimit_, &QTimer::timeout, this, [this] { handle_.cancelWrite(); });
}

OutputQueue::~OutputQueue() {
    // What is queued is forgotten with the device's hold on it, and so is a
    // write in progress: the handle ends it without anyone waiting.
    stopWatching(watcher_);
}

bool OutputQueue::behind() {
    // Behind from the moment a write has waited too long until the device
    // has taken everything queued: measured per write alone, the reports
    // queued in the first frame of every slow write would pile up.
    if (inFlight_ && loopTurned_ && clock_() - startedAt_ > kBehindAfter) {
        behind_ = true;
    }
    return behind_;
}

void OutputQueue::send(std::span<const uint8_t> report, SendOptions options) {
    if (inFlight_) {
        // A write that has ended is not waiting, even if the event loop has
        // not yet heard of it (the card may have answered it already).
        writeEnded();
    }
    if (!inFlight_ && queue_.empty()) {
        // Nothing ahead of it: straight to the system, and copied only when
        // the write does not end at once (a card that keeps up costs no
        // allocation per report).
        inFlight_ = true;  // whatever startWrite() leads to queues behind it
        handle_.startWrite(report);
        const std::optional<WriteResult> result = handle_.finishWrite();
        inFlight_ = false;
        current_.mergeClass = options.mergeClass;
        current_.done = std::move(options.done);
        if (!result || result->timedOut) {
            current_.bytes.assign(report.begin(), report.end());
        }
        if (result) {
            ended(*result);
            pump();  // what queued meanwhile, or a report that goes again
        } else {
            started();
        }
        return;
    }
    Entry entry{std::vector<uint8_t>(report.begin(), report.end()), options.mergeClass,
                std::move(options.done)};
    if (entry.mergeClass != 0 && !queue_.empty() && queue_.back().mergeClass == entry.mergeClass &&
        behind()) {
        // The device is behind: the newest value wins over the unsent one
        // directly before it. Anything else queued stays where it is.
        Entry old = std::exchange(queue_.back(), std::move(entry));
        finish(old, {ReportFate::Replaced, {}});
        return;
    }
    queue_.push_back(std::move(entry));
    pump();
}

void OutputQueue::started() {
    if (watcher_ == nullptr) {
        // Watched from the first write that does not end at once (a device
        // never written to, or one whose writes end at once, adds nothing to
        // what the event loop polls). Ready only once a write has ended: an
        // idle queue never wakes up.
        watcher_ = watchReadiness(handle_.writeWaitable(), this, [this] { writeEnded(); });
    }
    inFlight_ = true;
    startedAt_ = clock_();
    loopTurned_ = false;
    if (!turnPosted_) {
        // Run by the event loop after this write started, whichever write
        // posted it.
        turnPosted_ = true;
        QMetaObject::invokeMethod(
            this,
            [this] {
                turnPosted_ = false;
                loopTurned_ = true;
            },
            Qt::QueuedConnection);
    }
    timeLimit_->start();
}

void OutputQueue::pump() {
    while (!inFlight_ && !queue_.empty()) {
        current_ = std::move(queue_.front());
        queue_.pop_front();
        inFlight_ = true;
        handle_.startWrite(current_.bytes);
        const std::optional<WriteResult> result = handle_.finishWrite();
        inFlight_ = false;
        if (result) {
            ended(*result);
        } else {
            started();
        }
    }
    if (!inFlight_) {
        behind_ = false;  // caught up
    }
}

void OutputQueue::writeEnded() {
    const std::optional<WriteResult> result = handle_.finishWrite();
    if (!result || !inFlight_) {
        return;
    }
    timeLimit_->stop();
    inFlight_ = false;
    ended(*result);
    pump();
}

void OutputQueue::ended(const WriteResult& result) {
    const ReportFate fate = result.ok()       ? ReportFate::Written
                            : result.timedOut ? ReportFate::TimedOut
                                              : ReportFate::Failed;
    const bool wasStalled = stalled_;
    if (fate == ReportFate::TimedOut) {
        stalled_ = true;
    } else if (fate == ReportFate::Written) {
        stalled_ = false;
    }
    if (fate == ReportFate::TimedOut && current_.mergeClass != 0 &&
        std::none_of(queue_.begin(), queue_.end(),
                     [&](const Entry& e) { return e.mergeClass == current_.mergeClass; })) {
        // The newest value of its class, lost to a card that took nothing:
        // it goes again (its outcome is the one told now), so that the card
        // ends with it once it takes reports again.
        queue_.push_front(Entry{current_.bytes, current_.mergeClass, {}});
    }
    if (stalled_ != wasStalled) {
        later(this, [this, now = stalled_] {
            if (onStall_) {
                onStall_(now);
            }
        });
    }
    finish(current_, {fate, result});
}

void OutputQueue::finish(Entry& entry, SendOutcome outcome) {
    SendDone done = std::move(entry.done);
    entry = {};
    if (done) {
        // The fate of a report that was written or refused is known, and is
        // told even when the device is released before the call comes round.
        later(parent() != nullptr ? parent() : this,
              [done = std::move(done), outcome] { done(outcome); });
    }
}

void OutputQueue::later(QObject* context, std::function<void()> call) {
    // From the event loop, never inside a call of the caller's (a send, or
    // one outcome's handler releasing the device while the queue goes on),
    // and never once `context` is gone.
    QMetaObject::invokeMethod(context, std::move(call), Qt::QueuedConnection);
}

}  // namespace hid
