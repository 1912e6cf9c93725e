/*
 * Keeps the backup schedule: reads its rule from the ini file, works out the next due time and
 * starts the backup from a worker thread once that time has come. The latest and next times are
 * stored in the same file, and a next time is counted from the latest one, so RunPass records an
 * occurrence before it recomputes. Dates are worked out in wall seconds and stored as clock
 * seconds. m_computeLock covers a whole computation, and m_stateLock is taken briefly inside it.
 * StartUp creates the thread, LookNow cuts its wait short and ShutDown ends it.
 */
#include "operations/backup_schedule.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "foundation/thread_lib.h"
#include "platform/ini_file.h"
#include "platform/option_groups.h"
#include "platform/utf16.h"

using velmo::platform::IniTextToInt;
using velmo::platform::ReadIniString;
using velmo::platform::WriteIniString;

namespace
{

// These spellings are the names in the stored file. With a changed one, values already written
// would no longer be found.
constexpr char16_t kSection[] = u"secheduling";
constexpr char16_t kTimeKey[] = u"SecheduleTime";
constexpr char16_t kLatestKey[] = u"LatestRunDataTime";
constexpr char16_t kNextKey[] = u"NextScheduleDateTime";
constexpr int64_t kDay = 86400;

struct WallFields {
    int year, month, day, weekday; // month 1..12, weekday 1 Sunday .. 7 Saturday
    int64_t secondsOfDay;
};

// The input is already shifted to wall time, so gmtime_r only splits it into fields; localtime_r
// would apply the zone a second time.
WallFields FieldsOf(int64_t wall)
{
    const time_t t = static_cast<time_t>(wall);
    struct tm f {
    };
    gmtime_r(&t, &f);
    return {f.tm_year + 1900, f.tm_mon + 1, f.tm_mday, f.tm_wday + 1,
            int64_t{f.tm_hour} * 3600 + f.tm_min * 60 + f.tm_sec};
}

int Between(int value, int low, int high, int otherwise)
{
    return value >= low && value <= high ? value : otherwise;
}

// The month i months after month m of year y.
void MonthAfter(int m, int y, int i, int& month, int& year)
{
    // Months are counted from 0 for the division and from 1 in the result: November (11) plus 3
    // gives 13 % 12 + 1 = 2 and 13 / 12 = 1, February of the next year.
    month = (m + i - 1) % 12 + 1;
    year = y + (m + i - 1) / 12;
}

} // namespace

CVykBackupSchedule::CVykBackupSchedule(OperationEvents& events, ScheduleLinks links)
    : m_events(events), m_links(std::move(links))
{
}

CVykBackupSchedule::~CVykBackupSchedule()
{
    ShutDown();
}

// ---- settings ----

ScheduleSettings CVykBackupSchedule::ReadSettings()
{
    SchedulingOptionsData data;
    ReadOptionSchedulingData(m_links.iniPath, data);
    ScheduleSettings s;
    s.enabled = data.EnableSecheduled != 0;
    // The time of day keeps its own default: a missing key is midnight, not "now".
    const std::string time =
        velmo::platform::ToUtf8(ReadIniString(m_links.iniPath, kSection, kTimeKey, u"00:00:00"));
    // A time that does not give all three numbers becomes midnight as a whole, so a half-read
    // value such as 12:30 is not kept.
    if (std::sscanf(time.c_str(), " %d:%d:%d", &s.hour, &s.minute, &s.second) != 3)
        s.hour = s.minute = s.second = 0;
    s.flag = Between(data.SecheduleFlag, 0, 2, 0);
    // Below 1 the next time can equal the last and one occurrence would run again and again.
    s.everyDays = std::max(1, IniTextToInt(data.EveryDays));
    s.everyWeekday = data.EveryWeekday != 0;
    s.everyWeeks = std::max(1, IniTextToInt(data.EveryWeeks));
    s.dayOfWeek = static_cast<uint32_t>(data.DayOfWeek) & 0x7f;
    s.monthScheduleWay = data.MonthScheduleWay;
    s.dayOfMonth = Between(IniTextToInt(data.DayOfMonth), 1, 31, 1);
    s.dayEveryMonth = Between(IniTextToInt(data.DayEveryMonth), 1, 99, 1);
    // The cast turns a negative number into a huge one, so one comparison sends both ends of the
    // range to 0.
    s.weekOfMonth = static_cast<uint32_t>(data.WeekOfMonth) > 99 ? 0 : data.WeekOfMonth;
    // Bit 0 is Sunday and bit 6 Saturday: 127 is every day, 62 Monday to Friday, 65 the weekend,
    // and the rest single days. TargetDay tells these apart by their number of bits, so a new mask
    // needs a case there too.
    static constexpr uint32_t kMasks[] = {127, 62, 65, 1, 2, 4, 8, 16, 32, 64};
    const auto kind = static_cast<uint32_t>(data.WeekDayOfMonth);
    s.weekDayMask = kind <= 9 ? kMasks[kind] : 0;
    s.weekEveryMonths = Between(IniTextToInt(data.WeekEveryMonths), 1, 99, 1);
    return s;
}

// The file is read at each call, so a changed option takes effect at the next pass without a
// restart.
int CVykBackupSchedule::IsScheduleEnabled()
{
    return ReadSettings().enabled ? 1 : 0;
}

int CVykBackupSchedule::IsShowProtectedSysFiles()
{
    AdvancedOptionsData data;
    ReadOptionAdvancedData(m_links.iniPath, data);
    return data.ShowProtectedSysFiles != 0 ? 1 : 0;
}

int CVykBackupSchedule::IsBackupOpenFile()
{
    AdvancedOptionsData data;
    ReadOptionAdvancedData(m_links.iniPath, data);
    return data.BckupOpenFile != 0 ? 1 : 0;
}

// ---- stored times ----

int64_t CVykBackupSchedule::ReadTime(const char16_t* key)
{
    std::lock_guard<CECMutex> guard(m_stateLock);
    const std::u16string text = ReadIniString(m_links.iniPath, kSection, key, u"");
    const std::string utf8 = velmo::platform::ToUtf8(text);
    // A missing key gives 0, which the callers take as "no time stored".
    return utf8.empty() ? 0 : std::strtoll(utf8.c_str(), nullptr, 10);
}

void CVykBackupSchedule::WriteTime(const char16_t* key, int64_t time)
{
    std::lock_guard<CECMutex> guard(m_stateLock);
    WriteIniString(m_links.iniPath, kSection, key, velmo::platform::ToUtf16(std::to_string(time)));
}

int64_t CVykBackupSchedule::ReadLatestRunDateTime()
{
    return ReadTime(kLatestKey);
}

int64_t CVykBackupSchedule::ReadNextScheduleDateTime()
{
    return ReadTime(kNextKey);
}

void CVykBackupSchedule::WriteLatestRunDateTime(int64_t time)
{
    WriteTime(kLatestKey, time);
}

void CVykBackupSchedule::WriteNextScheduleDateTime(int64_t time)
{
    WriteTime(kNextKey, time);
    // The wall time is kept beside the stored one so that FollowZone can later see whether the
    // same moment reads differently on the clock.
    const int64_t wall = Clock().ToWall(time);
    std::lock_guard<CECMutex> guard(m_stateLock);
    m_keptNext = time;
    m_keptNextWall = wall;
    m_nextKept = true;
}

bool CVykBackupSchedule::FollowZone()
{
    const ScheduleSettings s = ReadSettings();
    const int64_t next = ReadNextScheduleDateTime();
    if (!s.enabled || next <= 0)
        return false;
    const int64_t wall = Clock().ToWall(next);
    bool moved;
    {
        std::lock_guard<CECMutex> guard(m_stateLock);
        // For a time written by this object, the kept wall time is compared and not the time of
        // day. The retry time from StartTheWaitScheduleTask lies off the schedule's time of day
        // and would otherwise count as moved.
        if (m_nextKept && m_keptNext == next) {
            moved = wall != m_keptNextWall;
        } else {
            // Not worked out here: every rule puts a run at the schedule's time of day, so a
            // stored time at another one was worked out under other rules of time.
            const int64_t scheduleOfDay = int64_t{s.hour} * 3600 + s.minute * 60 + s.second;
            // Adding kDay before the second remainder keeps the result within 0..86399 for a
            // negative wall time as well.
            moved = ((wall % kDay) + kDay) % kDay != scheduleOfDay;
        }
        m_keptNext = next;
        m_keptNextWall = wall;
        m_nextKept = true;
    }
    if (!moved)
        return false;
    // From now, today allowed; the stored next time is not cleared first, so a rule without a
    // day (which leaves it as it is) cannot make it due at once.
    WriteLatestRunDateTime(Clock().Now());
    ReComputeNextScheduleTime(1, 1);
    return true;
}

// ---- state ----

void CVykBackupSchedule::SetScheduleState(int32_t state)
{
    std::lock_guard<CECMutex> guard(m_stateLock);
    m_state = state;
}

int32_t CVykBackupSchedule::GetScheduleState()
{
    std::lock_guard<CECMutex> guard(m_stateLock);
    return m_state;
}

void CVykBackupSchedule::SetUpdateHold(bool hold)
{
    std::lock_guard<CECMutex> guard(m_holdLock);
    m_hold = hold ? 1 : 0;
}

void CVykBackupSchedule::WaitForBlockingOperation()
{
    m_waiting = true;
    SetScheduleState(kScheduleHeld);
}

// Does nothing unless a start was marked as waiting. Otherwise the next time becomes 30 seconds
// from now, and the ordinary due check in RunPass makes the new attempt; the mark is cleared there
// once a start succeeds.
void CVykBackupSchedule::StartTheWaitScheduleTask()
{
    if (!m_waiting)
        return;
    WriteNextScheduleDateTime(Clock().Now() + 30);
    m_events.ScheduleTimeChanged();
}

int CVykBackupSchedule::IsScheduleMissed(int64_t now)
{
    const int64_t next = ReadNextScheduleDateTime();
    return now - next > kHalfDay && (now - next) % kDay > kHalfDay ? 1 : 0;
}

// ---- calendar ----

int CVykBackupSchedule::GetDaysInMonth(int month, int year)
{
    if (month > 12)
        month %= 12;
    switch (month) {
    case 1:
    case 3:
    case 5:
    case 7:
    case 8:
    case 10:
    case 12:
        return 31;
    case 4:
    case 6:
    case 9:
    case 11:
        return 30;
    case 2:
        return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0 ? 29 : 28;
    default:
        return 30;
    }
}

// Returns a day of the month, or 0 when the arguments name none. Weeks 0 to 3 mean the first to
// the fourth match, other values the last. Kind 1 looks for the weekday in dayIndex, kind 5 for a
// day from Monday to Friday, kind 2 for a weekend day.
int CVykBackupSchedule::GetWeekdayOfMonth(int week, int dayIndex, int month, int year, int kind)
{
    if (year < 1900 || month < 1 || month > 12)
        return 0;
    const int n = GetDaysInMonth(month, year);
    struct tm first {
    };
    first.tm_year = year - 1900;
    first.tm_mon = month - 1;
    first.tm_mday = 1;
    first.tm_hour = 12;
    const time_t t = timegm(&first);
    struct tm f {
    };
    gmtime_r(&t, &f);
    const int firstDay = f.tm_wday + 1; // 1 Sunday .. 7 Saturday
    // A 30-day month that starts on Monday (2) ends on (1 + 29) % 7 + 1 = 3, a Tuesday.
    const int lastDay = (firstDay - 1 + n - 1) % 7 + 1;
    if (kind == 1) {
        if (dayIndex < 1 || dayIndex > 7)
            return 0;
        // In a month that starts on Wednesday (4), the first Monday (2) is 1 + 5 = day 6. Its
        // fifth would be day 34, so the last Monday is 6 + 21 = 27.
        const int firstX = 1 + (dayIndex - firstDay + 7) % 7;
        if (week >= 0 && week <= 3)
            return firstX + 7 * week;
        const int fifth = firstX + 28;
        return fifth <= n ? fifth : firstX + 21;
    }
    if (kind == 5) {
        // One row per weekday of the 1st, Sunday first, holding the first four working days. A
        // month that starts on Thursday has them on 1, 2, 5 and 6.
        static constexpr int kTable[7][4] = {{2, 3, 4, 5}, {1, 2, 3, 4}, {1, 2, 3, 4}, {1, 2, 3, 6},
                                             {1, 2, 5, 6}, {1, 4, 5, 6}, {3, 4, 5, 6}};
        if (week >= 0 && week <= 3)
            return kTable[firstDay - 1][week];
        return lastDay == 1 ? n - 2 : lastDay == 7 ? n - 1 : n;
    }
    if (kind == 2) {
        static constexpr int kTable[7][4] = {{1, 7, 8, 14},  {6, 7, 13, 14}, {5, 6, 12, 13},
                                             {4, 5, 11, 12}, {3, 4, 10, 11}, {2, 3, 9, 10},
                                             {1, 2, 8, 9}};
        if (week >= 0 && week <= 3)
            return kTable[firstDay - 1][week];
        // Days to step back from the month's end to reach a weekend day: none from Sunday or
        // Saturday, 1 from Monday, up to 5 from Friday.
        static constexpr int kBack[7] = {0, 1, 2, 3, 4, 5, 0};
        return n - kBack[lastDay - 1];
    }
    return 0;
}

// The number of bits in the mask picks the kind of search: 7 any day, 5 working days, 2 the
// weekend, 1 a single weekday. For that one the lowest set bit gives the index: mask 8 has bit 3,
// so 4, Wednesday. An empty mask gives 0.
int CVykBackupSchedule::TargetDay(const ScheduleSettings& s, int month, int year)
{
    const int count = __builtin_popcount(s.weekDayMask);
    if (count == 7)
        return s.weekOfMonth < 4 ? s.weekOfMonth + 1 : GetDaysInMonth(month, year);
    if (count == 5)
        return GetWeekdayOfMonth(s.weekOfMonth, 0, month, year, 5);
    if (count == 2)
        return GetWeekdayOfMonth(s.weekOfMonth, 0, month, year, 2);
    if (count == 1)
        return GetWeekdayOfMonth(s.weekOfMonth, __builtin_ctz(s.weekDayMask) + 1, month, year, 1);
    return 0;
}

// Counts whole days from the latest run to the next occurrence, then sets the time of day.
// optionsChange of 1 lets the day-of-month rule stay in the base month; todayAllowed lets today
// count if its time is still ahead. The result is stored and announced, except when the rule names
// no day.
int64_t CVykBackupSchedule::ReComputeNextScheduleTime(int optionsChange, int todayAllowed)
{
    std::lock_guard<CECMutex> compute(m_computeLock);
    ScheduleClock& clock = Clock();
    const ScheduleSettings s = ReadSettings();
    const int64_t nowWall = clock.ToWall(clock.Now());
    const int64_t nowOfDay = ((nowWall % kDay) + kDay) % kDay;
    const int64_t scheduleOfDay = int64_t{s.hour} * 3600 + s.minute * 60 + s.second;
    const int64_t base = clock.ToWall(ReadLatestRunDateTime());
    const WallFields b = FieldsOf(base);
    const bool today = scheduleOfDay > nowOfDay && todayAllowed != 0;
    const int baseLength = GetDaysInMonth(b.month, b.year);
    // Days to the end of the base month plus the whole months up to the one `months` ahead.
    const auto toMonthAhead = [&](int months, int& month, int& year) {
        // The caller adds the target day to this sum. From 20 January, two months ahead in a
        // common year: 11 days left in January plus 28 in February make 39, and day 5 makes 44,
        // which is 5 March.
        int64_t days = baseLength - b.day;
        for (int i = 1; i < months; ++i) {
            MonthAfter(b.month, b.year, i, month, year);
            days += GetDaysInMonth(month, year);
        }
        MonthAfter(b.month, b.year, months, month, year);
        return days;
    };

    int64_t days = 1;
    if (s.flag == 0) {
        if (s.everyWeekday)
            days = b.weekday == 6 ? 3 : b.weekday == 7 ? 2 : today ? 0 : 1;
        else
            days = today ? 0 : s.everyDays;
    } else if (s.flag == 1) {
        const auto inMask = [&](int weekday) { return (s.dayOfWeek >> (weekday - 1)) & 1u; };
        if (s.dayOfWeek != 0) {
            if (inMask(b.weekday) && today) {
                days = 0;
            } else {
                int found = 0;
                for (int d = b.weekday + 1; d <= 7 && found == 0; ++d)
                    found = inMask(d) ? d : 0;
                if (found != 0) {
                    days = found - b.weekday;
                } else {
                    // No chosen day is left in this week, so the first one of the week everyWeeks
                    // ahead is taken. From Wednesday (4) to Monday (2) with two weeks: 14 + 2 - 4
                    // = 12 days.
                    for (int d = 1; d <= b.weekday && found == 0; ++d)
                        found = inMask(d) ? d : 0;
                    days = 7 * int64_t{s.everyWeeks} + found - b.weekday;
                }
            }
        }
    } else if (s.monthScheduleWay == 0) {
        // A day past the month's end falls on its last day, so 31 means 30 in April. The target
        // month is clamped again below by its own length.
        const int d = std::min(s.dayOfMonth, baseLength);
        if (optionsChange == 1 && d == b.day && today) {
            days = 0;
        } else if (optionsChange == 1 && d > b.day) {
            days = d - b.day;
        } else {
            int month, year;
            days = toMonthAhead(s.dayEveryMonth, month, year);
            days += std::min(s.dayOfMonth, GetDaysInMonth(month, year));
        }
    } else {
        const int target = TargetDay(s, b.month, b.year);
        if (target == 0 && __builtin_popcount(s.weekDayMask) != 7) {
            std::lock_guard<CECMutex> guard(m_stateLock);
            return m_nextTime; // no such day: the stored time stays
        }
        if (target == b.day && today) {
            days = 0;
        } else if (target > b.day) {
            days = target - b.day;
        } else {
            int month, year;
            days = toMonthAhead(s.weekEveryMonths, month, year);
            days += TargetDay(s, month, year);
        }
    }
    // The base's own time of day is taken off, so the sum lands on the schedule's time. A base at
    // 10:00, a schedule at 03:00 and one day give 86400 + 10800 - 36000 = 61200 seconds, 17 hours
    // on.
    const int64_t interval = days * kDay + scheduleOfDay - b.secondsOfDay;
    // Converting back only at the end keeps the wall-clock hour even when the zone's offset
    // differs between the two dates.
    const int64_t next = clock.FromWall(base + interval);
    WriteNextScheduleDateTime(next);
    {
        std::lock_guard<CECMutex> guard(m_stateLock);
        m_nextTime = next;
    }
    m_events.ScheduleTimeChanged();
    return next;
}

// ---- the thread ----

void CVykBackupSchedule::StartUp()
{
    if (m_thread != 0)
        return;
    SetScheduleState(kScheduleIdle);
    {
        const int64_t next = ReadNextScheduleDateTime();
        std::lock_guard<CECMutex> guard(m_stateLock);
        m_nextTime = next;
    }
    FollowZone(); // the service may start in another zone than the one that stored the time
    // Events and flag are reset before the thread exists; done later, this could wipe out a stop
    // that had already been asked for.
    m_wake.Reset();
    m_stopping = false;
    m_exit.Reset();
    const uint32_t id = ThreadLib::Create(ScheduleWorkThreadProc, this, [this] {
        // The flag goes up before the wake because WaitForPass reads it after waking. The other
        // way round, the thread could take a stop for a LookNow.
        m_stopping = true;
        m_wake.Set();
    });
    if (id == 0)
        return;
    ThreadLib::SetName(u"VELMOScheduleBackup Thread", id);
    m_thread = id;
    if (!ThreadLib::Resume(id)) {
        ThreadLib::Kill(id, 0);
        // With the id back at 0, a later StartUp can try again.
        m_thread = 0;
    }
}

void CVykBackupSchedule::LookNow()
{
    m_wake.Set();
}

// True means the thread must end; a timeout and a LookNow both give false.
bool CVykBackupSchedule::WaitForPass(uint32_t ms)
{
    if (!Clock().WaitForWake(m_wake, ms))
        return false;
    if (m_stopping)
        return true;
    // LookNow's wake: taken back for the next wait. A stop that came meanwhile set m_stopping
    // before its wake, so it is seen below or at the next wait.
    m_wake.Reset();
    return m_stopping;
}

void CVykBackupSchedule::ShutDown()
{
    m_stopping = true;
    m_wake.Set();
    if (m_thread == 0)
        return;
    // The thread sets m_exit as its last step. If that does not come within the limit, the error
    // is recorded and the thread killed, so that the join below has an end to wait for.
    if (!m_exit.WaitFor(kShutDownWaitMs)) {
        m_events.EventRecord("Release Schedule Manager work Thired exception",
                             OperationEvents::kEventError);
        ThreadLib::Kill(m_thread, 0);
    }
    ThreadLib::Join(m_thread, kShutDownWaitMs);
    m_thread = 0;
}

unsigned CVykBackupSchedule::ScheduleWorkThreadProc(void* argument)
{
    auto* self = static_cast<CVykBackupSchedule*>(argument);
    self->BeginThread();
    for (;;) {
        {
            const int64_t next = self->ReadNextScheduleDateTime();
            std::lock_guard<CECMutex> guard(self->m_stateLock);
            self->m_nextTime = next;
        }
        if (self->WaitForPass(kPassWaitMs))
            break;
        if (self->RunPass())
            break;
    }
    self->m_exit.Set();
    return 1;
}

void CVykBackupSchedule::BeginThread()
{
    // Without a latest time, ReComputeNextScheduleTime would count from 0, the start of 1970.
    if (ReadLatestRunDateTime() <= 0)
        WriteLatestRunDateTime(Clock().Now());
    m_lastRun = 0;
    const int64_t next = ReadNextScheduleDateTime();
    std::lock_guard<CECMutex> guard(m_stateLock);
    m_nextTime = next;
    m_state = kScheduleIdle;
}

// One look at the schedule; true ends the thread. Each branch that changes the stored times
// returns at once, and the next pass judges the new ones afresh.
bool CVykBackupSchedule::RunPass()
{
    bool held;
    {
        std::lock_guard<CECMutex> guard(m_holdLock);
        held = m_hold != 0;
    }
    if (held)
        return WaitForPass(kHoldWaitMs);
    if (!IsScheduleEnabled())
        return false;
    if (GetScheduleState() == kScheduleHeld)
        SetScheduleState(kScheduleIdle);
    const auto stored = velmo::platform::LoadIniFile(m_links.iniPath).Get(kSection, kTimeKey);
    // Only a key that is present but empty is rewritten; a missing one already reads as midnight.
    if (stored && stored->empty())
        WriteIniString(m_links.iniPath, kSection, kTimeKey, u"00:00:00");
    if (FollowZone())
        return false;

    const int64_t now = Clock().Now();
    // The first pass after BeginThread, or a clock set back behind the last run. Both only take
    // the present as the new base; a due time is judged from the next pass on.
    if (m_lastRun == 0 || now < m_lastRun) {
        m_lastRun = now;
        WriteLatestRunDateTime(now);
        return false;
    }
    const int64_t next = ReadNextScheduleDateTime();
    if (next == 0) {
        ReComputeNextScheduleTime(0, 0);
        return false;
    }
    // Too late to run: the occurrence is skipped, and the missed time becomes the base. After
    // several missed days, each pass moves on by one occurrence until the next time is recent
    // enough or ahead.
    if (now > next + kHalfDay) {
        m_lastRun = next;
        WriteLatestRunDateTime(next);
        ReComputeNextScheduleTime(0, 0);
        return false;
    }
    // With no sign-in check linked, the user counts as signed in. While signed out, the due time
    // stays as it is and is tried at each pass until it is more than kHalfDay old.
    const bool signedIn = !m_links.isSignedIn || m_links.isSignedIn();
    if (now >= next && GetScheduleState() != kScheduleStarted && signedIn) {
        SetScheduleState(kScheduleDue);
        // Set before the call, so that a hold put on by WaitForBlockingOperation during it is not
        // overwritten.
        SetScheduleState(kScheduleStarted);
        if (m_links.startBackup && m_links.startBackup() == 1) {
            m_events.ScheduleBegin();
            m_waiting = false;
        }
        // The occurrence is used up even if the start was refused. A refused one comes back
        // through StartTheWaitScheduleTask, not through this due time.
        m_lastRun = next;
        WriteLatestRunDateTime(next);
        ReComputeNextScheduleTime(0, 0);
        return false;
    }
    // Leaves the started state once the last occurrence is more than kHalfDay old; until the state
    // changes, the check above starts nothing.
    if (m_lastRun + kHalfDay < now)
        SetScheduleState(kScheduleIdle);
    return false;
}
