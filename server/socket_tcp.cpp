/*
 * Runs a TCP client connection whose sends and receives wait in poll() rather than in send() or
 * recv(), and paces sends to a byte rate. A connection comes from OpenSocket and Connect or is
 * handed over by AdoptConnection; the transfer calls then check m_connected first and leave the
 * reason for a failed call in m_lastError. The owner closes the descriptor under m_lock, while
 * BreakOff, from another thread, merely shuts it down and wakes a pause. Throttled sends turn
 * bytes and elapsed time into a pause with ThrottlePauseMs and give it to the pacer in slices.
 */
#include "server/socket_tcp.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "server/host_lookup.h"

namespace
{

// Reads the flags first so that the descriptor's other status flags survive the change. On false,
// errno holds the fcntl error, which the callers store.
bool ApplyNonBlocking(int fd, bool nonBlocking)
{
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0)
        return false;
    const int wanted = nonBlocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    // A kept connection taken over in the mode it has needs no second call.
    return wanted == flags || fcntl(fd, F_SETFL, wanted) == 0;
}

} // namespace

int64_t ThrottlePauseMs(uint64_t bytes, uint32_t rate, int64_t elapsedMs)
{
    // The quotient is the time the bytes should take, cut to whole milliseconds: 4096 bytes at
    // 10000 per second are due 409 ms, so with 100 ms gone by 309 remain. The product is 64 bits
    // wide; both throttled sends turn a rate of 0 away before they divide here.
    return static_cast<int64_t>(bytes * 1000 / rate) - elapsedMs;
}

CTCPSocket::CTCPSocket()
{
    m_address.sin_family = AF_INET;
}

CTCPSocket::~CTCPSocket()
{
    Close();
}

void CTCPSocket::CloseLocked()
{
    int fd = m_socket.exchange(-1);
    if (fd >= 0)
        ::close(fd);
}

int CTCPSocket::OpenSocket()
{
    Close();
    m_address = sockaddr_in{};
    m_address.sin_family = AF_INET;
    m_connected = 0;
    m_lastError = 0;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        m_lastError = static_cast<uint32_t>(errno);
        return 0;
    }
    int off = 0;
    // The mode asked for earlier is applied before the descriptor reaches m_socket, so a failure
    // here needs no more than a plain close of the local fd.
    if (setsockopt(fd, SOL_SOCKET, SO_OOBINLINE, &off, sizeof off) != 0 ||
        (m_nonBlocking && !ApplyNonBlocking(fd, true))) {
        // Stored before ::close, which may overwrite errno.
        m_lastError = static_cast<uint32_t>(errno);
        ::close(fd);
        return 0;
    }
    // The broken-off mark belongs to the previous socket; left set, it would end the first pause
    // on the new one at once. Mark and descriptor change under one lock, so BreakOff sees them
    // together.
    std::lock_guard<std::mutex> lock(m_lock);
    m_brokenOff = false;
    m_socket = fd;
    return 1;
}

int CTCPSocket::Connect(const std::string& host, uint16_t port)
{
    // A socket that is open already is kept, so a repeated call carries on with a pending attempt.
    // The socket is made before the lookup: a host that does not resolve leaves it open and
    // unconnected.
    if (m_socket < 0 && !OpenSocket())
        return -1;
    in_addr address{};
    if (HostLookup::IPv4(host, address, kDefaultWaitSeconds * 1000) != HostLookup::Result::Found) {
        m_lastError = TCP_ERROR_HOST_NOT_RESOLVED;
        return -1;
    }
    return Connect(address, port);
}

int CTCPSocket::Connect(const in_addr& address, uint16_t port)
{
    if (m_socket < 0 && !OpenSocket())
        return -1;
    m_address.sin_port = htons(port);
    m_address.sin_addr = address;
    if (::connect(m_socket, reinterpret_cast<const sockaddr*>(&m_address), sizeof m_address) == 0) {
        m_connected = 1;
        return 1;
    }
    // Kept in a local because Close() further down makes a system call that can overwrite errno.
    int error = errno;
    if (error == EISCONN) {
        // An earlier non-blocking attempt completed meanwhile.
        m_connected = 1;
        return 1;
    }
    // The attempt goes on in the background, so the socket stays open for CheckConnectProgress or
    // another Connect.
    if (error == EINPROGRESS || error == EALREADY) {
        m_lastError = TCP_ERROR_CONNECT_IN_PROGRESS;
        return 0;
    }
    // A failed attempt: connect() has taken the error off the socket, which would now poll
    // writable with SO_ERROR 0. Close it so that nothing takes it for connected.
    Close();
    m_lastError = static_cast<uint32_t>(error);
    return 0;
}

int CTCPSocket::CheckConnectProgress(int waitMs)
{
    if (m_socket < 0)
        return 0;
    if (m_connected)
        return 1;
    // WaitForMs takes a negative wait as no limit, so a negative waitMs is raised to 0 and becomes
    // a look without waiting.
    Ready ready = WaitForMs(POLLOUT, std::max(waitMs, 0));
    if (ready == Ready::TimedOut) {
        // Replaces the ETIMEDOUT that WaitForMs stored, so that the caller can tell a pending
        // connect by its own code.
        m_lastError = TCP_ERROR_CONNECT_IN_PROGRESS;
        return 0;
    }
    if (ready == Ready::Failed) {
        // A wait that cannot be made tells nothing of the connect, then or later: it failed.
        Close();
        return 0;
    }
    // On Linux a refused connect is writable as well: only SO_ERROR tells.
    int soError = 0;
    socklen_t size = sizeof soError;
    // Reading SO_ERROR also clears it, so a second look would find 0. The error is therefore
    // stored and the socket closed right here.
    if (getsockopt(m_socket, SOL_SOCKET, SO_ERROR, &soError, &size) != 0)
        soError = errno;
    if (soError != 0) {
        m_lastError = static_cast<uint32_t>(soError);
        Close();
        return 0;
    }
    m_connected = 1;
    return 1;
}

int CTCPSocket::Close()
{
    m_connected = 0;
    // Taking the descriptor out and closing it under the lock keeps BreakOff from shutting down a
    // number that the system has meanwhile given to another file.
    std::lock_guard<std::mutex> lock(m_lock);
    int fd = m_socket.exchange(-1);
    if (fd < 0)
        return -1;
    return ::close(fd);
}

int CTCPSocket::Disconnect()
{
    int result = Close();
    return (result == -1 || result == 0) ? 1 : 0;
}

int CTCPSocket::ReleaseConnection(sockaddr_in& address)
{
    // The flag is taken and cleared in one step. A connection broken off before this point has
    // lost it, so its socket is closed below instead of being handed on, and address stays
    // untouched.
    const bool connected = m_connected.exchange(0) == 1;
    std::lock_guard<std::mutex> lock(m_lock);
    const int fd = m_socket.exchange(-1);
    if (fd >= 0 && !connected) {
        ::close(fd);
        return -1;
    }
    address = m_address;
    return fd;
}

// Owns fd from the call on: if the mode cannot be set, the descriptor is closed here and the
// record stays closed with the error stored. A negative fd just leaves the record closed with the
// new address.
void CTCPSocket::AdoptConnection(int fd, const sockaddr_in& address)
{
    Close();
    m_address = address;
    m_lastError = 0;
    if (fd < 0)
        return;
    if (!ApplyNonBlocking(fd, m_nonBlocking)) {
        m_lastError = static_cast<uint32_t>(errno);
        ::close(fd);
        return;
    }
    std::lock_guard<std::mutex> lock(m_lock);
    m_brokenOff = false;
    m_socket = fd;
    m_connected = 1;
}

// Shuts down but does not close, since the owner may be inside poll() or recv() on this
// descriptor. The shutdown wakes such a wait, the cleared flag turns later transfer calls away,
// and the mark ends a pause.
void CTCPSocket::BreakOff()
{
    m_connected = 0;
    std::lock_guard<std::mutex> lock(m_lock);
    int fd = m_socket.load();
    if (fd >= 0)
        ::shutdown(fd, SHUT_RDWR);
    // Set under the lock that WaitBrokenOff tests it under, so the wake-up cannot fall between
    // that test and the wait. It stays set until OpenSocket or AdoptConnection installs another
    // socket.
    m_brokenOff = true;
    m_brokenOffWake.notify_all();
}

bool CTCPSocket::WaitBrokenOff(int64_t ms)
{
    std::unique_lock<std::mutex> lock(m_lock);
    // The predicate returns at once when the break-off came before the pause and ignores spurious
    // wake-ups. The lock is released while waiting, so BreakOff can get in.
    return m_brokenOffWake.wait_for(lock, std::chrono::milliseconds(std::max<int64_t>(ms, 0)),
                                    [this] { return m_brokenOff; });
}

bool CTCPSocket::SetNonBlocking(bool nonBlocking)
{
    // Remembered even without a socket, because OpenSocket and AdoptConnection apply it to the
    // next one.
    m_nonBlocking = nonBlocking;
    int fd = m_socket;
    if (fd < 0)
        return true;
    if (!ApplyNonBlocking(fd, nonBlocking)) {
        m_lastError = static_cast<uint32_t>(errno);
        return false;
    }
    return true;
}

CTCPSocket::Ready CTCPSocket::WaitForMs(short events, int64_t waitMs)
{
    using Clock = std::chrono::steady_clock;
    const bool noLimit = waitMs < 0;
    // A fixed deadline keeps interrupted polls from stretching the wait: after EINTR 30 ms into a
    // 100 ms wait, the next poll gets about 70.
    const auto deadline = Clock::now() + std::chrono::milliseconds(noLimit ? 0 : waitMs);
    for (;;) {
        int timeout = -1;
        if (!noLimit) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            // The clamp keeps a passed deadline from turning into a negative timeout, which poll()
            // takes as endless, and keeps the cast within int.
            timeout = static_cast<int>(std::clamp<int64_t>(left.count(), 0, 1 << 30));
        }
        pollfd entry{m_socket, events, 0};
        int count = ::poll(&entry, 1, timeout);
        if (count > 0)
            return Ready::Yes; // errors and hang-ups show in the following call
        if (count == 0) {
            m_lastError = static_cast<uint32_t>(ETIMEDOUT);
            return Ready::TimedOut;
        }
        if (errno != EINTR) {
            m_lastError = static_cast<uint32_t>(errno);
            return Ready::Failed;
        }
    }
}

CTCPSocket::Ready CTCPSocket::WaitFor(short events, int waitSeconds, bool noLimitForDefault)
{
    int64_t ms;
    // Each negative value counts as the default, not just -1. The products are 64-bit, as seconds
    // times 1000 can exceed an int.
    if (waitSeconds < 0)
        ms = noLimitForDefault ? -1 : int64_t{kDefaultWaitSeconds} * 1000;
    else
        ms = int64_t{waitSeconds} * 1000;
    return WaitForMs(events, ms);
}

size_t CTCPSocket::SendWithTimeOut(const void* data, size_t length, int waitSeconds)
{
    if (!m_connected) {
        m_lastError = TCP_ERROR_NOT_CONNECTED;
        return 0;
    }
    if (m_socket < 0)
        return 0;
    // Room in the send buffer is the rule: the send is tried first, the wait only when full.
    for (;;) {
        // MSG_DONTWAIT makes a full buffer show as EAGAIN even on a blocking socket, so the wait
        // below applies. MSG_NOSIGNAL turns a closed peer into EPIPE instead of a SIGPIPE that
        // would end the process.
        ssize_t sent = ::send(m_socket, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent >= 0)
            return static_cast<size_t>(sent);
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            m_lastError = static_cast<uint32_t>(errno);
            return 0;
        }
        if (WaitFor(POLLOUT, waitSeconds) != Ready::Yes)
            return 0;
    }
}

int CTCPSocket::ProbeWritable(int waitSeconds)
{
    if (!m_connected) {
        m_lastError = TCP_ERROR_NOT_CONNECTED;
        return 0;
    }
    if (m_socket < 0)
        return 0;
    if (WaitFor(POLLOUT, waitSeconds, true) == Ready::Yes &&
        ::send(m_socket, "", 0, MSG_NOSIGNAL | MSG_DONTWAIT) < 0)
        m_lastError = static_cast<uint32_t>(errno);
    return 0;
}

size_t CTCPSocket::ReceiveWithTimeOut(int waitSeconds, void* buffer, size_t size)
{
    if (!m_connected) {
        m_lastError = TCP_ERROR_NOT_CONNECTED;
        return 0;
    }
    if (m_socket < 0)
        return 0;
    for (;;) {
        // The full wait starts anew if the socket polled readable but recv() then had nothing to
        // give.
        if (WaitFor(POLLIN, waitSeconds) != Ready::Yes)
            return 0;
        ssize_t got = ::recv(m_socket, buffer, size, MSG_DONTWAIT);
        // An end of file also returns 0 but leaves m_lastError as it was, unlike a failure.
        if (got >= 0)
            return static_cast<size_t>(got);
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            m_lastError = static_cast<uint32_t>(errno);
            return 0;
        }
    }
}

int CTCPSocket::CompleteSendWithTimeOut(const void* data, size_t length, int waitSeconds,
                                        const std::string& /*filePath*/)
{
    if (data == nullptr && length != 0)
        return 0;
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (length > 0) {
        size_t chunk = std::min(length, kChunkSize);
        size_t done = 0;
        while (done < chunk) {
            // The wait applies to one send, not to the whole transfer, so a slow peer that keeps
            // taking bytes is not timed out. 10000 bytes go as 4096, 4096 and 1808.
            size_t sent = SendWithTimeOut(bytes + done, chunk - done, waitSeconds);
            if (sent == 0)
                return 0;
            done += sent;
        }
        bytes += chunk;
        length -= chunk;
    }
    return 1;
}

int CTCPSocket::CompleteSendThrottled(size_t length, const void* data, uint32_t rate,
                                      const std::string& /*filePath*/, SocketPacer& pacer)
{
    if (data == nullptr || length == 0 || rate == 0)
        return 0;
    const auto* bytes = static_cast<const unsigned char*>(data);
    size_t remaining = length;
    // At a rate where not even a whole chunk is due a millisecond's pause, no pause ever comes:
    // the bytes go out as fast as the socket takes them, without a clock read per chunk.
    if (ThrottlePauseMs(kChunkSize, rate, 0) <= 0) {
        while (remaining > 0) {
            const size_t sent = SendWithTimeOut(bytes, remaining, kDefaultWait);
            if (sent == 0)
                return 0;
            bytes += sent;
            remaining -= sent;
        }
        return 1;
    }
    while (remaining > 0) {
        // Each chunk is sent and then paused for: 5000 bytes at 1000 per second give pauses of
        // 4096 ms and 904 ms, less the time the sends took.
        size_t chunk = std::min(remaining, kChunkSize);
        int64_t t0 = pacer.NowMs();
        size_t done = 0;
        while (done < chunk) {
            size_t sent = SendWithTimeOut(bytes + done, chunk - done, kDefaultWait);
            if (sent == 0)
                return 0;
            done += sent;
        }
        int64_t t1 = pacer.NowMs();
        bytes += chunk;
        remaining -= chunk;
        int64_t pause = ThrottlePauseMs(chunk, rate, t1 - t0);
        while (pause > 0) {
            int64_t slice = std::min(pause, kPauseSliceMs);
            // A service stop ends this pause but not the transfer; the next chunk is still sent.
            if (pacer.Pause(this, slice) == PauseEnd::ServiceStop)
                break;
            // Tested after each slice, so a break-off counts as success when the last chunk had
            // already gone out.
            if (!m_connected)
                return remaining == 0 ? 1 : 0; // broken off by another thread
            pause -= slice;
        }
    }
    return 1;
}

int CTCPSocket::CompleteReceiveWithTimeOut(void* buffer, size_t size, int waitSeconds)
{
    if (buffer == nullptr && size != 0)
        return 0;
    auto* bytes = static_cast<unsigned char*>(buffer);
    while (size > 0) {
        // Tested on each pass, so a break-off between two reads is noticed before the next wait.
        if (!m_connected) {
            m_lastError = TCP_ERROR_NOT_CONNECTED;
            return 0;
        }
        if (m_socket < 0)
            return 0;
        if (WaitFor(POLLIN, waitSeconds) != Ready::Yes)
            return 0;
        ssize_t got = ::recv(m_socket, bytes, size, MSG_DONTWAIT);
        if (got < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                continue;
            m_lastError = static_cast<uint32_t>(errno);
            return 0;
        }
        if (got == 0)
            return 0; // peer closed
        bytes += got;
        size -= static_cast<size_t>(got);
    }
    return 1;
}

ptrdiff_t CTCPSocket::ReceiveSlice(void* buffer, size_t size, int64_t waitMs)
{
    return Slice(buffer, size, waitMs, 0);
}

ptrdiff_t CTCPSocket::PeekSlice(void* buffer, size_t size, int64_t waitMs)
{
    return Slice(buffer, size, waitMs, MSG_PEEK);
}

ptrdiff_t CTCPSocket::Slice(void* buffer, size_t size, int64_t waitMs, int flags)
{
    if (!m_connected) {
        m_lastError = TCP_ERROR_NOT_CONNECTED;
        return 0;
    }
    if (m_socket < 0 || (buffer == nullptr && size != 0))
        return 0;
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        // Bytes that are there already are taken without a readiness wait first: a reply
        // mostly arrives whole, and every wait is a further system call.
        ssize_t got = ::recv(m_socket, buffer, size, MSG_DONTWAIT | flags);
        if (got >= 0)
            return static_cast<ptrdiff_t>(got);
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            m_lastError = static_cast<uint32_t>(errno);
            return 0;
        }
        // Time already spent is taken off, so readiness that brings no bytes cannot prolong the
        // wait. A waitMs of 0 still gets one receive and one look.
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - start)
                                .count();
        Ready ready = WaitForMs(POLLIN, std::max<int64_t>(waitMs - waited, 0));
        if (ready == Ready::TimedOut)
            return kNothingYet;
        if (ready == Ready::Failed)
            return 0;
    }
}

bool CTCPSocket::HasPendingInput()
{
    const int fd = m_socket;
    if (fd < 0)
        return false;
    pollfd entry{fd, POLLIN, 0};
    int count;
    do {
        count = ::poll(&entry, 1, 0);
    } while (count < 0 && errno == EINTR);
    // poll() reports hang-ups and errors in revents though just POLLIN was asked for. A failed
    // poll counts as nothing pending.
    return count > 0 && entry.revents != 0;
}

int CProtocol::Util_SendDPIncrementalThrottled(size_t total, CTCPSocket& socket, const void* data,
                                               size_t pieceLength, uint32_t rate,
                                               const std::string& filePath, SocketPacer& pacer)
{
    if (total == 0)
        return 1;
    if (data == nullptr || pieceLength == 0 || rate == 0)
        return 0;
    const auto* bytes = static_cast<const unsigned char*>(data);
    // No piece (nor a chunk inside one) is due a pause at this rate: it all goes in one send.
    if (ThrottlePauseMs(std::max(pieceLength, CTCPSocket::kChunkSize), rate, 0) <= 0)
        return socket.CompleteSendThrottled(total, bytes, rate, filePath, pacer);
    // CompleteSendThrottled already pauses after each chunk, and t1 - t0 includes that, so the
    // pause here makes up the rounding: 8192 bytes at 10000 per second are due 819 ms, the two
    // chunks pause 409 each, and 1 ms is left.
    while (total > 0) {
        size_t piece = std::min(total, pieceLength);
        int64_t t0 = pacer.NowMs();
        if (!socket.CompleteSendThrottled(piece, bytes, rate, filePath, pacer))
            return 0;
        int64_t t1 = pacer.NowMs();
        bytes += piece;
        total -= piece;
        int64_t pause = ThrottlePauseMs(piece, rate, t1 - t0);
        while (pause > 0) {
            int64_t slice = std::min(pause, CTCPSocket::kPauseSliceMs);
            // Returns 0 even after the last piece, unlike the inner send. On a service stop the
            // loop merely counts the remaining slices down.
            if (pacer.Pause(&socket, slice) == PauseEnd::BrokenOff)
                return 0;
            pause -= slice;
        }
    }
    return 1;
}
