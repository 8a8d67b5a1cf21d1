// pelgrid-dmx's receiver in process: real UDP sockets on 127.0.0.1 (ports
// the system picks), the in-memory HID system with cards that answer as the
// card does. Senders are sockets of the test's own; a marker card on
// universe 2 tells when everything sent before has been read.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CardBytes.h"
#include "CardProtocol.h"
#include "DmxPackets.h"
#include "FakeHidSystem.h"
#include "Options.h"
#include "Pump.h"
#include "Receiver.h"

namespace dmxtest {

// A UDP socket on a loopback address (127.0.0.1 unless told) that sends to the receiver and reads
// what comes back.
class Sender {
public:
    explicit Sender(const char* address = "127.0.0.1") {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, address, &a.sin_addr);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t size = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &size);
        port_ = ntohs(a.sin_port);
    }
    ~Sender() { ::close(fd_); }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;

    uint16_t port() const { return port_; }
    void send(const std::vector<uint8_t>& bytes, uint16_t to) const {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(to);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(
            ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a),
            static_cast<ssize_t>(bytes.size()));
    }
    // A datagram that arrived, or nothing within timeoutMs (the receiver's
    // event loop runs meanwhile).
    std::optional<std::vector<uint8_t>> receive(int timeoutMs) const {
        std::optional<std::vector<uint8_t>> got;
        testutil::pumpUntil(
            [&] {
                std::vector<uint8_t> b(2048);
                const ssize_t n = ::recv(fd_, b.data(), b.size(), MSG_DONTWAIT);
                if (n >= 0) {
                    b.resize(static_cast<std::size_t>(n));
                    got = std::move(b);
                }
                return got.has_value();
            },
            timeoutMs);
        return got;
    }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

class ReceiverFixture : public ::testing::Test {
public:
    ReceiverFixture() {
        system.setWriteHook([this](const fake::Write& write) {
            cardsim::CardState& state = cards.at(write.instance);
            if (cardsim::applyOutputReport(write.bytes, state).statusRequested) {
                system.inject(write.instance, 0, cardsim::statusReport(state));
            }
        });
    }
    ~ReceiverFixture() override { receiver.reset(); }

    // Plugs a card: identity, card number, limits and powers.
    std::string plug(const std::string& identity, int number, cardsim::CardState state,
                     bool notify = true) {
        char key[8];
        std::snprintf(key, sizeof key, "\\%04d", number);
        fake::DeviceSetup setup = fake::card(identity + key);
        setup.identity = identity;
        setup.path = "/dev/hidraw" + std::to_string(number);
        const std::string instance = system.plug(setup, false);
        cards[instance] = state;
        if (notify) {
            system.notifyChange();
        }
        return instance;
    }

    // Starts the receiver with these options (on free ports; replies to
    // the poller's own port) and waits until every card plugged has its
    // status asked for and answered.
    void start(std::vector<std::string> args, dmx::MergerLimits limits = {}) {
        const dmx::Parsed parsed = dmx::parseOptions(args);
        ASSERT_TRUE(parsed.options) << parsed.error;
        dmx::Options o = *parsed.options;
        o.sacnPort = 0;
        o.artNetPort = 0;
        o.artNetReplyPort = 0;
        receiver = std::make_unique<dmx::Receiver>(
            o, system, [this](const std::string& line) { log.push_back(line); }, limits);
        const auto error = receiver->start();
        ASSERT_FALSE(error) << *error;
        testutil::settle();
        ASSERT_TRUE(testutil::pumpUntil([&] { return system.allRead(); }));
        testutil::settle();
    }

    uint16_t sacnPort() const { return receiver->sacnPort(); }
    uint16_t artNetPort() const { return receiver->artNetPort(); }

    // The power reports a card was sent, as "a b c".
    std::vector<std::string> powersSent(const std::string& instance) const {
        std::vector<std::string> sent;
        for (const auto& bytes : system.writesTo(instance)) {
            constexpr std::size_t a = cardbytes::kPowerAByte;
            if (bytes.size() > a + 2 && bytes[1] == 'b') {
                sent.push_back(std::to_string(bytes[a]) + " " + std::to_string(bytes[a + 1]) + " " +
                               std::to_string(bytes[a + 2]));
            }
        }
        return sent;
    }
    std::string lastPowers(const std::string& instance) const {
        const auto sent = powersSent(instance);
        return sent.empty() ? "none" : sent.back();
    }
    bool waitPowers(const std::string& instance, const std::string& powers, int timeoutMs = 5000) {
        return testutil::pumpUntil([&] { return lastPowers(instance) == powers; }, timeoutMs);
    }

    int logged(const std::string& part) const {
        int n = 0;
        for (const std::string& line : log) {
            n += line.find(part) != std::string::npos ? 1 : 0;
        }
        return n;
    }
    std::string logText() const {
        std::string text;
        for (const std::string& line : log) {
            text += line + "\n";
        }
        return text;
    }

    fake::FakeHidSystem system;
    std::map<std::string, cardsim::CardState> cards;  // by instance
    std::unique_ptr<dmx::Receiver> receiver;
    std::vector<std::string> log;
};

// Slots 1, 2 and 3 as given, the rest of a 512-slot frame 0.
inline std::vector<uint8_t> frame(std::vector<uint8_t> first) {
    first.resize(512, 0);
    return first;
}

}  // namespace dmxtest
