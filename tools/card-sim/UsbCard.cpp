/*
 * Runs a card as a USB gadget driven by poll. attach builds the gadget's folder, picks a
 * controller, binds to it and opens two descriptors: the gadget node for reports and the
 * controller's state file. addPollFds and timeoutMs turn the card's state into what the loop waits
 * for, and handlePoll acts on what came. inputBusy_ ties sending to POLLOUT, while take_ and
 * nextTake_ decide when the host's reports are read. detach closes both descriptors and unbinds,
 * but the folder stays until the destructor removes it.
 */
#include "UsbCard.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace cardsim {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The largest report the card's endpoints carry in one packet here.
constexpr std::size_t kMaxReportLength = 64;

}  // namespace

GadgetLayout gadgetLayout(const CardConfig& config, const std::string& gadgetName) {
    GadgetLayout l;
    l.name = gadgetName;
    l.vendor = config.vendor;
    l.product = config.product;
    // usbhid names the device "MANUFACTURER PRODUCT": the same name as on uhid.
    auto space = config.name.find(' ');
    // A name "Foo Bar Baz" gives the manufacturer "Foo" and the product "Bar Baz"; only the first
    // space splits.
    if (space == std::string::npos) {
        l.productName = config.name;
    } else {
        l.manufacturer = config.name.substr(0, space);
        l.productName = config.name.substr(space + 1);
    }
    l.serial = config.uniq;
    // Lengths of 8 and 64 give 64. The 1 keeps the length above zero when both are 0.
    l.reportLength = std::max<std::size_t>({config.inputLength, config.outputLength, 1});
    l.descriptor = reportDescriptor(config.inputLength, config.outputLength);
    return l;
}

// The parameter config has been moved from by the time the members are set up, so they read
// this->config() instead. gadget_ uses paths_, which must therefore stay declared before it.
// Process id and index keep the folders of several cards and of several running simulators apart.
UsbCard::UsbCard(int index, CardConfig config, UsbPaths paths, EventLog& log)
    : Card(index, std::move(config), log),
      paths_(std::move(paths)),
      gadget_(paths_.gadgets,
              gadgetLayout(this->config(), "pelgrid-card-sim." + std::to_string(::getpid()) + "." +
                                               std::to_string(index))),
      take_(this->config().take) {}

// The node is closed before the gadget is taken apart. A GadgetError is logged here because an
// exception leaving a destructor would end the program.
UsbCard::~UsbCard() {
    closeNodes();
    if (created_) {
        try {
            gadget_.remove();
        } catch (const GadgetError& e) {
            log().error(errorPrefix() + ": " + e.what());
        }
    }
}

// Setting each descriptor to -1 makes a second call harmless, and poll skips negative descriptors.
// The busy mark belonged to the closed node, so it goes too.
void UsbCard::closeNodes() {
    for (int* fd : {&hidg_, &stateFd_}) {
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
    }
    inputBusy_ = false;
}

// attach calls this each time, so a card without a configured controller may land on a different
// one after replugging. With dummy_udc.0 in use and dummy_udc.1 free, it returns dummy_udc.1.
std::string UsbCard::chooseUdc() const {
    const auto all = Gadget::controllers(paths_.sys / "class/udc");
    if (!config().udc.empty()) {
        if (std::find(all.begin(), all.end(), config().udc) == all.end()) {
            log().error(errorPrefix() + ": there is no USB device controller " + config().udc);
            return {};
        }
        return config().udc;
    }
    const auto used = Gadget::udcsInUse(paths_.gadgets);
    for (const auto& udc : all) {
        if (std::find(used.begin(), used.end(), udc) == used.end()) {
            return udc;
        }
    }
    log().error(
        errorPrefix() + ": no free USB device controller (" + std::to_string(all.size()) +
        " there, all in use): load dummy_hcd with one per card, 'modprobe dummy_hcd num=N'");
    return {};
}

int UsbCard::openGadgetNode(std::string& node) const {
    auto number = gadget_.deviceNumber();
    if (!number) {
        log().error(errorPrefix() + ": the HID function of " + gadget_.path().string() +
                    " names no device");
        return -1;
    }
    // sysfs lists character devices by number: for 236:0, dev/char/236:0/uevent may hold
    // DEVNAME=hidg0, which leads to /dev/hidg0. Going by number finds this card's node whatever N
    // it was given.
    const fs::path uevent = paths_.sys / "dev/char" /
                            (std::to_string(number->first) + ":" + std::to_string(number->second)) /
                            "uevent";
    std::ifstream in(uevent);
    std::string devname;
    for (std::string l; std::getline(in, l);) {
        if (l.rfind("DEVNAME=", 0) == 0) {
            devname = l.substr(8);
        }
    }
    if (devname.empty()) {
        log().error(errorPrefix() + ": no DEVNAME in " + uevent.string());
        return -1;
    }
    node = (paths_.dev / devname).string();
    // The node must not block: readReports reads until EAGAIN, and sendInput takes EAGAIN to mean
    // busy.
    int fd = ::open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        log().error(errorPrefix() + ": cannot open " + node + ": " + std::strerror(errno));
    }
    return fd;
}

bool UsbCard::attach(Json& details) {
    const CardConfig& cfg = config();
    if (cfg.inputLength > kMaxReportLength || cfg.outputLength > kMaxReportLength) {
        log().error(errorPrefix() + ": on the USB path a report holds at most " +
                    std::to_string(kMaxReportLength) + " bytes");
        return false;
    }
    try {
        if (!created_) {
            created_ = true;  // whatever was made is taken apart again
            gadget_.create();
        }
        udc_ = chooseUdc();
        if (udc_.empty()) {
            return false;
        }
        gadget_.bind(udc_);
    } catch (const GadgetError& e) {
        log().error(errorPrefix() + ": " + e.what());
        return false;
    }
    std::string node;
    hidg_ = openGadgetNode(node);
    // Without its node the card is of no use, so the controller is given back. The cause is
    // already logged, and an error from unbinding is dropped.
    if (hidg_ < 0) {
        try {
            gadget_.unbind();
        } catch (const GadgetError&) {
        }
        return false;
    }
    // sysfs tells a change of the controller's state with POLLPRI.
    const fs::path state = paths_.sys / "class/udc" / udc_ / "state";
    stateFd_ = ::open(state.c_str(), O_RDONLY | O_CLOEXEC);
    // An empty old state makes the first read count as a change, so the state at plugging in is
    // logged. That read also sets the point from which sysfs reports later changes.
    udcState_.clear();
    firstStateRead_ = true;
    stateChanged();
    const GadgetLayout layout = gadgetLayout(cfg, gadget_.path().filename());
    details = {{"uniq", cfg.uniq},
               {"vendor", hexWord(cfg.vendor)},
               {"product", hexWord(cfg.product)},
               {"input_length", cfg.inputLength},
               {"output_length", cfg.outputLength},
               {"descriptor", hexBytes(layout.descriptor)},
               {"gadget", gadget_.path().string()},
               {"udc", udc_},
               {"node", node},
               {"take", takingText(take_)}};
    nextTake_ = Clock::now();
    return true;
}

void UsbCard::stateChanged() {
    if (stateFd_ < 0) {
        return;
    }
    char buf[64];
    // Reading from offset 0 fetches the attribute anew each time, without reopening the file. It
    // also rearms poll, which would otherwise keep reporting the same change.
    ssize_t n = ::pread(stateFd_, buf, sizeof buf - 1, 0);
    if (n < 0) {
        return;
    }
    std::string state(buf, static_cast<std::size_t>(n));
    while (!state.empty() && (state.back() == '\n' || state.back() == ' ')) {
        state.pop_back();
    }
    if (state == udcState_) {
        return;
    }
    udcState_ = state;
    log().emit("udc-state", {{"card", index()}, {"udc", udc_}, {"state", state}});
    // The state read right after plugging in may still be the one from
    // before the card was pulled out; the host's enumeration takes far
    // longer than that read, so only a change after it starts the card.
    if (firstStateRead_) {
        firstStateRead_ = false;
        return;
    }
    // After the first read, a change to "configured" emits "started", and a later one to
    // "suspended" emits "stopped". started_ keeps the two in pairs, so steps between other states,
    // such as "powered" to "default", emit neither.
    if (state == "configured" && !started_) {
        started_ = true;
        log().emit("started", {{"card", index()}});
    } else if (state != "configured" && started_) {
        started_ = false;
        log().emit("stopped", {{"card", index()}});
    }
}

bool UsbCard::detach() {
    // Once closeNodes has closed the state file, stateChanged can no longer see the card go, so
    // the stop is reported from here, and only if a start was.
    const bool wasStarted = started_;
    started_ = false;
    closeNodes();
    try {
        gadget_.unbind();
    } catch (const GadgetError& e) {
        log().error(errorPrefix() + ": " + e.what());
        return false;
    }
    if (wasStarted) {
        log().emit("stopped", {{"card", index()}});
    }
    udcState_.clear();
    return true;
}

// One write carries one report, so a short write is a failure and the rest is not sent later. On
// busy, inputBusy_ makes addPollFds ask for POLLOUT, and handlePoll clears it once the node has
// room.
Card::Sent UsbCard::sendInput(std::span<const uint8_t> report) {
    if (hidg_ < 0) {
        log().error(errorPrefix() + " is not plugged in");
        return Sent::failed;
    }
    ssize_t n = ::write(hidg_, report.data(), report.size());
    if (n == static_cast<ssize_t>(report.size())) {
        return Sent::sent;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        // The report before is still waiting for the host to fetch it.
        inputBusy_ = true;
        return Sent::busy;
    }
    log().error(errorPrefix() + ": write to the gadget node: " +
                (n < 0 ? std::string(std::strerror(errno)) : "short write"));
    return Sent::failed;
}

bool UsbCard::setTaking(const Taking& t) {
    take_ = t;
    // The waiting time starts afresh, so a card switched to taking at intervals may take its first
    // report at once.
    nextTake_ = Clock::now();
    log().emit("take", {{"card", index()}, {"take", takingText(t)}});
    return true;
}

void UsbCard::describe(Json& line) const {
    line["udc"] = udc_;
    line["take"] = takingText(take_);
}

bool UsbCard::takingNow(Clock::time_point now) const {
    switch (take_.mode) {
        case Taking::Mode::on:
            return true;
        case Taking::Mode::off:
            return false;
        case Taking::Mode::every:
            break;
    }
    return now >= nextTake_;
}

// handlePoll finds the descriptors by position, so both entries are added in this order even when
// they are -1. POLLIN is left out while the card is not taking: reports left waiting in the node
// would otherwise wake the loop without pause.
void UsbCard::addPollFds(std::vector<pollfd>& fds) const {
    short events = 0;
    if (takingNow(Clock::now())) {
        events |= POLLIN;
    }
    if (inputBusy_) {
        events |= POLLOUT;
    }
    fds.push_back({hidg_, events, 0});
    fds.push_back({stateFd_, POLLPRI, 0});
}

int UsbCard::timeoutMs(Clock::time_point now) const {
    // A flood needs no wait unless the node is full; then POLLOUT wakes the loop.
    if (hidg_ >= 0 && flooding() && !inputBusy_) {
        return 0;
    }
    if (hidg_ >= 0 && take_.mode == Taking::Mode::every && now < nextTake_) {
        // Rounded up, because 0.4 ms cut to 0 would make the loop spin until the time is reached;
        // as 1 ms it wakes when the report is due.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(nextTake_ - now).count();
        return static_cast<int>(left);
    }
    return -1;
}

// In mode on, the loop runs until the node is empty. In mode every, taking a report moves
// nextTake_ ahead, so the next pass normally returns and leaves the rest queued.
void UsbCard::readReports() {
    for (;;) {
        const auto now = Clock::now();
        if (hidg_ < 0 || !takingNow(now)) {
            return;
        }
        uint8_t buf[kMaxReportLength];
        ssize_t n = ::read(hidg_, buf, sizeof buf);
        if (n < 0) {
            if (errno != EAGAIN && errno != EINTR) {
                log().error(errorPrefix() + ": read from the gadget node: " + std::strerror(errno));
            }
            return;
        }
        if (take_.mode == Taking::Mode::every) {
            // The interval counts from this read, not from when it was due, so a late round is not
            // followed by a burst: with 200 ms, a report taken at 1050 instead of 1000 puts the
            // next at 1250.
            nextTake_ = now + std::chrono::milliseconds(take_.everyMs);
        }
        received({buf, static_cast<std::size_t>(n)}, false);
    }
}

void UsbCard::handlePoll(std::span<const pollfd> fds) {
    // The state comes first, so that "started" is logged ahead of reports that arrived in the same
    // round.
    if (fds[1].revents & (POLLPRI | POLLERR)) {
        stateChanged();
    }
    if (fds[0].revents & POLLIN) {
        readReports();
    }
    if (fds[0].revents & POLLOUT) {
        inputBusy_ = false;
    }
    // This is checked even when poll reported nothing for the card, since floods are driven by the
    // zero timeout. When POLLOUT has just cleared the mark, sending resumes in the same round.
    if (!inputBusy_ && (inputQueued() || flooding())) {
        inputWritable();
    }
}

}  // namespace cardsim
