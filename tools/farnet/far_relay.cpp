/*
 * Passes loopback connections through a simulated slow link on one thread's poll loop. Bytes read
 * from one socket become a piece stamped with the time it may leave; it waits in its direction's
 * queue until then and is sent to the other socket. All connections share one LinkDirection each
 * way, so they compete for its rate. Other threads reach the loop only through the atomics, the
 * settings under m_lock and the eventfd that interrupts poll. A dropped connection is first marked
 * gone, and is taken off the list only after its last exchange has been told.
 */
#include "tools/farnet/far_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <list>
#include <vector>

#include "tools/farnet/link_timing.h"
#include "tools/farnet/loopback_address.h"

namespace farnet
{
namespace
{

// Read at a time: a slow link's pieces stay short, so its timing stays fine.
constexpr size_t kPieceBytes = 16384;
// Held in one direction of a connection before its sender is left to wait, as a TCP window
// would hold it; large enough for a fast link's round trip.
constexpr size_t kWindowBytes = 4u << 20;

// The sockets do not block, so a send may take only part of a piece; sent remembers where the next
// one goes on.
struct Piece {
    Clock::time_point due;
    std::vector<char> bytes;
    size_t sent = 0;
};

// One direction of one connection.
struct Flow {
    // Copies of the connection's descriptors. Drop does not reset them, so gone must be checked
    // before a flow is used.
    int from = -1;
    int to = -1;
    std::deque<Piece> pieces;
    // Bytes queued and not yet sent: readInto adds, Deliver subtracts, and Run stops reading at
    // kWindowBytes.
    size_t held = 0;
    bool ended = false;     // from sent its end
    bool passedEnd = false; // and to has been told
    bool blocked = false;   // to takes no more for now
    // The newest piece's due time, the earliest the next may have, so that a link made faster
    // midway cannot reorder the stream.
    Clock::time_point lastDue{};
};

// Kept in a std::list, because Run holds pointers to connections while it works through poll's
// results.
struct Connection {
    int client = -1;
    int server = -1;
    bool connecting = true;         // the connect to the server is under way
    Clock::time_point handshakeDone; // when a far handshake would have ended
    Flow up;   // client to server
    Flow down; // server to client
    uint64_t number = 0;
    bool inRequest = false; // the client's latest bytes came after the server's
    bool recording = false; // exchange holds one not yet told
    ExchangeRecord exchange;
    bool cutting = false;   // the reply's half on its way, then the connection goes
    bool gone = false;
};

// Without this, Nagle's algorithm could hold small pieces back for an acknowledgement and add
// delay the link did not ask for.
void SetNoDelay(int fd)
{
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Closes with a reset, as a connection a network dropped ends for whoever still uses it.
void CloseWithReset(int fd)
{
    if (fd < 0)
        return;
    // Lingering for zero seconds makes close send a reset and discard what is unsent.
    const linger now{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    ::close(fd);
}

// Leaves the entry in the list, so it can be called while iterating; Run tells the exchange and
// removes it later.
void Drop(Connection& c)
{
    CloseWithReset(c.client);
    CloseWithReset(c.server);
    c.client = c.server = -1;
    c.gone = true;
}

// Passes on the pieces that are due; false when the receiving side is gone.
bool Deliver(Flow& flow, Clock::time_point now)
{
    // Due times never decrease within a flow, so the first piece not yet due ends the search.
    while (!flow.blocked && !flow.pieces.empty() && flow.pieces.front().due <= now) {
        Piece& piece = flow.pieces.front();
        const ssize_t sent = ::send(flow.to, piece.bytes.data() + piece.sent,
                                    piece.bytes.size() - piece.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // Run then polls for room and clears this; until then the flow is neither sent nor
                // timed.
                flow.blocked = true;
                break;
            }
            if (errno == EINTR)
                continue;
            return false;
        }
        // If 10000 of a piece's 16384 bytes are taken, held falls by 10000 and the piece stays in
        // front with 6384 to go.
        piece.sent += static_cast<size_t>(sent);
        flow.held -= static_cast<size_t>(sent);
        if (piece.sent == piece.bytes.size())
            flow.pieces.pop_front();
    }
    // The end goes on only behind the last queued byte. Only this direction closes; the other may
    // still carry a reply.
    if (flow.pieces.empty() && flow.ended && !flow.passedEnd) {
        ::shutdown(flow.to, SHUT_WR);
        flow.passedEnd = true;
    }
    return true;
}

} // namespace

// Opens nothing yet. m_linkChanged starts true, so Run takes these settings up in its first round.
FarRelay::FarRelay(int targetPort, LinkSettings link, int listenPort)
    : m_targetPort(targetPort), m_port(listenPort), m_link(link)
{
}

FarRelay::~FarRelay()
{
    Stop();
}

bool FarRelay::Start(std::string* error)
{
    auto fail = [&](const char* what) {
        // errno is read before the closes below can change it.
        if (error != nullptr)
            *error = std::string(what) + ": " + std::strerror(errno);
        for (int* fd : {&m_listen, &m_wake})
            if (*fd >= 0) {
                ::close(*fd);
                *fd = -1;
            }
        return false;
    };
    // Already running counts as success.
    if (m_thread.joinable())
        return true;
    m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (m_listen < 0)
        return fail("socket");
    const int on = 1;
    ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address = LoopbackAddress(m_port);
    socklen_t length = sizeof address;
    if (::bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return fail("bind");
    if (::listen(m_listen, 128) != 0)
        return fail("listen");
    if (::getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return fail("getsockname");
    // With port 0 the kernel has chosen one. It is stored before the thread starts and kept, so a
    // later Start asks for the same port.
    m_port = ntohs(address.sin_port);
    m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_wake < 0)
        return fail("eventfd");
    // Clears what an earlier Stop left, or the new thread would end at once.
    m_stop = false;
    m_thread = std::thread([this] {
        ::pthread_setname_np(::pthread_self(), "far relay");
        Run();
    });
    return true;
}

// The flag is set before the wake-up, so the woken loop sees it, and the descriptors are closed
// only after the join, since the thread polls them. Not to be called from the exchange callback: a
// thread cannot join itself.
void FarRelay::Stop()
{
    if (!m_thread.joinable())
        return;
    m_stop = true;
    const uint64_t one = 1;
    (void)!::write(m_wake, &one, sizeof one);
    m_thread.join();
    ::close(m_listen);
    ::close(m_wake);
    m_listen = m_wake = -1;
}

// Pieces already queued keep their due times. Of several changes made before the loop's next
// round, only the last takes effect.
void FarRelay::SetLink(const LinkSettings& link)
{
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_link = link;
        m_linkChanged = true;
    }
    const uint64_t one = 1;
    (void)!::write(m_wake, &one, sizeof one);
}

// Returns before the connections are dropped; the loop does that in its next round.
void FarRelay::CutAll()
{
    m_cutAll = true;
    const uint64_t one = 1;
    (void)!::write(m_wake, &one, sizeof one);
}

void FarRelay::OnExchange(std::function<void(const ExchangeRecord&)> record)
{
    // No lock guards this; it is the thread's start that makes it visible to Run.
    m_record = std::move(record);
}

// Each counter is loaded on its own, so while traffic flows the five may not belong to the same
// moment.
RelayCounts FarRelay::Counts() const
{
    return {m_connections.load(), m_exchanges.load(), m_cuts.load(), m_bytesUp.load(),
            m_bytesDown.load()};
}

// Each round takes up changes, sends what is due, removes what is finished, polls, then reads and
// accepts. The locals belong to this thread alone and need no lock.
void FarRelay::Run()
{
    LinkSettings link;
    LinkDirection upLink;
    LinkDirection downLink;
    std::list<Connection> connections;
    // Counts over all connections together, and only while cutting is switched on.
    uint64_t replies = 0;
    std::vector<pollfd> fds;
    std::vector<Connection*> owners; // per entry of fds past the first two
    std::vector<char> buffer(kPieceBytes);
    const Clock::time_point started = Clock::now();
    auto sinceStart = [&](Clock::time_point at) {
        return std::chrono::duration<double, std::milli>(at - started).count();
    };
    // Clearing recording keeps an exchange from being told twice, whether the next request or the
    // connection's end comes first.
    auto tell = [&](Connection& c) {
        if (c.recording && m_record)
            m_record(c.exchange);
        c.recording = false;
    };

    // Reads at most one piece per call, so a busy connection cannot keep the others waiting.
    auto readInto = [&](Connection& c, bool upward, Clock::time_point now) {
        Flow& flow = upward ? c.up : c.down;
        // Needed although Run does not ask to read then: poll reports errors and hang-ups unasked.
        if (flow.ended || c.cutting)
            return;
        const ssize_t got = ::recv(flow.from, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (got < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                Drop(c);
            return;
        }
        if (got == 0) {
            flow.ended = true;
            return;
        }
        size_t size = static_cast<size_t>(got);
        Clock::time_point entered = now;
        if (upward) {
            m_bytesUp += size;
            // Only a change of direction starts an exchange: requests sent back to back before any
            // reply count as one.
            if (!c.inRequest) {
                c.inRequest = true;
                ++m_exchanges;
                // Must come before the record is overwritten for the new exchange.
                tell(c);
                c.recording = true;
                c.exchange = {c.number, sinceStart(now), -1, 0, 0, 0, {}};
                // Keeps at most 200 bytes, then cuts at the first line end: "POST /far
                // HTTP/1.1\r\n..." gives "POST /far HTTP/1.1".
                c.exchange.target.assign(buffer.data(), std::min<size_t>(size, 200));
                const size_t lineEnd = c.exchange.target.find_first_of("\r\n");
                if (lineEnd != std::string::npos)
                    c.exchange.target.resize(lineEnd);
            }
            c.exchange.bytesUp += size;
            c.exchange.ended = sinceStart(now);
            // Nothing leaves before the far handshake would have ended.
            entered = std::max(now, c.handshakeDone);
        } else {
            m_bytesDown += size;
            // False when the server speaks before the client has sent anything; those bytes belong
            // to no exchange.
            if (c.recording) {
                if (c.exchange.answered < 0)
                    c.exchange.answered = sinceStart(now);
                c.exchange.bytesDown += size;
                c.exchange.ended = sinceStart(now);
            }
            if (c.inRequest) {
                c.inRequest = false;
                // With 2, the first reply passes and the second is cut. A first piece of 1000
                // bytes becomes 500; one of a single byte stays whole.
                if (link.cutEveryReplies != 0 && ++replies % link.cutEveryReplies == 0) {
                    size = std::max<size_t>(1, size / 2);
                    c.cutting = true;
                }
            }
        }
        Clock::time_point due = (upward ? upLink : downLink).Deliver(entered, size);
        due = std::max(due, flow.lastDue);
        flow.lastDue = due;
        // The buffer is reused by the next read, so the bytes are copied, then trimmed to size if
        // the reply is cut.
        flow.pieces.push_back({due, std::vector<char>(buffer.begin(), buffer.begin() + got), 0});
        flow.pieces.back().bytes.resize(size);
        flow.held += size;
    };

    auto accept = [&](Clock::time_point now) {
        for (;;) {
            const int client =
                ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (client < 0)
                return;
            // Taken before the connect, so a connection whose server is away still uses up a
            // number.
            const uint64_t number = ++m_connections;
            const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            const sockaddr_in target = LoopbackAddress(m_targetPort);
            const auto* address = reinterpret_cast<const sockaddr*>(&target);
            // A connect under way is the usual case; its outcome is read in Run once the socket
            // turns writable.
            if (server < 0 ||
                (::connect(server, address, sizeof target) != 0 && errno != EINPROGRESS)) {
                CloseWithReset(client);
                if (server >= 0)
                    ::close(server);
                continue;
            }
            SetNoDelay(client);
            SetNoDelay(server);
            Connection& c = connections.emplace_back();
            c.number = number;
            c.client = client;
            c.server = server;
            // At 200 ms, bytes read at once enter the link at 200, reach the server at 300, and a
            // prompt reply is back at 400.
            c.handshakeDone = now + std::chrono::milliseconds(link.roundTripMs);
            c.up.from = c.down.to = client;
            c.up.to = c.down.from = server;
        }
    };

    while (!m_stop.load()) {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            if (m_linkChanged) {
                link = m_link;
                m_linkChanged = false;
                // Half the round trip in microseconds, so odd values keep their half: 25 ms gives
                // 12500. The 64-bit product cannot overflow.
                const std::chrono::microseconds oneWay(uint64_t{link.roundTripMs} * 500);
                upLink.Set(oneWay, link.bytesPerSecond);
                downLink.Set(oneWay, link.bytesPerSecond);
            }
        }
        // Reads and clears in one step, so a CutAll arriving just after is kept for the next
        // round.
        if (m_cutAll.exchange(false)) {
            for (Connection& c : connections)
                if (!c.gone) {
                    ++m_cuts;
                    Drop(c);
                }
        }

        // What is due goes on; what has ended goes.
        Clock::time_point now = Clock::now();
        for (Connection& c : connections) {
            if (c.gone)
                continue;
            // Bytes for the server wait until its connect has finished.
            if ((!c.connecting && !Deliver(c.up, now)) || !Deliver(c.down, now)) {
                Drop(c);
                continue;
            }
            if (c.cutting && c.down.pieces.empty()) {
                ++m_cuts; // counted before the client can see it
                Drop(c);
            } else if (c.up.passedEnd && c.down.passedEnd) {
                ::close(c.client);
                ::close(c.server);
                // Both ends have been passed on, so plain closes let the kernel deliver what it
                // still holds; a reset could discard it.
                c.gone = true;
            }
        }
        for (Connection& c : connections)
            if (c.gone)
                tell(c);
        connections.remove_if([](const Connection& c) { return c.gone; });

        // Wait for bytes, room or the next piece's time.
        fds.assign({{m_wake, POLLIN, 0}, {m_listen, POLLIN, 0}});
        // Filled in step with fds, so owners[i - 2] belongs to fds[i]; a connection may appear
        // twice, once per socket.
        owners.clear();
        Clock::time_point next = Clock::time_point::max();
        for (Connection& c : connections) {
            short clientEvents = 0;
            short serverEvents = 0;
            if (!c.cutting) {
                // At the window's limit the relay stops reading and TCP makes the sender wait. The
                // check precedes the read, so held can pass the limit by less than one piece.
                if (!c.up.ended && c.up.held < kWindowBytes)
                    clientEvents |= POLLIN;
                if (!c.connecting && !c.down.ended && c.down.held < kWindowBytes)
                    serverEvents |= POLLIN;
            }
            if (c.down.blocked)
                clientEvents |= POLLOUT;
            if (c.connecting || c.up.blocked)
                serverEvents |= POLLOUT;
            // A blocked flow's piece is already due; counting it would make the timeout zero and
            // the loop spin.
            if (!c.down.blocked && !c.down.pieces.empty())
                next = std::min(next, c.down.pieces.front().due);
            if (!c.connecting && !c.up.blocked && !c.up.pieces.empty())
                next = std::min(next, c.up.pieces.front().due);
            // A socket with nothing to wait for is left out, since poll would keep returning for
            // its hang-up.
            if (clientEvents != 0) {
                fds.push_back({c.client, clientEvents, 0});
                owners.push_back(&c);
            }
            if (serverEvents != 0) {
                fds.push_back({c.server, serverEvents, 0});
                owners.push_back(&c);
            }
        }
        int timeoutMs = -1;
        if (next != Clock::time_point::max()) {
            // Rounded up: 0.4 ms left waits 1 ms, where rounding down would poll with zero until
            // the time came. A time already past gives 0.
            const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now());
            timeoutMs = static_cast<int>(std::clamp<int64_t>(wait.count(), 0, 60000));
        }
        // After an interruption every revents is still 0, so the round does nothing and starts
        // over.
        if (::poll(fds.data(), fds.size(), timeoutMs) < 0 && errno != EINTR)
            break;

        now = Clock::now();
        if (fds[0].revents != 0) {
            // Reading resets the eventfd's counter; otherwise poll would return at once from then
            // on.
            uint64_t count = 0;
            (void)!::read(m_wake, &count, sizeof count);
        }
        for (size_t i = 2; i < fds.size(); ++i) {
            Connection& c = *owners[i - 2];
            const short events = fds[i].revents;
            // The client's entry may have dropped the connection just before its server's entry
            // comes up.
            if (c.gone || events == 0)
                continue;
            if (fds[i].fd == c.server) {
                if (c.connecting) {
                    // Writable only means that the connect has ended; SO_ERROR tells how, with 0
                    // for success.
                    int problem = 0;
                    socklen_t length = sizeof problem;
                    ::getsockopt(c.server, SOL_SOCKET, SO_ERROR, &problem, &length);
                    if (problem != 0) {
                        Drop(c); // the server is not there: the client is reset
                        continue;
                    }
                    c.connecting = false;
                    continue;
                }
                // An error also lifts the block, so that the next send meets it and the connection
                // is dropped.
                if (events & (POLLOUT | POLLERR | POLLHUP))
                    c.up.blocked = false;
                if (events & (POLLIN | POLLERR | POLLHUP))
                    readInto(c, false, now);
            } else {
                if (events & (POLLOUT | POLLERR | POLLHUP))
                    c.down.blocked = false;
                if (events & (POLLIN | POLLERR | POLLHUP))
                    readInto(c, true, now);
            }
        }
        if (fds[1].revents != 0)
            accept(now);
    }
    // These drops are not counted as cuts, but their last exchanges are still told, also for
    // connections that went in the final round.
    for (Connection& c : connections) {
        if (!c.gone)
            Drop(c);
        tell(c);
    }
}

} // namespace farnet
