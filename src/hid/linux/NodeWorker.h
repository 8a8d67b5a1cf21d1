// The one thread of the process that opens and closes hidraw nodes.
//
// Opening or closing any hidraw node waits in the kernel while a write waits
// on any hidraw node, of any program (the driver takes one lock for all of
// them; usbhid waits up to 5 s for a card that takes no reports). So no
// event loop opens or closes a node itself: it hands the call to this
// thread, in order, and takes the outcome when it is ready. One thread is
// enough, since the kernel runs these calls one at a time anyway; it keeps
// the process's threads bounded however many cards come and go.
#pragma once

#include <chrono>
#include <functional>

namespace hid {

class NodeWorker {
public:
    // Runs `job` on the worker thread after the jobs posted before it. Never
    // waits for the worker. The worker is never waited for either, not even
    // when the process ends (a job caught in the kernel then ends with it).
    // Only when the system cannot start a thread at all does the job run
    // here, at once.
    static void post(std::function<void()> job);

    // Whether the job running now has been running longer than `limit`
    // (most likely waiting in the kernel): one posted now waits behind it.
    static bool heldUp(std::chrono::milliseconds limit);

    // Closes `fd` on the worker thread with `close`.
    static void close(int (*close)(int), int fd);
};

}  // namespace hid
