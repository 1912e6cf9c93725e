/*
 * Sorts loopback connections by their first byte: a TLS handshake is relayed to the HTTPS port,
 * anything else goes to the plain-HTTP callback. One thread accepts and queues the sockets, and
 * workers started on demand take them off and serve each to its end. A mutex guards the queue, the
 * worker list, the idle count and the stop flag, while an eventfd wakes threads that sit in poll.
 * Stopping sets the flag, fires the event, joins the accept thread, then the workers, and last
 * closes what is still queued.
 */
#include "tools/testserver/port_sharing.h"

#include <cerrno>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testserver
{
namespace
{

constexpr unsigned char kTlsHandshake = 0x16;
// Bounds how long a client that connects and stays silent can hold a worker.
constexpr int kFirstByteWaitMs = 30000;
// Connections served at once; a further one waits for a free worker.
constexpr size_t kWorkers = 64;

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

// Polls the sockets and the stop event; false on stop or on a failed poll.
bool WaitFor(pollfd* sockets, int count, int stopEvent, int ms)
{
    // Room for two sockets and the stop event, so count must not exceed 2.
    pollfd fds[3] = {};
    for (int i = 0; i < count; ++i)
        fds[i] = sockets[i];
    fds[count] = {stopEvent, POLLIN, 0};
    for (;;) {
        const int n = ::poll(fds, static_cast<nfds_t>(count + 1), ms);
        if (n < 0 && errno == EINTR)
            continue;
        // A timeout (n is 0) also ends here, and a stop wins even when a socket is ready too.
        if (n <= 0 || fds[count].revents != 0)
            return false;
        for (int i = 0; i < count; ++i)
            sockets[i].revents = fds[i].revents;
        return true;
    }
}

// Copies what is readable on one side to the other; false when that side is done or stopping.
bool Pump(int from, int to, int stopEvent)
{
    char buffer[65536];
    // Must not block: a thread stuck in recv would not see the stop event.
    const ssize_t n = ::recv(from, buffer, sizeof(buffer), MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return true;
    if (n <= 0)
        return false;
    ssize_t sent = 0;
    while (sent < n) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE. A full
        // send buffer is waited out below, where the stop event can still end the wait.
        const ssize_t m =
            ::send(to, buffer + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (m > 0) {
            sent += m;
            continue;
        }
        pollfd writable{to, POLLOUT, 0};
        if ((m < 0 && errno != EAGAIN && errno != EINTR) || m == 0 ||
            !WaitFor(&writable, 1, stopEvent, -1))
            return false;
    }
    return true;
}

} // namespace

PortSharing::PortSharing(std::function<void(int fd)> servePlain, int httpsPort)
    : servePlain_(std::move(servePlain)), httpsPort_(httpsPort),
      stopEvent_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
}

PortSharing::~PortSharing()
{
    // Comes before the close, because workers poll this descriptor until they are joined. After an
    // earlier Stop it returns at once.
    Stop();
    if (stopEvent_ >= 0)
        ::close(stopEvent_);
}

int PortSharing::Start(int port, std::string* error)
{
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in address = Loopback(port);
    socklen_t length = sizeof(address);
    // getsockname writes the real port into address, which is how port 0 yields the number
    // returned below.
    if (listener_ < 0 || stopEvent_ < 0 ||
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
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
    {
        std::scoped_lock lock(mutex_);
        if (stopping_)
            return;
        stopping_ = true;
    }
    queuedOrStopping_.notify_all();
    // Nobody reads the eventfd, so it stays readable and ends later polls as well as current ones.
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(stopEvent_, &one, sizeof(one));
    // Wakes the blocked accept4. The descriptor is closed after the join, so the loop cannot
    // accept on a reused number.
    if (listener_ >= 0)
        ::shutdown(listener_, SHUT_RDWR);
    // Only this thread adds workers and queued sockets, so once it has ended both containers can
    // be walked without the lock.
    if (acceptThread_.joinable())
        acceptThread_.join();
    if (listener_ >= 0)
        ::close(listener_);
    listener_ = -1;
    for (auto& worker : workers_)
        worker.join();
    workers_.clear();
    for (const int client : queued_)
        ::close(client);
    queued_.clear();
}

void PortSharing::AcceptLoop()
{
    for (;;) {
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        std::scoped_lock lock(mutex_);
        if (stopping_) {
            if (client >= 0)
                ::close(client);
            return;
        }
        if (client < 0)
            continue;
        NoDelay(client);
        queued_.push_back(client);
        // A notified worker counts as idle until it holds the mutex again, so idle workers are
        // compared with the queue length. With one idle and two queued, another is started; at the
        // bound, the connection waits for a worker to finish.
        if (idleWorkers_ >= queued_.size())
            queuedOrStopping_.notify_one();
        else if (workers_.size() < kWorkers)
            workers_.emplace_back([this] { Work(); });
    }
}

void PortSharing::Work()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idleWorkers_;
        queuedOrStopping_.wait(lock, [this] { return stopping_ || !queued_.empty(); });
        --idleWorkers_;
        if (stopping_)
            return; // Stop closes what is still queued
        const int client = queued_.front();
        queued_.pop_front();
        // Serving can last as long as the connection does, so it runs without the lock.
        lock.unlock();
        Serve(client);
        lock.lock();
    }
}

void PortSharing::Serve(int client)
{
    pollfd first{client, POLLIN, 0};
    unsigned char byte = 0;
    // MSG_PEEK leaves the byte in the socket, so whoever serves the connection reads the stream
    // from its start.
    if (!WaitFor(&first, 1, stopEvent_, kFirstByteWaitMs) ||
        ::recv(client, &byte, 1, MSG_PEEK) != 1) {
        ::close(client);
        return;
    }
    // The callback closes the socket itself; closing it here too could hit a reused descriptor.
    if (byte != kTlsHandshake)
        return servePlain_(client);
    Relay(client);
    ::close(client);
}

void PortSharing::Relay(int client)
{
    const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in target = Loopback(httpsPort_);
    if (upstream < 0)
        return;
    if (::connect(upstream, reinterpret_cast<sockaddr*>(&target), sizeof(target)) == 0) {
        NoDelay(upstream);
        pollfd both[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
        // Ends when either side closes or the stop event fires.
        while (WaitFor(both, 2, stopEvent_, -1)) {
            // Hang-ups and errors go through Pump as well, so data still waiting is passed on
            // before recv reports the end.
            if ((both[0].revents & (POLLIN | POLLHUP | POLLERR)) &&
                !Pump(client, upstream, stopEvent_))
                break;
            if ((both[1].revents & (POLLIN | POLLHUP | POLLERR)) &&
                !Pump(upstream, client, stopEvent_))
                break;
        }
        ::shutdown(client, SHUT_RDWR);
        ::shutdown(upstream, SHUT_RDWR);
    }
    ::close(upstream);
}

} // namespace testserver
