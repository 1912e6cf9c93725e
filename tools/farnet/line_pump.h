#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace farnet
{

// What a line of packets does to what crosses it, the same each way.
struct LineSettings {
    // Every packet is held half of it on its way there, half on its way back.
    uint32_t roundTripMs = 0;
    // Bytes per second each way; 0: no limit.
    uint64_t bytesPerSecond = 0;
    // Bytes that may wait for the rate each way; a packet beyond is lost, as at a router's full
    // queue. 0: one round trip's worth at the rate, at least 64 KiB.
    uint64_t queueBytes = 0;
    // Every packet lost, those on their way too.
    bool down = false;
};

// What has crossed the line since it started: out is near to far, back is far to near.
struct LineCounts {
    uint64_t packetsOut = 0;
    uint64_t packetsBack = 0;
    uint64_t bytesOut = 0;
    uint64_t bytesBack = 0;
    uint64_t lost = 0; // at a full queue, while down, or refused by the other end
};

// Moves packets between two descriptors that each give and take one whole packet per read and
// write (a tun device's, or a datagram socket's), holding each for its one-way time and to the
// line's rate. One thread, "delay line", does it all; the settings can change while it runs and
// hold for packets that come from then on (packets never overtake one another).
class LinePump
{
  public:
    // The descriptors stay the caller's; they are made non-blocking.
    LinePump(int nearFd, int farFd);
    // Stops.
    ~LinePump();
    LinePump(const LinePump&) = delete;
    LinePump& operator=(const LinePump&) = delete;

    // False with why when the thread cannot start.
    bool Start(const LineSettings& settings, std::string* error);
    void Stop();
    void Set(const LineSettings& settings);
    LineCounts Counts() const;

  private:
    void Run();

    const int m_near;
    const int m_far;
    int m_wake = -1; // an eventfd: settings changed, or the stop
    std::thread m_thread;
    std::atomic<bool> m_stop{false};

    mutable std::mutex m_lock; // m_settings, m_changed
    LineSettings m_settings;
    bool m_changed = true;

    std::atomic<uint64_t> m_packetsOut{0};
    std::atomic<uint64_t> m_packetsBack{0};
    std::atomic<uint64_t> m_bytesOut{0};
    std::atomic<uint64_t> m_bytesBack{0};
    std::atomic<uint64_t> m_lost{0};
};

} // namespace farnet
