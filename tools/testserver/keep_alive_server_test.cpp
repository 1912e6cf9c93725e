// How the plain-HTTP listener writes its replies on a kept-alive connection.
#include "tools/testserver/keep_alive_server.h"

#include <chrono>
#include <future>
#include <string>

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
        connection.Send(std::string("GET /block?c=") + c + " HTTP/1.1\r\nHost: a\r\n\r\n");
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
