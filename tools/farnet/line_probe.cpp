/*
 * Measures a DelayLine by sending real TCP traffic across it: echo times, the bulk rate and the
 * congestion control in use at both ends. FarListener opens a socket on the far side and serves
 * one connection on its own thread, while the calling thread connects from the near side. Results
 * written by that thread may be read only after the listener's destructor has joined it, so the
 * probes that collect some keep the listener in an inner scope. If the connect fails, Abandon
 * spares that join a long wait.
 */
#include "tools/farnet/line_probe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "tools/farnet/loopback_address.h"

namespace farnet
{
namespace
{

using ProbeClock = std::chrono::steady_clock;
// However slow a loaded machine or a slow line is, a probe that hears nothing this long fails.
constexpr int kSilenceMs = 30000;

double MillisecondsBetween(ProbeClock::time_point from, ProbeClock::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// The probe's bytes: each depends on where it is in the stream, so a byte lost, doubled or
// moved shows.
unsigned char PatternByte(uint64_t offset)
{
    // Both ends compute the byte from its offset, so the receiver needs no copy of the data.
    // Offsets 0, 1 and 2 give 0, 187 and 119.
    return static_cast<unsigned char>(((offset * 2654435761u) >> 13) ^ (offset >> 20));
}

// True also for an error or a hang-up; the caller's next send or recv finds out which. An
// interrupted wait starts again with the full time.
bool WaitFor(int fd, short events)
{
    pollfd wait{fd, events, 0};
    for (;;) {
        const int n = ::poll(&wait, 1, kSilenceMs);
        if (n < 0 && errno == EINTR)
            continue;
        return n == 1;
    }
}

void NoDelay(int fd)
{
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// A listener on the far side's loopback whose one connection work takes (and closes).
class FarListener
{
  public:
    FarListener(DelayLine& line, std::function<void(int fd)> work, std::string* why)
    {
        // Only the making of the socket runs through OnFarSide; the accept and the work use its
        // descriptor from an ordinary thread.
        const bool there = line.OnFarSide(
            [&] {
                m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_in address = LoopbackAddress(0);
                socklen_t length = sizeof address;
                if (m_listen < 0 ||
                    ::bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
                    ::listen(m_listen, 4) != 0 ||
                    ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &length) != 0)
                    return;
                // Set only once every step has succeeded, so port 0 tells the callers that there
                // is no listener.
                m_port = ntohs(address.sin_port);
            },
            why);
        if (!there || m_port == 0) {
            if (there)
                *why = std::string("a listener on the far side: ") + std::strerror(errno);
            return;
        }
        // The work may refer to the caller's variables, which must therefore outlive this object.
        m_thread = std::thread([this, work = std::move(work)] {
            if (!WaitFor(m_listen, POLLIN))
                return;
            const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                return;
            work(fd);
            ::close(fd);
        });
    }
    // Waits for the work with the connection (the connect made: it is accepted).
    ~FarListener()
    {
        // Joined before the close, since the thread may still be polling m_listen.
        if (m_thread.joinable())
            m_thread.join();
        if (m_listen >= 0)
            ::close(m_listen);
    }
    int Port() const { return m_port; }
    // No connection is coming: the wait for it ends.
    void Abandon()
    {
        // The shutdown wakes the poll and makes the accept fail, so the thread returns at once
        // instead of after kSilenceMs.
        if (m_listen >= 0)
            ::shutdown(m_listen, SHUT_RDWR);
    }

  private:
    int m_listen = -1;
    int m_port = 0;
    std::thread m_thread;
};

// A connection from the near side to the far side's port; -1 with why.
int ConnectAcross(int port, std::string* why)
{
    // Not blocking, so that WaitFor limits how long the connect may take.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, DelayLine::kFarAddress, &address.sin_addr);
    int problem = 0;
    socklen_t length = sizeof problem;
    if (fd < 0 ||
        (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
         errno != EINPROGRESS) ||
        !WaitFor(fd, POLLOUT) || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &problem, &length) != 0 ||
        problem != 0) {
        // A connect that fails later reports through SO_ERROR, not errno; copying it lets one
        // message serve both cases.
        if (problem != 0)
            errno = problem;
        *why = std::string("a connect across the line: ") + std::strerror(errno);
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    // Blocking again: the probes wait on it with poll where they must.
    ::fcntl(fd, F_SETFL, 0);
    return fd;
}

// Sends bytes of the pattern; false when the connection failed.
bool SendPattern(int fd, uint64_t bytes)
{
    std::vector<unsigned char> buffer(256 * 1024);
    for (uint64_t sent = 0; sent < bytes;) {
        const size_t size = static_cast<size_t>(std::min<uint64_t>(buffer.size(), bytes - sent));
        // Counted from the start of the stream, not of the buffer, as the receiver checks it.
        for (size_t i = 0; i < size; ++i)
            buffer[i] = PatternByte(sent + i);
        size_t put = 0;
        // A send may take only part of the buffer.
        while (put < size) {
            const ssize_t n = ::send(fd, buffer.data() + put, size - put, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            put += static_cast<size_t>(n);
        }
        sent += size;
    }
    ::shutdown(fd, SHUT_WR);
    // The end just sent is what finishes ReceivePattern; the other direction stays open, so the
    // sender can wait for the receiver's close.
    return true;
}

struct Received {
    uint64_t bytes = 0;
    uint64_t firstPiece = 0; // the first read's bytes
    bool whole = true;       // every byte as sent
    ProbeClock::time_point first;
    ProbeClock::time_point last;
};

// Stops at the end of the stream, an error or too long a silence without telling them apart; the
// caller compares the byte count.
Received ReceivePattern(int fd)
{
    Received got;
    std::vector<unsigned char> buffer(256 * 1024);
    while (WaitFor(fd, POLLIN)) {
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0)
            break;
        const auto now = ProbeClock::now();
        if (got.bytes == 0) {
            got.first = now;
            got.firstPiece = static_cast<uint64_t>(n);
        }
        got.last = now;
        // Comparing stops at the first wrong byte, but counting goes on, so the error can still
        // tell how much arrived.
        for (ssize_t i = 0; i < n && got.whole; ++i)
            got.whole =
                buffer[static_cast<size_t>(i)] == PatternByte(got.bytes + static_cast<uint64_t>(i));
        got.bytes += static_cast<uint64_t>(n);
    }
    return got;
}

} // namespace

bool MeasureRoundTrips(DelayLine& line, int samples, RoundTrips* trips, std::string* error)
{
    std::string why;
    FarListener echo(
        line,
        [](int fd) {
            // Set at both ends, so that Nagle's algorithm cannot hold a byte back and lengthen the
            // measured trip.
            NoDelay(fd);
            char byte = 0;
            while (WaitFor(fd, POLLIN) && ::recv(fd, &byte, 1, 0) == 1)
                if (::send(fd, &byte, 1, MSG_NOSIGNAL) != 1)
                    break;
        },
        &why);
    const int fd = echo.Port() != 0 ? ConnectAcross(echo.Port(), &why) : -1;
    if (fd < 0) {
        *error = why;
        return false;
    }
    NoDelay(fd);
    std::vector<double> times;
    for (int i = 0; i < samples; ++i) {
        // Numbers the samples modulo 256, so an echo that does not belong to this one is noticed.
        const char byte = static_cast<char>(i);
        char back = 0;
        const auto sent = ProbeClock::now();
        if (::send(fd, &byte, 1, MSG_NOSIGNAL) != 1 || !WaitFor(fd, POLLIN) ||
            ::recv(fd, &back, 1, 0) != 1 || back != byte) {
            *error = "an echo across the line never came back";
            ::close(fd);
            return false;
        }
        times.push_back(MillisecondsBetween(sent, ProbeClock::now()));
    }
    ::close(fd);
    // Happens when samples is zero or negative; the lines below need at least one.
    if (times.empty()) {
        *error = "no samples";
        return false;
    }
    std::sort(times.begin(), times.end());
    trips->least = times.front();
    // For an even count this is the upper of the middle two: of 4 samples, the third.
    trips->median = times[times.size() / 2];
    trips->most = times.back();
    return true;
}

bool MeasureBulkRate(DelayLine& line, uint64_t bytes, LineWay way, double* bytesPerSecond,
                     std::string* error)
{
    std::string why;
    // Declared outside the block because the far thread may write them; they are checked after the
    // block's end has joined it.
    Received got;
    bool sent = false;
    {
        FarListener far(
            line,
            [&](int fd) {
                if (way == LineWay::Out)
                    got = ReceivePattern(fd);
                else
                    sent = SendPattern(fd, bytes);
            },
            &why);
        const int fd = far.Port() != 0 ? ConnectAcross(far.Port(), &why) : -1;
        if (fd < 0) {
            // Without it the destructor would sit out the listener's wait for a connection.
            far.Abandon();
            *error = why;
            return false;
        }
        if (way == LineWay::Out) {
            sent = SendPattern(fd, bytes);
            // Waits for the far side's close: everything sent has been read.
            char byte = 0;
            while (WaitFor(fd, POLLIN) && ::recv(fd, &byte, 1, 0) > 0) {
            }
        } else {
            got = ReceivePattern(fd);
        }
        ::close(fd);
    }
    // The rate counts only if every byte arrived in its place; a short or altered stream fails the
    // probe.
    if (!sent || got.bytes != bytes || !got.whole) {
        *error = "the line carried " + std::to_string(got.bytes) + " of " + std::to_string(bytes) +
                 " bytes" + (got.whole ? "" : ", not as they were sent");
        return false;
    }
    // The clock starts once the first piece is read, so its bytes are left out: 1000000 bytes with
    // a first piece of 200000 and 0.4 s to the last give 2000000 per second. If one read brought
    // everything, the floor avoids dividing by zero and the rate is 0.
    const double seconds = std::max(1e-6, MillisecondsBetween(got.first, got.last) / 1000);
    *bytesPerSecond = static_cast<double>(got.bytes - got.firstPiece) / seconds;
    return true;
}

bool CongestionAcrossLine(DelayLine& line, std::string* nearSide, std::string* farSide,
                          std::string* error)
{
    auto congestion = [](int fd) {
        char name[16] = {};
        socklen_t length = sizeof name;
        ::getsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, name, &length);
        // The name may fill all 16 bytes with no terminator, hence strnlen; if the option cannot
        // be read, the result is empty.
        return std::string(name, strnlen(name, sizeof name));
    };
    std::string why;
    {
        FarListener far(
            line, [&](int fd) { *farSide = congestion(fd); }, &why);
        const int fd = far.Port() != 0 ? ConnectAcross(far.Port(), &why) : -1;
        if (fd < 0) {
            far.Abandon();
            *error = why;
            return false;
        }
        *nearSide = congestion(fd);
        ::close(fd);
    }
    // The block's end has joined the far thread, so farSide is complete here.
    return true;
}

} // namespace farnet
