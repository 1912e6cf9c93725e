/*
 * Runs the relay against an echo server in the same process and checks its timing, shared rate,
 * cuts and counters from a client's side. Whatever Exchange sends through the relay should come
 * back unchanged, so content and delay are checked together. Each test declares the server before
 * the relay, and destruction runs the other way round: the relay drops its connections first,
 * which lets the server's echo threads end and be joined.
 */
#include "tools/farnet/far_relay.h"
#include "tools/farnet/loopback_address.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace
{

using Clock = std::chrono::steady_clock;
using farnet::FarRelay;
using farnet::LinkSettings;

// A loopback server that sends back whatever each connection sends it.
class EchoServer
{
  public:
    // Listens on a port the kernel picks before the thread starts, so Port() can be connected to
    // as soon as the constructor returns.
    EchoServer()
    {
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = farnet::LoopbackAddress(0);
        socklen_t length = sizeof address;
        ::bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(m_listen, 16);
        ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        m_acceptor = std::thread([this] {
            for (;;) {
                const int fd = ::accept(m_listen, nullptr, nullptr);
                if (fd < 0)
                    return;
                // One thread per connection, so an idle client does not hold up another's echo.
                m_echoes.emplace_back([fd] {
                    char buffer[65536];
                    for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
                        if (::send(fd, buffer, static_cast<size_t>(got), MSG_NOSIGNAL) != got)
                            break;
                    ::close(fd);
                });
            }
        });
    }
    // The shutdown makes the blocked accept fail, which ends the acceptor; only then is m_echoes
    // free to be walked. Each echo thread ends when its connection does, so the connections must
    // be closed from the other end first.
    ~EchoServer()
    {
        ::shutdown(m_listen, SHUT_RDWR);
        m_acceptor.join();
        ::close(m_listen);
        for (std::thread& echo : m_echoes)
            echo.join();
    }
    int Port() const { return m_port; }

  private:
    int m_listen = -1;
    int m_port = 0;
    std::thread m_acceptor;
    std::vector<std::thread> m_echoes; // the acceptor's until it is joined
};

// Returns a blocking socket the caller closes, or -1.
int Connect(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = farnet::LoopbackAddress(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends bytes and reads until as many came back, the connection ended or 20 s passed: what
// came back.
std::string Exchange(int fd, const std::string& bytes)
{
    // Sent from its own thread, because with nobody reading the echo, a large message could fill
    // the buffers both ways and stall.
    std::thread sender([&] { ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); });
    std::string back;
    const auto end = Clock::now() + std::chrono::seconds(20);
    char buffer[65536];
    while (back.size() < bytes.size() && Clock::now() < end) {
        pollfd wait{fd, POLLIN, 0};
        // Waits in steps of 100 ms so that the deadline is checked even when nothing arrives.
        if (::poll(&wait, 1, 100) <= 0)
            continue;
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0)
            break;
        back.append(buffer, static_cast<size_t>(got));
    }
    sender.join();
    return back;
}

// A loopback port nothing listens on (bound, then let go).
int UnusedPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = farnet::LoopbackAddress(0);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// The same size and seed give the same bytes, so a test can make the expected data again instead
// of keeping it.
std::string RandomBytes(size_t size, unsigned seed)
{
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& byte : bytes)
        byte = static_cast<char>(random());
    return bytes;
}

double SecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Only lower bounds are checked: a loaded machine makes anything slower, never faster.
TEST(FarRelay, AnExchangeTakesItsRoundTripAndANewConnectionOneMore)
{
    EchoServer server;
    // 200 ms round trip, no rate limit, no cuts.
    FarRelay relay(server.Port(), LinkSettings{200, 0, 0});
    std::mutex lock;
    std::vector<farnet::ExchangeRecord> records;
    relay.OnExchange([&](const farnet::ExchangeRecord& record) {
        std::lock_guard<std::mutex> guard(lock);
        records.push_back(record);
    });
    ASSERT_TRUE(relay.Start(nullptr));
    const auto connected = Clock::now();
    const int fd = Connect(relay.Port());
    ASSERT_GE(fd, 0);
    const std::string request = "POST /far HTTP/1.1\r\n" + RandomBytes(100000, 1);
    EXPECT_EQ(Exchange(fd, request), request);
    // 200 ms for the handshake, then 100 there and 100 back.
    EXPECT_GE(SecondsSince(connected), 0.4) << "the handshake's round trip and the exchange's";
    const auto second = Clock::now();
    EXPECT_EQ(Exchange(fd, "again"), "again");
    EXPECT_GE(SecondsSince(second), 0.2);
    ::close(fd);
    const farnet::RelayCounts counts = relay.Counts();
    EXPECT_EQ(counts.connections, 1u);
    EXPECT_EQ(counts.exchanges, 2u);
    // The 5 is the length of "again".
    EXPECT_EQ(counts.bytesUp, request.size() + 5);
    EXPECT_EQ(counts.bytesDown, request.size() + 5);

    // The second exchange is told once its connection ends.
    relay.Stop();
    // Stop has joined the relay's thread, so the records can be read without the lock.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].target, "POST /far HTTP/1.1");
    EXPECT_EQ(records[0].bytesUp, request.size());
    EXPECT_EQ(records[0].bytesDown, request.size());
    // Both times are taken at the relay, so the way back is not in them; the 100 ms to the server
    // comes on top of the 200 checked.
    EXPECT_GE(records[0].answered, records[0].requested + 200) << "the handshake's round trip";
    EXPECT_EQ(records[1].target, "again");
    EXPECT_GE(records[1].requested, records[0].ended);
    EXPECT_EQ(records[1].connection, records[0].connection);
}

TEST(FarRelay, ConnectionsShareTheLinksRate)
{
    EchoServer server;
    // 1 MB/s each way: two connections of 300 kB each need 0.6 s on the way there alone.
    FarRelay relay(server.Port(), LinkSettings{0, 1000000, 0});
    ASSERT_TRUE(relay.Start(nullptr));
    const auto start = Clock::now();
    // Each thread writes only its own element, and both are read after the joins.
    std::string back[2];
    std::vector<std::thread> clients;
    for (int i = 0; i < 2; ++i)
        clients.emplace_back([&, i] {
            const int fd = Connect(relay.Port());
            back[i] = Exchange(fd, RandomBytes(300000, 10 + i));
            ::close(fd);
        });
    for (std::thread& client : clients)
        client.join();
    EXPECT_GE(SecondsSince(start), 0.6);
    EXPECT_EQ(back[0], RandomBytes(300000, 10));
    EXPECT_EQ(back[1], RandomBytes(300000, 11));
}

TEST(FarRelay, ACutReplyEndsItsConnectionMidway)
{
    EchoServer server;
    // Every second reply is cut, so the first exchange comes back whole and the next one does not.
    FarRelay relay(server.Port(), LinkSettings{20, 0, 2});
    ASSERT_TRUE(relay.Start(nullptr));
    const int fd = Connect(relay.Port());
    const std::string request = RandomBytes(1000, 2);
    EXPECT_EQ(Exchange(fd, request), request);
    const std::string cut = Exchange(fd, request);
    // Only a shorter, correct beginning is asked for: the reset may discard some of the half that
    // was passed on.
    EXPECT_LT(cut.size(), request.size());
    EXPECT_EQ(cut, request.substr(0, cut.size()));
    char byte = 0;
    // Either an end (0) or a reset (-1) will do.
    EXPECT_LE(::recv(fd, &byte, 1, 0), 0) << "the connection is gone";
    ::close(fd);
    // The relay counts a cut before it drops the connection, so the number is already there.
    EXPECT_EQ(relay.Counts().cuts, 1u);
}

TEST(FarRelay, CutAllDropsOpenConnectionsAndAServerAwayResetsNewOnes)
{
    EchoServer server;
    FarRelay relay(server.Port(), LinkSettings{});
    ASSERT_TRUE(relay.Start(nullptr));
    const int idle = Connect(relay.Port());
    // The echo proves that the relay has accepted the connection; CutAll drops only those it
    // already holds.
    EXPECT_EQ(Exchange(idle, "x"), "x");
    relay.CutAll();
    char byte = 0;
    // Blocks until the relay's thread has carried out the cut.
    EXPECT_LE(::recv(idle, &byte, 1, 0), 0);
    ::close(idle);

    // A relay to a port nothing listens on takes the connection and resets it.
    FarRelay nowhere(UnusedPort(), LinkSettings{});
    ASSERT_TRUE(nowhere.Start(nullptr));
    const int fd = Connect(nowhere.Port());
    // The kernel completes the handshake for a listening socket, so the connect succeeds although
    // the relay's own will be refused.
    ASSERT_GE(fd, 0);
    EXPECT_EQ(Exchange(fd, "x"), "");
    ::close(fd);
}

} // namespace
