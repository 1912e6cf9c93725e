#include "server/server_wait.h"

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
    std::lock_guard<std::mutex> order(m_tellLock);
    {
        std::lock_guard<std::mutex> lock(m_lock);
        const Clock::time_point now = Clock::now();
        if (!m_failingSince)
            m_failingSince = now;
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

void ServerWait::End(Change change)
{
    std::lock_guard<std::mutex> order(m_tellLock);
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_failingSince.reset();
        if (!m_waiting)
            return;
        m_waiting = false;
    }
    Tell(change);
}

bool ServerWait::Waiting() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_waiting;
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
        reporter = m_reporter;
    }
    if (reporter)
        reporter(change);
}
