#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <httplib.h>

// The plain-HTTP listener. Between two requests of a kept-alive connection it waits in one
// blocking poll: the library's own wait polls every 10 ms and sleeps 1 ms in between, waking
// each idle connection some 90 times a second, which with a client's dozens of kept
// connections costs more than the requests. Connections the shared port accepts are served here
// too, on the socket the client opened (no relay copying their bytes).
namespace testserver
{

// The answer of a direct route.
struct DirectReply {
    int status = 200;
    std::string body;
    const char* type = "text/plain";
    std::string cookie; // a Set-Cookie value; none when empty
};

// Serves a POST whose target is the route's path and "?sid=<digits>": gets the sid text and the
// body (its own to change) and fills the reply.
using DirectRoute =
    std::function<void(std::string_view sid, std::string& body, DirectReply& reply)>;

// A request a direct route takes, read from the bytes of its head.
struct DirectHead {
    size_t headSize = 0;
    size_t route = 0; // index into the paths
    std::string_view sid;
    size_t bodySize = 0;
};

// The head when it is whole in `bytes` and is one that the client sends to one of the paths,
// with a body of at most that path's limit: any other method, target, version, header (Expect,
// Transfer-Encoding, Connection, ...) or body size leaves the request to the library.
std::optional<DirectHead> ReadDirectHead(std::string_view bytes,
                                         const std::vector<std::string_view>& paths,
                                         const std::vector<size_t>& limits);

class KeepAliveServer : public httplib::Server
{
  public:
    KeepAliveServer();
    ~KeepAliveServer() override;
    KeepAliveServer(const KeepAliveServer&) = delete;
    KeepAliveServer& operator=(const KeepAliveServer&) = delete;

    // Serves an accepted connection on the calling thread until it ends, then closes it.
    void ServeConnection(int fd);
    // Connections served from now on take a receive buffer of this many bytes (0: the
    // system's own), so that what a client sends ahead of its replies waits here, not with it.
    void SetReceiveBuffer(int bytes);
    // On a thread that serves a request of a connection: the requests that have come behind it
    // on that connection, whole or in part; 0 on any other thread.
    static size_t RequestsBehind();
    // Wakes every connection's wait and ends it; for good (called when the server stops).
    void EndConnections();

    // The client's plain requests to `path` (the headers it sends, a body of at most `maxBody`
    // bytes) are read and answered here instead of by the library while `open()` is true, with
    // the head the library would write; every other request goes to the library. Set before
    // the server listens.
    void SetDirectRoute(std::string path, size_t maxBody, DirectRoute route);
    void SetDirectGate(std::function<bool()> open);

  private:
    bool process_and_close_socket(socket_t sock) override;

    struct Direct {
        std::string path;
        size_t maxBody = 0;
        DirectRoute route;
    };
    int stopEvent_ = -1; // an eventfd, readable once the connections are to end
    std::atomic<int> receiveBuffer_{0};
    std::vector<Direct> direct_;
    std::function<bool()> directOpen_;
};

} // namespace testserver
