/*
 * Converts between seconds since 1970, SYSTEMTIME fields and fixed-layout text, in local time or
 * UTC. The conversions go through struct tm: localtime_r and gmtime_r split a time into fields,
 * mktime and timegm put fields together again, and the choice among them decides the zone. Failure
 * shows in different ways: the plain string forms print placeholder numbers, the optional ones
 * return no value, and the run-time pair gives its input back. Local results depend on the
 * process-wide time zone.
 */
#include "foundation/time_util.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>
#include <limits>
#include <tuple>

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
    // A null local means the conversion failed. Under %02d a -1 prints as "-1", so the compact
    // form becomes eight zeros followed by -1-1-1.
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
    // Matters where time_t is narrower than 64 bits. With a 64-bit time_t, localtime_r itself
    // refuses a time whose year does not fit in an int.
    if (time < std::numeric_limits<time_t>::min() || time > std::numeric_limits<time_t>::max())
        return false;
    const time_t t = static_cast<time_t>(time);
    return localtime_r(&t, &local) != nullptr;
}

// Local calendar fields of a UTC SYSTEMTIME; false for fields out of range.
bool SystemTimeToLocalTm(const SYSTEMTIME& utc, struct tm& local)
{
    // The day is checked against 31 whatever the month, so 30 February 2024 passes and timegm
    // carries it over to 1 March.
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
    // timegm reads the fields as UTC; mktime would take them as local time and the zone shift
    // would be lost.
    const time_t t = timegm(&fields);
    return localtime_r(&t, &local) != nullptr;
}

// The latest time the local-time conversion accepts: 3000-12-31 23:59:59 UTC.
constexpr std::int64_t kLatestTime = 32535215999;

bool IsSpaceUnit(char16_t c)
{
    return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r' || c == u'\v' || c == u'\f';
}

void SkipSpaces(std::u16string_view& text)
{
    while (!text.empty() && IsSpaceUnit(text.front()))
        text.remove_prefix(1);
}

// An optional sign and at least one digit from the front of text, advancing it; nothing when
// there are no digits or the magnitude passes INT32_MAX.
std::optional<std::int64_t> TakeField(std::u16string_view& text)
{
    bool negative = false;
    if (!text.empty() && (text.front() == u'+' || text.front() == u'-')) {
        negative = text.front() == u'-';
        text.remove_prefix(1);
    }
    std::int64_t value = 0;
    std::size_t digits = 0;
    while (!text.empty() && text.front() >= u'0' && text.front() <= u'9') {
        value = value * 10 + (text.front() - u'0');
        // Checked after each digit, so value is at most INT32_MAX before the next multiplication
        // and cannot overflow 64 bits, however long the digit run.
        if (value > INT32_MAX)
            return std::nullopt;
        ++digits;
        text.remove_prefix(1);
    }
    if (digits == 0)
        return std::nullopt;
    return negative ? -value : value;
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
    // The result goes into fields first, so a failure leaves local untouched, and utc and local
    // may be the same object.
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

namespace
{

// "%Y-%m-%d %H:%M:%S" of a time's fields as convert (localtime_r or gmtime_r) gives them.
std::optional<std::u16string> FormatTime(std::int64_t time,
                                         std::tm* (*convert)(const std::time_t*, std::tm*))
{
    // The limits apply to the UTC value, before the zone shift: east of UTC the last accepted
    // second already prints as a time in the year 3001.
    if (time < 0 || time > kLatestTime)
        return std::nullopt;
    const std::time_t t = static_cast<std::time_t>(time);
    std::tm fields{};
    if (convert(&t, &fields) == nullptr)
        return std::nullopt;
    char buffer[32];
    const std::size_t n = std::strftime(buffer, sizeof(buffer), "%Y-%m-%d %H:%M:%S", &fields);
    if (n == 0)
        return std::nullopt;
    return std::u16string(buffer, buffer + n);
}

// "%d-%d-%d %d:%d:%d" as calendar fields (tm_isdst -1); false under the rules of
// Util_TextToTime64.
bool ParseFields(std::u16string_view text, std::tm& local)
{
    // "%d-%d-%d %d:%d:%d": blanks may precede each number, the separators must match.
    static constexpr char16_t kSeparators[] = {u'-', u'-', u' ', u':', u':'};
    std::int64_t fields[6] = {};
    for (int i = 0; i < 6; ++i) {
        SkipSpaces(text);
        const auto number = TakeField(text);
        if (!number)
            return false;
        fields[i] = *number;
        if (i < 5) {
            // A blank is only checked here, not removed: SkipSpaces in the next round takes it
            // along with any that follow. The other separators must directly follow their number,
            // so "2012 -01" fails where "2012- 01" is accepted.
            if (kSeparators[i] == u' ') {
                if (text.empty() || !IsSpaceUnit(text.front()))
                    return false;
            } else {
                if (text.empty() || text.front() != kSeparators[i])
                    return false;
                text.remove_prefix(1);
            }
        }
    }
    SkipSpaces(text);
    if (!text.empty())
        return false;
    const auto [year, month, day, hour, minute, second] =
        std::tuple{fields[0], fields[1], fields[2], fields[3], fields[4], fields[5]};
    // A doubled minus is read as separator and sign, so "2012--3-4" yields month -3 and fails
    // here. Past this check each value fits an int.
    if (year < 1900 || year > 3000 || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 ||
        hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59)
        return false;
    local.tm_year = static_cast<int>(year - 1900);
    local.tm_mon = static_cast<int>(month - 1);
    local.tm_mday = static_cast<int>(day);
    local.tm_hour = static_cast<int>(hour);
    local.tm_min = static_cast<int>(minute);
    local.tm_sec = static_cast<int>(second);
    local.tm_isdst = -1;
    return true;
}

} // namespace

std::optional<std::u16string> Util_FormatTimeText(std::int64_t time)
{
    return FormatTime(time, localtime_r);
}

std::optional<std::u16string> Util_FormatUtcTimeText(std::int64_t time)
{
    return FormatTime(time, gmtime_r);
}

std::optional<std::int64_t> Util_UtcTextToTime64(std::u16string_view text)
{
    std::tm fields{};
    if (!ParseFields(text, fields))
        return std::nullopt;
    fields.tm_isdst = 0;
    return static_cast<std::int64_t>(timegm(&fields));
}

std::int64_t Util_RunTimeToUtc(std::int64_t runTime)
{
    const std::time_t t = static_cast<std::time_t>(runTime);
    std::tm fields{};
    // localtime_r yields the fields the run time shows on the local clock, and timegm reads those
    // same fields as UTC. In a zone nine hours east, 1330805167 shows 05:06:07 and becomes
    // 1330837567, which is 32400 more.
    if (localtime_r(&t, &fields) == nullptr)
        return runTime;
    return static_cast<std::int64_t>(timegm(&fields));
}

std::int64_t Util_UtcToRunTime(std::int64_t utc)
{
    const std::time_t t = static_cast<std::time_t>(utc);
    std::tm fields{};
    if (gmtime_r(&t, &fields) == nullptr)
        return utc;
    // gmtime_r sets tm_isdst to 0, which would make mktime read a summer time as standard time, an
    // hour off; -1 lets it decide from the zone's rules.
    fields.tm_isdst = -1;
    errno = 0;
    const std::time_t local = std::mktime(&fields);
    // -1 is also the valid time one second before 1970, so it counts as a failure only together
    // with errno, cleared above because a successful call need not reset it.
    if (local == static_cast<std::time_t>(-1) && errno != 0)
        return utc;
    return static_cast<std::int64_t>(local);
}

std::optional<std::int64_t> Util_TextToTime64(std::u16string_view text)
{
    std::tm local{};
    if (!ParseFields(text, local))
        return std::nullopt;
    // Cleared so that an earlier error cannot make a valid result of -1 look like a failure.
    errno = 0;
    const std::time_t result = std::mktime(&local);
    if (result == static_cast<std::time_t>(-1) && errno != 0)
        return std::nullopt;
    return static_cast<std::int64_t>(result);
}
