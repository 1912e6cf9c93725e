/*
 * Times a link by keeping one moment, when the line falls free: Deliver pushes it forward, and
 * Waiting turns what remains of it back into bytes.
 */
#include "tools/farnet/link_timing.h"

#include <algorithm>

namespace farnet
{

void LinkDirection::Set(std::chrono::microseconds oneWay, uint64_t bytesPerSecond)
{
    m_oneWay = oneWay;
    m_bytesPerSecond = bytesPerSecond;
}

Clock::time_point LinkDirection::Deliver(Clock::time_point entered, size_t bytes)
{
    if (m_bytesPerSecond == 0)
        return entered + m_oneWay;
    const auto onTheLine = std::chrono::microseconds(
        static_cast<int64_t>(static_cast<uint64_t>(bytes) * 1000000 / m_bytesPerSecond));
    // At 1000 bytes a second, 500 and then 250 bytes entering together free the line after 500 and
    // 750 ms.
    m_lineFree = std::max(entered, m_lineFree) + onTheLine;
    return m_lineFree + m_oneWay;
}

uint64_t LinkDirection::Waiting(Clock::time_point now) const
{
    if (m_bytesPerSecond == 0 || m_lineFree <= now)
        return 0;
    const auto busy = std::chrono::duration_cast<std::chrono::microseconds>(m_lineFree - now);
    return static_cast<uint64_t>(busy.count()) * m_bytesPerSecond / 1000000;
}

} // namespace farnet
