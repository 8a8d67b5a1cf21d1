// The receiver: the sockets on the event loop, the receive rules (the
// core's Merger), and the cards that follow the slots they are patched to.
// No thread and no timer of its own while no source sends: the one timer
// runs only while the merger has a deadline.
#pragma once

#include <QObject>
#include <QTimer>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "CardReports.h"
#include "HidDeviceController.h"
#include "HidSystem.h"
#include "Log.h"
#include "Merger.h"
#include "Options.h"
#include "RateLimit.h"
#include "Udp.h"

class QSocketNotifier;

namespace dmx {

class Receiver : public QObject {
    Q_OBJECT

public:
    // Datagrams read from one socket per wake-up: a flood on one cannot
    // starve the other, nor the cards.
    static constexpr int kReadsPerWake = 64;
    // Bad input is logged at most this often per sender.
    static constexpr std::chrono::seconds kBadInputLogInterval{60};
    // A poller is answered at most this often.
    static constexpr std::chrono::milliseconds kPollAnswerInterval{250};

    // `limits`: the protocols' times and source counts (the tests shorten
    // the times).
    Receiver(const Options& options, hid::HidSystem& system, common::Log log,
             MergerLimits limits = {}, QObject* parent = nullptr);
    ~Receiver() override;
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;

    // Opens the sockets and joins the groups; the line saying why when a
    // port cannot be had or the --bind address is not this machine's.
    std::optional<std::string> start();

    // The ports bound (0 for a protocol not received).
    uint16_t sacnPort() const;
    uint16_t artNetPort() const;

private:
    struct Place {
        uint16_t universe = 0;
        uint16_t address = 0;  // channel A's slot, 1-510
    };
    struct Card {
        hid::HidDevice* device = nullptr;
        Place place;
        std::optional<cardreports::Status> status;  // as the card last reported it
        cardreports::Bytes sent{};                  // the powers it was last sent
        bool writeFailing = false;
    };
    // A universe's slots as the cards should show them.
    struct Held {
        SlotValues values{};
        SlotMask given;
    };
    struct Listener {
        std::unique_ptr<UdpSocket> socket;
        std::unique_ptr<QSocketNotifier> notifier;
    };

    std::optional<std::string> openSacn();
    std::optional<std::string> openArtNet();
    // Joins every universe's group on the interfaces not joined yet; the
    // names of those it joined.
    std::set<std::string> joinGroups();
    void watchAddresses();
    Listener& listen(std::unique_ptr<UdpSocket> socket, bool sacn);
    void readable(UdpSocket& socket, bool sacn);
    void sacnDatagram(const Datagram& d, TimePoint now);
    void artNetDatagram(UdpSocket& socket, const Datagram& d, TimePoint now);
    void badInput(const Datagram& d, const char* protocol, const std::string& why, TimePoint now);
    void answerPoll(UdpSocket& socket, const Datagram& d, const artnet::Poll& poll, TimePoint now);

    void apply(const Changes& changes);
    void logEvent(const Event& event);
    void arm();
    void expire();

    void onDeviceChange();
    void arrived(hid::HidDevice& device);
    void left(hid::HidDevice& device);
    void status(hid::HidDevice& device, const cardreports::Status& status);
    std::optional<Place> placeFor(const hid::HidDevice& device) const;
    // Sends the card its slots' values, clamped to its limits, if they differ
    // from what it was sent last.
    void update(Card& card);
    Card* byDevice(const hid::HidDevice& device);
    std::string describe(const Card& card) const;

    Options options_;
    common::Log log_;
    int bindIndex_ = 0;  // the --bind address's interface; 0: all
    Merger merger_;
    std::map<uint16_t, Held> held_;
    std::vector<Listener> sacn_;
    std::set<int> joined_;   // interfaces whose groups are joined, by index
    int addressWatch_ = -1;  // netlink: addresses that come and go
    std::unique_ptr<QSocketNotifier> addressNotifier_;
    std::optional<Listener> artNet_;
    std::vector<std::unique_ptr<Card>> cards_;
    // Cards left alone (not patched), by driver key: said once, though
    // offered again at every device change.
    std::set<std::string> leftAlone_;
    QTimer timer_;
    std::optional<TimePoint> armed_;
    RateLimit badInputLog_;
    RateLimit pollAnswers_;
    // Source lines: a budget that refills, so that a sender making up new
    // sources cannot flood the log; what it leaves out is counted.
    int sourceLineBudget_;
    TimePoint budgetRefilled_;
    int sourceLinesLeftOut_ = 0;
    uint32_t pollReplies_ = 0;
    hid::HidDeviceController controller_;
};

}  // namespace dmx
