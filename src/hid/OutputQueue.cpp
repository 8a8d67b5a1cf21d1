#include "OutputQueue.h"

#include <QMetaObject>

#include <algorithm>

#include "ReadinessWatch.h"

namespace hid {

OutputQueue::OutputQueue(HidHandle& handle, Clock clock, std::chrono::milliseconds writeTimeLimit,
                         const TimerFactory& timers, QObject* parent)
    : QObject(parent), handle_(handle), clock_(std::move(clock)), writeTimeLimit_(writeTimeLimit) {
    auto fire = [this] { onTimer(); };
    timer_ = timers ? timers(fire) : makeQtTimer(clock_, fire);
}

OutputQueue::~OutputQueue() {
    // What is queued is forgotten with the device's hold on it, and so is a
    // write in progress: the handle ends it without anyone waiting.
    stopWatching(watcher_);
}

bool OutputQueue::behind() {
    // Behind from the moment a write has waited too long until the device
    // has taken everything queued: measured per write alone, the reports
    // queued in the first frame of every slow write would pile up. A card
    // that timed out is behind until it takes a report again.
    if (stalled_ || (inFlight_ && loopTurned_ && clock_() - startedAt_ > kBehindAfter)) {
        behind_ = true;
    }
    return behind_;
}

bool OutputQueue::holding() const {
    return backOff_.count() > 0 && clock_() < resumeAt_;
}

void OutputQueue::send(std::span<const uint8_t> report, SendOptions options) {
    if (inFlight_ && !starting_) {
        // A write that has ended is not waiting, even if the event loop has
        // not yet heard of it (the card may have answered it already).
        writeEnded();
    }
    if (!inFlight_ && queue_.empty() && !holding()) {
        // Nothing ahead of it: straight to the system, and copied only when
        // the write does not end at once (a card that keeps up costs no
        // allocation per report).
        inFlight_ = true;  // whatever startWrite() leads to queues behind it
        starting_ = true;
        handle_.startWrite(report);
        const std::optional<WriteResult> result = handle_.finishWrite();
        starting_ = false;
        inFlight_ = false;
        current_.mergeClass = options.mergeClass;
        current_.again = options.again;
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
    queue(Entry{std::vector<uint8_t>(report.begin(), report.end()), options.mergeClass,
                options.again, std::move(options.done)});
    if (!starting_) {
        pump();  // else the write being started takes it up once it returns
    }
}

void OutputQueue::queue(Entry entry) {
    if (entry.mergeClass != 0 && !queue_.empty() && queue_.back().mergeClass == entry.mergeClass &&
        behind()) {
        // The device is behind: the newest value wins over the unsent one
        // directly before it. Anything else queued stays where it is.
        Entry old = std::exchange(queue_.back(), std::move(entry));
        finish(old, {ReportFate::Replaced, {}});
        return;
    }
    queue_.push_back(std::move(entry));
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
    arm();
}

void OutputQueue::pump() {
    while (!inFlight_ && !queue_.empty() && !holding()) {
        current_ = std::move(queue_.front());
        queue_.pop_front();
        inFlight_ = true;
        starting_ = true;
        handle_.startWrite(current_.bytes);
        const std::optional<WriteResult> result = handle_.finishWrite();
        starting_ = false;
        inFlight_ = false;
        if (result) {
            ended(*result);
        } else {
            started();
        }
    }
    if (!inFlight_) {
        if (queue_.empty()) {
            behind_ = false;  // caught up
        }
        arm();
    }
}

void OutputQueue::writeEnded() {
    if (!inFlight_) {
        return;
    }
    const std::optional<WriteResult> result = handle_.finishWrite();
    if (!result) {
        return;
    }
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
        // The card's next write waits: a write waiting on it holds up
        // every open and close of a node on the machine.
        backOff_ = backOff_.count() == 0 ? kFirstBackOff : std::min(2 * backOff_, kLongestBackOff);
        resumeAt_ = clock_() + backOff_;
    } else if (fate == ReportFate::Written) {
        stalled_ = false;
        backOff_ = std::chrono::milliseconds{0};
    }
    if (stalled_ != wasStalled) {
        later(this, [this, now = stalled_] {
            if (onStall_) {
                onStall_(now);
            }
        });
    }
    if (fate == ReportFate::TimedOut) {
        const bool newer = current_.mergeClass != 0 &&
                           std::any_of(queue_.begin(), queue_.end(), [&](const Entry& e) {
                               return e.mergeClass == current_.mergeClass;
                           });
        if ((current_.mergeClass != 0 && !newer) || (current_.mergeClass == 0 && current_.again)) {
            // Lost to a card that took nothing, and still due: it goes
            // again, ahead of what was queued after it, so that the card
            // ends with it once it takes reports again. Whoever sent it
            // hears of its last try only.
            queue_.push_front(std::move(current_));
            current_ = {};
            return;
        }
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

void OutputQueue::arm() {
    if (inFlight_) {
        // Where the system ends a stuck write itself the timer's cancel does
        // nothing, and the write ends timed out on its own.
        timer_->start(startedAt_ + writeTimeLimit_);
    } else if (!queue_.empty() && holding()) {
        timer_->start(resumeAt_);
    } else {
        timer_->stop();
    }
}

void OutputQueue::onTimer() {
    if (inFlight_) {
        handle_.cancelWrite();  // it then ends soon, timed out
        return;
    }
    // A timer may fire up to a millisecond early: the wait is over then.
    if (holding() && clock_() + std::chrono::milliseconds{1} >= resumeAt_) {
        resumeAt_ = clock_();
    }
    pump();
}

void OutputQueue::later(QObject* context, std::function<void()> call) {
    // From the event loop, never inside a call of the caller's (a send, or
    // one outcome's handler releasing the device while the queue goes on),
    // and never once `context` is gone.
    QMetaObject::invokeMethod(context, std::move(call), Qt::QueuedConnection);
}

}  // namespace hid
