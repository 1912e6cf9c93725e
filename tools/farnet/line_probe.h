#pragma once

#include <cstdint>
#include <string>

#include "tools/farnet/delay_line.h"

namespace farnet
{

// Round trips across a delay line in milliseconds, as a byte sent to the far side and sent
// back comes back (TCP_NODELAY both ways).
struct RoundTrips {
    double least = 0;
    double median = 0;
    double most = 0;
};

// Which way bytes cross the line: out from the near side to the far side (a backup's blocks),
// back from the far side to the near side (a restore's).
enum class LineWay { Out, Back };

// Measures round trips across a started line: samples echoes on one connection from the near
// side to a listener on the far side's loopback. Runs on the near side; false with why.
bool MeasureRoundTrips(DelayLine& line, int samples, RoundTrips* trips, std::string* error);

// The line's own rate for one TCP connection, as iperf would measure it: bytes sent one way on
// one connection, in bytes per second from the first byte's arrival to the last. The bytes are
// checked on arrival. Runs on the near side; false with why.
bool MeasureBulkRate(DelayLine& line, uint64_t bytes, LineWay way, double* bytesPerSecond,
                     std::string* error);

// The congestion control of a connection across the line, as the near side's socket and the
// far side's accepted one have it ("bbr", "cubic"); false with why.
bool CongestionAcrossLine(DelayLine& line, std::string* nearSide, std::string* farSide,
                          std::string* error);

} // namespace farnet
