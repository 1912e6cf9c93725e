#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

// Seconds since 1970 UTC as local "%Y-%m-%d %H:%M:%S". No text for a value the local-time
// conversion would reject (negative, or after the year 3000).
std::optional<std::u16string> Util_FormatTimeText(std::int64_t time);
// Six numbers "%d-%d-%d %d:%d:%d" read as a local date and time. No value for fewer than six
// numbers, trailing junk, a year before 1900, a month outside 1-12, a day outside 1-31, an hour
// above 23, a minute or second above 59, or a time that cannot be represented.
std::optional<std::int64_t> Util_TextToTime64(std::u16string_view text);

// The same texts read and written as UTC: the form in which the service's run-time values
// travel (a run-time value formatted as local time shows the UTC wall clock), so a time
// listed by the server is one moment whatever zone reads it.
std::optional<std::u16string> Util_FormatUtcTimeText(std::int64_t time);
std::optional<std::int64_t> Util_UtcTextToTime64(std::u16string_view text);

// A run-time value (the UTC calendar fields of a moment read as if they were local time) to
// that moment, and back, under the zone in force now. The value itself for a time the system
// cannot convert.
std::int64_t Util_RunTimeToUtc(std::int64_t runTime);
std::int64_t Util_UtcToRunTime(std::int64_t utc);
