/*
 * Drives the client's HTTP transport against real sockets on the loopback interface and checks the
 * bytes it sends, the result codes it returns and how its waits end. Most exchanges follow one
 * path: a one-shot server gets a scripted reply, the client posts to its port, the client's socket
 * is closed, and then the captured request is collected. That order matters, because the server
 * finishes only when the client's side is closed. Proxy, throttle, pause and service-stop settings
 * outlive a single call, so tests that change them put them back. The connect tests use hosts that
 * refuse, never answer or lose packets, and run the connect on another thread where it has to be
 * interrupted.
 */
#include "server/http_transport.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include "foundation/own_namespace_test_support.h"
#include "foundation/sync.h"
#include "server/counting_relay_test_util.h"
#include "server/http_test_util.h"
#include "server/payload_transform.h"
#include "server/proxy_settings.h"
#include "server/socket_tcp.h"
#include "server/socket_test_util.h"
#include "server/upload_task.h"
#include "tools/farnet/packet_rules.h"

namespace
{

// Shared by the request targets and the helpers that build wire bodies. Tests compare encrypted
// bodies byte for byte, so they rely on the same secret and input giving the same bytes each time.
const std::u16string kSecret = u"0123456789abcdefXYZ";
// Carries its own line end, so it can be spliced between two header lines of an expected request.
const std::string kUserAgent = "User-Agent: VelmoService/1.0\r\n";

// A one-shot HTTP peer: accepts one connection, captures the request (head and the body of
// its Content-Length), answers with the scripted bytes and closes.
class CaptureServer
{
  public:
    // The listener is a member and exists before this body runs, so Port() can be used as soon as
    // the constructor returns, even if the thread has not reached Accept yet.
    explicit CaptureServer(std::string reply) : m_reply(std::move(reply))
    {
        m_done = std::async(std::launch::async, [this] { return Serve(); });
    }
    uint16_t Port() const { return m_listener.Port(); }
    // The captured request bytes.
    std::string Request()
    {
        // A request that never completes becomes a readable mismatch after 20 seconds instead of a
        // hang here. Call this once per server: get() takes the result out of the future, and
        // waiting on it again is not allowed.
        if (m_done.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
            return "(no request)";
        return m_done.get();
    }

  private:
    std::string Serve()
    {
        int fd = m_listener.Accept();
        if (fd < 0)
            return {};
        std::string request;
        char byte;
        // Reading one byte at a time stops exactly behind the blank line, so no body byte is
        // swallowed with the head and the body loop below can count from zero.
        while (request.find("\r\n\r\n") == std::string::npos && ::recv(fd, &byte, 1, 0) == 1)
            request.push_back(byte);
        size_t at = request.find("Content-Length: ");
        // 16 is the length of "Content-Length: ", and stoul stops at the carriage return after the
        // digits. A request without the field is taken to have no body.
        size_t length = at == std::string::npos ? 0 : std::stoul(request.substr(at + 16));
        std::string body(length, '\0');
        size_t got = 0;
        // One recv may return just part of the body, so the loop goes on until the stated length
        // is there or the client stops sending.
        while (got < length) {
            ssize_t n = ::recv(fd, body.data() + got, length - got, 0);
            if (n <= 0)
                break;
            got += static_cast<size_t>(n);
        }
        // Cuts off the zero bytes of the preallocated buffer that were never filled, so a short
        // body shows up as short in the comparison.
        body.resize(got);
        // The reply goes out only after the request was read. Shutting down the sending side then
        // gives the client its end of stream, while the loop behind it holds this thread until the
        // client closes. A test therefore closes its socket before it calls Request().
        WriteAll(fd, m_reply);
        ::shutdown(fd, SHUT_WR);
        // Wait until the client has read the reply and closed its side.
        while (::recv(fd, &byte, 1, 0) > 0) {
        }
        ::close(fd);
        return request + body;
    }

    // The order of these members matters. They are destroyed from the last to the first, and the
    // destructor of a future from std::async waits for its thread, so the listener and the reply
    // outlive Serve().
    LoopbackListener m_listener;
    std::string m_reply;
    std::future<std::string> m_done;
};

// Gives the body as it travels for a text exchange. value() throws when the encryption gives no
// result, which fails the test at once.
std::string WireText(const std::string& xml)
{
    return Util_EncryptStringPayload(kSecret, xml).value();
}

// The same for binary exchanges. The result can be longer than the input: the 10 bytes of
// "0123456789" travel as 16, as the expected Content-Length of the direct post shows.
std::string WireBytes(const std::string& bytes)
{
    ByteVector cipher =
        Util_EncryptPayload(kSecret,
                            std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()))
            .value();
    return std::string(cipher.begin(), cipher.end());
}

// Extra header lines in fields must each end with their own line break, because Content-Length
// follows them directly. The length is that of the body as passed in, so encrypt first and frame
// afterwards.
std::string Sized(const std::string& body, const std::string& fields = "")
{
    return "HTTP/1.1 200 OK\r\n" + fields + "Content-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

// Widening character by character is enough here because the text holds just digits, dots and a
// colon.
std::u16string Host(uint16_t port)
{
    std::string text = "127.0.0.1:" + std::to_string(port);
    return std::u16string(text.begin(), text.end());
}

// Loads proxy settings through a real file, with the process id in its name so that test processes
// running side by side do not overwrite each other's. An empty text is how the fixture puts the
// settings back.
void UseOptions(const std::string& text)
{
    std::filesystem::path path = std::filesystem::temp_directory_path() /
                                 ("transport_" + std::to_string(::getpid()) + ".ini");
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the next line reads it.
    std::ofstream(path) << text;
    Util_ReadProxySettings(path.string());
    std::filesystem::remove(path);
}

// Clears the proxy settings on both sides of each test, so the proxy set by one test cannot
// redirect the requests of the next.
class HttpTransport : public ::testing::Test
{
  protected:
    void SetUp() override { UseOptions(""); }
    void TearDown() override { UseOptions(""); }
};

// Compares the whole request of a direct binary post, so a changed header order, spacing or extra
// field fails. The file path passed along does not appear in what is sent.
TEST_F(HttpTransport, DirectTransferPostBytes)
{
    CaptureServer server(Sized(WireBytes("reply-bytes")));
    CHTTPRequestTarget target(Host(server.Port()), u"/client/transfermanager.php?qvp=1-1-0&sid=42",
                              kSecret);
    CTCPSocket socket;
    FakeUploadAdmin admin;
    // The cookie held by the admin object is expected as the last header line, after
    // Content-Length.
    admin.cookie = u"SID=abc";
    const std::string request = "0123456789";
    std::vector<uint8_t> reply;
    EXPECT_EQ(CNetTransport::MakeHTTPRequestWithTimeOut(
                  nullptr, reply, target, socket, 5000,
                  reinterpret_cast<const uint8_t*>(request.data()), request.size(), 0, 1, u"/tmp/f",
                  &admin, TransferDirection::Upload),
              NET_SUCCESS);
    // The capturing server waits for this close; without it Request() would run into its time-out.
    socket.Close();
    const std::string expected = "POST /client/transfermanager.php?qvp=1-1-0&sid=42 HTTP/1.1\r\n"
                                 "Host: 127.0.0.1:" +
                                 std::to_string(server.Port()) + "\r\n" + kUserAgent +
                                 "Accept: application/xml, */*\r\n"
                                 "Content-Type: application/octet-stream\r\n"
                                 "Content-Length: 16\r\n"
                                 "Cookie: SID=abc\r\n"
                                 "\r\n" +
                                 WireBytes(request);
    EXPECT_EQ(server.Request(), expected);
    // The padding stays on the decrypted reply; the body framing states the lengths.
    EXPECT_EQ(std::string(reply.begin(), reply.begin() + 11), "reply-bytes");
}

TEST_F(HttpTransport, ProxyPostBytes)
{
    // One proxy exchange: the lines added to the settings file and the value expected after "Basic
    // ".
    struct Case {
        std::string credentials;
        std::string authorization;
    };
    // The first case shows that a Proxy-Authorization line is sent even without configured
    // credentials. The second has a colon inside the password, which must survive although a colon
    // also separates user and password.
    const Case cases[] = {
        {"", "Og=="},
        {"UserName=alice\nPassword=p:w\n", "YWxpY2U6cDp3"},
    };
    for (const Case& c : cases) {
        // The proxy has to exist before the settings are written, because its port is chosen when
        // it starts listening.
        CaptureServer proxy(Sized(WireText("<ok/>")));
        UseOptions("[Advanced]\nEnableProxy=TRUE\nProxyAddress=127.0.0.1\nProxyPort=" +
                   std::to_string(proxy.Port()) + "\n" + c.credentials);
        // The connection goes to the configured proxy on the loopback address, so this host name
        // matters just for the text of the request.
        CHTTPRequestTarget target(u"backup.example", u"/client/networkmanager.php?qvp=1-1-0&sid=7",
                                  kSecret);
        CTCPSocket socket;
        std::u16string reply;
        EXPECT_EQ(CNetTransport::MakeHTTPRequestWithTimeOut(nullptr, reply, target, socket, 5000,
                                                            u"<request/>", 0),
                  NET_SUCCESS);
        EXPECT_EQ(reply, u"<ok/>");
        socket.Close();
        const std::string body = WireText("<request/>");
        // Through a proxy the request line carries the full URL with the host, where a direct
        // request has the path alone. The Host line names port 80 although the target was given
        // none.
        const std::string expected =
            "POST http://backup.example/client/networkmanager.php?qvp=1-1-0&sid=7 HTTP/1.1\r\n"
            "Host: backup.example:80\r\n" +
            kUserAgent +
            "Accept: application/xml, */*\r\n"
            "Content-Type: application/octet-stream\r\n"
            "Proxy-Authorization: Basic " +
            c.authorization +
            "\r\n"
            "Content-Length: " +
            std::to_string(body.size()) +
            "\r\n"
            "\r\n" +
            body;
        EXPECT_EQ(proxy.Request(), expected);
    }
}

TEST_F(HttpTransport, TextRepliesGiveResultCodes)
{
    const std::string wire = WireText("<ok/>");
    // Long enough to push the reply's head past what the transport accepts, which the oversized
    // header case relies on.
    const std::string longLine(5000, 'x');
    struct Case {
        const char* name;
        std::string reply;
        int32_t result;
        std::u16string text;
    };
    // Three outcomes are told apart: a decoded text with 0, a failure with 4 that leaves the
    // caller's text alone, and an undecodable body that empties it. An interim 100 reply counts as
    // a failure even though a good reply follows it. The truncated case promises 10 bytes more
    // than the server sends before it ends the stream.
    const Case cases[] = {
        {"sized", Sized(wire), 0, u"<ok/>"},
        {"chunked with extensions",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;a=b\r\n" + wire.substr(0, 5) +
             "\r\n" +
             [&] {
                 char size[16];
                 // Chunk sizes are hexadecimal. The first chunk takes 5 bytes and this one the
                 // rest: a wire text of 24 bytes would leave 19, written as 13.
                 std::snprintf(size, sizeof size, "%zx", wire.size() - 5);
                 return std::string(size);
             }() +
             ";x\r\n" + wire.substr(5) + "\r\n0\r\n\r\n",
         0, u"<ok/>"},
        {"100 continue", "HTTP/1.1 100 Continue\r\n\r\n" + Sized(wire), 4, u"unchanged"},
        {"redirect", "HTTP/1.1 302 Found\r\nLocation: http://x/\r\n\r\n", 4, u"unchanged"},
        {"server error", "HTTP/1.1 500 Internal Server Error\r\n\r\n", 4, u"unchanged"},
        {"truncated body",
         "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(wire.size() + 10) + "\r\n\r\n" +
             wire,
         4, u"unchanged"},
        {"oversized header", "HTTP/1.1 200 OK\r\nX-Long: " + longLine + "\r\n\r\n", 4,
         u"unchanged"},
        {"empty body", Sized(""), 4, u"unchanged"},
        {"no reply", "", 4, u"unchanged"},
        {"undecodable body", Sized("abcd"), NET_ERROR_UNDECIPHERABLE, u""},
    };
    for (const Case& c : cases) {
        CaptureServer server(c.reply);
        CHTTPRequestTarget target(Host(server.Port()), u"/client/networkmanager.php", kSecret);
        CTCPSocket socket;
        // A preset text makes a reply that was left alone distinguishable from one that was
        // emptied.
        std::u16string reply = u"unchanged";
        EXPECT_EQ(CNetTransport::MakeHTTPRequestWithTimeOut(nullptr, reply, target, socket, 5000,
                                                            u"<request/>", 0),
                  c.result)
            << c.name;
        EXPECT_EQ(reply, c.text) << c.name;
        socket.Close();
        // The captured bytes are not needed here; the call lets the server's thread finish before
        // the next case starts.
        server.Request();
    }
}

TEST_F(HttpTransport, CookieCarriesOverToTheNextRequest)
{
    const std::string wire = WireText("<ok/>");
    // The socket is closed after each round and every round has a new server, so the cookie can
    // carry over only through the caller's string.
    CTCPSocket socket;
    std::u16string cookie;
    std::u16string reply;
    // Both arrays are indexed by round. Round 0 sends no cookie and receives one, of which just
    // "a=b" is kept without the path attribute. Round 1 sends it back and gets no new one, and the
    // stored value must stay.
    const char* replies[] = {"Set-Cookie: a=b; path=/\r\n", ""};
    const char* sent[] = {"", "Cookie: a=b\r\n"};
    for (int i = 0; i < 2; ++i) {
        CaptureServer server(Sized(wire, replies[i]));
        CHTTPRequestTarget target(Host(server.Port()), u"/client/networkmanager.php", kSecret);
        EXPECT_EQ(CNetTransport::MakeHTTPRequestWithTimeOut(nullptr, reply, target, socket, 5000,
                                                            u"<list/>", cookie),
                  NET_SUCCESS);
        socket.Close();
        EXPECT_EQ(cookie, u"a=b");
        const std::string request = server.Request();
        EXPECT_EQ(request.find("Cookie:") != std::string::npos, sent[i][0] != '\0');
        if (sent[i][0] != '\0') {
            EXPECT_NE(request.find(sent[i]), std::string::npos);
        }
    }
}

TEST_F(HttpTransport, BinaryExchangeKeepsTheJobsFirstCookieAndHonoursStop)
{
    const std::string request = "block";
    // Shared by both halves of the test: the first fills its cookie from the reply, the second
    // sets its stop flag.
    FakeUploadAdmin admin;
    {
        CaptureServer server(Sized(WireBytes("ok"), "Set-Cookie: job=1\r\n"));
        CHTTPRequestTarget target(Host(server.Port()), u"/client/transfermanager.php", kSecret);
        CTCPSocket socket;
        std::vector<uint8_t> reply;
        EXPECT_EQ(CNetTransport::MakeHTTPRequestWithTimeOut(
                      nullptr, reply, target, socket, 5000,
                      reinterpret_cast<const uint8_t*>(request.data()), request.size(), 0, 1, u"",
                      &admin, TransferDirection::Download),
                  NET_SUCCESS);
        EXPECT_EQ(admin.cookie, u"job=1");
        socket.Close();
        server.Request();
    }
    CHTTPRequestTarget nowhere(u"127.0.0.1:9", u"/client/transfermanager.php", kSecret);
    CTCPSocket socket;
    std::vector<uint8_t> reply;
    admin.stop = true;
    // The expected result is that of the stop, not a connect failure, although the target is an
    // address where this test runs no server.
    EXPECT_EQ(CNetTransport::MakeHTTPRequestWithTimeOut(
                  nullptr, reply, nowhere, socket, 5000,
                  reinterpret_cast<const uint8_t*>(request.data()), request.size(), 0, 1, u"",
                  &admin, TransferDirection::Upload),
              NET_ERROR_SERVICE_STOP);
    // One byte more than 100 * 1024. No admin is passed, so the stop flag set above cannot be what
    // ends this call.
    const std::vector<uint8_t> tooLong(102401, 1);
    EXPECT_EQ(CNetTransport::MakeHTTPRequestWithTimeOut(nullptr, reply, nowhere, socket, 5000,
                                                        tooLong.data(), tooLong.size(), 0, 1, u"",
                                                        nullptr, TransferDirection::Upload),
              NET_ERROR_UNKNOWN);
}

// The receive pacing of a download waits for as long as the restore limit asks; breaking the
// socket off from another thread (a restore being paused or cancelled) ends that wait.
TEST_F(HttpTransport, BreakOffEndsTheReceivePause)
{
    // The fixture resets the proxy settings alone, so this test itself loads an emptied throttle
    // file at the end.
    const std::filesystem::path ini = std::filesystem::temp_directory_path() /
                                      ("throttle_" + std::to_string(::getpid()) + ".ini");
    std::ofstream(ini) << "[Performance]\nEnableRestoreThrottling=TRUE\nAlwaysThrottle=TRUE\n"
                          "RestoreBandWidth=3\n";
    Util_ReadThrottleSettings(ini.string()); // 1 byte per second: a pause of minutes
    CStopEvent serviceStop;
    // The event is a local variable and is registered by address, so the registration has to be
    // taken back before the test returns.
    SetServicePauseStop(&serviceStop);

    const std::string request = "block";
    CaptureServer server(Sized(WireBytes(std::string(64, 'r'))));
    CHTTPRequestTarget target(Host(server.Port()), u"/client/transfermanager.php", kSecret);
    CTCPSocket socket;
    // The exchange needs its own thread because this one has to break the socket off meanwhile.
    // The lambda refers to the locals above, so they must live until the exchange has ended.
    auto exchange = std::async(std::launch::async, [&] {
        std::vector<uint8_t> reply;
        return CNetTransport::MakeHTTPRequestWithTimeOut(
            nullptr, reply, target, socket, 5000, reinterpret_cast<const uint8_t*>(request.data()),
            request.size(), 0, 1, u"", nullptr, TransferDirection::Download);
    });
    // It paces once the whole reply is read: the server's end has come and no byte is left.
    const auto replyRead = [&] {
        const int fd = socket.Handle();
        tcp_info info{};
        socklen_t length = sizeof(info);
        int unread = -1;
        // CLOSE_WAIT means that the server's end of stream has arrived and this side is still
        // open; zero unread bytes means that the transport has taken everything. Together they
        // show that the break-off hits the pause and not the reading.
        return fd >= 0 && ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 &&
               info.tcpi_state == TCP_CLOSE_WAIT && ::ioctl(fd, FIONREAD, &unread) == 0 &&
               unread == 0;
    };
    // Polls for at most about 20 seconds, 2000 rounds of 10 ms, and stops as soon as the reply has
    // been read.
    for (int i = 0; i < 2000 && !replyRead(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(replyRead()) << "the reply was never read";
    socket.BreakOff();
    const bool ended = exchange.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    EXPECT_TRUE(ended);
    serviceStop.Set(); // releases a pause that the break-off missed
    // The reply was complete before the break-off, so cutting the pause short must not turn the
    // exchange into a failure.
    EXPECT_EQ(exchange.get(), NET_SUCCESS);
    server.Request();

    SetServicePauseStop(nullptr);
    std::ofstream(ini) << "";
    Util_ReadThrottleSettings(ini.string());
    std::filesystem::remove(ini);
}

// Several requests go over one connection: none may wait for the server's delayed ACK.
TEST_F(HttpTransport, ConnectionsSendWithoutDelay)
{
    // Nothing accepts here: the kernel completes the handshake for a listening socket, which is
    // enough to look at the client's options.
    LoopbackListener listener;
    // Zero selects a blocking connect and 1000 a timed one, so the option is checked on both.
    for (uint32_t timeOutMs : {0u, 1000u}) {
        CTCPSocket socket;
        CEvent stop;
        ASSERT_EQ(CNetTransport::HostDirectConnectWithTimeOut(socket, &stop, Host(listener.Port()),
                                                              80, timeOutMs),
                  0);
        int noDelay = 0;
        socklen_t size = sizeof noDelay;
        ASSERT_EQ(::getsockopt(socket.Handle(), IPPROTO_TCP, TCP_NODELAY, &noDelay, &size), 0);
        EXPECT_NE(noDelay, 0) << timeOutMs;
    }
}

// A small request (a download's block request, a network-manager request) reaches the server
// in one segment with its head, so the server wakes once for it; a block upload's body
// arrives whole after its head.
TEST_F(HttpTransport, SmallRequestsGoOutInOneWrite)
{
    struct Case {
        const char* name;
        size_t bodySize;
        bool text;
        uint32_t segments; // 0: not looked at
    };
    for (const Case& c : {Case{"block request", 300, false, 1}, Case{"text request", 300, true, 1},
                          Case{"block upload", 40960, false, 0}}) {
        LoopbackListener listener;
        const std::string request(c.bodySize, 'q');
        auto served = std::async(std::launch::async, [&] {
            const int fd = listener.Accept();
            std::string bytes;
            char buffer[65536];
            // No real size equals npos, so the loop goes on until the head is complete and the
            // total is known. A blank line found at 180 with a Content-Length of 304 gives 180 + 4
            // + 304 = 488 bytes.
            size_t whole = std::string::npos;
            while (bytes.size() != whole) {
                const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
                if (n <= 0)
                    break;
                bytes.append(buffer, static_cast<size_t>(n));
                const size_t head = bytes.find("\r\n\r\n");
                const size_t at = bytes.find("Content-Length: ");
                // Waiting for the end of the head also ensures that the digits of the length have
                // arrived in full.
                if (head != std::string::npos && at != std::string::npos)
                    whole = head + 4 + std::stoul(bytes.substr(at + 16));
            }
            // The count belongs to this connection, so it is taken before the descriptor is
            // closed.
            const uint32_t segments = DataSegmentsIn(fd);
            ::close(fd);
            return std::make_pair(bytes.size() == whole, segments);
        });
        // The server closes without answering, so the results of the exchanges below are not
        // looked at; just what reached the server counts.
        CHTTPRequestTarget target(Host(listener.Port()), u"/client/transfermanager.php", kSecret);
        CTCPSocket socket;
        if (c.text) {
            std::u16string reply;
            CNetTransport::MakeHTTPRequestWithTimeOut(
                nullptr, reply, target, socket, 5000,
                std::u16string(request.begin(), request.end()), 0);
        } else {
            std::vector<uint8_t> reply;
            CNetTransport::MakeHTTPRequestWithTimeOut(
                nullptr, reply, target, socket, 5000,
                reinterpret_cast<const uint8_t*>(request.data()), request.size(), 0, 1, u"",
                nullptr, TransferDirection::Download);
        }
        ASSERT_EQ(served.wait_for(std::chrono::seconds(20)), std::future_status::ready) << c.name;
        const auto [whole, segments] = served.get();
        EXPECT_TRUE(whole) << c.name;
        if (c.segments != 0) {
            EXPECT_EQ(segments, c.segments) << c.name;
        }
    }
}

TEST_F(HttpTransport, RequestAndConnectFailures)
{
    uint16_t closedPort;
    {
        // The listener is gone at the end of this block, which leaves a port number where connects
        // are refused.
        LoopbackListener closed;
        closedPort = closed.Port();
    }
    CHTTPRequestTarget target(Host(closedPort), u"/client/networkmanager.php", kSecret);
    CTCPSocket socket;
    std::u16string reply;
    // An empty text is turned down with its own code, not with the connect failure that this
    // closed port would give.
    EXPECT_EQ(
        CNetTransport::MakeHTTPRequestWithTimeOut(nullptr, reply, target, socket, 5000, u"", 0),
        NET_ERROR_UNKNOWN);
    // Time-out 0: one blocking attempt.
    EXPECT_EQ(
        CNetTransport::MakeHTTPRequestWithTimeOut(nullptr, reply, target, socket, 0, u"<r/>", 0),
        NET_ERROR_CONNECT_FAILURE);
    // A refused connect with retries ends when the stop is set (how soon, against about 11 s of
    // retries: bench/stop_wait_bench.cpp).
    CEvent stop;
    stop.Set();
    EXPECT_EQ(
        CNetTransport::HostDirectConnectWithTimeOut(socket, &stop, Host(closedPort), 80, 1000),
        NET_ERROR_CONNECT_FAILURE);
    EXPECT_FALSE(socket.IsConnected());
    // A request sent over a record that holds no connection fails to post.
    SetBackupPausedSource([] { return true; });
    EXPECT_EQ(
        CNetTransport::MakeHTTPRequestWithTimeOut(nullptr, reply, target, socket, 5000, u"<r/>", 1),
        NET_ERROR_POST_FAILURE);
    // The source stays registered beyond this test, so it is removed again.
    SetBackupPausedSource(nullptr);
}

// A loopback listener whose accept queue is full: the kernel drops every SYN sent to it, so
// a connect to it is never answered.
class UnansweringHost
{
  public:
    // Nothing ever accepts these connections, so they stay in the queue and fill it. The sockets
    // are non-blocking because a connect whose SYN is dropped would otherwise hold the
    // constructor.
    UnansweringHost()
    {
        int port = 0;
        m_listener = ListenOnLoopback(0, port);
        m_port = static_cast<uint16_t>(port);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(m_port);
        for (int i = 0; i < 4; ++i) {
            m_queued.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
            ::connect(m_queued.back(), reinterpret_cast<sockaddr*>(&address), sizeof address);
        }
    }
    ~UnansweringHost()
    {
        for (const int fd : m_queued)
            ::close(fd);
        ::close(m_listener);
    }
    uint16_t Port() const { return m_port; }

  private:
    int m_listener = -1;
    uint16_t m_port = 0;
    std::vector<int> m_queued;
};

// The connects the transfers make: an exchange's own (up to ten attempts) and one attempt that
// the caller paces.
struct ConnectCase {
    const char* name;
    int attempts;
    // Chooses CUploadTask::ConnectOnce, which takes no number of attempts, so the attempts field
    // is then unused.
    bool connectOnce;
};
constexpr ConnectCase kConnects[] = {
    {"an exchange's connect", CNetTransport::kConnectAttempts, false},
    {"one attempt", 1, false},
    {"ConnectOnce", 1, true}};

// Brings both ways of connecting to one result, 0 or an error code, by mapping the bool of
// ConnectOnce, so the tests can treat all cases alike.
int ConnectTo(const ConnectCase& c, uint16_t port, CTCPSocket& socket, CEvent& stop,
              uint32_t timeOutMs)
{
    if (!c.connectOnce)
        return CNetTransport::HostDirectConnectWithTimeOut(socket, &stop, Host(port), 80, timeOutMs,
                                                           c.attempts);
    const CHTTPRequestTarget target(Host(port), u"/client/transfermanager.php", kSecret);
    return CUploadTask::ConnectOnce(target, socket, timeOutMs, &stop) ? 0
                                                                      : NET_ERROR_CONNECT_FAILURE;
}

// A connect whose first SYN is lost (about 1 s, as with a server across the internet) waits for
// the SYN sent again and connects, whatever the number of attempts. The packet rules lose each
// connection's own first SYN, so a connect given up before its SYN is sent again never connects.
TEST_F(HttpTransport, AConnectWhoseFirstSynIsLostConnects)
{
    // The packet rules apply to a whole network namespace; a private one keeps them away from
    // other connections on the machine. The server is created inside it so that its port exists
    // there.
    RUN_IN_OWN_NETWORK_NAMESPACE([&] {
        LoopbackListener server;
        std::string why;
        ASSERT_TRUE(farnet::PacketRules::Apply(farnet::PacketRules::LostFirstSyn(server.Port()),
                                               &why))
            << why;
        for (const ConnectCase& c : kConnects) {
            CTCPSocket socket;
            CEvent stop;
            // The elapsed time proves that the first SYN really was lost. The lower bound of 900
            // ms sits a little under the one second after which the SYN is sent again, and the
            // 5000 ms limit leaves room for that.
            const auto start = std::chrono::steady_clock::now();
            EXPECT_EQ(ConnectTo(c, server.Port(), socket, stop, 5000), 0) << c.name;
            EXPECT_TRUE(socket.IsConnected()) << c.name;
            // Not a time limit: every connect waits for its SYN sent again.
            EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900))
                << c.name;
        }
    });
}

// A host that never answers the connect holds it until its time-out; the caller's stop and the
// service stop end it at once, whatever the number of attempts.
TEST_F(HttpTransport, AStopEndsAConnectTheHostNeverAnswers)
{
    UnansweringHost host;
    for (const ConnectCase& c : kConnects) {
        // Each way of connecting is tried with both stops, and new events are made each time so
        // that one already set cannot end the next connect.
        for (const bool serviceStop : {false, true}) {
            SCOPED_TRACE(std::string(c.name) +
                         (serviceStop ? ", service stop" : ", caller's stop"));
            CEvent stop;
            CStopEvent service;
            SetServicePauseStop(&service);
            CTCPSocket socket;
            auto connect = std::async(std::launch::async, [&] {
                return ConnectTo(c, host.Port(), socket, stop, 120000);
            });
            // Gives the connect time to start waiting; the check that follows proves that it is
            // the stop that ends it and not a quick answer.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            EXPECT_EQ(connect.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
                << "the connect did not wait: the host answered";
            if (serviceStop)
                service.Set();
            else
                stop.Set();
            const bool ended =
                connect.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
            EXPECT_TRUE(ended);
            // Sets both events when the tested one had no effect, so that get() below does not sit
            // out the two-minute time-out.
            if (!ended) {
                stop.Set();
                service.Set();
            }
            EXPECT_EQ(connect.get(), NET_ERROR_CONNECT_FAILURE);
            SetServicePauseStop(nullptr);
        }
    }
}

// A wait for a connect that cannot be made (here poll refuses it: no descriptor may be open)
// ends the connect as failed at once, instead of failing again and again until the time-out.
TEST_F(HttpTransport, AConnectWhoseWaitFailsEndsAtOnce)
{
#if defined(__SANITIZE_ADDRESS__)
    // The undefined-behaviour checks read memory through a pipe of their own, and with no
    // descriptor left they take any virtual call made meanwhile for one on a bad object.
    GTEST_SKIP() << "needs a process that may have no descriptor at all: not under the sanitizers";
#endif
    UnansweringHost host;
    CTCPSocket socket;
    CEvent stop;
    auto connect = std::async(std::launch::async, [&] {
        return CNetTransport::HostDirectConnectWithTimeOut(socket, &stop, Host(host.Port()), 80,
                                                           120000, 1);
    });
    // The connect must already have its socket and be waiting when the limit drops, because under
    // the limit it could not even open one.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    rlimit kept{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &kept), 0);
    rlimit none = kept;
    // Lowering just the soft limit leaves open descriptors as they are and allows it to be raised
    // again. poll refuses a call that names more descriptors than the limit, so with 0 it fails
    // even for one.
    none.rlim_cur = 0;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
    // The outcome is stored first so that the limit can be restored before the checks, which may
    // need descriptors themselves.
    const bool ended = connect.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    ::setrlimit(RLIMIT_NOFILE, &kept);
    EXPECT_TRUE(ended);
    if (!ended)
        stop.Set();
    EXPECT_EQ(connect.get(), NET_ERROR_CONNECT_FAILURE);
    EXPECT_FALSE(socket.IsConnected());
}

TEST_F(HttpTransport, HeaderRefusesLineBreaks)
{
    // Ends without the closing blank line, so the checks can append either that alone or a cookie
    // line first. The 80 and the 1 passed below reappear as the port in Host and as the
    // Content-Length.
    const std::string plain = "POST /p HTTP/1.1\r\nHost: h:80\r\nUser-Agent: VelmoService/1.0\r\n"
                              "Accept: application/xml, */*\r\n"
                              "Content-Type: application/octet-stream\r\nContent-Length: 1\r\n";
    // A line break in the path or the host would start a new header line, so the whole header is
    // refused and comes back empty.
    EXPECT_EQ(CNetTransport::Util_BuildHTTPRequestHeader(80, 1, u"", u"/p\n", u"h"), "");
    EXPECT_EQ(CNetTransport::Util_BuildHTTPRequestHeader(80, 1, u"", u"/p", u"h\r"), "");
    EXPECT_EQ(CNetTransport::Util_BuildHTTPRequestHeader(80, 1, u"", u"/p", u"h"), plain + "\r\n");
    // A cookie that cannot be sent is left out; the request goes on without it.
    for (const std::u16string& cookie :
         {std::u16string(u"a=b\r\nX-Evil: 1"), std::u16string(u"a=\u0001"),
          std::u16string(u"a=b\0c", 5), std::u16string(u"a=\u20ac")}) {
        // Tried in turn are a line break, a control character, a zero character and a character
        // that does not fit in one byte. The zero case passes its length of 5, since the literal
        // would otherwise end at the zero.
        EXPECT_EQ(CNetTransport::Util_BuildHTTPRequestHeader(80, 1, cookie, u"/p", u"h"),
                  plain + "\r\n");
    }
    // One character per byte as it came: bytes of 0x80 and above go back unchanged.
    EXPECT_EQ(
        CNetTransport::Util_BuildHTTPRequestHeader(80, 1, u"s=\u00c3\u00a9\u00ff", u"/p", u"h"),
        plain + "Cookie: s=\xc3\xa9\xff\r\n\r\n");
}

} // namespace
