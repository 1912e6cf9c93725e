// The HTTP transport against a server that misbehaves on cue: cookies it cannot send back,
// replies that trickle or stall, answers that come too late or leave bytes behind.

#include "server/http_transport.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "foundation/sync.h"
#include "server/http_test_util.h"
#include "server/payload_transform.h"
#include "server/server_wait.h"
#include "server/socket_pacer.h"
#include "server/socket_tcp.h"

namespace
{

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const std::u16string kSecret = u"0123456789abcdefXYZ";
constexpr auto kLongWait = std::chrono::seconds(20);

std::string WireText(const std::string& xml)
{
    return Util_EncryptStringPayload(kSecret, xml).value();
}

std::string WireBytes(const std::string& bytes)
{
    ByteVector cipher =
        Util_EncryptPayload(kSecret,
                            std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()))
            .value();
    return std::string(cipher.begin(), cipher.end());
}

std::string Sized(const std::string& body, const std::string& fields = "")
{
    return "HTTP/1.1 200 OK\r\n" + fields + "Content-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

std::string Hex(size_t value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%zx", value);
    return text;
}

// A chunked reply of the body in two chunks, with the given trailer fields.
std::string Chunked(const std::string& body, const std::string& trailer = "")
{
    const size_t half = body.size() / 2;
    return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + Hex(half) + "\r\n" +
           body.substr(0, half) + "\r\n" + Hex(body.size() - half) + "\r\n" + body.substr(half) +
           "\r\n0\r\n" + trailer + "\r\n";
}

// How the server answers one request.
struct Answer {
    std::string now;     // sent at once
    std::string trickle; // then one byte every trickleMs
    int trickleMs = 0;
    std::string late; // then, lateMs after the request, these bytes
    int lateMs = 0;
    bool hold = false; // then hold the connection without reading on
};

Answer Reply(std::string now)
{
    Answer answer;
    answer.now = std::move(now);
    return answer;
}

Answer Trickle(std::string now, std::string trickle, int everyMs)
{
    Answer answer = Reply(std::move(now));
    answer.trickle = std::move(trickle);
    answer.trickleMs = everyMs;
    return answer;
}

Answer Late(std::string now, std::string late, int afterMs)
{
    Answer answer = Reply(std::move(now));
    answer.late = std::move(late);
    answer.lateMs = afterMs;
    return answer;
}

Answer Hold(std::string now)
{
    Answer answer = Reply(std::move(now));
    answer.hold = true;
    return answer;
}

// A loopback HTTP peer that misbehaves on cue. Each request it reads, on any connection, is
// answered by the next answer of its script; a connection is kept for further requests until
// the client closes it. Stop (or the destructor) ends every connection at once.
class MisbehavingServer
{
  public:
    explicit MisbehavingServer(std::vector<Answer> script) : m_script(script.begin(), script.end())
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::listen(m_fd, 8) == 0 &&
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &size) == 0)
            m_port = ntohs(address.sin_port);
        m_acceptor = std::thread([this] { AcceptLoop(); });
    }
    ~MisbehavingServer()
    {
        Stop();
        ::close(m_fd);
    }
    MisbehavingServer(const MisbehavingServer&) = delete;
    MisbehavingServer& operator=(const MisbehavingServer&) = delete;

    std::u16string Host() const
    {
        const std::string text = "127.0.0.1:" + std::to_string(m_port);
        return std::u16string(text.begin(), text.end());
    }
    int Connections()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return static_cast<int>(m_peers.size());
    }
    std::vector<std::string> Requests()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_requests;
    }
    // Waits until n answers have been sent whole (late bytes included).
    bool WaitAnswered(size_t n)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_wake.wait_for(lock, kLongWait, [&] { return m_answered >= n; });
    }
    void Stop()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_stop)
                return;
            m_stop = true;
            for (int fd : m_peers)
                ::shutdown(fd, SHUT_RDWR);
            m_wake.notify_all();
        }
        m_acceptor.join();
        for (std::thread& thread : m_threads)
            thread.join();
        for (int fd : m_peers)
            ::close(fd);
    }

  private:
    void AcceptLoop()
    {
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (m_stop)
                    return;
            }
            pollfd entry{m_fd, POLLIN, 0};
            if (::poll(&entry, 1, 20) <= 0)
                continue;
            const int peer = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (peer < 0)
                continue;
            std::lock_guard<std::mutex> lock(m_mutex);
            m_peers.push_back(peer);
            m_threads.emplace_back([this, peer] { Serve(peer); });
        }
    }

    // Sleeps up to ms; false when the server stops meanwhile.
    bool Sleep(int ms)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return !m_wake.wait_for(lock, milliseconds(ms), [this] { return m_stop; });
    }

    static bool Send(int fd, const std::string& bytes)
    {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t sent = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (sent <= 0)
                return false;
            done += static_cast<size_t>(sent);
        }
        return true;
    }

    // One request: the head up to its empty line and the body its Content-Length names.
    static bool ReadRequest(int fd, std::string& request)
    {
        request.clear();
        char byte;
        while (request.find("\r\n\r\n") == std::string::npos) {
            if (::recv(fd, &byte, 1, 0) != 1)
                return false;
            request.push_back(byte);
        }
        const size_t at = request.find("Content-Length: ");
        size_t length = at == std::string::npos ? 0 : std::stoul(request.substr(at + 16));
        while (length > 0) {
            char buffer[4096];
            ssize_t got = ::recv(fd, buffer, std::min(length, sizeof buffer), 0);
            if (got <= 0)
                return false;
            request.append(buffer, static_cast<size_t>(got));
            length -= static_cast<size_t>(got);
        }
        return true;
    }

    void Serve(int fd)
    {
        std::string request;
        while (ReadRequest(fd, request)) {
            const auto start = Clock::now();
            Answer answer;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_requests.push_back(request);
                if (m_script.empty())
                    return;
                answer = m_script.front();
                m_script.pop_front();
            }
            if (!Send(fd, answer.now))
                return;
            for (char byte : answer.trickle) {
                if (!Sleep(answer.trickleMs) || !Send(fd, std::string(1, byte)))
                    return;
            }
            if (!answer.late.empty()) {
                const auto due = start + milliseconds(answer.lateMs);
                if (!Sleep(static_cast<int>(
                        std::chrono::duration_cast<milliseconds>(due - Clock::now()).count())))
                    return;
                Send(fd, answer.late); // the client may have gone: that is the point
            }
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                ++m_answered;
                m_wake.notify_all();
            }
            if (answer.hold) {
                Sleep(1 << 30);
                return;
            }
        }
    }

    int m_fd = -1;
    uint16_t m_port = 0;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stop = false;
    std::deque<Answer> m_script;
    std::vector<std::string> m_requests;
    size_t m_answered = 0;
    std::vector<int> m_peers;
    std::vector<std::thread> m_threads;
    std::thread m_acceptor;
};

int32_t TextExchange(const std::u16string& host, CTCPSocket& socket, std::u16string& reply,
                     int connectFlag, uint32_t timeOutMs = 5000, CEvent* stop = nullptr)
{
    CHTTPRequestTarget target(host, u"/client/networkmanager.php", kSecret);
    return CNetTransport::MakeHTTPRequestWithTimeOut(stop, reply, target, socket, timeOutMs,
                                                     u"<request/>", connectFlag);
}

int32_t BinaryExchange(const std::u16string& host, CTCPSocket& socket, std::vector<uint8_t>& reply,
                       int flagA, int flagB, UploadExchangeAdmin* admin, uint32_t timeOutMs = 5000,
                       CEvent* stop = nullptr)
{
    CHTTPRequestTarget target(host, u"/client/transfermanager.php", kSecret);
    const std::string request = "block";
    return CNetTransport::MakeHTTPRequestWithTimeOut(
        stop, reply, target, socket, timeOutMs, reinterpret_cast<const uint8_t*>(request.data()),
        request.size(), flagA, flagB, u"", admin, TransferDirection::Upload);
}

std::string Text(const std::vector<uint8_t>& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

// An upload admin whose stop flag another thread sets.
class StoppableAdmin : public FakeUploadAdmin
{
  public:
    bool GetStopFlag() override { return stopFlag.load(); }
    std::atomic<bool> stopFlag{false};
};

class HttpTransportFaults : public ::testing::Test
{
  protected:
    void TearDown() override
    {
        SetBackupPausedSource(nullptr);
        SetServicePauseStop(nullptr);
    }
    void Pause(bool paused)
    {
        SetBackupPausedSource([paused] { return paused; });
    }
};

// Item 1: a Set-Cookie value with a control byte is never kept, a kept cookie that cannot be
// sent does not block the job's requests, and cookie bytes go back exactly as they came.
TEST_F(HttpTransportFaults, CookiesWithControlBytesAreDroppedAndOthersGoBackByteForByte)
{
    const std::string ok = Sized(WireBytes("ok"));
    MisbehavingServer server({
        Reply(Sized(WireBytes("ok"), "Set-Cookie: job=1\r2; path=/\r\n")),
        Reply(Sized(WireBytes("ok"), "Set-Cookie: job=\0013\r\n")),
        Reply(ok),
        Reply(Sized(WireBytes("ok"), "Set-Cookie: s=\xc3\xa9\xff; path=/\r\n")),
        Reply(ok),
        Reply(Sized(WireText("<ok/>"), "Set-Cookie: list=\r9\r\n")),
    });
    CTCPSocket socket;
    std::vector<uint8_t> reply;
    FakeUploadAdmin admin;
    // A CR or another control byte in the value: not kept.
    EXPECT_EQ(BinaryExchange(server.Host(), socket, reply, 0, 1, &admin), NET_SUCCESS);
    EXPECT_EQ(admin.cookie, u"");
    EXPECT_EQ(BinaryExchange(server.Host(), socket, reply, 0, 1, &admin), NET_SUCCESS);
    EXPECT_EQ(admin.cookie, u"");
    // A cookie kept before (from an older store) that cannot be sent is left out.
    admin.cookie = u"job=1\r2";
    EXPECT_EQ(BinaryExchange(server.Host(), socket, reply, 0, 1, &admin), NET_SUCCESS);
    // Bytes of 0x80 and above: kept one character per byte, sent back unchanged.
    FakeUploadAdmin other;
    EXPECT_EQ(BinaryExchange(server.Host(), socket, reply, 0, 1, &other), NET_SUCCESS);
    EXPECT_EQ(other.cookie, u"s=\u00c3\u00a9\u00ff");
    EXPECT_EQ(BinaryExchange(server.Host(), socket, reply, 0, 1, &other), NET_SUCCESS);
    // The cookie-keeping text exchange keeps its cookie when the new one holds a CR.
    std::u16string cookie = u"list=1";
    std::u16string text;
    CHTTPRequestTarget target(server.Host(), u"/client/networkmanager.php", kSecret);
    EXPECT_EQ(CNetTransport::MakeHTTPRequestWithTimeOut(nullptr, text, target, socket, 5000,
                                                        u"<list/>", cookie),
              NET_SUCCESS);
    EXPECT_EQ(cookie, u"list=1");

    const std::vector<std::string> requests = server.Requests();
    ASSERT_EQ(requests.size(), 6u);
    for (size_t i : {0, 1, 2, 3})
        EXPECT_EQ(requests[i].find("Cookie:"), std::string::npos) << i;
    EXPECT_NE(requests[4].find("\r\nCookie: s=\xc3\xa9\xff\r\n"), std::string::npos);
    EXPECT_NE(requests[5].find("\r\nCookie: list=1\r\n"), std::string::npos);
}

// Item 2: a server that trickles one byte every 3 s holds no exchange past its 5 s time-out,
// whether it trickles the header, a sized body or a chunked body. The wait here is far from both
// the time-out and the trickle's end; how close to the time-out an exchange ends:
// bench/stop_wait_bench.cpp.
TEST_F(HttpTransportFaults, TheTimeOutBoundsTheWholeReply)
{
    const std::string slow(100, 'x'); // 300 s at one byte every 3 s
    const std::string wire = WireText("<ok/>");
    MisbehavingServer header({Trickle("HTTP/1.1 200 OK\r\n", "X-Slow: " + slow, 3000)});
    MisbehavingServer sized(
        {Trickle("HTTP/1.1 200 OK\r\nContent-Length: 4000\r\n\r\n", slow, 3000)});
    MisbehavingServer chunked(
        {Trickle("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n",
                 "fa0\r\n" + slow, 3000)});
    struct Run {
        std::future<int32_t> result;
        Clock::time_point start = Clock::now();
        std::atomic<int64_t> elapsedMs{0};
    };
    Run runs[3];
    CTCPSocket sockets[3];
    runs[0].result = std::async(std::launch::async, [&] {
        std::u16string reply;
        int32_t result = TextExchange(header.Host(), sockets[0], reply, 0);
        runs[0].elapsedMs =
            std::chrono::duration_cast<milliseconds>(Clock::now() - runs[0].start).count();
        return result;
    });
    runs[1].result = std::async(std::launch::async, [&] {
        std::vector<uint8_t> reply;
        int32_t result = BinaryExchange(sized.Host(), sockets[1], reply, 0, 1, nullptr);
        runs[1].elapsedMs =
            std::chrono::duration_cast<milliseconds>(Clock::now() - runs[1].start).count();
        return result;
    });
    runs[2].result = std::async(std::launch::async, [&] {
        std::u16string reply;
        int32_t result = TextExchange(chunked.Host(), sockets[2], reply, 0);
        runs[2].elapsedMs =
            std::chrono::duration_cast<milliseconds>(Clock::now() - runs[2].start).count();
        return result;
    });
    const char* names[] = {"header", "sized body", "chunked body"};
    const auto deadline = Clock::now() + milliseconds(60000);
    for (int i = 0; i < 3; ++i) {
        const bool ended = runs[i].result.wait_until(deadline) == std::future_status::ready;
        EXPECT_TRUE(ended) << names[i] << " still running after 60 s";
    }
    // Let an exchange that is still running end (the servers close), then look at all.
    header.Stop();
    sized.Stop();
    chunked.Stop();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(runs[i].result.get(), NET_ERROR_REPLY_FAILURE) << names[i];
        // Not before the time-out.
        EXPECT_GE(runs[i].elapsedMs.load(), 4900) << names[i];
        EXPECT_FALSE(sockets[i].IsConnected()) << names[i];
    }
}

// A server that takes the request and says nothing (one that hangs, or a frozen process)
// counts toward the server wait once the reply has been silent for the silence time, long
// before the exchange's two-minute time-out; the exchange goes on and takes the reply that
// comes at last, which ends the wait.
TEST_F(HttpTransportFaults, ASilentReplyCountsTowardTheWaitWithoutEndingTheExchange)
{
    ServerWait& wait = ServerWait::Shared();
    wait.SetRunsUnderWay(true);
    wait.Reset();
    constexpr int kReplyAfterMs = ServerWait::kSilenceMs + 15000;
    MisbehavingServer server({Late("", Sized(WireBytes("ok")), kReplyAfterMs)});
    CTCPSocket socket;
    auto exchange = std::async(std::launch::async, [&] {
        std::vector<uint8_t> reply;
        return BinaryExchange(server.Host(), socket, reply, 0, 1, nullptr, 120000);
    });
    bool shownWhileWaiting = false;
    while (exchange.wait_for(milliseconds(100)) != std::future_status::ready)
        shownWhileWaiting = shownWhileWaiting || wait.Waiting();
    EXPECT_TRUE(shownWhileWaiting) << "the silent reply never counted toward the wait";
    EXPECT_EQ(exchange.get(), NET_SUCCESS);
    EXPECT_FALSE(wait.Waiting());
}

// One silent reply beside answers a second or more apart begins no wait: a wait that began and
// ended with every answer would write the event log full and flip the status. A reply that heard
// nothing while the server was waited for is given up once a try gets through (an answer ends
// the wait), long before its own reply would come: it is sent again on a fresh connection,
// not left to the back-off of a connection that lost its packets.
TEST_F(HttpTransportFaults, ASilentReplyBesideAnswersBeginsNoWaitAndGivesUpOnceATryGetsThrough)
{
    ServerWait& wait = ServerWait::Shared();
    wait.SetRunsUnderWay(true);
    wait.Reset();
    std::mutex toldLock;
    std::vector<ServerWait::Change> told;
    wait.SetReporter([&](ServerWait::Change change) {
        std::lock_guard<std::mutex> guard(toldLock);
        told.push_back(change);
    });
    constexpr int kReplyAfterMs = ServerWait::kSilenceMs + 40000;
    MisbehavingServer server({Late("", Sized(WireBytes("late")), kReplyAfterMs)});
    CTCPSocket socket;
    const auto start = Clock::now();
    auto exchange = std::async(std::launch::async, [&] {
        std::vector<uint8_t> reply;
        return BinaryExchange(server.Host(), socket, reply, 0, 1, nullptr, 120000);
    });
    // Other exchanges are answered 1.2 s apart, past the silence time.
    const auto silenceCounted = start + milliseconds(ServerWait::kSilenceMs + 4000);
    while (Clock::now() < silenceCounted) {
        wait.Answered();
        std::this_thread::sleep_for(milliseconds(1200));
    }
    {
        std::lock_guard<std::mutex> guard(toldLock);
        EXPECT_TRUE(told.empty()) << told.size() << " changes told beside the answers";
    }
    ASSERT_EQ(exchange.wait_for(milliseconds(0)), std::future_status::timeout);

    // Then the other tries fail: a wait begins, and the reply hears nothing through it.
    wait.Unreached();
    std::this_thread::sleep_for(milliseconds(ServerWait::kSettleMs + 100));
    wait.Unreached();
    ASSERT_TRUE(wait.Waiting());
    std::this_thread::sleep_for(milliseconds(300));
    const auto through = Clock::now();
    wait.Answered();
    ASSERT_EQ(exchange.wait_for(kLongWait), std::future_status::ready)
        << "the silent reply was not given up once a try got through";
    const auto gaveUpMs = std::chrono::duration_cast<milliseconds>(Clock::now() - through).count();
    EXPECT_EQ(exchange.get(), NET_ERROR_REPLY_FAILURE);
    EXPECT_LT(gaveUpMs, 5000);
    EXPECT_FALSE(socket.IsConnected()) << "its connection is not taken again";
    {
        std::lock_guard<std::mutex> guard(toldLock);
        EXPECT_EQ(told, (std::vector<ServerWait::Change>{ServerWait::Change::Began,
                                                         ServerWait::Change::Answered}));
    }
    wait.SetReporter({});
    server.Stop();
}

// Item 2: a stop set while a reply is arriving ends the exchange long before its 60 s time-out
// (how soon: bench/stop_wait_bench.cpp): the caller's stop event and the service stop with 4,
// the upload admin's stop with 6.
TEST_F(HttpTransportFaults, AStopSetMidReplyEndsItAtOnce)
{
    const std::string partial = "HTTP/1.1 200 OK\r\nContent-Length: 4000\r\n\r\nabc";
    for (int which = 0; which < 3; ++which) {
        MisbehavingServer server({Hold(partial)});
        CEvent stop;
        CStopEvent service;
        SetServicePauseStop(&service);
        StoppableAdmin admin;
        CTCPSocket socket;
        auto exchange = std::async(std::launch::async, [&] {
            std::vector<uint8_t> reply;
            return BinaryExchange(server.Host(), socket, reply, 0, 1, &admin, 60000, &stop);
        });
        ASSERT_TRUE(server.WaitAnswered(1));
        std::this_thread::sleep_for(milliseconds(200)); // the exchange waits for the body
        if (which == 0)
            stop.Set();
        else if (which == 1)
            service.Set();
        else
            admin.stopFlag = true;
        const bool ended = exchange.wait_for(milliseconds(30000)) == std::future_status::ready;
        EXPECT_TRUE(ended) << which;
        server.Stop();
        const int32_t result = exchange.get();
        EXPECT_EQ(result, which == 2 ? NET_ERROR_SERVICE_STOP : NET_ERROR_REPLY_FAILURE) << which;
        EXPECT_FALSE(socket.IsConnected()) << which;
        SetServicePauseStop(nullptr);
    }
}

// Item 3: an answer that arrives after its exchange failed is never returned to the next
// exchange on that socket record, nor are bytes that follow a complete reply.
TEST_F(HttpTransportFaults, ALateReplyIsNeverTakenForTheNextOne)
{
    const std::string late = Sized(WireText("<late/>"));
    {
        // The first exchange gives up after 1 s; its answer comes at 1.5 s.
        MisbehavingServer server({Late("", late, 1500), Reply(Sized(WireText("<mine/>")))});
        CTCPSocket socket;
        std::u16string reply;
        EXPECT_EQ(TextExchange(server.Host(), socket, reply, 0, 1000), NET_ERROR_REPLY_FAILURE);
        ASSERT_TRUE(server.WaitAnswered(1));
        std::this_thread::sleep_for(milliseconds(100));
        // The backup is paused: the next exchange may not reconnect.
        Pause(true);
        reply = u"unchanged";
        EXPECT_EQ(TextExchange(server.Host(), socket, reply, 1), NET_ERROR_POST_FAILURE);
        EXPECT_EQ(reply, u"unchanged");
        // The same for a transfer exchange over the caller's connection.
        std::vector<uint8_t> bytes;
        EXPECT_EQ(BinaryExchange(server.Host(), socket, bytes, 1, 0, nullptr),
                  NET_ERROR_POST_FAILURE);
        EXPECT_TRUE(bytes.empty());
    }
    {
        // A complete reply followed by bytes nobody asked for.
        const std::string extra = Sized(WireText("<extra/>"));
        MisbehavingServer server({Late(Sized(WireText("<first/>")), extra, 100),
                                  Late(Sized(WireText("<first/>")), extra, 100),
                                  Reply(Sized(WireBytes("mine")))});
        CTCPSocket socket;
        std::u16string reply;
        EXPECT_EQ(TextExchange(server.Host(), socket, reply, 0), NET_SUCCESS);
        EXPECT_EQ(reply, u"<first/>");
        ASSERT_TRUE(server.WaitAnswered(1));
        std::this_thread::sleep_for(milliseconds(100));
        Pause(true);
        reply = u"unchanged";
        EXPECT_EQ(TextExchange(server.Host(), socket, reply, 1), NET_ERROR_POST_FAILURE);
        EXPECT_EQ(reply, u"unchanged");
        // Not paused: the exchange over the caller's kept connection reconnects instead.
        Pause(false);
        EXPECT_EQ(TextExchange(server.Host(), socket, reply, 0), NET_SUCCESS);
        ASSERT_TRUE(server.WaitAnswered(2));
        std::this_thread::sleep_for(milliseconds(100));
        std::vector<uint8_t> bytes;
        EXPECT_EQ(BinaryExchange(server.Host(), socket, bytes, 0, 0, nullptr), NET_SUCCESS);
        EXPECT_EQ(Text(bytes).substr(0, 4), "mine");
        EXPECT_EQ(server.Connections(), 3);
    }
}

// A reply header that arrives in pieces is read whole, and exactly: a header longer than one
// look at the socket, and one that trickles in a byte at a time, each leave their body and the
// next reply on the kept connection intact.
TEST_F(HttpTransportFaults, AHeaderInPiecesIsReadExactly)
{
    const std::string wire = Sized(WireBytes("first"));
    const std::string longField = "X-Padding: " + std::string(3000, 'p') + "\r\n";
    MisbehavingServer server({Reply(Sized(WireBytes("long"), longField + longField)),
                              Trickle(wire.substr(0, 5), wire.substr(5), 1),
                              Reply(Sized(WireBytes("after")))});
    CTCPSocket socket;
    std::vector<uint8_t> bytes;
    ASSERT_EQ(BinaryExchange(server.Host(), socket, bytes, 0, 1, nullptr), NET_SUCCESS);
    EXPECT_EQ(Text(bytes).substr(0, 4), "long");
    Pause(true); // the next exchanges go over the kept connection
    ASSERT_EQ(BinaryExchange(server.Host(), socket, bytes, 1, 0, nullptr), NET_SUCCESS);
    EXPECT_EQ(Text(bytes).substr(0, 5), "first");
    ASSERT_EQ(BinaryExchange(server.Host(), socket, bytes, 1, 0, nullptr), NET_SUCCESS);
    EXPECT_EQ(Text(bytes).substr(0, 5), "after");
    EXPECT_EQ(server.Connections(), 1);
}

// Item 3: a chunked reply with trailer fields is read up to its end, so the kept connection
// carries the next exchange cleanly.
TEST_F(HttpTransportFaults, AChunkedReplyWithATrailerLeavesTheConnectionClean)
{
    MisbehavingServer server(
        {Reply(Chunked(WireText("<first/>"), "X-Checksum: abc\r\nX-Other: 1\r\n")),
         Reply(Sized(WireText("<second/>")))});
    CTCPSocket socket;
    std::u16string reply;
    EXPECT_EQ(TextExchange(server.Host(), socket, reply, 0), NET_SUCCESS);
    EXPECT_EQ(reply, u"<first/>");
    Pause(true); // the second exchange goes over the kept connection
    EXPECT_EQ(TextExchange(server.Host(), socket, reply, 1), NET_SUCCESS);
    EXPECT_EQ(reply, u"<second/>");
    EXPECT_EQ(server.Connections(), 1);
}

// What a reply says of the server decides whether it is waited for: a server error (5xx), a
// time-out (408) or "too many requests" (429) is a server not there for now; any other 4xx
// refuses the request itself, and a body the session key does not decipher (as a reply under
// another session's key) is an answer too. Both exchanges, text and transfer, tell them
// apart; a readable reply stays a success.
TEST_F(HttpTransportFaults, AnHttpStatusOrAnUndecipherableBodyTellsAnAnswerFromAnAbsence)
{
    const std::u16string otherKey = u"ZZZZZZZZZZZZZZZZxyz";
    const std::string textUnderOtherKey =
        Util_EncryptStringPayload(otherKey, "<reply/>").value();
    // A transfer body has no check of its own: one deciphered under the wrong key comes out
    // as bytes its reader cannot read, an answer as well. One that is not whole cipher
    // blocks cannot be deciphered at all.
    const std::string bytesNotWholeBlocks = std::string(16, 'x') + "abc";
    struct Case {
        std::string status; // "" for a 200 whose body is enciphered under another key
        int32_t expected;
    };
    const Case cases[] = {
        {"400 Bad Request", NET_ERROR_REFUSED},
        {"401 Unauthorized", NET_ERROR_REFUSED},
        {"403 Forbidden", NET_ERROR_REFUSED},
        {"404 Not Found", NET_ERROR_REFUSED},
        {"407 Proxy Authentication Required", NET_ERROR_REFUSED},
        {"410 Gone", NET_ERROR_REFUSED},
        {"418 I'm a teapot", NET_ERROR_REFUSED},
        {"451 Unavailable For Legal Reasons", NET_ERROR_REFUSED},
        {"408 Request Timeout", NET_ERROR_REPLY_FAILURE},
        {"429 Too Many Requests", NET_ERROR_REPLY_FAILURE},
        {"500 Internal Server Error", NET_ERROR_REPLY_FAILURE},
        {"502 Bad Gateway", NET_ERROR_REPLY_FAILURE},
        {"503 Service Unavailable", NET_ERROR_REPLY_FAILURE},
        {"504 Gateway Timeout", NET_ERROR_REPLY_FAILURE},
        {"599 Network Connect Timeout", NET_ERROR_REPLY_FAILURE},
        {"", NET_ERROR_UNDECIPHERABLE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status.empty() ? "another key" : c.status);
        const auto answer = [&c](const std::string& body) {
            if (c.status.empty())
                return Reply(Sized(body));
            return Reply("HTTP/1.1 " + c.status + "\r\nContent-Length: 5\r\n\r\nnope\n");
        };
        MisbehavingServer server({answer(textUnderOtherKey), answer(bytesNotWholeBlocks)});
        CTCPSocket text;
        std::u16string reply;
        EXPECT_EQ(TextExchange(server.Host(), text, reply, 0), c.expected) << "text";
        EXPECT_EQ(ServerUnreached(c.expected), c.expected == NET_ERROR_REPLY_FAILURE);
        CTCPSocket binary;
        std::vector<uint8_t> bytes;
        EXPECT_EQ(BinaryExchange(server.Host(), binary, bytes, 0, 1, nullptr), c.expected)
            << "transfer";
        EXPECT_FALSE(binary.IsConnected());
    }
}

} // namespace
