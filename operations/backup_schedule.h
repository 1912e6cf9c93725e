#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "foundation/sync.h"
#include "operations/operation_events.h"
#include "operations/schedule_clock.h"
#include "server/signin_proxy.h"

// What the schedule uses outside itself. Each may be left empty.
struct ScheduleLinks {
    std::string iniPath; // Options.ini of the program folder
    // A scheduled start of a new occurrence (CBackupOperationManager::StartScheduledBackup).
    std::function<int()> startBackup;
    // The sign-in manager's signed-in flag.
    std::function<bool()> isSignedIn;
    ScheduleClock* clock = nullptr; // none: the system clock
};

// The schedule's settings as one pass uses them: the option group as the option page shows it,
// then the schedule's own limits and mappings.
struct ScheduleSettings {
    bool enabled = false;
    int hour = 0, minute = 0, second = 0;
    int flag = 0; // 0 daily, 1 weekly, 2 monthly
    int everyDays = 1;
    bool everyWeekday = false;
    int everyWeeks = 1;
    uint32_t dayOfWeek = 0; // bit 0 Sunday .. bit 6 Saturday
    int monthScheduleWay = 0;
    int dayOfMonth = 1;
    int dayEveryMonth = 1;
    int weekOfMonth = 0;
    uint32_t weekDayMask = 127;
    int weekEveryMonths = 1;
};

// Schedule states.
inline constexpr int32_t kScheduleIdle = 0;
inline constexpr int32_t kScheduleDue = 1;
inline constexpr int32_t kScheduleStarted = 2;
inline constexpr int32_t kScheduleHeld = 3;

// Starts backups on the schedule of Options.ini. Its thread, "VELMOScheduleBackup Thread",
// looks every 30 s whether a run is due, starts it through the backup run, and computes the
// next time; NextScheduleDateTime and LatestRunDataTime live in Options.ini.
//
// Locks: the compute lock before the state lock; the hold lock alone.
class CVykBackupSchedule : public SignInSchedule
{
  public:
    static constexpr uint32_t kPassWaitMs = 30000;
    static constexpr uint32_t kHoldWaitMs = 1000;
    static constexpr uint32_t kShutDownWaitMs = 200;
    static constexpr int64_t kHalfDay = 43200;

    CVykBackupSchedule(OperationEvents& events, ScheduleLinks links);
    ~CVykBackupSchedule() override;
    CVykBackupSchedule(const CVykBackupSchedule&) = delete;
    CVykBackupSchedule& operator=(const CVykBackupSchedule&) = delete;

    void SetLinks(ScheduleLinks links) { m_links = std::move(links); }
    void StartUp();
    void ShutDown();

    int IsScheduleEnabled();
    int IsShowProtectedSysFiles();
    int IsBackupOpenFile();
    ScheduleSettings ReadSettings();

    int64_t ReadLatestRunDateTime();
    int64_t ReadNextScheduleDateTime() override;
    void WriteLatestRunDateTime(int64_t time);
    void WriteNextScheduleDateTime(int64_t time);

    static int GetDaysInMonth(int month, int year);
    // Day of the month of the week-th day of a kind (1 one weekday dayIndex 1..7 Sunday
    // first, 5 a weekday, 2 a weekend day); 0 for none.
    static int GetWeekdayOfMonth(int week, int dayIndex, int month, int year, int kind);

    void SetScheduleState(int32_t state);
    int32_t GetScheduleState();
    int64_t ReComputeNextScheduleTime(int optionsChange, int todayAllowed);
    // The stored next time is a clock-scale value, which the zone's rules place on the wall
    // clock: when they now place it elsewhere than where it was worked out (another zone, or
    // rules with another daylight-saving time), it is worked out again from the rule, from now,
    // as a change of options does. True when it was.
    bool FollowZone();
    int IsScheduleMissed(int64_t now);
    // Now on the schedule's clock scale, as its stored times are.
    int64_t Now() { return Clock().Now(); }

    // The waiting flag: a refused scheduled start waits for the blocking operation.
    void SetWaiting(bool waiting) { m_waiting = waiting; }
    bool IsWaiting() const { return m_waiting.load(); }
    // A refused scheduled start: waiting flag 1 and state 3.
    void WaitForBlockingOperation();
    // A run or restore batch ended: a waiting start follows 30 s later.
    void StartTheWaitScheduleTask();
    // The service signed in: the thread makes its next pass now, not at the end of its wait.
    void LookNow();

    // SignInSchedule
    void SetUpdateHold(bool hold) override;

    // One pass of the thread after its 30 s wait; true when the thread is to end.
    bool RunPass();
    // The first steps of the thread.
    void BeginThread();

    static unsigned ScheduleWorkThreadProc(void* argument);

  private:
    // Waits up to ms for a stop or LookNow; true when the thread is to end.
    bool WaitForPass(uint32_t ms);
    ScheduleClock& Clock() { return m_links.clock != nullptr ? *m_links.clock : m_systemClock; }
    int64_t ReadTime(const char16_t* key);
    void WriteTime(const char16_t* key, int64_t time);
    // Target day of the by-week monthly schedule in a month; 0 none.
    static int TargetDay(const ScheduleSettings& s, int month, int year);

    OperationEvents& m_events;
    ScheduleLinks m_links;
    ScheduleClock m_systemClock;
    CEvent m_wake{CEvent::ResetMode::Manual, true}; // set by a stop and by LookNow
    std::atomic<bool> m_stopping{true};             // set before the stop sets m_wake
    CEvent m_exit{CEvent::ResetMode::Manual, false};
    CECMutex m_stateLock;
    CECMutex m_computeLock;
    CECMutex m_holdLock;
    int32_t m_state = kScheduleIdle; // state lock
    int64_t m_nextTime = 0;          // state lock
    // The next time last written or checked here, and its wall-clock time then; none at start,
    // when the zone it was worked out in is unknown.
    int64_t m_keptNext = 0;     // state lock
    int64_t m_keptNextWall = 0; // state lock
    bool m_nextKept = false;    // state lock
    uint32_t m_hold = 0;             // hold lock
    int64_t m_lastRun = 0;           // the thread's copy
    std::atomic<bool> m_waiting{false};
    uint32_t m_thread = 0;
};
