#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "catalogue/run_records.h"
#include "foundation/sync.h"

// What the detector reads of the running operation; each query takes the operation's own lock
// for its duration.
struct SpeedStatisticsSource {
    std::function<BACKUPOPSTATISTICS()> watchBackup; // backup mode
    std::function<RESTOREOPSTATISTICS()> getRestore; // restore mode
};

// Time as the detector sees it; tests put a clock of their own in its place.
class SpeedDetectorClock
{
  public:
    virtual ~SpeedDetectorClock() = default;
    // Milliseconds of a monotonic clock, wrapping at 32 bits.
    virtual uint32_t TickCount() = 0;
    // Waits up to the given milliseconds for the wake signal; true when it came (and was
    // consumed), false on a time-out.
    virtual bool WaitForWake(CBinarySemaphore& wake, uint32_t milliseconds) = 0;
};

// The steady clock and real waits.
class SteadySpeedDetectorClock : public SpeedDetectorClock
{
  public:
    uint32_t TickCount() override;
    bool WaitForWake(CBinarySemaphore& wake, uint32_t milliseconds) override;
};

// Measures the transfer speed and the remaining time of the running backup or restore on its
// own thread, "SpeedDetector::SpeedDetector Thread", for the progress snapshots. Readers take
// the two values without a lock; each is one atomic 64-bit value.
class SpeedDetector
{
  public:
    static constexpr uint32_t kModeBackup = 2;
    static constexpr uint32_t kModeRestore = 17;
    // The current speed while nothing has been measured.
    static constexpr uint64_t kNoMeasurement = 4294967295u;

    explicit SpeedDetector(SpeedStatisticsSource source = {},
                           std::unique_ptr<SpeedDetectorClock> clock = nullptr);
    // Stops a thread that is still running, so it never outlives the detector.
    ~SpeedDetector();
    SpeedDetector(const SpeedDetector&) = delete;
    SpeedDetector& operator=(const SpeedDetector&) = delete;

    // Only while no thread runs.
    void SetStatisticsSource(SpeedStatisticsSource source);

    // Starts measuring in backup (2) or restore (17) mode; another mode ends the thread after
    // its first wait. The speed reads kNoMeasurement until measured; the remaining time keeps
    // its last value. A thread still running from an earlier start is stopped first.
    void StartUp(uint32_t mode);
    // Asks the thread to end and waits up to 1000 ms for it. Always 0.
    int Stop();

    uint64_t GetCurrentSpeed() const { return m_currentSpeed.load(); }
    uint64_t GetRemainingTime() const { return m_remainingTime.load(); }

  private:
    static unsigned HandleSpeedDetectThreadFunc(void* argument);
    void Run();
    void RunBackupLoop();
    void RunRestoreLoop();
    bool StopRequested();

    CBinarySemaphore m_wake;           // signalled by Stop; every wait of the thread is on it
    CBinarySemaphore m_exit;           // signalled by the thread when it ends
    CECMutex m_lock;                   // guards the stop flag
    std::atomic<uint32_t> m_thread{0}; // 0 once the thread has ended
    uint32_t m_startedThread = 0;      // the controller's own record, kept until Stop joins it
    uint32_t m_mode = 0;
    uint32_t m_stop = 0;
    std::atomic<uint64_t> m_currentSpeed{kNoMeasurement};
    std::atomic<uint64_t> m_remainingTime{0};
    SpeedStatisticsSource m_source;
    std::unique_ptr<SpeedDetectorClock> m_clock;
};
