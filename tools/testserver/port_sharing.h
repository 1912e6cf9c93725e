#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// One loopback port for both endpoints: the client keeps a single "host:port" server name for
// its HTTPS sign-in and its plain-HTTP requests. Each connection's first byte tells a TLS
// handshake (0x16) from an HTTP request. A plain connection is handed, as it is, to the HTTP
// server; a TLS one (a sign-in now and then) is relayed to the HTTPS listener.
namespace testserver
{

class PortSharing
{
  public:
    // `servePlain` serves an accepted plain-HTTP connection to its end and closes it.
    PortSharing(std::function<void(int fd)> servePlain, int httpsPort);
    ~PortSharing();
    PortSharing(const PortSharing&) = delete;
    PortSharing& operator=(const PortSharing&) = delete;

    // Binds 127.0.0.1:port (0 = a free port); the bound port, or -1.
    int Start(int port, std::string* error);
    // Stops accepting, ends the relays and waits for every connection's worker: the owner ends
    // the plain connections it serves first.
    void Stop();

  private:
    void AcceptLoop();
    // A worker: serves queued connections until the stop.
    void Work();
    void Serve(int client);
    void Relay(int client);

    const std::function<void(int fd)> servePlain_;
    const int httpsPort_;
    int listener_ = -1;
    int stopEvent_ = -1; // an eventfd, readable once stopping
    std::thread acceptThread_;
    std::mutex mutex_; // guards the members below
    std::condition_variable queuedOrStopping_;
    bool stopping_ = false;
    std::deque<int> queued_;
    size_t idleWorkers_ = 0;
    // Started as connections need them, up to a bound; a further connection waits its turn.
    std::vector<std::thread> workers_;
};

} // namespace testserver
