// The backup schedule: next run times by kind of schedule, and the passes of its thread, on a
// fake clock in Europe/Berlin.

#include "operations/backup_schedule.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>

#include "operations/operations_test_support.h"
#include "platform/ini_file.h"
#include "platform/utf16.h"

namespace
{

class FakeScheduleClock : public ScheduleClock
{
  public:
    int64_t Now() override { return now; }
    bool WaitForWake(CEvent& wake, uint32_t) override
    {
        if (!blocking)
            return wake.IsSet();
        waiting.Set();
        return wake.WaitFor(60000);
    }
    int64_t now = 0;
    // Off: a wait returns at once, so a pass can be driven by hand. On: the thread really waits,
    // and says so.
    bool blocking = false;
    CEvent waiting;
};

// Local wall fields as a wall value.
int64_t Wall(int year, int month, int day, int hour = 0, int minute = 0)
{
    struct tm f {
    };
    f.tm_year = year - 1900;
    f.tm_mon = month - 1;
    f.tm_mday = day;
    f.tm_hour = hour;
    f.tm_min = minute;
    return static_cast<int64_t>(timegm(&f));
}

std::string WallText(int64_t wall)
{
    const time_t t = static_cast<time_t>(wall);
    struct tm f {
    };
    gmtime_r(&t, &f);
    char text[32];
    strftime(text, sizeof(text), "%Y-%m-%d %H:%M", &f);
    return text;
}

class ScheduleTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        setenv("TZ", "Europe/Berlin", 1);
        tzset();
        ini = folder.Path() + "/Options.ini";
        ScheduleLinks links;
        links.iniPath = ini;
        links.clock = &clock;
        links.startBackup = [this] {
            ++starts;
            if (refuse) {
                schedule->WaitForBlockingOperation();
                return 0;
            }
            return 1;
        };
        schedule = std::make_unique<CVykBackupSchedule>(events, links);
    }
    void TearDown() override
    {
        schedule.reset();
        setenv("TZ", "UTC", 1);
        tzset();
    }

    // Rewrites the options; the stored times stay.
    void Options(const std::string& text)
    {
        const int64_t latest = schedule->ReadLatestRunDateTime();
        const int64_t next = schedule->ReadNextScheduleDateTime();
        std::ofstream(ini) << "[secheduling]\nEnableSecheduled=TRUE\n" << text;
        if (latest != 0)
            schedule->WriteLatestRunDateTime(latest);
        if (next != 0)
            schedule->WriteNextScheduleDateTime(next);
    }
    int64_t At(int64_t wall) { return clock.FromWall(wall); }
    std::string NextAfter(int64_t baseWall, int optionsChange = 0, int todayAllowed = 0)
    {
        schedule->WriteLatestRunDateTime(At(baseWall));
        clock.now = At(baseWall);
        return WallText(
            clock.ToWall(schedule->ReComputeNextScheduleTime(optionsChange, todayAllowed)));
    }
    size_t Count(const std::string& event)
    {
        size_t n = 0;
        for (const std::string& e : events.Take())
            n += e == event;
        return n;
    }

    TempFolder folder;
    std::string ini;
    FakeScheduleClock clock;
    RecordingEvents events;
    std::unique_ptr<CVykBackupSchedule> schedule;
    int starts = 0;
    bool refuse = false;
};

TEST_F(ScheduleTest, NextTimesByKindOfSchedule)
{
    struct Case {
        const char* name;
        std::string options;
        int64_t base;
        const char* next;
    };
    const std::string daily = "SecheduleTime=02:00:00\nSecheduleFlag=0\n[DailySechedule]\n";
    const std::string weekly = "SecheduleTime=02:00:00\nSecheduleFlag=1\n[WeeklySechedule]\n";
    const std::string monthly = "SecheduleTime=02:00:00\nSecheduleFlag=2\n[MonthlySechedule]\n";
    const Case cases[] = {
        {"daily at 02:00", daily + "EveryDays=1\n", Wall(2026, 12, 14, 2), "2026-12-15 02:00"},
        {"every 0 days counts as 1", daily + "EveryDays=0\n", Wall(2026, 12, 14, 2),
         "2026-12-15 02:00"},
        {"weekdays after Friday", daily + "EveryWeekday=1\n", Wall(2026, 12, 18, 2),
         "2026-12-21 02:00"},
        {"weekdays from Saturday", daily + "EveryWeekday=1\n", Wall(2026, 12, 19, 10),
         "2026-12-21 02:00"},
        {"2 weeks Mon+Wed after Monday", weekly + "EveryWeeks=2\nDayOfWeek=10\n",
         Wall(2026, 12, 14, 2), "2026-12-16 02:00"},
        {"2 weeks Mon+Wed after Wednesday", weekly + "EveryWeeks=2\nDayOfWeek=10\n",
         Wall(2026, 12, 16, 2), "2026-12-28 02:00"},
        {"every 0 weeks on Monday is next week", weekly + "EveryWeeks=0\nDayOfWeek=2\n",
         Wall(2026, 12, 14, 2), "2026-12-21 02:00"},
        {"day 31 to February", monthly + "MonthScheduleWay=0\nDayOfMonth=31\nDayEveryMonth=1\n",
         Wall(2027, 1, 31, 2), "2027-02-28 02:00"},
        {"day 31 to a leap February",
         monthly + "MonthScheduleWay=0\nDayOfMonth=31\nDayEveryMonth=1\n", Wall(2028, 1, 31, 2),
         "2028-02-29 02:00"},
        {"day 31 back to March", monthly + "MonthScheduleWay=0\nDayOfMonth=31\nDayEveryMonth=1\n",
         Wall(2027, 2, 28, 2), "2027-03-31 02:00"},
        {"last Friday of a month starting Friday",
         monthly + "MonthScheduleWay=1\nWeekOfMonth=4\nWeekDayOfMonth=8\nWeekEveryMonths=1\n",
         Wall(2026, 12, 31, 10), "2027-01-29 02:00"},
        {"daily across the end of summer time",
         "SecheduleTime=12:00:00\nSecheduleFlag=0\n[DailySechedule]\nEveryDays=1\n",
         Wall(2026, 10, 24, 12), "2026-10-25 12:00"},
        {"daily across the start of summer time",
         "SecheduleTime=12:00:00\nSecheduleFlag=0\n[DailySechedule]\nEveryDays=1\n",
         Wall(2026, 3, 28, 12), "2026-03-29 12:00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Options(c.options);
        EXPECT_EQ(NextAfter(c.base), c.next);
    }
}

TEST_F(ScheduleTest, TodayCountsOnlyWhenAllowedAndTheTimeIsStillAhead)
{
    Options("SecheduleTime=20:00:00\nSecheduleFlag=0\n[DailySechedule]\nEveryDays=3\n");
    EXPECT_EQ(NextAfter(Wall(2026, 12, 14, 10), 1, 1), "2026-12-14 20:00");
    EXPECT_EQ(NextAfter(Wall(2026, 12, 14, 10), 1, 0), "2026-12-17 20:00");
    EXPECT_EQ(NextAfter(Wall(2026, 12, 14, 21), 1, 1), "2026-12-17 20:00");
}

TEST_F(ScheduleTest, AKindOfDayWithoutMaskKeepsTheStoredTime)
{
    Options("SecheduleTime=02:00:00\nSecheduleFlag=2\n[MonthlySechedule]\nMonthScheduleWay=1\n"
            "WeekDayOfMonth=12\n");
    schedule->WriteNextScheduleDateTime(12345);
    schedule->BeginThread();
    schedule->WriteLatestRunDateTime(At(Wall(2026, 12, 14, 2)));
    EXPECT_EQ(schedule->ReComputeNextScheduleTime(0, 0), 12345);
    EXPECT_EQ(schedule->ReadNextScheduleDateTime(), 12345);
    EXPECT_EQ(Count("schedule time"), 0u);
}

TEST_F(ScheduleTest, WeekdaysOfTheMonth)
{
    // December 2026 begins on a Tuesday and ends on a Thursday.
    EXPECT_EQ(CVykBackupSchedule::GetWeekdayOfMonth(0, 6, 12, 2026, 1), 4);  // 1st Friday
    EXPECT_EQ(CVykBackupSchedule::GetWeekdayOfMonth(4, 4, 12, 2026, 1), 30); // last Wednesday
    EXPECT_EQ(CVykBackupSchedule::GetWeekdayOfMonth(4, 6, 12, 2026, 1), 25); // last Friday
    EXPECT_EQ(CVykBackupSchedule::GetWeekdayOfMonth(3, 0, 12, 2026, 5), 4);  // 4th weekday
    EXPECT_EQ(CVykBackupSchedule::GetWeekdayOfMonth(4, 0, 12, 2026, 5), 31); // last weekday
    EXPECT_EQ(CVykBackupSchedule::GetWeekdayOfMonth(0, 0, 12, 2026, 2), 5);  // 1st weekend day
    EXPECT_EQ(CVykBackupSchedule::GetWeekdayOfMonth(4, 0, 12, 2026, 2), 27); // last weekend day
    EXPECT_EQ(CVykBackupSchedule::GetDaysInMonth(2, 1900), 28);
    EXPECT_EQ(CVykBackupSchedule::GetDaysInMonth(2, 2000), 29);
    EXPECT_EQ(CVykBackupSchedule::GetDaysInMonth(12, 2026), 31);
}

TEST_F(ScheduleTest, PassesStartDueRunsAndSkipWhatShouldNotRun)
{
    Options("SecheduleTime=02:00:00\nSecheduleFlag=0\n[DailySechedule]\nEveryDays=1\n");
    const int64_t next = At(Wall(2026, 12, 15, 2));
    schedule->WriteNextScheduleDateTime(next);
    schedule->BeginThread();

    // The first pass only takes the last-run time.
    clock.now = At(Wall(2026, 12, 14, 12));
    schedule->RunPass();
    EXPECT_EQ(schedule->ReadLatestRunDateTime(), clock.now);

    // Not yet due.
    clock.now = next - 60;
    schedule->RunPass();
    EXPECT_EQ(starts, 0);

    // Held by the sign-in, or disabled: nothing starts.
    clock.now = next + 60;
    schedule->SetUpdateHold(true);
    schedule->RunPass();
    schedule->SetUpdateHold(false);
    velmo::platform::WriteIniString(ini, u"secheduling", u"EnableSecheduled", u"FALSE");
    schedule->RunPass();
    EXPECT_EQ(starts, 0);

    // Due: started, the run announced and the next day computed.
    velmo::platform::WriteIniString(ini, u"secheduling", u"EnableSecheduled", u"TRUE");
    schedule->RunPass();
    EXPECT_EQ(starts, 1);
    EXPECT_EQ(Count("schedule begin"), 1u);
    EXPECT_EQ(schedule->ReadLatestRunDateTime(), next);
    EXPECT_EQ(WallText(clock.ToWall(schedule->ReadNextScheduleDateTime())), "2026-12-16 02:00");

    schedule->SetScheduleState(kScheduleHeld); // as the run's end does

    // Refused: the schedule waits, and the end of the blocking run brings it 30 s ahead.
    refuse = true;
    clock.now = At(Wall(2026, 12, 16, 2)) + 5;
    schedule->RunPass();
    EXPECT_EQ(starts, 2);
    EXPECT_TRUE(schedule->IsWaiting());
    EXPECT_EQ(schedule->GetScheduleState(), kScheduleHeld);
    clock.now += 600;
    schedule->StartTheWaitScheduleTask();
    EXPECT_EQ(schedule->ReadNextScheduleDateTime(), clock.now + 30);
    refuse = false;
    clock.now += 30;
    schedule->RunPass();
    EXPECT_EQ(starts, 3);
    EXPECT_FALSE(schedule->IsWaiting());

    // Missed by more than half a day: skipped, the next one computed from it.
    const int64_t missed = schedule->ReadNextScheduleDateTime();
    clock.now = missed + CVykBackupSchedule::kHalfDay + 1;
    schedule->RunPass();
    EXPECT_EQ(starts, 3);
    EXPECT_EQ(schedule->ReadLatestRunDateTime(), missed);
    EXPECT_GT(schedule->ReadNextScheduleDateTime(), missed);

    // The clock set back before the last run: the last run becomes now.
    clock.now = At(Wall(2026, 12, 1, 12));
    schedule->RunPass();
    EXPECT_EQ(schedule->ReadLatestRunDateTime(), clock.now);
    EXPECT_EQ(starts, 3);
}

TEST_F(ScheduleTest, AnEmptyTimeOfDayIsWrittenAsMidnight)
{
    Options("SecheduleTime=\nSecheduleFlag=0\n");
    schedule->BeginThread();
    clock.now = At(Wall(2026, 12, 14, 12));
    schedule->RunPass();
    EXPECT_EQ(velmo::platform::ToUtf8(
                  velmo::platform::ReadIniString(ini, u"secheduling", u"SecheduleTime", u"x")),
              "00:00:00");
}

// The stored next time is on the clock scale, which moves with the zone. Worked out under one
// zone's rules and read under others (the service started again in another zone, or the zone
// changed while it ran), the run keeps the schedule's local time of day: a monthly run on the
// 1st at 23:56 set in Los Angeles would otherwise come on the 3rd at 09:56 in Tokyo.
TEST_F(ScheduleTest, TheNextRunKeepsItsLocalTimeWhenTheZoneChanges)
{
    struct Case {
        const char* what;
        const char* first;
        const char* second;
        std::string options;
        int64_t setAt, laterAt; // wall times, in the first zone and in the second
        const char* nextFirst;
        const char* nextSecond;
    };
    const Case cases[] = {
        {"Los Angeles to Tokyo", "America/Los_Angeles", "Asia/Tokyo",
         "SecheduleTime=23:56:00\nSecheduleFlag=2\n[MonthlySechedule]\nMonthScheduleWay=0\n"
         "DayOfMonth=1\nDayEveryMonth=1\n",
         Wall(2026, 12, 15, 10), Wall(2026, 12, 20, 12), "2027-01-01 23:56", "2027-01-01 23:56"},
        {"daylight-saving time taken up", "EST5", "EST5EDT,M3.2.0,M11.1.0",
         "SecheduleTime=02:00:00\nSecheduleFlag=0\n[DailySechedule]\nEveryDays=1\n",
         Wall(2026, 7, 1, 10), Wall(2026, 7, 1, 12), "2026-07-02 02:00", "2026-07-02 02:00"},
        {"the same zone keeps a run due now", "Asia/Tokyo", "Asia/Tokyo",
         "SecheduleTime=02:00:00\nSecheduleFlag=0\n[DailySechedule]\nEveryDays=1\n",
         Wall(2026, 7, 1, 1), Wall(2026, 7, 1, 2, 30), "2026-07-01 02:00", "2026-07-01 02:00"},
    };
    for (const Case& c : cases) {
        for (const bool restarted : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (restarted ? ", restarted" : ", running"));
            setenv("TZ", c.first, 1);
            tzset();
            std::ofstream(ini) << "[secheduling]\nEnableSecheduled=TRUE\n" << c.options;
            // Set as the options page does: from now, today allowed.
            clock.now = At(c.setAt);
            schedule->WriteLatestRunDateTime(clock.now);
            ASSERT_EQ(WallText(clock.ToWall(schedule->ReComputeNextScheduleTime(1, 1))),
                      c.nextFirst);

            setenv("TZ", c.second, 1);
            tzset();
            clock.now = At(c.laterAt);
            if (restarted) {
                ScheduleLinks links;
                links.iniPath = ini;
                links.clock = &clock;
                clock.blocking = true;
                clock.waiting.Reset();
                CVykBackupSchedule again(events, links);
                again.StartUp();
                ASSERT_TRUE(clock.waiting.WaitFor(60000)); // stopped once it waits, as above
                again.ShutDown();
                clock.blocking = false;
            } else {
                schedule->RunPass();
            }
            EXPECT_EQ(WallText(clock.ToWall(schedule->ReadNextScheduleDateTime())), c.nextSecond);
            EXPECT_EQ(starts, 0);
        }
    }
}

TEST_F(ScheduleTest, TheThreadStartsAndStops)
{
    Options("SecheduleTime=02:00:00\n");
    clock.blocking = true;
    schedule->StartUp();
    // Asked to stop while it waits, the thread ends within the short shut-down bound; its first
    // pass may take longer than that on a loaded machine, so the stop comes once it waits.
    ASSERT_TRUE(clock.waiting.WaitFor(60000));
    schedule->ShutDown();
    schedule->ShutDown();
    EXPECT_EQ(Count("record Release Schedule Manager work Thired exception"), 0u);
}

} // namespace
