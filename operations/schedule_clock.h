#pragma once

#include <cstdint>

#include "foundation/sync.h"

// Time as the backup schedule sees it. Values on the clock scale are the run-time values of the
// service (the UTC calendar fields of the system clock read as if they were local time); wall
// values count the local wall-clock fields as seconds since 1970, so gmtime gives those fields.
// Tests put a clock of their own in its place to run passes without sleeping.
class ScheduleClock
{
  public:
    virtual ~ScheduleClock() = default;
    // Now on the clock scale.
    virtual int64_t Now();
    // A clock-scale value as local wall time, and back.
    virtual int64_t ToWall(int64_t clockValue);
    virtual int64_t FromWall(int64_t wallValue);
    // Waits up to ms for the wake event; true when it was set.
    virtual bool WaitForWake(CEvent& wake, uint32_t ms);
};
