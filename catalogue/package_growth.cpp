/*
 * A writer publishes a byte count and one final state under a mutex, and readers sleep on a
 * condition variable until their bytes are there or can no longer come.
 */
#include "catalogue/package_growth.h"

#include <algorithm>
#include <chrono>

void PackageGrowth::Written(uint64_t bytes)
{
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_written = std::max(m_written, std::min(bytes, m_size));
    }
    m_changed.notify_all();
}

void PackageGrowth::End(State state)
{
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_state != State::Writing || state == State::Writing)
            return;
        m_state = state;
        if (state == State::Whole)
            m_written = m_size;
    }
    m_changed.notify_all();
}

PackageGrowth::State PackageGrowth::Current()
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_state;
}

bool PackageGrowth::WaitFor(uint64_t end, const std::function<bool()>& stopped, uint32_t sliceMs)
{
    end = std::min(end, m_size);
    std::unique_lock<std::mutex> lock(m_lock);
    for (;;) {
        // Bytes already written do not count once the state is Stopped or Failed: with 80 of 100
        // written, a wait for 50 then returns false.
        if (m_written >= end && m_state != State::Stopped && m_state != State::Failed)
            return true;
        if (m_state != State::Writing || (stopped && stopped()))
            return false;
        m_changed.wait_for(lock, std::chrono::milliseconds(sliceMs));
    }
}
