#include "foundation/time_util.h"

#include <cstdio>
#include <ctime>
#include <limits>

namespace
{

std::u16string Widen(const char* text)
{
    std::u16string result;
    for (; *text != '\0'; ++text)
        result.push_back(static_cast<char16_t>(static_cast<unsigned char>(*text)));
    return result;
}

// The fields that print when a time cannot be converted: date 0, time -1.
constexpr int kFailedDate = 0;
constexpr int kFailedTime = -1;

std::u16string Format(const char* pattern, const struct tm* local)
{
    char text[64];
    if (local == nullptr)
        std::snprintf(text, sizeof text, pattern, kFailedDate, kFailedDate, kFailedDate,
                      kFailedTime, kFailedTime, kFailedTime);
    else
        std::snprintf(text, sizeof text, pattern, local->tm_year + 1900, local->tm_mon + 1,
                      local->tm_mday, local->tm_hour, local->tm_min, local->tm_sec);
    return Widen(text);
}

constexpr const char* kCompact = "%04d%02d%02d%02d%02d%02d";
constexpr const char* kReadable = "%04d-%02d-%02d %02d:%02d:%02d";

bool ToLocalTm(int64_t time, struct tm& local)
{
    if (time < std::numeric_limits<time_t>::min() || time > std::numeric_limits<time_t>::max())
        return false;
    const time_t t = static_cast<time_t>(time);
    return localtime_r(&t, &local) != nullptr;
}

// Local calendar fields of a UTC SYSTEMTIME; false for fields out of range.
bool SystemTimeToLocalTm(const SYSTEMTIME& utc, struct tm& local)
{
    if (utc.wMonth < 1 || utc.wMonth > 12 || utc.wDay < 1 || utc.wDay > 31 || utc.wHour > 23 ||
        utc.wMinute > 59 || utc.wSecond > 59)
        return false;
    struct tm fields {
    };
    fields.tm_year = utc.wYear - 1900;
    fields.tm_mon = utc.wMonth - 1;
    fields.tm_mday = utc.wDay;
    fields.tm_hour = utc.wHour;
    fields.tm_min = utc.wMinute;
    fields.tm_sec = utc.wSecond;
    const time_t t = timegm(&fields);
    return localtime_r(&t, &local) != nullptr;
}

} // namespace

std::u16string Util_TimeToString(int64_t time)
{
    struct tm local {
    };
    return Format(kCompact, ToLocalTm(time, local) ? &local : nullptr);
}

bool Util_SystemTimeToLocal(const SYSTEMTIME& utc, SYSTEMTIME& local)
{
    struct tm fields {
    };
    if (!SystemTimeToLocalTm(utc, fields))
        return false;
    local.wYear = static_cast<uint16_t>(fields.tm_year + 1900);
    local.wMonth = static_cast<uint16_t>(fields.tm_mon + 1);
    local.wDayOfWeek = static_cast<uint16_t>(fields.tm_wday);
    local.wDay = static_cast<uint16_t>(fields.tm_mday);
    local.wHour = static_cast<uint16_t>(fields.tm_hour);
    local.wMinute = static_cast<uint16_t>(fields.tm_min);
    local.wSecond = static_cast<uint16_t>(fields.tm_sec);
    local.wMilliseconds = utc.wMilliseconds;
    return true;
}

std::u16string Util_FormatSystemTimeCompact(const SYSTEMTIME& utc)
{
    struct tm local {
    };
    return Format(kCompact, SystemTimeToLocalTm(utc, local) ? &local : nullptr);
}

std::u16string Util_FormatSystemTime(const SYSTEMTIME& utc)
{
    struct tm local {
    };
    return Format(kReadable, SystemTimeToLocalTm(utc, local) ? &local : nullptr);
}
