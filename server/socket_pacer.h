#pragma once

#include <cstdint>

class CStopEvent;
class CTCPSocket;

// How a pause of a throttled transfer ended.
enum class PauseEnd {
    TimedOut,    // the whole pause elapsed
    ServiceStop, // the service-wide interruptible sleep was released
    BrokenOff,   // another thread broke the socket off (CTCPSocket::BreakOff)
};

// Clock and pause of throttled sends and receive pacing. Kept behind an interface so that
// tests can pace against a virtual clock instead of the wall clock.
class SocketPacer
{
  public:
    virtual ~SocketPacer() = default;
    // Milliseconds of a monotonic clock.
    virtual int64_t NowMs() = 0;
    // Pauses up to ms milliseconds; ends early on the service stop and, when a socket is
    // given, as soon as that socket is broken off.
    virtual PauseEnd Pause(CTCPSocket* socket, int64_t ms) = 0;
};

// The steady clock and the service-wide interruptible sleep.
SocketPacer& DefaultSocketPacer();

// The service's interruptible-sleep stop event, registered once at start-up (null: pauses end
// only by time or break-off). The event must outlive every transfer.
void SetServicePauseStop(CStopEvent* stop);
CStopEvent* ServicePauseStop();
