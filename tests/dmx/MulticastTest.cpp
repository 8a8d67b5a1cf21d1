// sACN multicast on a network of the test's own (a network namespace with a
// veth pair; root only): an interface that gets its address after the start
// gets the universes' groups too, and a frame sent to a group on it reaches
// the card.
#include <sched.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "ReceiverFixture.h"

namespace {

class Multicast : public dmxtest::ReceiverFixture {
public:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "a network namespace of its own needs root";
        }
        ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << std::strerror(errno);
        ASSERT_EQ(std::system("ip link set lo up && ip link add t-desk type veth peer name t-node"
                              " && ip link set t-desk up && ip link set t-node up"
                              " && echo 1 > /proc/sys/net/ipv4/conf/t-node/accept_local"
                              " && echo 0 > /proc/sys/net/ipv4/conf/t-node/rp_filter"
                              " && echo 0 > /proc/sys/net/ipv4/conf/all/rp_filter"),
                  0);
    }
};

TEST_F(Multicast, AnInterfaceThatGetsAnAddressLaterJoinsTheGroups) {
    const std::string a = plug("SER-A", 1, {{255, 255, 255}, {}});
    start({"--universe", "7"});
    EXPECT_EQ(logged("multicast on lo"), 1) << logText();
    ASSERT_EQ(std::system("ip addr add 10.79.0.1/24 dev t-desk"
                          " && ip addr add 10.79.0.2/24 dev t-node"),
              0);
    ASSERT_TRUE(testutil::pumpUntil([&] {
        return logged("sACN: multicast now on t-node too") == 1 &&
               logged("sACN: multicast now on t-desk too") == 1;
    })) << logText();

    // From the desk's end, out of it only: the frame comes in on t-node.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, "10.79.0.1", &from.sin_addr);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
    ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &from.sin_addr, sizeof from.sin_addr);
    const int off = 0;
    ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &off, sizeof off);
    dmxpackets::SacnData d;
    d.universe = 7;
    d.slots = dmxtest::frame({11, 22, 33});
    const std::vector<uint8_t> bytes = d.bytes();
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(sacnPort());
    ::inet_pton(AF_INET, "239.255.0.7", &to.sin_addr);
    ASSERT_EQ(
        ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
        static_cast<ssize_t>(bytes.size()))
        << std::strerror(errno);
    ::close(fd);
    EXPECT_TRUE(waitPowers(a, "11 22 33")) << lastPowers(a) << "\n" << logText();
}

}  // namespace
