/*
 * Pauses that end when the time runs out, the service's stop event is set or the watched socket
 * breaks off, with the result telling which.
 */
#include "server/socket_pacer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "foundation/sync.h"
#include "server/socket_tcp.h"

namespace
{

std::atomic<CStopEvent*> g_pauseStop{nullptr};

// A pause that watches a socket checks the stop event this often.
constexpr int64_t kStopCheckMs = 50;

class SteadyPacer final : public SocketPacer
{
  public:
    int64_t NowMs() override
    {
        using namespace std::chrono;
        return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
    }

    PauseEnd Pause(CTCPSocket* socket, int64_t ms) override
    {
        // Loaded once, so a pause keeps the event it began with even if SetServicePauseStop swaps
        // it meanwhile; the event must outlive that pause.
        CStopEvent* stop = g_pauseStop.load();
        if (socket == nullptr) {
            // The clamp keeps a negative ms from wrapping into a huge unsigned wait and caps one
            // at about 12 days.
            if (stop != nullptr)
                return stop->SleepFor(static_cast<uint32_t>(std::clamp<int64_t>(ms, 0, 1 << 30)))
                           ? PauseEnd::ServiceStop
                           : PauseEnd::TimedOut;
            std::this_thread::sleep_for(std::chrono::milliseconds(std::max<int64_t>(ms, 0)));
            return PauseEnd::TimedOut;
        }
        const int64_t end = NowMs() + ms;
        for (;;) {
            if (stop != nullptr && stop->IsSet())
                return PauseEnd::ServiceStop;
            // With ms = 120 the waits are at most 50, 50 and 20; at 0 or below the socket is not
            // checked.
            int64_t left = end - NowMs();
            if (left <= 0)
                return PauseEnd::TimedOut;
            if (socket->WaitBrokenOff(std::min(left, kStopCheckMs)))
                return PauseEnd::BrokenOff;
        }
    }
};

} // namespace

SocketPacer& DefaultSocketPacer()
{
    static SteadyPacer pacer;
    return pacer;
}

void SetServicePauseStop(CStopEvent* stop)
{
    g_pauseStop.store(stop);
}

CStopEvent* ServicePauseStop()
{
    return g_pauseStop.load();
}
