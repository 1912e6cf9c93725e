/*
 * Checks the time conversions against fixed moments in chosen zones. ZoneGuard switches the
 * process's TZ for one scope, which works because local conversions follow that variable; as the
 * setting is shared by the whole process, tests that use it cannot run at the same time in several
 * threads. The last test takes one moment through both directions in three zones.
 */
#include "foundation/time_util.h"

#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace
{

// Runs a test body in a fixed zone and restores the previous one.
class ZoneGuard
{
  public:
    explicit ZoneGuard(const char* zone)
    {
        const char* old = std::getenv("TZ");
        m_hadZone = old != nullptr;
        // Copied, as setenv may change the storage that getenv pointed to.
        if (m_hadZone)
            m_old = old;
        setenv("TZ", zone, 1);
        // Makes the C library take up the new TZ; localtime_r is not required to do so itself.
        tzset();
    }
    ~ZoneGuard()
    {
        if (m_hadZone)
            setenv("TZ", m_old.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

  private:
    // Tells an unset TZ, which has to be unset again, from one that was set to an empty value.
    bool m_hadZone = false;
    std::string m_old;
};

TEST(TimeUtil, TimeToStringPrintsLocalTime)
{
    {
        ZoneGuard zone("UTC0");
        EXPECT_EQ(Util_TimeToString(0), u"19700101000000");
        EXPECT_EQ(Util_TimeToString(1700000000), u"20231114221320");
    }
    {
        ZoneGuard zone("CST-8"); // eight hours east of UTC
        EXPECT_EQ(Util_TimeToString(0), u"19700101080000");
        EXPECT_EQ(Util_TimeToString(std::numeric_limits<int64_t>::max()), u"00000000-1-1-1");
    }
}

TEST(TimeUtil, SystemTimeFormsUseLocalTime)
{
    ZoneGuard zone("CST-8");
    SYSTEMTIME utc;
    utc.wYear = 2024;
    utc.wMonth = 2;
    utc.wDay = 29;
    utc.wHour = 20;
    utc.wMinute = 5;
    utc.wSecond = 9;
    utc.wMilliseconds = 250;
    // 20:05:09 plus eight hours passes midnight on the leap day, so the date becomes 1 March.
    EXPECT_EQ(Util_FormatSystemTime(utc), u"2024-03-01 04:05:09");
    EXPECT_EQ(Util_FormatSystemTimeCompact(utc), u"20240301040509");

    SYSTEMTIME local;
    ASSERT_TRUE(Util_SystemTimeToLocal(utc, local));
    EXPECT_EQ(local.wDay, 1);
    EXPECT_EQ(local.wDayOfWeek, 5); // a Friday
    EXPECT_EQ(local.wMilliseconds, 250);

    utc.wMonth = 13;
    EXPECT_FALSE(Util_SystemTimeToLocal(utc, local));
    EXPECT_EQ(Util_FormatSystemTime(utc), u"0000-00-00 -1:-1:-1");
}

} // namespace

// No zone is set here, so the expected values hold when the process runs in UTC.
TEST(TimeText, FormatAndParseLocalTime)
{
    EXPECT_EQ(Util_FormatTimeText(1330837567), u"2012-03-04 05:06:07");
    EXPECT_EQ(Util_FormatTimeText(0), u"1970-01-01 00:00:00");
    EXPECT_EQ(Util_FormatTimeText(-1), std::nullopt);
    EXPECT_EQ(Util_FormatTimeText(32535216000), std::nullopt); // the year 3001

    EXPECT_EQ(Util_TextToTime64(u"2012-03-04 05:06:07"), 1330837567);
    EXPECT_EQ(Util_TextToTime64(u"2012-3-4 5:6:7"), 1330837567);
    // The first six each push one field just past its limit, from year to second; the others break
    // the layout.
    const char16_t* malformed[] = {
        u"1899-12-31 23:59:59", u"2012-13-01 00:00:00",  u"2012-01-32 00:00:00",
        u"2012-01-01 24:00:00", u"2012-01-01 00:60:00",  u"2012-01-01 00:00:60",
        u"2012-01-01",          u"2012-01-01 00:00:00x", u"",
        u"yesterday",           u"2012/01/01 00:00:00",
    };
    for (const char16_t* text : malformed)
        EXPECT_EQ(Util_TextToTime64(text), std::nullopt);
}

// The texts the server keeps are the UTC wall clock: read and printed as UTC they name one
// moment in every zone, where the run-time value the service reads them into moves with it.
TEST(TimeText, UtcTextsAndRunTimesAcrossZones)
{
    constexpr int64_t kMoment = 1330837567; // 2012-03-04 05:06:07 UTC
    // The run time lies below the moment east of UTC and above it to the west. On 4 March 2012 Los
    // Angeles is still on standard time, hence eight hours and not seven.
    const struct {
        const char* zone;
        int64_t runTime; // the UTC fields read as local time in that zone
    } cases[] = {{"UTC0", kMoment}, {"JST-9", kMoment - 9 * 3600},
                 {"America/Los_Angeles", kMoment + 8 * 3600}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.zone);
        ZoneGuard zone(c.zone);
        EXPECT_EQ(Util_UtcTextToTime64(u"2012-03-04 05:06:07"), kMoment);
        EXPECT_EQ(Util_FormatUtcTimeText(kMoment), u"2012-03-04 05:06:07");
        EXPECT_EQ(Util_UtcToRunTime(kMoment), c.runTime);
        EXPECT_EQ(Util_RunTimeToUtc(c.runTime), kMoment);
        EXPECT_EQ(Util_TextToTime64(u"2012-03-04 05:06:07"), c.runTime);
        EXPECT_EQ(Util_FormatTimeText(c.runTime), u"2012-03-04 05:06:07");
    }
    EXPECT_EQ(Util_UtcTextToTime64(u"2012-13-01 00:00:00"), std::nullopt);
    EXPECT_EQ(Util_FormatUtcTimeText(-1), std::nullopt);
}
