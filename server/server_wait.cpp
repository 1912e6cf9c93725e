/*
 * Turns reports of failed and answered exchanges into waits, and paces the pauses between tries by
 * the same state. Unreached and Silent lead to Failed, Answered and Reset to End; both change the
 * state under m_lock, then call Tell with only m_tellLock still held, so changes are told in
 * order. The reporter must therefore not call any of these four on the same object, or it would
 * deadlock.
 */
#include "server/server_wait.h"

#include <algorithm>

ServerWait& ServerWait::Shared()
{
    static ServerWait wait;
    return wait;
}

void ServerWait::SetReporter(Reporter reporter)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_reporter = std::move(reporter);
}

void ServerWait::Unreached()
{
    Failed(Clock::now(), true);
}

void ServerWait::Silent()
{
    const Clock::time_point now = Clock::now();
    {
        // Released before Failed, which takes m_tellLock first and then m_lock itself.
        std::lock_guard<std::mutex> lock(m_lock);
        // The server answered another exchange meanwhile: this silence is the exchange's own.
        if (m_lastAnswer && now - *m_lastAnswer < std::chrono::milliseconds(kSilenceMs))
            return;
    }
    Failed(now, false);
}

void ServerWait::Failed(Clock::time_point now, bool isTry)
{
    std::lock_guard<std::mutex> order(m_tellLock);
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (!m_runs)
            return;
        // Moved even when a wait is already under way, so each failed try puts the pauses' next
        // one off by m_checkEveryMs.
        if (isTry)
            m_lastTry = now;
        if (!m_failingSince)
            m_failingSince = now;
        // With a settle time of 1000 ms, failures at 0 and 400 ms begin nothing and one at 1000 ms
        // does.
        if (m_waiting || now - *m_failingSince < std::chrono::milliseconds(m_settleMs))
            return;
        m_waiting = true;
    }
    Tell(Change::Began);
}

void ServerWait::Answered()
{
    End(Change::Answered);
}

void ServerWait::Reset()
{
    End(Change::Stopped);
}

void ServerWait::SetRunsUnderWay(bool running)
{
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_runs = running;
    }
    // The flag is already down, so a late failure cannot begin a new wait after this reset.
    if (!running)
        Reset();
}

void ServerWait::End(Change change)
{
    std::lock_guard<std::mutex> order(m_tellLock);
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_failingSince.reset();
        if (change == Change::Answered)
            m_lastAnswer = Clock::now();
        if (!m_waiting)
            return;
        m_waiting = false;
        // A stop leaves the count alone, so pauses do not end early for it.
        if (change == Change::Answered)
            ++m_waitsAnswered;
    }
    Tell(change);
}

bool ServerWait::Waiting() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_waiting;
}

ServerWait::State ServerWait::Current() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return State{m_waiting, m_waitsAnswered};
}

bool ServerWait::PauseBeforeRetry(uint32_t ms, const std::function<bool(uint32_t)>& stopWithin)
{
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(ms);
    uint64_t answered = 0;
    {
        // Comparing this count also catches a wait that ended and began again between two slices.
        std::lock_guard<std::mutex> lock(m_lock);
        answered = m_waitsAnswered;
    }
    for (;;) {
        uint32_t slice = 0;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            const Clock::time_point now = Clock::now();
            if (m_waitsAnswered != answered || now >= end)
                return false;
            Clock::time_point until = std::min(end, now + std::chrono::milliseconds(kPauseSliceMs));
            if (m_waiting) {
                // The try due while waiting is this pause's: the others wait for its outcome.
                const Clock::time_point due = m_lastTry + std::chrono::milliseconds(m_checkEveryMs);
                if (now >= due) {
                    // Claimed under the lock, so the other pauses see the next try as due only
                    // m_checkEveryMs later.
                    m_lastTry = now;
                    return false;
                }
                until = std::min(until, due);
            }
            // Rounded up: 0.4 ms left gives a slice of 1, not a busy loop of zero waits.
            slice = static_cast<uint32_t>(
                std::chrono::ceil<std::chrono::milliseconds>(until - now).count());
        }
        // Outside the lock: the stop wait takes its whole slice.
        if (stopWithin(slice))
            return true;
    }
}

std::string ServerWait::Text(Change change)
{
    switch (change) {
    case Change::Began:
        return "The server cannot be reached: the service waits for it and goes on as soon as "
               "it answers.";
    case Change::Answered:
        return "The server answers again: the service goes on.";
    case Change::Stopped:
        break;
    }
    return "The service no longer waits for the server: the run that waited was paused, "
           "cancelled or ended.";
}

void ServerWait::Tell(Change change)
{
    Reporter reporter;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // Copied so that the call runs outside m_lock: the reporter may ask Waiting() or
        // Current().
        reporter = m_reporter;
    }
    if (reporter)
        reporter(change);
}
