/*
 * Runs a measuring thread that turns byte counters into a speed and a remaining time. The
 * controller calls StartUp and Stop; the thread waits once, then loops in the chosen mode, reading
 * counters through the source callbacks and publishing results in two atomics. Two semaphores link
 * the sides: one wakes the thread from its waits, the other reports that it has ended. The stop
 * flag under the lock covers the moments when the thread is not waiting.
 */
#include "catalogue/speed_detector.h"

#include <chrono>
#include <mutex>

#include "foundation/thread_lib.h"

namespace
{

constexpr uint32_t kFirstWaitMs = 4000;
constexpr uint32_t kBackupWindowMs = 2000;
constexpr uint32_t kRestorePollMs = 500;
constexpr uint32_t kRestoreMinWindowMs = 2000;
constexpr uint32_t kStopWaitMs = 1000;
// Bound of the thread table's stop for a thread that did not end in time.
constexpr int kStopBoundMs = 10000;

} // namespace

// The cast keeps the low 32 bits, so the count wraps after about 49.7 days; callers may only use
// unsigned differences of two ticks.
uint32_t SteadySpeedDetectorClock::TickCount()
{
    auto now = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

bool SteadySpeedDetectorClock::WaitForWake(CBinarySemaphore& wake, uint32_t milliseconds)
{
    return wake.WaitFor(milliseconds);
}

SpeedDetector::SpeedDetector(SpeedStatisticsSource source,
                             std::unique_ptr<SpeedDetectorClock> clock)
    : m_source(std::move(source)),
      m_clock(clock ? std::move(clock) : std::make_unique<SteadySpeedDetectorClock>())
{
}

// Tests the controller's own record rather than m_thread, which the thread zeroes itself on its
// way out, before it has been joined.
SpeedDetector::~SpeedDetector()
{
    if (m_startedThread != 0)
        Stop();
}

// The measuring thread calls these functions without a lock, so replacing them during a run would
// be a data race.
void SpeedDetector::SetStatisticsSource(SpeedStatisticsSource source)
{
    m_source = std::move(source);
}

void SpeedDetector::StartUp(uint32_t mode)
{
    if (m_startedThread != 0)
        Stop();
    m_mode = mode;
    m_currentSpeed = kNoMeasurement;
    // Start clean: a wake or exit signal left from the previous run would end this one at once.
    m_wake.WaitFor(0);
    m_exit.WaitFor(0);
    // The callback handed to the thread table makes the same request as Stop, flag first and then
    // wake, but does not wait for the thread.
    uint32_t id = ThreadLib::Create(HandleSpeedDetectThreadFunc, this, [this] {
        {
            std::lock_guard<CECMutex> guard(m_lock);
            m_stop = 1;
        }
        m_wake.Signal();
    });
    if (id == 0)
        return;
    {
        // Cleared before Resume, because an earlier Stop leaves the flag at 1 and the loops would
        // return at their first check.
        std::lock_guard<CECMutex> guard(m_lock);
        m_stop = 0;
    }
    ThreadLib::SetName(u"SpeedDetector::SpeedDetector Thread", id);
    m_thread = id;
    m_startedThread = id;
    ThreadLib::Resume(id);
}

int SpeedDetector::Stop()
{
    {
        // The flag is set before the signal, so a thread that wakes and checks it already finds
        // the request.
        std::lock_guard<CECMutex> guard(m_lock);
        m_stop = 1;
    }
    m_wake.Signal();
    const uint32_t id = m_startedThread;
    // Forgetting the id here makes a second Stop return at the check below instead of joining the
    // same thread twice.
    m_startedThread = 0;
    if (id == 0)
        return 0;
    // A thread that ended on its own has signalled already, so this returns at once.
    if (m_exit.WaitFor(kStopWaitMs))
        ThreadLib::Join(id, kStopBoundMs); // let it leave before anything of ours goes away
    else
        ThreadLib::Kill(id, kStopBoundMs);
    m_thread = 0;
    return 0;
}

bool SpeedDetector::StopRequested()
{
    std::lock_guard<CECMutex> guard(m_lock);
    return m_stop != 0;
}

unsigned SpeedDetector::HandleSpeedDetectThreadFunc(void* argument)
{
    static_cast<SpeedDetector*>(argument)->Run();
    return 0;
}

void SpeedDetector::Run()
{
    // A wake during this first wait skips both loops, so the speed stays at kNoMeasurement.
    if (!m_clock->WaitForWake(m_wake, kFirstWaitMs)) {
        if (m_mode == kModeBackup)
            RunBackupLoop();
        else if (m_mode == kModeRestore)
            RunRestoreLoop();
    }
    m_thread = 0;
    // Signalled on each way out of the loops, since Stop takes a missing signal as a thread that
    // hangs and kills it.
    m_exit.Signal();
}

// Each round reads the counters twice, one window apart. With 1000000 more zip bytes after 2000 ms
// the speed is 1000000 * 1000 / 2000 = 500000 bytes per second; with 5000000 bytes left the
// remaining time is 10 seconds.
void SpeedDetector::RunBackupLoop()
{
    uint64_t lastEstimate = 0;
    for (;;) {
        if (StopRequested()) {
            m_currentSpeed = kNoMeasurement;
            return;
        }
        const uint32_t t0 = m_clock->TickCount();
        BACKUPOPSTATISTICS first =
            m_source.watchBackup ? m_source.watchBackup() : BACKUPOPSTATISTICS();
        // Finished packages plus the current one, so the sum keeps its meaning when a package
        // moves from one counter to the other.
        const uint64_t firstSum = first.m_ullDoneZipSize + first.m_ullCurrentZipSize;
        if (m_clock->WaitForWake(m_wake, kBackupWindowMs))
            return;
        if (firstSum == 0) {
            m_currentSpeed = kNoMeasurement;
            continue;
        }
        BACKUPOPSTATISTICS second =
            m_source.watchBackup ? m_source.watchBackup() : BACKUPOPSTATISTICS();
        const uint64_t secondSum = second.m_ullDoneZipSize + second.m_ullCurrentZipSize;
        // A sum that went down would underflow the unsigned subtraction; the round is dropped and
        // the last speed stands.
        if (secondSum < firstSum)
            continue;
        // From tick 0xFFFFFE00 to 1488 the unsigned difference is still 2000.
        const uint32_t elapsed = m_clock->TickCount() - t0; // wraps harmlessly
        if (elapsed == 0)
            continue; // a clock that did not move gives no measurement
        const uint64_t speed = (secondSum - firstSum) * 1000 / elapsed;
        if (speed == 0) {
            m_currentSpeed = 0;
            continue;
        }
        m_currentSpeed = speed;
        const uint64_t done = second.m_ullDoneSize + second.m_ullCurrentFileDoneSize;
        // With more done than the total, the previous estimate is kept rather than underflowing.
        if (second.m_ullTotalSize >= done)
            lastEstimate = (second.m_ullTotalSize - done) / speed;
        // Rounded up to 1, so a nearly finished run with a measured speed does not show 0 seconds.
        m_remainingTime = lastEstimate != 0 ? lastEstimate : 1;
    }
}

// Polls every 500 ms but measures only once 2000 ms have passed since the base, so several polls
// feed one result. The end of a measured window becomes the base of the next.
void SpeedDetector::RunRestoreLoop()
{
    uint64_t lastReading = 0;
    uint32_t baseTick = 0;
    uint64_t baseValue = 0;
    uint64_t lastSpeed = 0;
    bool based = false;
    for (;;) {
        if (StopRequested())
            return;
        if (lastReading == 0) {
            m_currentSpeed = kNoMeasurement;
            RESTOREOPSTATISTICS reading =
                m_source.getRestore ? m_source.getRestore() : RESTOREOPSTATISTICS();
            lastReading = reading.m_ullCompressedSize;
        } else {
            if (!based) {
                baseTick = m_clock->TickCount();
                baseValue = lastReading;
                based = true;
            }
            RESTOREOPSTATISTICS reading =
                m_source.getRestore ? m_source.getRestore() : RESTOREOPSTATISTICS();
            const uint64_t now = reading.m_ullCompressedSize;
            lastReading = now;
            const uint32_t noted = m_clock->TickCount();
            const uint32_t elapsed = noted - baseTick;
            // Only windows of at least 2000 ms are measured, so elapsed is never 0 here.
            if (elapsed >= kRestoreMinWindowMs) {
                uint64_t speed = lastSpeed;
                // When the counter has dropped below the base, the last speed is repeated and the
                // lower value becomes the new base.
                if (now >= baseValue) {
                    speed = (now - baseValue) * 1000 / elapsed;
                    lastSpeed = speed;
                }
                if (speed == 0) {
                    m_currentSpeed = 0;
                } else {
                    m_currentSpeed = speed;
                    if (reading.m_ullTotalSize >= reading.m_ullDoneSize) {
                        const uint64_t estimate =
                            (reading.m_ullTotalSize - reading.m_ullDoneSize) / speed;
                        m_remainingTime = estimate != 0 ? estimate : 1;
                    }
                }
                baseTick = noted;
                baseValue = now;
            }
        }
        if (m_clock->WaitForWake(m_wake, kRestorePollMs))
            return;
    }
}
