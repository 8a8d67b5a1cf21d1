/*
 * Wakes the event loop through a descriptor: wake() makes it readable, and the notifier then has
 * onReadable() drain it and run the callback. On Linux one eventfd serves both ends, elsewhere a
 * pipe does. Several wakes before the loop runs can merge into one callback.
 */
#include "GuiWakeup.h"

#include <fcntl.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/eventfd.h>
#endif

#include <QSocketNotifier>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace hid {

GuiWakeup::GuiWakeup(std::function<void()> callback) : callback_(std::move(callback)) {
#if defined(__linux__)
    readFd_ = writeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
#else
    int fds[2];
    if (::pipe(fds) == 0) {
        for (int fd : fds) {
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
        readFd_ = fds[0];
        writeFd_ = fds[1];
    }
#endif
    if (readFd_ < 0) {
        // Without it no report could ever reach the GUI thread.
        std::perror("pelgrid-lumistat: cannot create a wake-up descriptor");
        std::abort();
    }
    notifier_ = std::make_unique<QSocketNotifier>(readFd_, QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(),
                     [this] { onReadable(); });
}

GuiWakeup::~GuiWakeup() {
    // The notifier goes before the descriptor it watches is closed.
    notifier_.reset();
    ::close(readFd_);
    if (writeFd_ != readFd_) {
        ::close(writeFd_);
    }
}

void GuiWakeup::wake() {
    // An eventfd takes writes of eight bytes, hence the 64-bit value.
    const uint64_t one = 1;
    ssize_t n;
    do {
        n = ::write(writeFd_, &one, sizeof one);
    } while (n < 0 && errno == EINTR);
    // EAGAIN: the descriptor is readable already, which is all that counts.
}

void GuiWakeup::onReadable() {
    uint64_t drained[64];
    ssize_t n;
    do {
        // One read resets an eventfd; a pipe is read until a short read, so 70 wakes (560 bytes)
        // take reads of 512 and 48. Draining precedes the callback so that a wake during it
        // triggers another.
        n = ::read(readFd_, drained, sizeof drained);
    } while (n > 0 && readFd_ != writeFd_ && n == static_cast<ssize_t>(sizeof drained));
    callback_();
}

}  // namespace hid
