/*
 * An event built from a flag, a mutex guarding it and a condition variable on which waiters sleep
 * until the flag is set.
 */
#include "foundation/sync.h"

#include <chrono>

uint32_t Util_FilterWaitTimeout(uint32_t waitResult)
{
    return waitResult == kWaitTimeout ? kWaitTimeout : 0;
}

CEvent::CEvent(ResetMode mode, bool initiallySet) : m_mode(mode), m_set(initiallySet) {}

bool CEvent::Set()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_set)
            return false;
        m_set = true;
    }
    // An auto-reset event lets one waiter through; a manual one releases all of them.
    if (m_mode == ResetMode::Auto)
        m_wake.notify_one();
    else
        m_wake.notify_all();
    return true;
}

void CEvent::Reset()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_set = false;
}

bool CEvent::IsSet() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_set;
}

bool CEvent::Wait()
{
    return WaitFor(kWaitInfinite);
}

bool CEvent::WaitFor(uint32_t milliseconds)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    auto set = [this] { return m_set; };
    // The predicate absorbs spurious wake-ups and is tested before sleeping, so a timeout of 0
    // simply polls the flag.
    if (milliseconds == kWaitInfinite)
        m_wake.wait(lock, set);
    else if (!m_wake.wait_for(lock, std::chrono::milliseconds(milliseconds), set))
        return false;
    // Still under the lock that saw the flag set, so no second waiter can consume the same signal.
    if (m_mode == ResetMode::Auto)
        m_set = false;
    return true;
}
