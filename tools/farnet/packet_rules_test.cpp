/*
 * Checks the nftables rules against real TCP connects to a loopback listener. SetUp enters a
 * private network namespace and listens there on a port the kernel picks; each test then applies
 * rules for that port, connects through ConnectsWithin, and judges by the outcome, the time taken
 * or the rules' own counters. The listener must come first, as the rules are built from its port.
 */
#include "tools/farnet/packet_rules.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "tools/farnet/loopback_address.h"
#include "tools/farnet/private_network.h"

namespace
{

using Clock = std::chrono::steady_clock;
using farnet::PacketRules;

// The rules in a network namespace of the test's own, on a listening loopback socket.
class PacketRulesInPrivateNetwork : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        std::string why;
        // Skipping here also skips the test body, but TearDown still runs, with m_listen at -1.
        if (!m_network.Enter(&why))
            GTEST_SKIP() << why;
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = farnet::LoopbackAddress(0);
        socklen_t length = sizeof address;
        ASSERT_EQ(::bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::listen(m_listen, 16), 0);
        ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &length);
        // The bind asked for port 0, so the real port is known only from getsockname.
        m_port = ntohs(address.sin_port);
    }
    void TearDown() override
    {
        if (m_listen >= 0)
            ::close(m_listen);
        m_network.Leave();
    }

    // Whether a connect to the port completes within waitMs; how long it took.
    bool ConnectsWithin(int waitMs, double& seconds)
    {
        // Non-blocking, so connect returns at once and poll sets the limit on the wait.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        const sockaddr_in address = farnet::LoopbackAddress(m_port);
        const auto start = Clock::now();
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        pollfd wait{fd, POLLOUT, 0};
        const bool connected = ::poll(&wait, 1, waitMs) == 1;
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
        int problem = 0;
        socklen_t length = sizeof problem;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &problem, &length);
        ::close(fd);
        // A refused connect makes the socket ready as well, so readiness alone is no proof;
        // SO_ERROR has to be zero too.
        return connected && problem == 0;
    }

    farnet::PrivateNetwork m_network;
    int m_listen = -1;
    int m_port = 0;
};

TEST_F(PacketRulesInPrivateNetwork, EveryConnectLosesItsFirstSyn)
{
    std::string why;
    ASSERT_TRUE(PacketRules::Apply(PacketRules::LostFirstSyn(m_port), &why)) << why;
    // The second connect shows that a new connection loses its own first SYN, even after an
    // earlier one got through.
    for (int i = 0; i < 2; ++i) {
        double seconds = 0;
        EXPECT_TRUE(ConnectsWithin(20000, seconds));
        // The SYN sent again after the first retransmission time, a second.
        EXPECT_GE(seconds, 0.9) << "connect " << i;
    }
    int again = 0;
    ASSERT_TRUE(PacketRules::SynsLetThroughAgain(&again, &why)) << why;
    // One SYN sent again for each of the two connects.
    EXPECT_EQ(again, 2);
    ASSERT_TRUE(PacketRules::Apply(PacketRules::LostFirstSynRemoved(), &why)) << why;
}

TEST_F(PacketRulesInPrivateNetwork, ALinkDownLosesEveryPacketUntilItIsUp)
{
    std::string why;
    ASSERT_TRUE(PacketRules::Apply(PacketRules::LinkDown(m_port), &why)) << why;
    double seconds = 0;
    // Long enough to cover the first SYN and the one sent again after a second, both of which must
    // be lost.
    EXPECT_FALSE(ConnectsWithin(1500, seconds)) << "a connect while the link is down";
    ASSERT_TRUE(PacketRules::Apply(PacketRules::LinkUp(), &why)) << why;
    EXPECT_TRUE(ConnectsWithin(20000, seconds));
}

// Connects are counted by their SYNs, also those a link that is down loses.
TEST_F(PacketRulesInPrivateNetwork, ConnectsAreCountedLostOrNot)
{
    std::string why;
    ASSERT_TRUE(PacketRules::Apply(PacketRules::SynCount(m_port), &why)) << why;
    // A failed reading gives -1, so it cannot pass for a count of zero.
    EXPECT_EQ(PacketRules::CountedSyns(&why), 0) << why;
    double seconds = 0;
    EXPECT_TRUE(ConnectsWithin(20000, seconds));
    EXPECT_TRUE(ConnectsWithin(20000, seconds));
    EXPECT_EQ(PacketRules::CountedSyns(&why), 2) << why;
    ASSERT_TRUE(PacketRules::Apply(PacketRules::LinkDown(m_port), &why)) << why;
    // Half a second ends before the first retransmission, so this connect sends a single SYN and
    // the count goes from 2 to 3. It is counted although lost because the counting chain, at
    // priority -20, runs before the dropping one at -10.
    EXPECT_FALSE(ConnectsWithin(500, seconds));
    EXPECT_EQ(PacketRules::CountedSyns(&why), 3) << why;
    ASSERT_TRUE(PacketRules::Apply(PacketRules::LinkUp(), &why)) << why;
}

} // namespace
