#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

// Waits that take a time in milliseconds treat this value as "no limit".
inline constexpr uint32_t kWaitInfinite = 0xFFFFFFFFu;

// The wait result that means "timed out" in the thread table's wait reports.
inline constexpr uint32_t kWaitTimeout = 258;

// Passes kWaitTimeout through and turns every other wait result into 0.
uint32_t Util_FilterWaitTimeout(uint32_t waitResult);

// A critical section: re-entrant for the thread that holds it. Usable with std::lock_guard and
// std::unique_lock (lock/unlock/try_lock) or through Lock/Unlock.
class CECMutex
{
  public:
    CECMutex() = default;
    CECMutex(const CECMutex&) = delete;
    CECMutex& operator=(const CECMutex&) = delete;
    virtual ~CECMutex() = default;

    void lock() { m_mutex.lock(); }
    void unlock() { m_mutex.unlock(); }
    bool try_lock() { return m_mutex.try_lock(); }

    void Lock() { lock(); }
    void Unlock() { unlock(); }

  private:
    std::recursive_mutex m_mutex;
};

// An event on a condition variable. A manual-reset event stays set until Reset and wakes every
// waiter; an auto-reset event lets exactly one waiter through per Set and clears itself.
class CEvent
{
  public:
    enum class ResetMode { Manual, Auto };

    explicit CEvent(ResetMode mode = ResetMode::Manual, bool initiallySet = false);
    CEvent(const CEvent&) = delete;
    CEvent& operator=(const CEvent&) = delete;

    // Sets the event. False when it was already set (nothing changes).
    bool Set();
    void Reset();
    bool IsSet() const;

    // Waits without limit. Always true.
    bool Wait();
    // Waits up to the given milliseconds (kWaitInfinite: no limit). True when the event was
    // set, false on time-out.
    bool WaitFor(uint32_t milliseconds);

  private:
    const ResetMode m_mode;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_set;
};

// A semaphore whose count is 0 or 1. It starts unsignalled and holds at most one pending
// signal. Serves as a one-shot wake-up and, signalled once after creation, as a lock.
class CBinarySemaphore
{
  public:
    CBinarySemaphore() = default;
    CBinarySemaphore(const CBinarySemaphore&) = delete;
    CBinarySemaphore& operator=(const CBinarySemaphore&) = delete;

    // Waits without limit and consumes the signal. Always true.
    bool Wait() { return m_count.Wait(); }
    // Waits up to the given milliseconds (kWaitInfinite: no limit). True when signalled (the
    // signal is consumed), false on time-out.
    bool WaitFor(uint32_t milliseconds) { return m_count.WaitFor(milliseconds); }
    // Releases one count. False when a signal is already pending (nothing changes).
    bool Signal() { return m_count.Set(); }

  private:
    // An auto-reset event is exactly a count of 0 or 1 that one waiter consumes.
    CEvent m_count{CEvent::ResetMode::Auto, false};
};

// The service-wide stop signal: latched once set, it wakes every sleeper at once and makes
// every later sleep return at once. Threads sleep on it instead of sleeping blindly.
class CStopEvent
{
  public:
    void Set() { m_event.Set(); }
    bool IsSet() const { return m_event.IsSet(); }
    // Clears the latch so the owner can start again (tests, a restarted manager).
    void Reset() { m_event.Reset(); }

    // Sleeps up to the given milliseconds; returns true when the stop was (or becomes) set,
    // false when the whole time passed.
    bool SleepFor(uint32_t milliseconds) { return m_event.WaitFor(milliseconds); }
    // Waits until the stop is set.
    void Wait() { m_event.Wait(); }

  private:
    CEvent m_event{CEvent::ResetMode::Manual, false};
};
