#pragma once

// A relay in front of the loopback server for the transfer tests (header only, test code).

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

// A listening loopback socket of the test; port 0 picks a free one.
inline int ListenOnLoopback(int backlog, int& port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, backlog) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    port = ntohs(address.sin_port);
    return fd;
}

// The local ports of the loopback sockets whose connect to port is under way (SYN sent, not
// answered yet), as the kernel lists them.
inline std::vector<int> ConnectsUnderWayTo(int port)
{
    std::vector<int> ports;
    FILE* table = std::fopen("/proc/net/tcp", "r");
    if (table == nullptr)
        return ports;
    char line[512];
    while (std::fgets(line, sizeof line, table) != nullptr) {
        unsigned local = 0, remote = 0, state = 0;
        if (std::sscanf(line, " %*u: %*8X:%4X %*8X:%4X %2X", &local, &remote, &state) == 3 &&
            static_cast<int>(remote) == port && state == 0x02)
            ports.push_back(static_cast<int>(local));
    }
    std::fclose(table);
    return ports;
}

// A relay in front of the loopback server that counts the connections it is asked for and,
// when armed, closes the next connection that sends again after it carried a request, as a
// server does with a kept-alive connection it has given up.
//
// Connects::AfterALostSyn makes connects through it take as long as one whose first SYN was
// lost, about 1 s, as over a far or lossy network: the listener's accept queue is kept full by
// a connection of the relay's own, so the kernel drops every SYN; once a connect has waited
// kOpenAfter, the relay empties the queue until kOpenFor after the last such connect, and the
// SYN sent again (about 1 s after the first) gets in. A connect given up sooner never does.
class CountingRelay
{
  public:
    enum class Connects { AtOnce, AfterALostSyn };
    static constexpr auto kOpenAfter = std::chrono::milliseconds(600);
    static constexpr auto kOpenFor = std::chrono::milliseconds(300);

    explicit CountingRelay(int upstreamPort, Connects connects = Connects::AtOnce)
        : m_upstreamPort(upstreamPort)
    {
        const bool gated = connects == Connects::AfterALostSyn;
        // Backlog 0 holds one connection: the relay's own fills it.
        m_listen = ListenOnLoopback(gated ? 0 : 16, m_port);
        if (m_listen < 0 || ::pipe(m_stopPipe) != 0)
            return;
        if (gated) {
            StartFiller();
            m_acceptor = std::thread([this] { GateLoop(); });
        } else {
            m_acceptor = std::thread([this] { AcceptLoop(); });
        }
    }
    ~CountingRelay()
    {
        if (m_acceptor.joinable()) {
            (void)!::write(m_stopPipe[1], "x", 1);
            m_acceptor.join();
        }
        for (std::thread& pump : m_pumps)
            pump.join();
        for (int fd : {m_listen, m_stopPipe[0], m_stopPipe[1], m_filler})
            if (fd >= 0)
                ::close(fd);
    }
    int Port() const { return m_port; }
    int Accepted() const { return m_accepted.load(); }
    void DropNextReuse() { m_dropNextReuse = true; }
    int Dropped() const { return m_dropped.load(); }

  private:
    using Clock = std::chrono::steady_clock;

    void AcceptLoop()
    {
        for (;;) {
            pollfd fds[2] = {{m_listen, POLLIN, 0}, {m_stopPipe[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 || fds[1].revents != 0)
                return;
            const int client = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0)
                Relay(client);
        }
    }

    // The relay's own connection that fills the accept queue, connecting.
    void StartFiller()
    {
        if (m_filler >= 0)
            ::close(m_filler);
        m_filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(m_port));
        ::connect(m_filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(m_filler, reinterpret_cast<sockaddr*>(&address), &length);
        m_fillerPort = ntohs(address.sin_port);
        m_fillerStarted = Clock::now();
        m_fillerQueued = false;
    }
    bool FillerQueued()
    {
        if (m_filler < 0 || m_fillerQueued)
            return m_fillerQueued;
        pollfd entry{m_filler, POLLOUT, 0};
        int error = 0;
        socklen_t size = sizeof error;
        m_fillerQueued = ::poll(&entry, 1, 0) == 1 &&
                         ::getsockopt(m_filler, SOL_SOCKET, SO_ERROR, &error, &size) == 0 &&
                         error == 0;
        return m_fillerQueued;
    }
    // Takes the first queued connection: the filler goes, a client is relayed. True for the
    // filler.
    bool TakeQueued()
    {
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        const int fd =
            ::accept4(m_listen, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
        if (fd < 0)
            return false;
        if (ntohs(peer.sin_port) != m_fillerPort) {
            Relay(fd);
            return false;
        }
        ::close(fd);
        ::close(m_filler);
        m_filler = -1;
        m_fillerQueued = false;
        return true;
    }
    // A connect under way for kOpenAfter (its SYN dropped) gets the next place.
    bool AConnectWaitedLongEnough()
    {
        const auto now = Clock::now();
        std::map<int, Clock::time_point> seen;
        bool waited = false;
        for (int port : ConnectsUnderWayTo(m_port)) {
            if (port == m_fillerPort)
                continue;
            const auto found = m_underWay.find(port);
            const Clock::time_point since = found != m_underWay.end() ? found->second : now;
            seen[port] = since;
            waited = waited || now - since >= kOpenAfter;
        }
        m_underWay = std::move(seen);
        return waited;
    }
    void GateLoop()
    {
        // While a connect has waited long enough (and a little after), the queue takes every
        // SYN: the ones sent again get in, as may a first one that comes meanwhile.
        Clock::time_point openUntil;
        for (;;) {
            pollfd fds[2] = {{m_listen, POLLIN, 0}, {m_stopPipe[0], POLLIN, 0}};
            if (::poll(fds, 2, 20) < 0 || fds[1].revents != 0)
                return;
            const bool queued = fds[0].revents != 0;
            if (AConnectWaitedLongEnough())
                openUntil = Clock::now() + kOpenFor;
            if (Clock::now() < openUntil) {
                if (queued)
                    TakeQueued();
                continue;
            }
            if (!FillerQueued()) {
                // Whatever got in before the filler is a client; a filler whose SYN was dropped
                // meanwhile starts again, so that no place stays free for long.
                if (queued)
                    TakeQueued();
                if (m_filler < 0 || Clock::now() - m_fillerStarted > std::chrono::milliseconds(30))
                    StartFiller();
            }
        }
    }

    void Relay(int client)
    {
        ++m_accepted;
        const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(m_upstreamPort));
        if (upstream < 0 ||
            ::connect(upstream, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(client);
            if (upstream >= 0)
                ::close(upstream);
            return;
        }
        m_pumps.emplace_back([this, client, upstream] { Pump(client, upstream); });
    }
    void Pump(int client, int upstream)
    {
        bool answered = false; // the upstream has answered on this connection
        char buffer[65536];
        for (;;) {
            pollfd fds[3] = {
                {client, POLLIN, 0}, {upstream, POLLIN, 0}, {m_stopPipe[0], POLLIN, 0}};
            if (::poll(fds, 3, -1) < 0 || fds[2].revents != 0)
                break;
            if (fds[0].revents != 0) {
                if (answered && m_dropNextReuse.exchange(false)) {
                    ++m_dropped;
                    break;
                }
                const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
                if (n <= 0 || ::send(upstream, buffer, static_cast<size_t>(n), MSG_NOSIGNAL) != n)
                    break;
            }
            if (fds[1].revents != 0) {
                const ssize_t n = ::recv(upstream, buffer, sizeof buffer, 0);
                if (n <= 0 || ::send(client, buffer, static_cast<size_t>(n), MSG_NOSIGNAL) != n)
                    break;
                answered = true;
            }
        }
        ::close(client);
        ::close(upstream);
    }

    const int m_upstreamPort;
    int m_listen = -1;
    int m_port = 0;
    int m_stopPipe[2] = {-1, -1};
    std::atomic<int> m_accepted{0};
    std::atomic<int> m_dropped{0};
    std::atomic<bool> m_dropNextReuse{false};
    // The gate's (its thread's alone once started).
    int m_filler = -1;
    int m_fillerPort = 0;
    bool m_fillerQueued = false;
    Clock::time_point m_fillerStarted;
    std::map<int, Clock::time_point> m_underWay;
    std::thread m_acceptor;
    std::vector<std::thread> m_pumps; // the acceptor's alone until it is joined
};
