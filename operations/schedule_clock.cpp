/*
 * Converts between run time and local wall time by way of UTC; where the local step gives no
 * result, the value that entered it is used unchanged, so neither direction reports a failure.
 */
#include "operations/schedule_clock.h"

#include <ctime>

#include "foundation/time_util.h"
#include "operations/file_access.h"
#include "platform/config_utils.h"

int64_t ScheduleClock::Now()
{
    return static_cast<int64_t>(CurrentRunTime());
}

int64_t ScheduleClock::ToWall(int64_t clockValue)
{
    const int64_t utc = Util_RunTimeToUtc(clockValue);
    return Util_UtcToLocalTime(utc).value_or(utc);
}

int64_t ScheduleClock::FromWall(int64_t wallValue)
{
    const int64_t utc = Util_LocalToUtcTime(wallValue).value_or(wallValue);
    return static_cast<int64_t>(RunTimeFromUtc(utc));
}

bool ScheduleClock::WaitForWake(CEvent& wake, uint32_t ms)
{
    return wake.WaitFor(ms);
}
