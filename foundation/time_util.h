#pragma once

#include <cstdint>
#include <string>

// A calendar date and time split into fields, as the stored formats and the protocol carry it.
struct SYSTEMTIME {
    uint16_t wYear = 0;
    uint16_t wMonth = 0;     // 1..12
    uint16_t wDayOfWeek = 0; // 0 = Sunday
    uint16_t wDay = 0;
    uint16_t wHour = 0;
    uint16_t wMinute = 0;
    uint16_t wSecond = 0;
    uint16_t wMilliseconds = 0;
};

// Local time of t (seconds since 1970, UTC) as "YYYYMMDDhhmmss". A time that cannot be
// converted prints its date fields as 0 and its time fields as -1 ("00000000-1-1-1").
std::u16string Util_TimeToString(int64_t time);

// A UTC time turned into local time. False (local untouched) when it cannot be converted.
bool Util_SystemTimeToLocal(const SYSTEMTIME& utc, SYSTEMTIME& local);

// Local time of a UTC time as "YYYYMMDDhhmmss" and as "YYYY-MM-DD hh:mm:ss". A time that
// cannot be converted prints as Util_TimeToString prints one.
std::u16string Util_FormatSystemTimeCompact(const SYSTEMTIME& utc);
std::u16string Util_FormatSystemTime(const SYSTEMTIME& utc);
