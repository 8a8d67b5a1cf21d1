// Opens of hidraw nodes, run on the NodeWorker and taken by the caller once
// they have ended.
//
// An open is kept by device (its sysfs path), not by its /dev node: the
// kernel gives a card plugged in again, or another card, the number a card
// that went had, and the descriptor opened for the one that went must never
// be handed to the one that came.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "NodeCalls.h"

namespace hid {

class NodeOpener {
public:
    struct Outcome {
        int fd = -1;    // the caller owns it
        int error = 0;  // errno of a refused open (fd < 0)
    };

    explicit NodeOpener(const NodeCalls& calls = NodeCalls::system());
    // Abandons every open: what they opened, or will, is closed on the worker.
    ~NodeOpener();
    NodeOpener(const NodeOpener&) = delete;
    NodeOpener& operator=(const NodeOpener&) = delete;

    // The outcome of opening `devnode` (flags `flags`) for `device`: the
    // open started for it earlier once it has ended, else a new one.
    // Nothing while it runs. A new open is waited for up to `wait`, unless
    // the worker has been in one call longer than that already (held up in
    // the kernel, most likely: then the caller does not wait at all).
    std::optional<Outcome> take(const std::string& device, const std::string& devnode, int flags,
                                std::chrono::milliseconds wait);

    // Abandons the opens of every device for which `present` is false.
    void keepOnly(const std::function<bool(const std::string& device)>& present);

    // Whether an open is running or waiting for `device`.
    bool pending(const std::string& device) const { return opens_.contains(device); }

    // Polls readable once an open that ran on past its wait has ended;
    // -1 when it could not be made (then nothing tells of that, and the
    // caller must ask again on its own).
    int readyFd() const;
    // Takes the notice readyFd() polls readable for.
    void clearReady();

private:
    struct Open;
    struct Ready;

    const NodeCalls calls_;
    std::shared_ptr<Ready> ready_;
    std::map<std::string, std::shared_ptr<Open>> opens_;  // by device
};

}  // namespace hid
