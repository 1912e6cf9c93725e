#pragma once

#include <httplib.h>

// The plain-HTTP listener. Between two requests of a kept-alive connection it waits in one
// blocking poll: the library's own wait polls every 10 ms and sleeps 1 ms in between, waking
// each idle connection some 90 times a second, which with a client's dozens of kept
// connections costs more than the requests. Connections the shared port accepts are served here
// too, on the socket the client opened (no relay copying their bytes).
namespace testserver
{

class KeepAliveServer : public httplib::Server
{
  public:
    KeepAliveServer();
    ~KeepAliveServer() override;
    KeepAliveServer(const KeepAliveServer&) = delete;
    KeepAliveServer& operator=(const KeepAliveServer&) = delete;

    // Serves an accepted connection on the calling thread until it ends, then closes it.
    void ServeConnection(int fd);
    // Wakes every connection's wait and ends it; for good (called when the server stops).
    void EndConnections();

  private:
    bool process_and_close_socket(socket_t sock) override;

    int stopEvent_ = -1; // an eventfd, readable once the connections are to end
};

} // namespace testserver
