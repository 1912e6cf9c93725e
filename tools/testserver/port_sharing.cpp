#include "tools/testserver/port_sharing.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testserver
{
namespace
{

constexpr unsigned char kTlsHandshake = 0x16;
constexpr int kFirstByteWaitMs = 30000;

sockaddr_in Loopback(int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

void NoDelay(int fd)
{
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
}

// Copies what is readable on one side to the other; false when that side is done.
bool Pump(int from, int to)
{
    char buffer[65536];
    const ssize_t n = ::recv(from, buffer, sizeof(buffer), 0);
    if (n <= 0)
        return false;
    ssize_t sent = 0;
    while (sent < n) {
        const ssize_t m = ::send(to, buffer + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
        if (m <= 0)
            return false;
        sent += m;
    }
    return true;
}

} // namespace

PortSharing::PortSharing(int httpPort, int httpsPort) : httpPort_(httpPort), httpsPort_(httpsPort)
{
}

PortSharing::~PortSharing()
{
    Stop();
}

int PortSharing::Start(int port, std::string* error)
{
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in address = Loopback(port);
    socklen_t length = sizeof(address);
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 64) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        *error = "cannot bind the shared port on 127.0.0.1";
        return -1;
    }
    acceptThread_ = std::thread([this] { AcceptLoop(); });
    return ntohs(address.sin_port);
}

void PortSharing::Stop()
{
    if (stopping_.exchange(true))
        return;
    if (listener_ >= 0)
        ::shutdown(listener_, SHUT_RDWR);
    if (acceptThread_.joinable())
        acceptThread_.join();
    if (listener_ >= 0)
        ::close(listener_);
    listener_ = -1;
    // A relay takes the lock to record its upstream socket, so the joins happen without it.
    std::list<Relay> relays;
    {
        std::scoped_lock lock(mutex_);
        for (auto& relay : relays_) {
            ::shutdown(relay.client, SHUT_RDWR);
            if (relay.upstream >= 0)
                ::shutdown(relay.upstream, SHUT_RDWR);
        }
        relays.splice(relays.end(), relays_);
    }
    for (auto& relay : relays) {
        if (relay.thread.joinable())
            relay.thread.join();
        ::close(relay.client);
        if (relay.upstream >= 0)
            ::close(relay.upstream);
    }
}

void PortSharing::ReapFinished()
{
    std::scoped_lock lock(mutex_);
    for (auto it = relays_.begin(); it != relays_.end();) {
        if (!it->finished) {
            ++it;
            continue;
        }
        it->thread.join();
        ::close(it->client);
        if (it->upstream >= 0)
            ::close(it->upstream);
        it = relays_.erase(it);
    }
}

void PortSharing::AcceptLoop()
{
    while (!stopping_) {
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            if (stopping_)
                return;
            continue;
        }
        ReapFinished();
        NoDelay(client);
        std::scoped_lock lock(mutex_);
        Relay& relay = relays_.emplace_back();
        relay.client = client;
        relay.thread = std::thread([this, &relay] { RunRelay(relay); });
    }
}

void PortSharing::RunRelay(Relay& relay)
{
    pollfd first{relay.client, POLLIN, 0};
    unsigned char byte = 0;
    if (::poll(&first, 1, kFirstByteWaitMs) == 1 && ::recv(relay.client, &byte, 1, MSG_PEEK) == 1) {
        const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in target = Loopback(byte == kTlsHandshake ? httpsPort_ : httpPort_);
        {
            std::scoped_lock lock(mutex_);
            relay.upstream = upstream;
        }
        if (upstream >= 0 && !stopping_ &&
            ::connect(upstream, reinterpret_cast<sockaddr*>(&target), sizeof(target)) == 0) {
            NoDelay(upstream);
            pollfd both[2] = {{relay.client, POLLIN, 0}, {upstream, POLLIN, 0}};
            // Ends when either side closes or Stop shuts the sockets down.
            while (::poll(both, 2, -1) > 0) {
                if ((both[0].revents & (POLLIN | POLLHUP | POLLERR)) &&
                    !Pump(relay.client, upstream))
                    break;
                if ((both[1].revents & (POLLIN | POLLHUP | POLLERR)) &&
                    !Pump(upstream, relay.client))
                    break;
            }
            ::shutdown(relay.client, SHUT_RDWR);
            ::shutdown(upstream, SHUT_RDWR);
        }
    }
    relay.finished = true;
}

} // namespace testserver
