#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include <netinet/in.h>

#include "server/http_request_target.h"

class CTCPSocket;

// Kept-alive connections to the transfer endpoint, shared by the uploads and the restore's
// downloads: a connection that carried a creation or a file's last block waits here for the next exchange to the same
// endpoint (the same server name over the same proxy), so the next file starts without a new
// connection. Bounded in number and idle time; a connection the server has closed or written to
// meanwhile is dropped instead of handed out. The lock guards only the list, never an exchange.
class TransferConnections
{
  public:
    static constexpr int64_t kMaxIdleMs = 30000;

    explicit TransferConnections(size_t maxIdle);
    ~TransferConnections();
    TransferConnections(const TransferConnections&) = delete;
    TransferConnections& operator=(const TransferConnections&) = delete;

    // socket takes over a kept connection to the target's endpoint: true. False when there is
    // none; socket is then closed and the caller connects.
    bool Take(const CHTTPRequestTarget& target, CTCPSocket& socket);
    // Keeps socket's connection for a later exchange to the same endpoint, or closes it when
    // it is not connected or the list is full. socket is left closed either way.
    void Give(const CHTTPRequestTarget& target, CTCPSocket& socket);
    // Closes every kept connection.
    void Clear();
    size_t IdleCount();

  private:
    struct Kept {
        std::u16string endpoint;
        int fd;
        sockaddr_in address;
        std::chrono::steady_clock::time_point since;
    };
    static std::u16string EndpointOf(const CHTTPRequestTarget& target);
    // Under the lock: closes the connections idle for too long.
    void DropExpired(std::chrono::steady_clock::time_point now);

    const size_t m_maxIdle;
    std::mutex m_lock;
    std::deque<Kept> m_idle; // oldest first
};

// One exchange on a kept connection when there is one, else on a new one: a kept connection
// the server dropped just as it was taken fails the exchange, which then goes once more on a
// new connection. connect makes a new connection (false: none could be made); exchange
// returns a NET_ result; stopped tells whether the caller was stopped meanwhile.
template <typename Connect, typename Exchange, typename Stopped>
int32_t ExchangeOnKeptConnection(TransferConnections* connections,
                                 const CHTTPRequestTarget& target, CTCPSocket& socket,
                                 Connect&& connect, Exchange&& exchange, Stopped&& stopped)
{
    const bool kept = connections != nullptr && connections->Take(target, socket);
    if (!kept && !connect())
        return NET_ERROR_CONNECT_FAILURE;
    int32_t result = exchange();
    if (kept && result != NET_SUCCESS && result != NET_ERROR_SERVICE_STOP && !stopped()) {
        if (!connect())
            return NET_ERROR_CONNECT_FAILURE;
        result = exchange();
    }
    return result;
}
