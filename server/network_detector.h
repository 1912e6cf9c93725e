#pragma once

#include <cstdint>
#include <mutex>

#include "foundation/sync.h"

// The question the detector asks once a second; tests put a fake in its place.
class NetworkProbe
{
  public:
    virtual ~NetworkProbe() = default;
    virtual bool IsNetworkAvailable() = 0;
};

// Util_IsNetworkAvailable.
NetworkProbe& SystemNetworkProbe();

// Keeps one answer to "is there a usable network?": the first sample is taken when the detector
// is built, then a thread samples the probe once a second and keeps the connected flag.
class CNetworkDetector
{
  public:
    static constexpr uint32_t kSampleIntervalMs = 1000;
    static constexpr uint32_t kStopWaitMs = 2000;

    explicit CNetworkDetector(NetworkProbe& probe = SystemNetworkProbe(),
                              uint32_t sampleIntervalMs = kSampleIntervalMs);
    // Stops the thread and waits until it has really ended.
    ~CNetworkDetector();
    CNetworkDetector(const CNetworkDetector&) = delete;
    CNetworkDetector& operator=(const CNetworkDetector&) = delete;

    // Creates the thread "NetworkDetetor::NetworkDetector Thread" in the thread table and
    // releases it. false when it could not be created or one already runs, also when a thread
    // an earlier stop gave up on has not ended yet.
    bool Start();
    // Ends the thread: at most kStopWaitMs, then the thread table is asked to stop it. 0.
    int Stop();
    // The connected flag, read under its lock.
    uint32_t IsConnected();

    static unsigned NetworkDetectorThreadFunc(void* detector);

  private:
    bool QuitRequested();

    NetworkProbe& m_probe;
    const uint32_t m_sampleIntervalMs;
    CBinarySemaphore m_wake;
    CBinarySemaphore m_exit;
    CECMutex m_connectedLock;
    CECMutex m_quitLock;
    uint32_t m_connected = 0;
    uint32_t m_threadId = 0;    // guarded by m_quitLock
    uint32_t m_lingeringId = 0; // guarded by m_quitLock: a thread that outlived its stop
    uint32_t m_quit = 0;
};
