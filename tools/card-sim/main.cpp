// pelgrid-card-sim: virtual Pelgrid dimmer cards on Linux, on /dev/uhid or
// (--usb) as USB gadgets on software device controllers.
//
// Every card is one uhid device (UhidCard) or one gadget (UsbCard);
// everything the cards see and do is printed as JSON lines on stdout
// (EventLog); commands come in on stdin (Commands). This file holds the event
// loop: it waits on the cards' descriptors, stdin and the signals that end
// the program, as long as the cards say it may (floods, a card that takes
// one report per so many milliseconds).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "CommandLine.h"
#include "Commands.h"
#include "EventLog.h"
#include "UhidCard.h"
#include "UsbCard.h"

namespace {

using namespace cardsim;

constexpr const char* kProgram = "pelgrid-card-sim";

std::string openErrorText(const std::string& path, int err) {
    if (err == ENOENT || err == ENODEV || err == ENXIO) {
        return path + " is missing (" + std::strerror(err) +
               "): load the uhid kernel module with 'sudo modprobe uhid'";
    }
    if (err == EACCES || err == EPERM) {
        return "cannot open " + path + " for reading and writing (" + std::strerror(err) +
               "): run this program as root, for instance with sudo";
    }
    return "cannot open " + path + ": " + std::strerror(err);
}

// Why the USB path cannot be used here, or nothing.
std::string usbUnavailable(const UsbPaths& paths) {
    std::error_code ec;
    if (!std::filesystem::is_directory(paths.gadgets, ec)) {
        return paths.gadgets.string() +
               " is missing: load libcomposite and usb_f_hid ('sudo modprobe libcomposite "
               "usb_f_hid') and mount configfs ('sudo mount -t configfs none /sys/kernel/config')";
    }
    if (Gadget::controllers(paths.sys / "class/udc").empty()) {
        return "there is no USB device controller: load dummy_hcd with one per card "
               "('sudo modprobe dummy_hcd num=N')";
    }
    if (::access(paths.gadgets.c_str(), W_OK) != 0) {
        return "cannot write to " + paths.gadgets.string() +
               ": run this program as root, for instance with sudo";
    }
    return {};
}

// Blocks SIGINT, SIGTERM and SIGHUP and returns a descriptor that becomes
// readable when one of them arrives, so that they end the program through
// the event loop and the cards are destroyed in order.
int signalDescriptor() {
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGINT);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGHUP);
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    signal(SIGPIPE, SIG_IGN);
    return signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    try {
        options = parseCommandLine(argc, argv);
    } catch (const UsageError& e) {
        std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", kProgram, e.what(), kProgram);
        return 2;
    }
    if (options.help) {
        std::fputs(usage().c_str(), stdout);
        return 0;
    }

    EventLog log(std::cout);
    std::vector<std::unique_ptr<Card>> cards;
    std::vector<Card*> cardPtrs;
    if (options.usb) {
        if (auto why = usbUnavailable(options.usbPaths); !why.empty()) {
            std::fprintf(stderr, "%s: %s\n", kProgram, why.c_str());
            return 1;
        }
    }
    for (std::size_t i = 0; i < options.cards.size(); ++i) {
        const int index = static_cast<int>(i);
        if (options.usb) {
            cards.push_back(
                std::make_unique<UsbCard>(index, options.cards[i], options.usbPaths, log));
        } else {
            int fd = ::open(options.uhid.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
            if (fd < 0) {
                std::fprintf(stderr, "%s: %s\n", kProgram,
                             openErrorText(options.uhid, errno).c_str());
                return 1;
            }
            cards.push_back(std::make_unique<UhidCard>(index, options.cards[i], fd, log));
        }
        cardPtrs.push_back(cards.back().get());
    }

    int sigfd = signalDescriptor();
    for (auto& card : cards) {
        if (!card->plug()) {
            std::fprintf(stderr, "%s: cannot create card %d\n", kProgram, card->index());
            return 1;
        }
    }
    log.emit("ready", {{"cards", cards.size()}});

    Commands commands(cardPtrs, log);
    bool readStdin = !options.ignoreStdin;
    std::string quitReason = "command";
    while (!commands.quitRequested()) {
        std::vector<pollfd> fds;
        fds.push_back({sigfd, POLLIN, 0});
        fds.push_back({readStdin ? 0 : -1, POLLIN, 0});
        std::vector<std::size_t> firstFd;  // each card's first entry in fds
        int timeout = -1;
        const auto now = std::chrono::steady_clock::now();
        for (auto& card : cards) {
            firstFd.push_back(fds.size());
            card->addPollFds(fds);
            int t = card->timeoutMs(now);
            if (t >= 0 && (timeout < 0 || t < timeout)) {
                timeout = t;
            }
        }
        firstFd.push_back(fds.size());
        if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
            std::fprintf(stderr, "%s: poll: %s\n", kProgram, std::strerror(errno));
            return 1;
        }
        if (fds[0].revents & POLLIN) {
            quitReason = "signal";
            break;
        }
        for (std::size_t i = 0; i < cards.size(); ++i) {
            cards[i]->handlePoll(
                std::span<const pollfd>(fds).subspan(firstFd[i], firstFd[i + 1] - firstFd[i]));
        }
        if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            char buf[4096];
            ssize_t n = ::read(0, buf, sizeof buf);
            if (n > 0) {
                commands.feed({buf, static_cast<std::size_t>(n)});
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                quitReason = "end of input";
                commands.endOfInput();
                break;
            }
        }
    }

    for (auto& card : cards) {
        if (card->plugged()) {
            card->unplug();
        }
    }
    log.emit("quit", {{"reason", quitReason}});
    return 0;
}
