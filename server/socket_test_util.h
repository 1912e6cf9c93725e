#pragma once

// Loopback helpers shared by the socket and HTTP tests (header only, test code).

#include <cstdint>
#include <string>

#include "server/socket_tcp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

// A listening TCP socket on 127.0.0.1 with a free port.
class LoopbackListener
{
  public:
    LoopbackListener()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(m_fd, 8);
        socklen_t size = sizeof address;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &size);
        m_port = ntohs(address.sin_port);
    }
    ~LoopbackListener() { Close(); }
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    uint16_t Port() const { return m_port; }
    // Accepts one connection; the caller closes the descriptor.
    int Accept() { return ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC); }
    void Close()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

  private:
    int m_fd = -1;
    uint16_t m_port = 0;
};

// Reads everything until the peer closes or stops sending for a while.
inline std::string ReadAll(int fd)
{
    std::string all;
    char buffer[65536];
    for (;;) {
        ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0)
            return all;
        all.append(buffer, static_cast<size_t>(got));
    }
}

inline void WriteAll(int fd, const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t sent = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (sent <= 0)
            return;
        done += static_cast<size_t>(sent);
    }
}

// Segments with data that have reached the socket so far (the kernel's TCP_INFO: glibc's
// record, then the counters appended to it since Linux 4.6).
inline uint32_t DataSegmentsIn(int fd)
{
    struct {
        tcp_info base;
        uint64_t pacingRate, maxPacingRate, bytesAcked, bytesReceived;
        uint32_t segsOut, segsIn, notSentBytes, minRtt, dataSegsIn, dataSegsOut;
    } info{};
    socklen_t size = sizeof(info);
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 || size < sizeof(info))
        return 0;
    return info.dataSegsIn;
}

// A connected record and the accepted peer descriptor.
struct ConnectedPair {
    LoopbackListener listener;
    CTCPSocket socket;
    int peer = -1;

    ConnectedPair()
    {
        if (socket.Connect("127.0.0.1", listener.Port()) == 1)
            peer = listener.Accept();
    }
    ~ConnectedPair()
    {
        if (peer >= 0)
            ::close(peer);
    }
};
