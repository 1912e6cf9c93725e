#include "tools/farnet/line_pump.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

namespace
{

using Clock = std::chrono::steady_clock;
using farnet::LinePump;
using farnet::LineSettings;

// The line between two packet sockets standing in for its tun devices: the test writes and
// reads packets at each end.
class LineBetweenSockets : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, m_near), 0);
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, m_far), 0);
        m_pump = std::make_unique<LinePump>(m_near[1], m_far[1]);
    }
    void TearDown() override
    {
        m_pump.reset();
        for (int fd : {m_near[0], m_near[1], m_far[0], m_far[1]})
            ::close(fd);
    }
    void Start(const LineSettings& settings)
    {
        std::string why;
        ASSERT_TRUE(m_pump->Start(settings, &why)) << why;
    }
    static void Send(int fd, const std::string& packet)
    {
        ASSERT_EQ(::send(fd, packet.data(), packet.size(), 0), static_cast<ssize_t>(packet.size()));
    }
    // The next packet at fd within ms; "" when none came.
    static std::string Next(int fd, int ms = 10000)
    {
        pollfd wait{fd, POLLIN, 0};
        if (::poll(&wait, 1, ms) != 1)
            return {};
        std::string packet(70000, '\0');
        const ssize_t got = ::recv(fd, packet.data(), packet.size(), 0);
        packet.resize(got > 0 ? static_cast<size_t>(got) : 0);
        return packet;
    }
    static double SecondsSince(Clock::time_point start)
    {
        return std::chrono::duration<double>(Clock::now() - start).count();
    }

    int m_near[2] = {-1, -1}; // [0] the test's end, [1] the line's
    int m_far[2] = {-1, -1};
    std::unique_ptr<LinePump> m_pump;
};

// Only lower bounds on times are checked: a loaded machine makes anything later, never sooner.
TEST_F(LineBetweenSockets, EachPacketIsHeldHalfTheRoundTripEachWayInOrder)
{
    Start(LineSettings{200, 0, 0, false});
    const auto sent = Clock::now();
    for (const std::string& packet : {std::string("a"), std::string("bb"), std::string(1500, 'c')})
        Send(m_near[0], packet);
    EXPECT_EQ(Next(m_far[0]), "a");
    EXPECT_GE(SecondsSince(sent), 0.099);
    EXPECT_EQ(Next(m_far[0]), "bb");
    EXPECT_EQ(Next(m_far[0]), std::string(1500, 'c'));

    const auto answered = Clock::now();
    Send(m_far[0], "back");
    EXPECT_EQ(Next(m_near[0]), "back");
    EXPECT_GE(SecondsSince(answered), 0.099);

    // A packet sent after the round trip got shorter does not overtake one still held.
    Send(m_near[0], "held");
    m_pump->Set(LineSettings{});
    Send(m_near[0], "at once");
    EXPECT_EQ(Next(m_far[0]), "held");
    EXPECT_EQ(Next(m_far[0]), "at once");

    const farnet::LineCounts counts = m_pump->Counts();
    EXPECT_EQ(counts.packetsOut, 5u);
    EXPECT_EQ(counts.bytesOut, 1 + 2 + 1500 + 4 + 7u);
    EXPECT_EQ(counts.packetsBack, 1u);
    EXPECT_EQ(counts.bytesBack, 4u);
    EXPECT_EQ(counts.lost, 0u);
}

TEST_F(LineBetweenSockets, ARateSpacesPacketsAndAFullQueueLosesThem)
{
    // 50,000 bytes a second: a packet of 10,000 takes 0.2 s; the queue holds three.
    Start(LineSettings{0, 50000, 30000, false});
    const auto sent = Clock::now();
    for (int i = 0; i < 10; ++i)
        Send(m_near[0], std::string(10000, static_cast<char>('0' + i)));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(Next(m_far[0]), std::string(10000, static_cast<char>('0' + i)));
    EXPECT_GE(SecondsSince(sent), 0.59);
    EXPECT_EQ(Next(m_far[0], 500), "") << "a packet beyond the queue";
    EXPECT_EQ(m_pump->Counts().lost, 7u);
    EXPECT_EQ(m_pump->Counts().packetsOut, 3u);
}

TEST_F(LineBetweenSockets, ALineDownLosesEverythingUntilItIsUp)
{
    Start(LineSettings{2000, 0, 0, false});
    Send(m_near[0], "on its way");
    Send(m_far[0], "on its way back");
    m_pump->Set(LineSettings{2000, 0, 0, true});
    Send(m_near[0], "while down");
    Send(m_far[0], "while down");
    EXPECT_EQ(Next(m_far[0], 300), "");
    m_pump->Set(LineSettings{});
    Send(m_near[0], "up");
    EXPECT_EQ(Next(m_far[0]), "up");
    EXPECT_EQ(Next(m_near[0], 100), "");
    EXPECT_EQ(m_pump->Counts().lost, 4u);
}

} // namespace
