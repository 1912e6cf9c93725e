#pragma once

#include <cstdint>

// A connection whose peer acknowledges nothing for kStallLimitMs fails, as the kernel sees it:
// neither the bytes sent nor the keep-alive probes sent while the peer is silent. A path that
// loses every packet (a black hole) then ends the exchange it holds within seconds, instead of
// at the next retransmission of a back-off that grows to minutes. A server that is only slow,
// or frozen, still acknowledges, and is waited for as before.
inline constexpr uint32_t kStallLimitMs = 10000;
inline constexpr int kStallProbeIdleSeconds = 5;
inline constexpr int kStallProbeEverySeconds = 2;

// Sets the limit on a connected (or connecting) TCP socket; false when the kernel refused.
bool LimitTcpStall(int fd);
