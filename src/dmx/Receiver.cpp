#include "Receiver.h"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <set>

#include "ArtNet.h"
#include "Sacn.h"

namespace dmx {

namespace {

// Source lines: up to this many at once, one more every refill period.
constexpr int kSourceLineBurst = 40;
constexpr auto kSourceLineRefill = std::chrono::seconds(3);

std::string address(uint32_t ipv4) {
    return toString(Endpoint{ipv4, 0}).substr(0, toString(Endpoint{ipv4, 0}).rfind(':'));
}

std::string cidText(const Cid& cid) {
    static const char* const digits = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < cid.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            text += '-';
        }
        text += digits[cid[i] >> 4];
        text += digits[cid[i] & 15];
    }
    return text;
}

std::string sourceText(const Event& e) {
    if (e.source.protocol == Protocol::Sacn) {
        return "sACN source \"" + e.name + "\" (" + cidText(e.source.cid) + ")";
    }
    return "Art-Net source " + e.name;
}

std::string hostName() {
    char host[HOST_NAME_MAX + 1] = {};
    if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') {
        return "this host";
    }
    return host;
}

}  // namespace

Receiver::Receiver(const Options& options, hid::HidSystem& system, common::Log log,
                   MergerLimits limits, QObject* parent)
    : QObject(parent),
      options_(options),
      log_(std::move(log)),
      merger_(options.universes(), limits),
      badInputLog_(kBadInputLogInterval, 256),
      pollAnswers_(kPollAnswerInterval, 64),
      sourceLineBudget_(kSourceLineBurst),
      budgetRefilled_(Clock::now()),
      controller_(system) {
    timer_.setSingleShot(true);
    connect(&timer_, &QTimer::timeout, this, [this] { expire(); });
    controller_.setOnDeviceUnplug([this](hid::HidDevice& device) {
        left(device);
        controller_.release(&device);
    });
    controller_.setOnDeviceData(
        [this](hid::HidDevice& device, uint8_t, const uint8_t* data, uint16_t size) {
            status(device, cardreports::decodeStatus(data, size));
        });
    controller_.setOnWriteStall([this](hid::HidDevice& device, bool stalled) {
        if (Card* card = byDevice(device)) {
            log_(describe(*card) + (stalled
                                        ? " does not take reports: a report was not taken in time"
                                        : " takes reports again"));
        }
    });
    controller_.setOnDeviceChange([this] { onDeviceChange(); });
}

Receiver::~Receiver() {
    addressNotifier_.reset();
    if (addressWatch_ >= 0) {
        ::close(addressWatch_);
    }
    controller_.setOnDeviceUnplug(nullptr);
    controller_.setOnDeviceData(nullptr);
    controller_.setOnWriteStall(nullptr);
    controller_.setOnDeviceChange(nullptr);
}

uint16_t Receiver::sacnPort() const {
    return sacn_.empty() ? 0 : sacn_.front().socket->port();
}

uint16_t Receiver::artNetPort() const {
    return artNet_ ? artNet_->socket->port() : 0;
}

std::optional<std::string> Receiver::start() {
    if (options_.bind) {
        in_addr a{};
        ::inet_pton(AF_INET, options_.bind->c_str(), &a);
        for (const Interface& i : interfaces()) {
            if (i.address == ntohl(a.s_addr)) {
                bindIndex_ = i.index;
            }
        }
        if (bindIndex_ == 0) {
            return "--bind " + *options_.bind + ": no interface of this machine has that address";
        }
    }
    if (options_.sacn) {
        if (auto error = openSacn()) {
            return error;
        }
    }
    if (options_.artNet) {
        if (auto error = openArtNet()) {
            return error;
        }
    }
    return std::nullopt;
}

Receiver::Listener& Receiver::listen(std::unique_ptr<UdpSocket> socket, bool sacn) {
    Listener l;
    l.notifier = std::make_unique<QSocketNotifier>(socket->fd(), QSocketNotifier::Read);
    UdpSocket* s = socket.get();
    connect(l.notifier.get(), &QSocketNotifier::activated, this,
            [this, s, sacn] { readable(*s, sacn); });
    l.socket = std::move(socket);
    if (sacn) {
        return sacn_.emplace_back(std::move(l));
    }
    return artNet_.emplace(std::move(l));
}

std::optional<std::string> Receiver::openSacn() {
    auto opened = UdpSocket::open(options_.sacnPort);
    if (auto* error = std::get_if<std::string>(&opened)) {
        return "sACN: " + *error;
    }
    listen(std::get<std::unique_ptr<UdpSocket>>(std::move(opened)), true);
    std::string universes;
    for (const uint16_t u : options_.universes()) {
        if (u >= sacn::kFirstUniverse && u <= sacn::kLastUniverse) {
            universes += (universes.empty() ? "" : ", ") + std::to_string(u);
        }
    }
    const std::set<std::string> joinedOn = joinGroups();
    if (bindIndex_ == 0 && !universes.empty()) {
        watchAddresses();
    }
    std::string on;
    for (const std::string& name : joinedOn) {
        on += (on.empty() ? "" : ", ") + name;
    }
    log_("sACN on UDP port " + std::to_string(sacnPort()) + ", universe" +
         (universes.find(',') == std::string::npos ? " " : "s ") + universes +
         (on.empty() ? ", unicast only" : ", multicast on " + on));
    return std::nullopt;
}

std::set<std::string> Receiver::joinGroups() {
    // Every interface that has an address (once, however many it has), or
    // the --bind one; those joined before are left as they are.
    std::map<int, std::string> names;
    for (const Interface& i : interfaces()) {
        if ((bindIndex_ == 0 || i.index == bindIndex_) && joined_.count(i.index) == 0) {
            names.emplace(i.index, i.name);
        }
    }
    std::set<std::string> joinedOn;
    for (const auto& [index, name] : names) {
        joined_.insert(index);
        for (const uint16_t u : options_.universes()) {
            if (u < sacn::kFirstUniverse || u > sacn::kLastUniverse) {
                continue;
            }
            const uint32_t group = 0xEFFF0000u | u;  // 239.255.hi.lo
            int error = sacn_.back().socket->join(group, index);
            if (error == ENOBUFS) {
                // A socket takes a bounded number of groups: one more
                // socket on the port for the next ones.
                auto more = UdpSocket::open(sacnPort());
                if (auto* e = std::get_if<std::string>(&more)) {
                    log_("sACN: no more groups on " + name + ": " + *e);
                    break;
                }
                listen(std::get<std::unique_ptr<UdpSocket>>(std::move(more)), true);
                error = sacn_.back().socket->join(group, index);
            }
            if (error != 0) {
                log_("sACN: cannot join " + address(group) + " on " + name + ": " +
                     std::strerror(error));
            } else {
                joinedOn.insert(name);
            }
        }
    }
    return joinedOn;
}

void Receiver::watchAddresses() {
    // The kernel says when an address comes or goes: an interface that gets
    // one after the start (a DHCP lease, a cable plugged in) gets the groups
    // too. Nothing runs until it says so.
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = RTMGRP_IPV4_IFADDR;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        log_(std::string("sACN: interfaces that get an address later are not followed: ") +
             std::strerror(errno));
        if (fd >= 0) {
            ::close(fd);
        }
        return;
    }
    addressWatch_ = fd;
    addressNotifier_ = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    connect(addressNotifier_.get(), &QSocketNotifier::activated, this, [this] {
        std::array<char, 8192> buffer{};
        while (::recv(addressWatch_, buffer.data(), buffer.size(), MSG_DONTWAIT) > 0) {
        }
        for (const std::string& name : joinGroups()) {
            log_("sACN: multicast now on " + name + " too");
        }
    });
}

std::optional<std::string> Receiver::openArtNet() {
    auto opened = UdpSocket::open(options_.artNetPort);
    if (auto* error = std::get_if<std::string>(&opened)) {
        return "Art-Net: " + *error;
    }
    listen(std::get<std::unique_ptr<UdpSocket>>(std::move(opened)), false);
    std::string ports;
    for (const uint16_t u : options_.universes()) {
        if (u <= artnet::kMaxPortAddress) {
            ports += (ports.empty() ? "" : ", ") + std::to_string(u >> 8) + ":" +
                     std::to_string((u >> 4) & 15) + ":" + std::to_string(u & 15);
        }
    }
    log_("Art-Net on UDP port " + std::to_string(artNetPort()) + ", port-address" +
         (ports.find(',') == std::string::npos ? " " : "es ") + ports);
    return std::nullopt;
}

void Receiver::readable(UdpSocket& socket, bool sacn) {
    Datagram d;
    for (int i = 0; i < kReadsPerWake && socket.receive(d); ++i) {
        if (bindIndex_ != 0 && d.interfaceIndex != bindIndex_) {
            continue;
        }
        const TimePoint now = Clock::now();
        if (d.truncated) {
            badInput(d, sacn ? "sACN" : "Art-Net", "a datagram longer than any packet", now);
            continue;
        }
        if (sacn) {
            sacnDatagram(d, now);
        } else {
            artNetDatagram(socket, d, now);
        }
    }
    arm();
}

void Receiver::sacnDatagram(const Datagram& d, TimePoint now) {
    const sacn::Packet packet = sacn::parse(d.bytes);
    if (const auto* data = std::get_if<sacn::Data>(&packet)) {
        apply(merger_.feed(*data, now));
    } else if (const auto* sync = std::get_if<sacn::Sync>(&packet)) {
        apply(merger_.feed(*sync, now));
    } else if (const auto* bad = std::get_if<sacn::Malformed>(&packet)) {
        badInput(d, "sACN", bad->reason, now);
    }
}

void Receiver::artNetDatagram(UdpSocket& socket, const Datagram& d, TimePoint now) {
    const artnet::Packet packet = artnet::parse(d.bytes);
    if (const auto* dmx = std::get_if<artnet::Dmx>(&packet)) {
        apply(merger_.feed(*dmx, d.from, now));
    } else if (const auto* sync = std::get_if<artnet::Sync>(&packet)) {
        apply(merger_.feed(*sync, d.from, now));
    } else if (const auto* poll = std::get_if<artnet::Poll>(&packet)) {
        answerPoll(socket, d, *poll, now);
    } else if (const auto* bad = std::get_if<artnet::Malformed>(&packet)) {
        badInput(d, "Art-Net", bad->reason, now);
    }
}

void Receiver::badInput(const Datagram& d, const char* protocol, const std::string& why,
                        TimePoint now) {
    if (badInputLog_.allow(d.from.ipv4, now)) {
        log_(std::string(protocol) + " datagram from " + toString(d.from) + " ignored: " + why +
             " (more from " + address(d.from.ipv4) + " within a minute are not logged)");
    }
}

void Receiver::answerPoll(UdpSocket& socket, const Datagram& d, const artnet::Poll& poll,
                          TimePoint now) {
    std::vector<artnet::OutputPort> ports;
    for (const uint16_t u : options_.universes()) {
        if (u <= artnet::kMaxPortAddress && artnet::pollWants(poll, u)) {
            ports.push_back(merger_.portStatus(u));
            ports.back().portAddress = u;
        }
    }
    if (ports.empty() || !pollAnswers_.allow(d.from.ipv4, now)) {
        return;  // a targeted poll for others, or a poller asking too often
    }
    artnet::NodeInfo node;
    for (std::size_t i = 0; i < 4; ++i) {
        node.ip[i] = static_cast<uint8_t>(d.localAddress >> (24 - 8 * i));
    }
    for (const Interface& i : interfaces()) {
        if (i.index == d.interfaceIndex) {
            node.mac = i.mac;
        }
    }
    node.firmwareVersion =
        static_cast<uint16_t>((PELGRID_VERSION_MAJOR << 8) | PELGRID_VERSION_MINOR);
    node.shortName = options_.name;
    const std::size_t cards = cards_.size();
    const std::string count = std::to_string(cards) + (cards == 1 ? " card" : " cards");
    node.longName = options_.name + " on " + hostName() + ", " + count;
    int receiving = 0;
    for (const artnet::OutputPort& p : ports) {
        receiving += p.receiving ? 1 : 0;
    }
    node.reportText = count + ", " + std::to_string(receiving) + " of " +
                      std::to_string(ports.size()) + " universes receiving";
    node.zeroOnLoss = options_.onLoss == OnLoss::Zero;
    const uint16_t replyPort =
        options_.artNetReplyPort != 0 ? options_.artNetReplyPort : d.from.port;
    node.reportCounter = ++pollReplies_;  // one step per poll answered
    for (const auto& reply : artnet::buildPollReplies(node, ports)) {
        (void)socket.sendTo(reply, Endpoint{d.from.ipv4, replyPort}, d.localAddress);
    }
}

void Receiver::apply(const Changes& changes) {
    for (const UniverseUpdate& u : changes.updates) {
        Held& held = held_[u.universe];
        for (std::size_t i = 0; i < kSlotCount; ++i) {
            if (u.given[i]) {
                held.values[i] = u.values[i];
            }
        }
        held.given |= u.given;
        for (const auto& card : cards_) {
            if (card->place.universe == u.universe) {
                update(*card);
            }
        }
    }
    for (const Event& e : changes.events) {
        logEvent(e);
        if (e.kind == Event::Kind::UniverseLost && options_.onLoss == OnLoss::Zero) {
            Held& held = held_[e.universe];
            held.values.fill(0);
            for (const auto& card : cards_) {
                if (card->place.universe == e.universe) {
                    update(*card);
                }
            }
        }
    }
}

void Receiver::logEvent(const Event& e) {
    const TimePoint now = Clock::now();
    const auto refills = (now - budgetRefilled_) / kSourceLineRefill;
    if (refills > 0) {
        sourceLineBudget_ =
            static_cast<int>(std::min<long long>(kSourceLineBurst, sourceLineBudget_ + refills));
        budgetRefilled_ += refills * kSourceLineRefill;
        if (sourceLinesLeftOut_ > 0 && sourceLineBudget_ > 0) {
            --sourceLineBudget_;
            log_(std::to_string(std::exchange(sourceLinesLeftOut_, 0)) +
                 " lines about sources were left out (too many sources came and went)");
        }
    }
    if (sourceLineBudget_ <= 0) {
        ++sourceLinesLeftOut_;
        return;
    }
    --sourceLineBudget_;
    const std::string universe = "universe " + std::to_string(e.universe) + ": ";
    switch (e.kind) {
        case Event::Kind::SourceAppeared:
            log_(universe + sourceText(e) + " appeared");
            break;
        case Event::Kind::SourceGone:
            log_(universe + sourceText(e) +
                 (e.reason == Event::Reason::Terminated ? " ended its stream" : " went silent"));
            break;
        case Event::Kind::SourceRefused:
            log_(universe + sourceText(e) + " ignored: the universe has all the sources it takes");
            break;
        case Event::Kind::UniverseLost:
            log_(universe + (options_.onLoss == OnLoss::Zero
                                 ? "every source has gone: its cards go to 0"
                                 : "every source has gone: its cards hold their values"));
            break;
    }
}

void Receiver::arm() {
    const auto next = merger_.nextDeadline();
    if (!next) {
        timer_.stop();
        armed_.reset();
        return;
    }
    if (armed_ && *armed_ <= *next && timer_.isActive()) {
        return;  // it fires first, and arms again for what is due then
    }
    armed_ = *next;
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now());
    timer_.start(static_cast<int>(std::clamp<long long>(wait.count(), 0, INT_MAX)));
}

void Receiver::expire() {
    armed_.reset();
    // What fell due while the timer waited, in the order it fell due: a
    // held frame whose sync never came is applied before its source, silent
    // a little later, leaves (a busy machine may run the timer late).
    const TimePoint now = Clock::now();
    for (int i = 0; i < 64; ++i) {
        const auto next = merger_.nextDeadline();
        if (!next || *next > now) {
            break;
        }
        apply(merger_.expire(*next));
    }
    apply(merger_.expire(now));
    arm();
}

// ---- The cards.

void Receiver::onDeviceChange() {
    std::vector<hid::HidDevice*> others;
    std::vector<hid::HidDevice*> arrivals;
    while (hid::HidDevice* device = controller_.claim()) {
        (IsCard(*device) ? arrivals : others).push_back(device);
    }
    // Given back once the claiming is done (a device given back is on offer
    // again, and the loop above would take it once more).
    for (hid::HidDevice* device : others) {
        controller_.release(device);
    }
    for (hid::HidDevice* device : arrivals) {
        arrived(*device);
    }
}

std::optional<Receiver::Place> Receiver::placeFor(const hid::HidDevice& device) const {
    if (!options_.patches.empty()) {
        for (const Patch& p : options_.patches) {
            if (p.card == device.identity()) {
                return Place{p.universe, p.address};
            }
        }
        return std::nullopt;
    }
    const int n = CardNumber(device);
    const int first = options_.address + 3 * (n - 1);
    if (n < 1 || first + 2 > static_cast<int>(kSlotCount)) {
        return std::nullopt;
    }
    return Place{options_.universe, static_cast<uint16_t>(first)};
}

void Receiver::arrived(hid::HidDevice& device) {
    const std::string name =
        "card " + device.identity() + " (number " + std::to_string(CardNumber(device)) + ")";
    const auto place = placeFor(device);
    if (!place) {
        if (leftAlone_.insert(device.driverKey()).second) {
            log_(name + " arrived on " + device.path() + ": " +
                 (options_.patches.empty() ? "its slots lie beyond 512" : "no --patch names it") +
                 ", so it is left alone");
        }
        controller_.release(&device);
        return;
    }
    auto card = std::make_unique<Card>();
    card->device = &device;
    card->place = *place;
    log_(name + " arrived on " + device.path() + ": universe " + std::to_string(place->universe) +
         " slots " + std::to_string(place->address) + "-" + std::to_string(place->address + 2) +
         (device.hasReadWriteAccess() ? ""
                                      : ", but without read/write access: see ACCESS in "
                                        "pelgrid-dmx(1)"));
    Card& c = *card;
    cards_.push_back(std::move(card));
    if (device.hasReadWriteAccess()) {
        // Its slots' values go out once its limits are known.
        const int error = cardreports::sendReport(device, cardreports::statusRequest(), {});
        if (error != 0) {
            log_(describe(c) + ": status request not sent: " + std::strerror(error));
        }
    }
}

void Receiver::left(hid::HidDevice& device) {
    const auto it = std::find_if(cards_.begin(), cards_.end(),
                                 [&](const auto& c) { return c->device == &device; });
    if (it == cards_.end()) {
        return;
    }
    log_(describe(**it) + " left");
    cards_.erase(it);
}

void Receiver::status(hid::HidDevice& device, const cardreports::Status& s) {
    Card* card = byDevice(device);
    if (card == nullptr) {
        return;
    }
    if (!card->status) {
        card->sent = s.powers;  // what it holds: sent again only when a slot changes it
    }
    card->status = s;
    update(*card);
}

void Receiver::update(Card& card) {
    if (!card.status) {
        return;
    }
    const auto it = held_.find(card.place.universe);
    if (it == held_.end()) {
        return;
    }
    const Held& held = it->second;
    cardreports::Bytes want = card.sent;
    for (std::size_t ch = 0; ch < cardreports::kChannels; ++ch) {
        const std::size_t slot = card.place.address - 1 + ch;
        if (held.given[slot]) {
            want[ch] = std::min(held.values[slot], card.status->limits[ch]);
        }
    }
    if (want == card.sent) {
        return;
    }
    card.sent = want;
    hid::HidDevice* device = card.device;
    const int error = cardreports::sendReport(
        *device, cardreports::powerReport(want), [this, device](const hid::SendOutcome& outcome) {
            // The card may have left meanwhile: found again by its device.
            Card* c = byDevice(*device);
            if (c == nullptr) {
                return;
            }
            if (outcome.fate == hid::ReportFate::Written) {
                c->writeFailing = false;
            } else if (outcome.fate == hid::ReportFate::Failed &&
                       !std::exchange(c->writeFailing, true)) {
                log_(describe(*c) +
                     ": power report not written: " + std::strerror(outcome.result.error));
            }
        });
    if (error != 0 && !std::exchange(card.writeFailing, true)) {
        log_(describe(card) + ": power report not sent: " + std::strerror(error));
    }
}

Receiver::Card* Receiver::byDevice(const hid::HidDevice& device) {
    for (const auto& card : cards_) {
        if (card->device == &device) {
            return card.get();
        }
    }
    return nullptr;
}

std::string Receiver::describe(const Card& card) const {
    return "card " + card.device->identity();
}

}  // namespace dmx
