#pragma once

#include <functional>
#include <memory>
#include <string>

#include "tools/farnet/line_pump.h"

namespace farnet
{

struct DelayLineOptions {
    LineSettings line;
    // The TCP congestion control of the routes at both ends: reno, bbr or cubic.
    std::string congestion = "bbr";
    int mtu = 1500;
};

// A far network the kernel's own TCP crosses: two network namespaces of the caller's own, near
// and far, joined only by a tun device in each whose packets a LinePump holds for the round
// trip (SYNs and ACKs too) and to the line's rate. The near side reaches the far side at
// FarAddress; whatever listens on the far side's 127.0.0.1 is reached there on the same port
// (the far side forwards its address to its loopback), so a loopback server started on the far
// side needs no setting of its own, and a client on the near side is given
// "FarAddress():port". Each side also has its own loopback. Needs root and /dev/net/tun.
//
// A thread belongs to one namespace at a time, and what it starts (threads, child processes,
// sockets) belongs to that one: Start takes the calling thread to the near side, OnFarSide runs
// something on the far side.
class DelayLine
{
  public:
    static constexpr const char* kNearAddress = "10.73.0.1";
    static constexpr const char* kFarAddress = "10.73.0.2";

    DelayLine() = default;
    // Stops.
    ~DelayLine();
    DelayLine(const DelayLine&) = delete;
    DelayLine& operator=(const DelayLine&) = delete;

    // Why this machine cannot have a line (not root, no /dev/net/tun); "" when it can.
    static std::string Unavailable();

    // Makes both sides and the line, and takes the calling thread to the near side; false with
    // why (the thread is then where it was).
    bool Start(const DelayLineOptions& options, std::string* error);
    // Runs work with the calling thread on the far side, then takes it back to where it was.
    bool OnFarSide(const std::function<void()>& work, std::string* error = nullptr);
    // The calling thread to the near side (a thread other than Start's, say).
    bool EnterNearSide(std::string* error = nullptr);
    // The line's settings for the packets that come from now on; between Start and Stop.
    void Set(const LineSettings& settings);
    LineCounts Counts() const;
    // Ends the line (connections across it stall) and takes Start's thread back to where it
    // was; each side goes once nothing started in it is left.
    void Stop();

    // Descriptors of the two namespaces (as "nsenter --net=/proc/<pid>/fd/<n>" takes them).
    int NearNamespace() const { return m_nearSide; }
    int FarNamespace() const { return m_farSide; }

  private:
    int m_before = -1; // Start's thread's namespace before it
    int m_nearSide = -1;
    int m_farSide = -1;
    int m_nearTun = -1;
    int m_farTun = -1;
    std::unique_ptr<LinePump> m_pump;
};

} // namespace farnet
