#include "operations/schedule_clock.h"

#include <ctime>

#include "operations/file_access.h"
#include "platform/config_utils.h"

namespace
{

// The UTC moment whose calendar fields a clock-scale value holds.
int64_t UtcOfClockValue(int64_t clockValue)
{
    const time_t t = static_cast<time_t>(clockValue);
    struct tm fields {
    };
    if (localtime_r(&t, &fields) == nullptr)
        return clockValue;
    return static_cast<int64_t>(timegm(&fields));
}

} // namespace

int64_t ScheduleClock::Now()
{
    return static_cast<int64_t>(CurrentRunTime());
}

int64_t ScheduleClock::ToWall(int64_t clockValue)
{
    const int64_t utc = UtcOfClockValue(clockValue);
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
