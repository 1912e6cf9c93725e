// How the plain-HTTP listener writes its replies on a kept-alive connection.
#include "tools/testserver/keep_alive_server.h"

#include <atomic>
#include <chrono>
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

#include "server/socket_test_util.h"

namespace testserver
{
namespace
{

// A connected loopback pair: the server's end is served by the listener on a thread of its own.
class KeptConnection
{
  public:
    explicit KeptConnection(KeepAliveServer& server)
    {
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof(address);
        ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        ::listen(listener, 1);
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
        client_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ::connect(client_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        const int served = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ::close(listener);
        serving_ =
            std::async(std::launch::async, [&server, served] { server.ServeConnection(served); });
    }
    ~KeptConnection()
    {
        ::shutdown(client_, SHUT_RDWR);
        serving_.wait_for(std::chrono::seconds(20));
        ::close(client_);
    }

    void Send(const std::string& bytes) const
    {
        ASSERT_EQ(::send(client_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }
    // Reads until the text has come (or the server closed, or 20 s passed).
    std::string ReadUntil(const std::string& text)
    {
        char buffer[4096];
        pollfd wait{client_, POLLIN, 0};
        while (received_.find(text) == std::string::npos && ::poll(&wait, 1, 20000) == 1) {
            const ssize_t n = ::recv(client_, buffer, sizeof(buffer), 0);
            if (n <= 0)
                break;
            received_.append(buffer, static_cast<size_t>(n));
        }
        return received_;
    }
    // Segments with data that reached the client so far.
    uint32_t DataSegmentsIn() const { return ::DataSegmentsIn(client_); }

  private:
    int client_ = -1;
    std::future<void> serving_;
    std::string received_;
};

// Head and body of a reply (here the size of a small file's block) go out together: the client
// wakes once for it, not twice.
TEST(KeepAliveServer, EachReplyGoesOutInOneWrite)
{
    KeepAliveServer server;
    server.Get("/block", [](const httplib::Request& request, httplib::Response& response) {
        response.set_content(std::string(4000, request.get_param_value("c")[0]),
                             "application/octet-stream");
    });
    KeptConnection connection(server);
    for (const char c : std::string("xyz")) {
        std::string request = "GET /block?c=";
        request += c;
        request += " HTTP/1.1\r\nHost: a\r\n\r\n";
        connection.Send(request);
        ASSERT_NE(connection.ReadUntil(std::string(4000, c)).find(std::string(4000, c)),
                  std::string::npos);
    }
    EXPECT_EQ(connection.DataSegmentsIn(), 3u);
}

// A reply too large to collect (a download block's) goes out behind its head, whole and in
// order with the replies around it.
TEST(KeepAliveServer, LargeRepliesGoOutWholeAndInOrder)
{
    KeepAliveServer server;
    server.Get("/block", [](const httplib::Request& request, httplib::Response& response) {
        response.set_content(std::string(std::stoul(request.get_param_value("n")),
                                         request.get_param_value("c")[0]),
                             "application/octet-stream");
    });
    KeptConnection connection(server);
    const std::pair<char, size_t> replies[] = {
        {'a', 70000}, {'b', 100}, {'c', 300000}, {'d', 16384}, {'e', 16383}};
    std::string received;
    for (const auto& [c, size] : replies) {
        connection.Send("GET /block?c=" + std::string(1, c) + "&n=" + std::to_string(size) +
                        " HTTP/1.1\r\nHost: a\r\n\r\n");
        received = connection.ReadUntil(std::string(size, c));
    }
    // Every reply, a head and then its body, follows the one before it.
    size_t at = 0;
    for (const auto& [c, size] : replies) {
        const size_t headEnd = received.find("\r\n\r\n", at);
        ASSERT_NE(headEnd, std::string::npos) << c;
        const std::string head = received.substr(at, headEnd - at);
        EXPECT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head;
        EXPECT_NE(head.find("Content-Length: " + std::to_string(size)), std::string::npos) << head;
        EXPECT_EQ(received.substr(headEnd + 4, size), std::string(size, c)) << c;
        at = headEnd + 4 + size;
    }
    EXPECT_EQ(at, received.size());
}

// What was written goes out before the listener waits for the client: a "100 Continue" is sent
// before the body is read.
TEST(KeepAliveServer, WrittenBytesGoOutBeforeAWaitForTheClient)
{
    KeepAliveServer server;
    server.Post("/echo", [](const httplib::Request& request, httplib::Response& response) {
        response.set_content("got " + request.body, "text/plain");
    });
    KeptConnection connection(server);
    connection.Send("POST /echo HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\n"
                    "Content-Length: 5\r\n\r\n");
    EXPECT_NE(connection.ReadUntil("100 Continue").find("100 Continue"), std::string::npos);
    connection.Send("hello");
    EXPECT_NE(connection.ReadUntil("got hello").find("got hello"), std::string::npos);
}

} // namespace
} // namespace testserver

namespace testserver
{
namespace
{

// A server whose "/d" is served both ways: directly for the client's plain requests, by the
// library for the rest. Both answer "<who>:<body>:<sid>" with the status, type and cookie the body
// names ("403", "200 cookie", ...).
class TwoWayServer
{
  public:
    TwoWayServer()
    {
        auto answer = [](const std::string& who, const std::string& body) {
            DirectReply reply;
            reply.status = std::stoi(body.substr(0, 3));
            reply.body = who + ":" + body;
            reply.type = reply.status == 200 ? "application/octet-stream" : "text/plain";
            if (body.find("cookie") != std::string::npos)
                reply.cookie = "K=1; path=/";
            return reply;
        };
        server.SetDirectRoute("/d", 64, [answer](std::string_view sid, std::string& body,
                                                 DirectReply& reply) {
            reply = answer("direct", body);
            reply.body += ":" + std::string(sid);
        });
        server.SetDirectGate([this] { return open.load(); });
        server.Post("/d", [answer](const httplib::Request& request, httplib::Response& response) {
            DirectReply reply = answer("library", request.body);
            reply.body += ":" + request.get_param_value("sid");
            response.status = reply.status;
            if (!reply.cookie.empty())
                response.set_header("Set-Cookie", reply.cookie);
            response.set_content(reply.body, reply.type);
        });
        server.set_keep_alive_timeout(60);
        server.set_keep_alive_max_count(1000);
    }

    KeepAliveServer server;
    std::atomic<bool> open{true};
};

std::string Post(const std::string& target, const std::string& body,
                 const std::string& extraHeaders = "")
{
    return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:80\r\nUser-Agent: v\r\n" +
           "Accept: application/xml, */*\r\nContent-Type: application/octet-stream\r\n" +
           extraHeaders + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A direct reply is byte for byte the library's reply, but for who answered.
TEST(KeepAliveServer, DirectRepliesAreTheLibrarysBytes)
{
    TwoWayServer two;
    KeptConnection connection(two.server);
    std::string before;
    for (const std::string body : {"200", "200 cookie", "403 unknown", "400 bad", "413 large",
                                   "500 error"}) {
        connection.Send(Post("/d?sid=7", body));
        const std::string direct = connection.ReadUntil("direct:" + body + ":7").substr(before.size());
        connection.Send(Post("/d?sid=7", body, "X-Other: 1\r\n"));
        const std::string all = connection.ReadUntil("library:" + body + ":7");
        const std::string library = all.substr(before.size() + direct.size());
        before = all;
        std::string expected = library;
        expected.replace(expected.find("library:"), 8, "direct:");
        expected.replace(expected.find("Content-Length: ") + 16, 2,
                         std::to_string(std::stoi(expected.substr(
                             expected.find("Content-Length: ") + 16, 2)) - 1));
        EXPECT_EQ(direct, expected) << body;
    }
}

// Only the client's own kind of request is served directly; everything else reaches the
// library, whole, on the same connection.
TEST(KeepAliveServer, DirectRouteTakesOnlyPlainRequests)
{
    struct Case {
        const char* what;
        std::string request;
        bool direct;
        bool keeps = true; // the connection stays open after it
    };
    const Case cases[] = {
        {"plain", Post("/d?sid=12", "200 a"), true},
        {"session of ten digits", Post("/d?sid=2147483647", "200 a"), true},
        {"names in any case", "POST /d?sid=12 HTTP/1.1\r\nhost: a\r\ncontent-length: 5\r\n\r\n200 a",
         true},
        {"another header", Post("/d?sid=12", "200 a", "X-Other: 1\r\n"), false},
        {"asks to close", Post("/d?sid=12", "200 a", "Connection: close\r\n"), false, false},
        {"waits to continue", Post("/d?sid=12", "200 a", "Expect: 100-continue\r\n"), false},
        {"body past the limit", Post("/d?sid=12", "200 " + std::string(70, 'a')), false},
        {"the client's query", Post("/d?qvp=1-1-0&sid=12", "200 a"), true},
        {"sid named twice", Post("/d?sid=12&sid=12", "200 a"), false},
        {"a field to decode", Post("/d?qvp=1%2D1&sid=12", "200 a"), false},
        {"no sid", Post("/d?qvp=1-1-0", "200 a"), false},
        {"session not digits", Post("/d?sid=%31", "200 a"), false},
        {"another path", Post("/d/?sid=12", "200 a"), false},
        {"length twice", "POST /d?sid=12 HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\n200 a",
         false},
        {"chunked", "POST /d?sid=12 HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n200 a\r\n0\r\n\r\n",
         false},
    };
    for (const Case& c : cases) {
        TwoWayServer two;
        KeptConnection connection(two.server);
        connection.Send(c.request);
        // The next request on the connection is read from where this one ended.
        connection.Send(Post("/d?sid=12", "200 next"));
        const std::string received = connection.ReadUntil("200 next:12");
        EXPECT_EQ(received.find("200 next:12") != std::string::npos, c.keeps) << c.what;
        EXPECT_EQ(received.find("direct:200 a") != std::string::npos, c.direct)
            << c.what << "\n" << received;
    }
}

// A body that comes after its head, in pieces, is read whole; requests sent together are
// answered in order; a closed gate sends requests to the library.
TEST(KeepAliveServer, DirectRouteReadsBodiesInPiecesAndInOrder)
{
    TwoWayServer two;
    KeptConnection connection(two.server);
    const std::string request = Post("/d?sid=3", "200 " + std::string(50, 'p'));
    const size_t headEnd = request.find("\r\n\r\n") + 4;
    connection.Send(request.substr(0, headEnd + 10));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    connection.Send(request.substr(headEnd + 10));
    const std::string whole = "direct:200 " + std::string(50, 'p') + ":3";
    const std::string first = connection.ReadUntil(whole);
    EXPECT_NE(first.find(whole), std::string::npos) << first;
    connection.Send(Post("/d?sid=3", "200 one") + Post("/d?sid=3", "200 two"));
    const std::string both = connection.ReadUntil("direct:200 two:3");
    EXPECT_LT(both.find("direct:200 one:3"), both.find("direct:200 two:3"));
    two.open = false;
    connection.Send(Post("/d?sid=3", "200 shut"));
    EXPECT_NE(connection.ReadUntil("library:200 shut:3").find("library:200 shut:3"),
              std::string::npos);
}

} // namespace
} // namespace testserver

namespace testserver
{
namespace
{

// A client that sends several large requests before reading any reply (an upload's window):
// every request is answered once and in order, whether its head lies whole in the read buffer
// or is cut by its end, and each sees the requests that came behind it.
TEST(KeepAliveServer, RequestsSentAheadOfTheirRepliesAreAnsweredInOrder)
{
    KeepAliveServer server;
    std::mutex lock;
    std::vector<size_t> behind;
    auto answer = [&](const std::string& who, const std::string& body) {
        std::lock_guard<std::mutex> guard(lock);
        // All of them are there before the first is answered.
        if (behind.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        behind.push_back(KeepAliveServer::RequestsBehind());
        return who + ":" + body.substr(0, 6) + ":" + std::to_string(body.size());
    };
    server.SetDirectRoute("/d", 102400,
                          [&](std::string_view, std::string& body, DirectReply& reply) {
                              reply.body = answer("direct", body);
                          });
    server.Post("/d", [&](const httplib::Request& request, httplib::Response& response) {
        response.set_content(answer("library", request.body), "text/plain");
    });
    server.set_keep_alive_max_count(1000);
    server.SetReceiveBuffer(4 << 20);
    KeptConnection connection(server);
    std::string requests;
    std::vector<std::string> expected;
    for (int i = 0; i < 8; ++i) {
        // Bodies of an upload block's size, and odd ones, so heads fall anywhere in the buffer.
        const std::string body = "blk" + std::to_string(100 + i) + std::string(55000 + 777 * i, 'x');
        requests += Post("/d?sid=5", body);
        expected.push_back(":blk" + std::to_string(100 + i) + ":" + std::to_string(body.size()));
    }
    connection.Send(requests);
    const std::string received = connection.ReadUntil(expected.back());
    size_t at = 0;
    for (const std::string& reply : expected) {
        const size_t found = received.find(reply, at);
        ASSERT_NE(found, std::string::npos) << reply << " in\n" << received;
        at = found + reply.size();
    }
    std::lock_guard<std::mutex> guard(lock);
    EXPECT_EQ(behind, (std::vector<size_t>{7, 6, 5, 4, 3, 2, 1, 0}));
}

} // namespace
} // namespace testserver
