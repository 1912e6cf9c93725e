#include "tools/testserver/keep_alive_server.h"

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "tools/testserver/text_fields.h"

namespace testserver
{
namespace
{

void AddressOf(int fd, bool peer, std::string& ip, int& port)
{
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    const int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length)
                        : ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    if (rc != 0)
        return;
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
        ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof(text));
        port = ntohs(v4->sin_port);
    } else if (address.ss_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
        ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof(text));
        port = ntohs(v6->sin6_port);
    }
    ip = text;
}

// One end of a connection, looked up once.
struct KnownAddress {
    bool known = false;
    std::string ip;
    int port = 0;

    void Get(int fd, bool peer, std::string& outIp, int& outPort)
    {
        if (!known) {
            AddressOf(fd, peer, ip, port);
            known = true;
        }
        outIp = ip;
        outPort = port;
    }
};

// One connection's socket, read through a buffer (the library reads a request head a byte at a
// time) and kept for the whole connection, so bytes read ahead are never lost between
// requests. Every wait also ends when the stop event fires.
class ConnectionStream final : public httplib::Stream
{
  public:
    ConnectionStream(int fd, int stopEvent, int readMs, int writeMs)
        : fd_(fd), stopEvent_(stopEvent), readMs_(readMs), writeMs_(writeMs), buffer_(65536)
    {
    }

    // True once a request's first bytes (or the peer's close) can be read.
    bool WaitForRequest(int ms) const { return start_ < end_ || (Flush() && Wait(POLLIN, ms)); }

    bool is_readable() const override
    {
        // Whatever was written goes out before a wait for the peer, who may be waiting for it
        // ("100 Continue").
        return start_ < end_ || (Flush() && Wait(POLLIN, readMs_));
    }
    bool is_writable() const override { return Wait(POLLOUT, writeMs_); }

    ssize_t read(char* ptr, size_t size) override
    {
        if (start_ == end_) {
            if (!Flush() || !Wait(POLLIN, readMs_))
                return -1;
            if (size >= buffer_.size())
                return Receive(ptr, size);
            const ssize_t n = Receive(buffer_.data(), buffer_.size());
            if (n <= 0)
                return n;
            start_ = 0;
            end_ = static_cast<size_t>(n);
        }
        const size_t n = std::min(size, end_ - start_);
        std::memcpy(ptr, buffer_.data() + start_, n);
        start_ += n;
        return static_cast<ssize_t>(n);
    }

    // A reply's head and body are collected and go out together when the request is done (or
    // the stream waits for the peer): one segment and one wake-up of the client per reply where
    // separate writes cost two.
    ssize_t write(const char* ptr, size_t size) override
    {
        if (size < kDirectSize && pending_.size() + size <= kCollectLimit) {
            pending_.append(ptr, size);
            return static_cast<ssize_t>(size);
        }
        // A large piece (a download block's body) goes out at once behind what was collected,
        // in the same call, instead of being copied onto it.
        const bool sent = SendAll(pending_.data(), pending_.size(), ptr, size);
        pending_.clear();
        return sent ? static_cast<ssize_t>(size) : -1;
    }

    // Sends what was collected. False when the connection failed.
    bool Flush() const
    {
        if (pending_.empty())
            return true;
        const bool sent = SendAll(pending_.data(), pending_.size(), nullptr, 0);
        pending_.clear();
        return sent;
    }

    // Bytes read ahead and not yet taken.
    std::string_view Buffered() const { return {buffer_.data() + start_, end_ - start_}; }
    void Skip(size_t size) { start_ += std::min(size, end_ - start_); }
    // Reads what the socket already holds into an empty buffer, without waiting; false when
    // nothing was there.
    bool FillNow()
    {
        if (start_ < end_)
            return true;
        ssize_t n;
        do {
            n = ::recv(fd_, buffer_.data(), buffer_.size(), MSG_DONTWAIT);
        } while (n < 0 && errno == EINTR);
        if (n <= 0)
            return false;
        start_ = 0;
        end_ = static_cast<size_t>(n);
        return true;
    }

    // Asked for every request; the ends of a connection do not change.
    void get_remote_ip_and_port(std::string& ip, int& port) const override
    {
        peer_.Get(fd_, true, ip, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override
    {
        local_.Get(fd_, false, ip, port);
    }
    socket_t socket() const override { return fd_; }

    // The requests that have come after the ones taken, whole or in part: those read ahead and
    // those the socket holds, counted by their heads' lengths.
    size_t RequestsAhead() const
    {
        std::string bytes(Buffered());
        thread_local std::vector<char> waiting(4u << 20);
        ssize_t n;
        do {
            n = ::recv(fd_, waiting.data(), waiting.size(), MSG_PEEK | MSG_DONTWAIT);
        } while (n < 0 && errno == EINTR);
        if (n > 0)
            bytes.append(waiting.data(), static_cast<size_t>(n));
        size_t count = 0;
        for (size_t at = 0; at < bytes.size(); ++count) {
            const size_t headEnd = bytes.find("\r\n\r\n", at);
            if (headEnd == std::string::npos)
                return count + 1;
            const std::string_view head(bytes.data() + at, headEnd - at);
            size_t length = 0;
            for (size_t line = 0; line < head.size();) {
                const size_t end = std::min(head.find("\r\n", line), head.size());
                const std::string_view field = head.substr(line, end - line);
                const size_t colon = field.find(':');
                if (colon != std::string_view::npos &&
                    EqualsIgnoringCase(field.substr(0, colon), "Content-Length"))
                    length = ReadDecimal(TrimBlanks(field.substr(colon + 1)), 9).value_or(0);
                line = end + 2;
            }
            at = headEnd + 4 + length;
        }
        return count;
    }

  private:
    // Collected replies are sent once they reach this size; writes of kDirectSize or more go
    // out directly.
    static constexpr size_t kCollectLimit = 128 * 1024;
    static constexpr size_t kDirectSize = 16 * 1024;

    // Sends the first piece, then the second.
    bool SendAll(const char* first, size_t firstSize, const char* second, size_t secondSize) const
    {
        const size_t size = firstSize + secondSize;
        size_t done = 0;
        while (done < size) {
            iovec pieces[2];
            int count = 0;
            if (done < firstSize)
                pieces[count++] = {const_cast<char*>(first) + done, firstSize - done};
            const size_t secondDone = done > firstSize ? done - firstSize : 0;
            if (secondSize > 0)
                pieces[count++] = {const_cast<char*>(second) + secondDone, secondSize - secondDone};
            msghdr message{};
            message.msg_iov = pieces;
            message.msg_iovlen = static_cast<size_t>(count);
            const ssize_t n = ::sendmsg(fd_, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                done += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK) || !Wait(POLLOUT, writeMs_))
                return false;
        }
        return true;
    }

    ssize_t Receive(char* ptr, size_t size)
    {
        for (;;) {
            const ssize_t n = ::recv(fd_, ptr, size, 0);
            if (n >= 0 || errno != EINTR)
                return n;
        }
    }

    // True when the socket is ready for `events` (or has failed, which the next call reports);
    // false on the time limit or the stop event.
    bool Wait(short events, int ms) const
    {
        pollfd fds[2] = {{fd_, events, 0}, {stopEvent_, POLLIN, 0}};
        for (;;) {
            const int n = ::poll(fds, 2, ms);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0 || fds[1].revents != 0)
                return false;
            return (fds[0].revents & (events | POLLHUP | POLLERR)) != 0;
        }
    }

    const int fd_;
    const int stopEvent_;
    const int readMs_;
    const int writeMs_;
    std::vector<char> buffer_;
    size_t start_ = 0;
    size_t end_ = 0;
    mutable std::string pending_; // written, not yet sent
    mutable KnownAddress peer_;
    mutable KnownAddress local_;
};

// What the status line names; only the statuses a direct route gives.
const char* StatusText(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 403:
        return "Forbidden";
    case 413:
        return "Payload Too Large";
    default:
        return "Internal Server Error";
    }
}

int Milliseconds(time_t seconds, time_t microseconds)
{
    return static_cast<int>(std::min<time_t>(seconds * 1000 + microseconds / 1000, 1 << 30));
}

// The stream whose request this thread serves.
thread_local const ConnectionStream* t_serving = nullptr;

} // namespace

std::optional<DirectHead> ReadDirectHead(std::string_view bytes,
                                         const std::vector<std::string_view>& paths,
                                         const std::vector<size_t>& limits)
{
    constexpr size_t kMaxHead = 8192;
    const size_t end = bytes.substr(0, kMaxHead).find("\r\n\r\n");
    if (end == std::string_view::npos)
        return std::nullopt;
    const std::string_view head = bytes.substr(0, end + 2); // every line with its CRLF
    const size_t lineEnd = head.find("\r\n");
    const std::string_view line = head.substr(0, lineEnd);
    constexpr std::string_view kMethod = "POST ";
    constexpr std::string_view kVersion = " HTTP/1.1";
    if (line.size() <= kMethod.size() + kVersion.size() || line.substr(0, kMethod.size()) != kMethod ||
        line.substr(line.size() - kVersion.size()) != kVersion)
        return std::nullopt;
    const std::string_view target =
        line.substr(kMethod.size(), line.size() - kMethod.size() - kVersion.size());
    const size_t question = target.find('?');
    if (question == std::string_view::npos)
        return std::nullopt;
    DirectHead found;
    // Plain "name=value" fields only (nothing the library would decode), one of them the sid.
    std::string_view query = target.substr(question + 1);
    bool named = false;
    while (!query.empty() || !named) {
        const size_t amp = query.find('&');
        const std::string_view field = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        const size_t equals = field.find('=');
        if (equals == std::string_view::npos || equals == 0 ||
            !std::all_of(field.begin(), field.end(), [](char c) {
                return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' ||
                       c == '.' || c == '=';
            }))
            return std::nullopt;
        if (field.substr(0, equals) != "sid")
            continue;
        found.sid = field.substr(equals + 1);
        if (named || !ReadDecimal(found.sid, 10)) // an int32_t
            return std::nullopt;
        named = true;
    }
    const auto route = std::find(paths.begin(), paths.end(), target.substr(0, question));
    if (route == paths.end())
        return std::nullopt;
    found.route = static_cast<size_t>(route - paths.begin());
    bool sized = false;
    for (size_t at = lineEnd + 2; at < head.size();) {
        const size_t fieldEnd = head.find("\r\n", at);
        const std::string_view field = head.substr(at, fieldEnd - at);
        at = fieldEnd + 2;
        const size_t colon = field.find(':');
        if (colon == std::string_view::npos)
            return std::nullopt;
        const std::string_view name = field.substr(0, colon);
        if (EqualsIgnoringCase(name, "Content-Length")) {
            const auto value = ReadDecimal(TrimBlanks(field.substr(colon + 1)), 9);
            if (sized || !value)
                return std::nullopt;
            found.bodySize = static_cast<size_t>(*value);
            sized = true;
        } else if (!EqualsIgnoringCase(name, "Host") && !EqualsIgnoringCase(name, "User-Agent") &&
                   !EqualsIgnoringCase(name, "Accept") &&
                   !EqualsIgnoringCase(name, "Content-Type") &&
                   !EqualsIgnoringCase(name, "Cookie")) {
            return std::nullopt;
        }
    }
    if (!sized || found.bodySize > limits[found.route])
        return std::nullopt;
    found.headSize = end + 4;
    return found;
}

KeepAliveServer::KeepAliveServer() : stopEvent_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

KeepAliveServer::~KeepAliveServer()
{
    if (stopEvent_ >= 0)
        ::close(stopEvent_);
}

void KeepAliveServer::ServeConnection(int fd)
{
    process_and_close_socket(fd);
}

void KeepAliveServer::SetReceiveBuffer(int bytes)
{
    receiveBuffer_ = bytes;
}

size_t KeepAliveServer::RequestsBehind()
{
    return t_serving != nullptr ? t_serving->RequestsAhead() : 0;
}

void KeepAliveServer::EndConnections()
{
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(stopEvent_, &one, sizeof(one));
}

void KeepAliveServer::SetDirectRoute(std::string path, size_t maxBody, DirectRoute route)
{
    direct_.push_back({std::move(path), maxBody, std::move(route)});
}

void KeepAliveServer::SetDirectGate(std::function<bool()> open)
{
    directOpen_ = std::move(open);
}

namespace
{

// Reads a direct request's body, runs its route and writes the reply as the library would;
// false when the connection failed.
bool ServeDirect(ConnectionStream& stream, const DirectHead& head, const DirectRoute& route,
                 std::string& body, int keepAliveSeconds, size_t keepAliveMax)
{
    // The head's bytes are overwritten once the rest of the body is read.
    const std::string sid(head.sid);
    const std::string_view ahead = stream.Buffered().substr(head.headSize);
    const size_t taken = std::min(ahead.size(), head.bodySize);
    body.assign(ahead.data(), taken);
    stream.Skip(head.headSize + taken);
    body.resize(head.bodySize);
    for (size_t done = taken; done < head.bodySize;) {
        const ssize_t n = stream.read(body.data() + done, head.bodySize - done);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    DirectReply reply;
    try {
        route(sid, body, reply);
    } catch (const std::exception& e) {
        reply = DirectReply{500, std::string("server error: ") + e.what() + "\n", "text/plain", {}};
    }
    std::string top = "HTTP/1.1 " + std::to_string(reply.status) + " " + StatusText(reply.status) +
                      "\r\nContent-Length: " + std::to_string(reply.body.size()) +
                      "\r\nContent-Type: " + reply.type +
                      "\r\nKeep-Alive: timeout=" + std::to_string(keepAliveSeconds) +
                      ", max=" + std::to_string(keepAliveMax) + "\r\n";
    if (!reply.cookie.empty())
        top += "Set-Cookie: " + reply.cookie + "\r\n";
    top += "\r\n";
    return stream.write(top.data(), top.size()) >= 0 &&
           (reply.body.empty() || stream.write(reply.body.data(), reply.body.size()) >= 0);
}

} // namespace

bool KeepAliveServer::process_and_close_socket(socket_t sock)
{
    // Replies are collected into one write, but a reply larger than the collection still goes
    // out in pieces: without this a later piece would wait for the client's delayed
    // acknowledgement of an earlier one.
    const int on = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    if (const int buffer = receiveBuffer_.load(); buffer > 0)
        ::setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
    ConnectionStream stream(sock, stopEvent_, Milliseconds(read_timeout_sec_, read_timeout_usec_),
                            Milliseconds(write_timeout_sec_, write_timeout_usec_));
    t_serving = &stream;
    struct Served {
        ~Served() { t_serving = nullptr; }
    } forgetStream;
    bool served = false;
    std::vector<std::string_view> directPaths;
    std::vector<size_t> directLimits;
    for (const Direct& direct : direct_) {
        directPaths.emplace_back(direct.path);
        directLimits.push_back(direct.maxBody);
    }
    std::string directBody; // kept for the connection's next requests
    for (size_t left = keep_alive_max_count_; left > 0; --left) {
        if (!stream.WaitForRequest(Milliseconds(keep_alive_timeout_sec_, 0)))
            break;
        // The library's last request of a connection closes it: that one stays with it.
        if (left > 1 && !direct_.empty() && stream.FillNow() && (!directOpen_ || directOpen_())) {
            if (const auto head = ReadDirectHead(stream.Buffered(), directPaths, directLimits)) {
                served = ServeDirect(stream, *head, direct_[head->route].route, directBody,
                                     static_cast<int>(keep_alive_timeout_sec_),
                                     keep_alive_max_count_);
                if (!stream.Flush() || !served)
                    break;
                continue;
            }
        }
        bool closed = false;
        served = process_request(stream, left == 1, closed, nullptr);
        // Also what a failed or cut-off reply wrote goes out before the connection ends.
        if (!stream.Flush() || !served || closed)
            break;
    }
    stream.Flush();
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return served;
}

} // namespace testserver
