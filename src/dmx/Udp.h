// The receiver's UDP sockets on Linux: bound to every address on a port
// (beside other programs bound to it, as lighting programs are), with the
// address each datagram came to and the interface it came in on, so that a
// reply leaves from the node's address facing the sender.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "Universe.h"

namespace dmx {

// An interface that is up and has an IPv4 address.
struct Interface {
    std::string name;
    int index = 0;
    uint32_t address = 0;  // host order
    std::array<uint8_t, 6> mac{};
    bool loopback = false;
};
std::vector<Interface> interfaces();

struct Datagram {
    std::span<const uint8_t> bytes;
    Endpoint from;
    uint32_t localAddress = 0;  // the node's address the sender reached (host order)
    int interfaceIndex = 0;
    bool truncated = false;  // longer than any packet either protocol sends
};

class UdpSocket {
public:
    // The longest datagram taken whole; a longer one is read truncated.
    static constexpr std::size_t kMaxDatagram = 1472;

    // A socket on 0.0.0.0:port (0: a free port), or the reason it cannot be had.
    static std::variant<std::unique_ptr<UdpSocket>, std::string> open(uint16_t port);
    ~UdpSocket();
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    int fd() const { return fd_; }
    uint16_t port() const { return port_; }

    // Joins a multicast group (host order) on an interface; 0 or the errno.
    int join(uint32_t group, int interfaceIndex);
    // Reads the next datagram waiting; false when none is (or on an error).
    bool receive(Datagram& datagram);
    // 0 or the errno; never waits (a full buffer drops the datagram). From
    // the local address `from` when it is not 0.
    int sendTo(std::span<const uint8_t> bytes, const Endpoint& to, uint32_t from = 0);

private:
    explicit UdpSocket(int fd, uint16_t port) : fd_(fd), port_(port) {}
    int fd_ = -1;
    uint16_t port_ = 0;
    std::array<uint8_t, kMaxDatagram + 1> buffer_{};
};

}  // namespace dmx
