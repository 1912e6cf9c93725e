#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace farnet
{

using Clock = std::chrono::steady_clock;

// One direction of a far link: bytes that enter it come out a one-way delay later, and no
// sooner than its rate lets them through. Every connection shares it, as they share a real
// line, so eight transfers at once get an eighth of the rate each.
class LinkDirection
{
  public:
    void Set(std::chrono::microseconds oneWay, uint64_t bytesPerSecond);
    // When bytes that entered the link at entered reach its other end.
    Clock::time_point Deliver(Clock::time_point entered, size_t bytes);
    // Bytes given to the line that are still waiting for its rate at now.
    uint64_t Waiting(Clock::time_point now) const;

  private:
    std::chrono::microseconds m_oneWay{0};
    uint64_t m_bytesPerSecond = 0; // 0: no limit
    Clock::time_point m_lineFree{}; // when the line has sent all it was given
};

} // namespace farnet
