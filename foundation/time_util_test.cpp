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
        if (m_hadZone)
            m_old = old;
        setenv("TZ", zone, 1);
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
