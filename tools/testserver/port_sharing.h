#pragma once

#include <atomic>
#include <list>
#include <mutex>
#include <string>
#include <thread>

// One loopback port for both endpoints: the client keeps a single "host:port" server name for
// its HTTPS sign-in and its plain-HTTP requests. Each connection's first byte tells a TLS
// handshake (0x16) from an HTTP request; the connection is then relayed to the HTTPS or the
// HTTP listener.
namespace testserver
{

class PortSharing
{
  public:
    PortSharing(int httpPort, int httpsPort);
    ~PortSharing();
    PortSharing(const PortSharing&) = delete;
    PortSharing& operator=(const PortSharing&) = delete;

    // Binds 127.0.0.1:port (0 = a free port); the bound port, or -1.
    int Start(int port, std::string* error);
    void Stop();

  private:
    struct Relay {
        int client = -1;
        int upstream = -1;
        std::thread thread;
        std::atomic<bool> finished{false};
    };

    void AcceptLoop();
    void RunRelay(Relay& relay);
    void ReapFinished();

    const int httpPort_;
    const int httpsPort_;
    int listener_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread acceptThread_;
    std::mutex mutex_; // guards relays_
    std::list<Relay> relays_;
};

} // namespace testserver
