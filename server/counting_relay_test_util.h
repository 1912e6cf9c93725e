#pragma once

// A relay in front of the loopback server for the transfer tests (header only, test code).

#include <atomic>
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

// A relay in front of the loopback server that counts the connections it is asked for and,
// when armed, closes the next connection that sends again after it carried a request, as a
// server does with a kept-alive connection it has given up.
class CountingRelay
{
  public:
    explicit CountingRelay(int upstreamPort) : m_upstreamPort(upstreamPort)
    {
        m_listen = ListenOnLoopback(16, m_port);
        if (m_listen < 0 || ::pipe(m_stopPipe) != 0)
            return;
        m_acceptor = std::thread([this] { AcceptLoop(); });
    }
    ~CountingRelay()
    {
        if (m_acceptor.joinable()) {
            (void)!::write(m_stopPipe[1], "x", 1);
            m_acceptor.join();
        }
        for (std::thread& pump : m_pumps)
            pump.join();
        for (int fd : {m_listen, m_stopPipe[0], m_stopPipe[1]})
            if (fd >= 0)
                ::close(fd);
    }
    int Port() const { return m_port; }
    int Accepted() const { return m_accepted.load(); }
    void DropNextReuse() { m_dropNextReuse = true; }
    int Dropped() const { return m_dropped.load(); }

  private:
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
    std::thread m_acceptor;
    std::vector<std::thread> m_pumps; // the acceptor's alone until it is joined
};
