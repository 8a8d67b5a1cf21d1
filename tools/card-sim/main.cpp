// pelgrid-card-sim: virtual Pelgrid dimmer cards on Linux's /dev/uhid.
//
// Every card is one uhid device (UhidCard); everything the cards see and do
// is printed as JSON lines on stdout (EventLog); commands come in on stdin
// (Commands). This file holds the event loop: it waits on the cards' uhid
// descriptors, stdin and the signals that end the program, and keeps floods
// going.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "CommandLine.h"
#include "Commands.h"
#include "EventLog.h"
#include "UhidCard.h"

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
    std::vector<std::unique_ptr<UhidCard>> cards;
    std::vector<UhidCard*> cardPtrs;
    for (std::size_t i = 0; i < options.cards.size(); ++i) {
        int fd = ::open(options.uhid.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) {
            std::fprintf(stderr, "%s: %s\n", kProgram, openErrorText(options.uhid, errno).c_str());
            return 1;
        }
        cards.push_back(std::make_unique<UhidCard>(static_cast<int>(i), options.cards[i], fd, log));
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
        bool flooding = false;
        for (auto& card : cards) {
            fds.push_back({card->fd(), POLLIN, 0});
            flooding = flooding || card->flooding();
        }
        if (::poll(fds.data(), fds.size(), flooding ? 0 : -1) < 0 && errno != EINTR) {
            std::fprintf(stderr, "%s: poll: %s\n", kProgram, std::strerror(errno));
            return 1;
        }
        if (fds[0].revents & POLLIN) {
            quitReason = "signal";
            break;
        }
        for (std::size_t i = 0; i < cards.size(); ++i) {
            if (fds[2 + i].revents & (POLLIN | POLLERR | POLLHUP)) {
                cards[i]->drainEvents();
            }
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
        for (auto& card : cards) {
            if (card->flooding()) {
                card->floodStep();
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
