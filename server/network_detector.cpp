#include "server/network_detector.h"

#include "foundation/thread_lib.h"
#include "server/proxy_settings.h"

namespace
{

class SystemProbe final : public NetworkProbe
{
  public:
    bool IsNetworkAvailable() override { return Util_IsNetworkAvailable() == 1; }
};

} // namespace

NetworkProbe& SystemNetworkProbe()
{
    static SystemProbe probe;
    return probe;
}

CNetworkDetector::CNetworkDetector(NetworkProbe& probe, uint32_t sampleIntervalMs)
    : m_probe(probe), m_sampleIntervalMs(sampleIntervalMs)
{
    // The stages that read the flag start before the detector's thread; a flag at 0 until then
    // would send each into its offline pause of up to 14 s although the network is there.
    m_connected = m_probe.IsNetworkAvailable() ? 1 : 0;
}

CNetworkDetector::~CNetworkDetector()
{
    Stop();
    // The thread reads this object: it may only go once the thread has really ended.
    uint32_t lingering;
    {
        std::lock_guard<CECMutex> lock(m_quitLock);
        lingering = m_lingeringId;
    }
    while (lingering != 0 && !ThreadLib::Join(lingering, static_cast<int>(kStopWaitMs))) {
    }
}

bool CNetworkDetector::Start()
{
    std::lock_guard<CECMutex> lock(m_quitLock);
    if (m_threadId != 0)
        return false;
    // A thread that outlived its stop still has to see the quit flag: no second thread while
    // it lives.
    if (m_lingeringId != 0) {
        if (!ThreadLib::Join(m_lingeringId, 0))
            return false;
        m_lingeringId = 0;
    }
    m_quit = 0;
    uint32_t id = ThreadLib::Create(&CNetworkDetector::NetworkDetectorThreadFunc, this, [this] {
        {
            std::lock_guard<CECMutex> quit(m_quitLock);
            m_quit = 1;
        }
        m_wake.Signal();
    });
    if (id == 0)
        return false;
    m_threadId = id;
    ThreadLib::SetName(u"NetworkDetetor::NetworkDetector Thread", id);
    return ThreadLib::Resume(id);
}

bool CNetworkDetector::QuitRequested()
{
    std::lock_guard<CECMutex> lock(m_quitLock);
    return m_quit == 1;
}

unsigned CNetworkDetector::NetworkDetectorThreadFunc(void* argument)
{
    auto* self = static_cast<CNetworkDetector*>(argument);
    while (!self->QuitRequested()) {
        const uint32_t available = self->m_probe.IsNetworkAvailable() ? 1 : 0;
        {
            std::lock_guard<CECMutex> lock(self->m_connectedLock);
            self->m_connected = available;
        }
        self->m_wake.WaitFor(self->m_sampleIntervalMs);
    }
    self->m_exit.Signal();
    return 0;
}

int CNetworkDetector::Stop()
{
    uint32_t id;
    {
        std::lock_guard<CECMutex> lock(m_quitLock);
        m_quit = 1;
        id = m_threadId;
    }
    m_wake.Signal();
    if (id == 0)
        return 0;
    // The exit signal says the loop is over; the join makes sure the thread no longer touches
    // this object. A thread that does not end is left to the thread table's bounded kill.
    bool ended = m_exit.WaitFor(kStopWaitMs) && ThreadLib::Join(id, static_cast<int>(kStopWaitMs));
    if (!ended)
        ended = ThreadLib::Kill(id, static_cast<int>(kStopWaitMs)) || !ThreadLib::FindThread(id);
    std::lock_guard<CECMutex> lock(m_quitLock);
    m_threadId = 0;
    if (!ended)
        m_lingeringId = id;
    return 0;
}

uint32_t CNetworkDetector::IsConnected()
{
    std::lock_guard<CECMutex> lock(m_connectedLock);
    return m_connected;
}
