#include "Udp.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

namespace dmx {

std::vector<Interface> interfaces() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        return {};
    }
    std::vector<Interface> found;
    std::map<std::string, std::array<uint8_t, 6>> macs;
    for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
        if (a->ifa_addr == nullptr || (a->ifa_flags & IFF_UP) == 0) {
            continue;
        }
        if (a->ifa_addr->sa_family == AF_PACKET) {
            const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
            std::array<uint8_t, 6> mac{};
            if (ll->sll_halen == mac.size()) {
                std::memcpy(mac.data(), ll->sll_addr, mac.size());
            }
            macs[a->ifa_name] = mac;
        } else if (a->ifa_addr->sa_family == AF_INET) {
            Interface i;
            i.name = a->ifa_name;
            i.index = static_cast<int>(::if_nametoindex(a->ifa_name));
            i.address = ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr);
            i.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
            found.push_back(std::move(i));
        }
    }
    ::freeifaddrs(list);
    for (Interface& i : found) {
        if (const auto it = macs.find(i.name); it != macs.end()) {
            i.mac = it->second;
        }
    }
    return found;
}

std::variant<std::unique_ptr<UdpSocket>, std::string> UdpSocket::open(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return std::string("cannot make a UDP socket: ") + std::strerror(errno);
    }
    const int on = 1;
    const int off = 0;
    // Other lighting programs on this machine listen on the same ports; a
    // socket sees only the groups it joined itself.
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int error = errno;
        ::close(fd);
        return "cannot bind UDP port " + std::to_string(port) + ": " + std::strerror(error) +
               (error == EADDRINUSE ? " (another program holds it without sharing it)" : "");
    }
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    return std::unique_ptr<UdpSocket>(new UdpSocket(fd, ntohs(address.sin_port)));
}

UdpSocket::~UdpSocket() {
    ::close(fd_);
}

int UdpSocket::join(uint32_t group, int interfaceIndex) {
    ip_mreqn request{};
    request.imr_multiaddr.s_addr = htonl(group);
    request.imr_ifindex = interfaceIndex;
    if (::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request) != 0) {
        return errno;
    }
    return 0;
}

bool UdpSocket::receive(Datagram& datagram) {
    sockaddr_in from{};
    iovec io{buffer_.data(), buffer_.size()};
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(in_pktinfo))> control{};
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof from;
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    ssize_t n = 0;
    do {
        n = ::recvmsg(fd_, &message, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        return false;
    }
    datagram.from = {ntohl(from.sin_addr.s_addr), ntohs(from.sin_port)};
    datagram.truncated =
        (message.msg_flags & MSG_TRUNC) != 0 || static_cast<std::size_t>(n) > kMaxDatagram;
    datagram.bytes =
        std::span<const uint8_t>(buffer_.data(), std::min<std::size_t>(n, kMaxDatagram));
    datagram.localAddress = 0;
    datagram.interfaceIndex = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            in_pktinfo info{};
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            datagram.localAddress = ntohl(info.ipi_spec_dst.s_addr);
            datagram.interfaceIndex = info.ipi_ifindex;
        }
    }
    return true;
}

int UdpSocket::sendTo(std::span<const uint8_t> bytes, const Endpoint& to, uint32_t from) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(to.port);
    address.sin_addr.s_addr = htonl(to.ipv4);
    iovec io{const_cast<uint8_t*>(bytes.data()), bytes.size()};
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(in_pktinfo))> control{};
    msghdr message{};
    message.msg_name = &address;
    message.msg_namelen = sizeof address;
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    if (from != 0) {
        message.msg_control = control.data();
        message.msg_controllen = control.size();
        cmsghdr* c = CMSG_FIRSTHDR(&message);
        c->cmsg_level = IPPROTO_IP;
        c->cmsg_type = IP_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
        in_pktinfo info{};
        info.ipi_spec_dst.s_addr = htonl(from);
        std::memcpy(CMSG_DATA(c), &info, sizeof info);
    }
    if (::sendmsg(fd_, &message, MSG_DONTWAIT) < 0) {
        return errno;
    }
    return 0;
}

}  // namespace dmx
