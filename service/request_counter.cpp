/*
 * Keeps a count under a lock that stops at both ends, UINT32_MAX and 0, so it never wraps.
 */
#include "service/request_counter.h"

#include <mutex>

void CRequestCounter::Raise()
{
    std::lock_guard<CECMutex> guard(m_lock);
    if (m_count != UINT32_MAX)
        ++m_count;
}

void CRequestCounter::Lower()
{
    std::lock_guard<CECMutex> guard(m_lock);
    if (m_count > 0)
        --m_count;
}

uint32_t CRequestCounter::Get()
{
    std::lock_guard<CECMutex> guard(m_lock);
    return m_count;
}
