#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace farnet
{

// What the link between the client and the server does to the bytes that cross it.
struct LinkSettings {
    // Added to every exchange, half on the way there and half on the way back; a new
    // connection's first bytes also wait one more round trip, the handshake's (which the
    // kernel makes at once on this side).
    uint32_t roundTripMs = 0;
    // Bytes per second each way, shared by every connection; 0: no limit.
    uint64_t bytesPerSecond = 0;
    // Every n-th reply is cut in its middle: half of its first piece goes through, then the
    // connection is dropped (a reset to the client, a close to the server). 0: never.
    uint32_t cutEveryReplies = 0;
};

// What has crossed the relay since it started.
struct RelayCounts {
    uint64_t connections = 0; // accepted from clients
    uint64_t exchanges = 0;   // requests: a connection's first bytes, or any after a reply
    uint64_t cuts = 0;        // connections dropped mid-exchange
    uint64_t bytesUp = 0;     // client to server
    uint64_t bytesDown = 0;   // server to client
};

// One exchange as it crossed the relay; times in milliseconds since the relay started, as the
// bytes reached it.
struct ExchangeRecord {
    uint64_t connection = 0; // the connection's number, from 1
    double requested = 0;    // the request's first bytes
    double answered = -1;    // the reply's first bytes; -1: none came
    double ended = 0;        // the reply's last bytes (the request's, when none came)
    uint64_t bytesUp = 0;
    uint64_t bytesDown = 0;
    std::string target; // the request's first line, as far as its first piece holds it
};

// A relay between a client and a loopback server that makes the server seem far away: it
// listens on 127.0.0.1 and passes every connection on to the target port through a link with
// the settings' delay, rate and cuts. One thread, "far relay", runs every connection; the link
// can be changed while it runs.
class FarRelay
{
  public:
    // Relays 127.0.0.1:listenPort (0: a free port) to 127.0.0.1:targetPort.
    FarRelay(int targetPort, LinkSettings link, int listenPort = 0);
    // Stops.
    ~FarRelay();
    FarRelay(const FarRelay&) = delete;
    FarRelay& operator=(const FarRelay&) = delete;

    // Called on the relay's thread for each exchange once the next one on its connection
    // begins or the connection ends. Set before Start.
    void OnExchange(std::function<void(const ExchangeRecord&)> record);
    // Listens and starts the thread; false with why when it cannot.
    bool Start(std::string* error);
    // Drops every connection and ends the thread.
    void Stop();
    int Port() const { return m_port; }

    // For the bytes that come from now on.
    void SetLink(const LinkSettings& link);
    // Drops every open connection now, whatever it is doing.
    void CutAll();
    RelayCounts Counts() const;

  private:
    void Run();

    const int m_targetPort;
    int m_port;
    int m_listen = -1;
    int m_wake = -1; // an eventfd: settings changed, a cut or the stop
    std::thread m_thread;
    std::function<void(const ExchangeRecord&)> m_record;

    mutable std::mutex m_lock; // m_link, m_linkChanged
    LinkSettings m_link;
    bool m_linkChanged = true;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_cutAll{false};

    std::atomic<uint64_t> m_connections{0};
    std::atomic<uint64_t> m_exchanges{0};
    std::atomic<uint64_t> m_cuts{0};
    std::atomic<uint64_t> m_bytesUp{0};
    std::atomic<uint64_t> m_bytesDown{0};
};

} // namespace farnet
