#include "service/control_backup_links.h"
#include "service/control_restore_links.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>

#include "catalogue/history_manager.h"
#include "catalogue/persist_manager.h"
#include "catalogue/speed_detector.h"
#include "operations/backup_operation_manager.h"
#include "operations/backup_schedule.h"
#include "operations/restore_manager_test_support.h"
#include "operations/scanning_manager.h"
#include "platform/hresult.h"

namespace {

TEST(ControlRestoreLinksTest, TheResultCodeIsTakenOnlyWhenSet)
{
    struct Case {
        uint32_t word;
        int32_t hr;
        int32_t code;
        uint32_t after;
    } cases[] = {{3, S_OK, 1, 0}, {2, S_OK, 0, 0}, {0, S_FALSE, -7, 0}, {1, S_FALSE, -7, 1},
                 {4, S_FALSE, -7, 4}};
    for (const Case& c : cases) {
        std::atomic<uint32_t> word{c.word};
        int32_t code = -7;
        EXPECT_EQ(TakeRestoreResultCode(word, code), c.hr) << c.word;
        EXPECT_EQ(code, c.code) << c.word;
        EXPECT_EQ(word.load(), c.after) << c.word;
    }
}

TEST(ControlBackupLinksTest, ScheduleStatesAsTheDesktopSeesThem)
{
    const std::pair<int32_t, int32_t> cases[] = {{0, 0}, {1, 1}, {2, 1}, {3, 2}, {4, 0}, {-1, 0}};
    for (const auto& [state, shown] : cases)
        EXPECT_EQ(ScheduleStateForDesktop(state), shown) << state;
}

// The options' apply step stores "now" on the schedule's scale (UTC fields read as local time),
// whatever the zone: east and west of UTC it differs from the system clock by the offset.
TEST(ControlBackupLinksTest, ApplyingOptionsTakesNowAsTheScheduleDoes)
{
    for (const char* zone : {"GST-4", "EST5"}) {
        SCOPED_TRACE(zone);
        ::setenv("TZ", zone, 1);
        ::tzset();
        TempFolder folder;
        ScheduleLinks scheduleLinks;
        scheduleLinks.iniPath = folder.Path() + "/Options.ini";
        std::ofstream(scheduleLinks.iniPath)
            << "[secheduling]\nEnableSecheduled=TRUE\nSecheduleTime=20:00:00\nSecheduleFlag=0\n";
        RecordingEvents events;
        CVykBackupSchedule schedule(events, scheduleLinks);
        ControlLinks links;
        LinkSchedule(links, schedule);
        ScheduleClock clock;

        const int64_t before = clock.Now();
        links.applyScheduleOptions(1);
        const int64_t after = clock.Now();
        EXPECT_GE(schedule.ReadLatestRunDateTime(), before);
        EXPECT_LE(schedule.ReadLatestRunDateTime(), after);

        // Not reloaded, with the stored next time two days back: a new one from now.
        schedule.WriteNextScheduleDateTime(before - 2 * 86400);
        links.applyScheduleOptions(0);
        const int64_t latest = schedule.ReadLatestRunDateTime();
        const bool fromNow = latest >= before && latest <= clock.Now();
        const bool dayBefore = latest >= before - 86400 && latest <= clock.Now() - 86400;
        EXPECT_TRUE(fromNow || dayBefore) << latest - before;
    }
    ::setenv("TZ", "UTC", 1);
    ::tzset();
}

// Whether the history counted a run as in progress as each of its states was announced (on
// the announcing thread).
class InProgressWhenAnnounced
{
  public:
    void Note(int32_t state, bool inProgress)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_seen[state] = inProgress;
    }
    std::optional<bool> At(int32_t state)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        const auto it = m_seen.find(state);
        return it == m_seen.end() ? std::nullopt : std::optional<bool>(it->second);
    }

  private:
    std::mutex m_lock;
    std::map<int32_t, bool> m_seen;
};

// The history leaves out the newest row while a restore runs, as it does for a backup, and
// shows it by the time the end is announced: a desktop program reads it on that signal.
TEST(ControlRestoreLinksTest, ARestoreIsInProgressFromItsStartToItsEnd)
{
    ControlLinks links;
    InProgressWhenAnnounced announced; // outlives the rig's threads
    RestoreRig rig;
    SpeedDetector speed;
    LinkRestoreManager(links, *rig.manager, speed);
    ASSERT_TRUE(links.runInProgress);
    EXPECT_FALSE(links.runInProgress());
    rig.events.onStatus = [&](int32_t state) { announced.Note(state, links.runInProgress()); };

    rig.WriteList({{u"/home/u/a.txt", "a"}}, velmo::platform::ToUtf16(rig.Destination()));
    ASSERT_EQ(rig.manager->StartRestoreJobsForLotOfFiles(u"{G}", u"box"), 1u);
    ASSERT_TRUE(WaitUntil([&] { return rig.transfer.Order().size() == 1; }));
    EXPECT_TRUE(links.runInProgress());

    rig.transfer.Report(rig.transfer.Order()[0], DOWNLOAD_STATUS_FAILED, 2);
    ASSERT_TRUE(rig.WaitForState(RESTORE_STANDING_BY));
    EXPECT_FALSE(links.runInProgress());
    EXPECT_EQ(announced.At(RESTORE_FINISHED), false) << "the ended run's row hidden at its end";
}

// A backup's row is hidden from its start until its end is announced, whether it finished or
// was cancelled; a paused run's too.
TEST(ControlBackupLinksTest, ABackupIsInProgressUntilItsEndIsAnnounced)
{
    for (const bool cancel : {false, true}) {
        SCOPED_TRACE(cancel ? "cancelled" : "finished");
        ControlLinks links;
        InProgressWhenAnnounced announced; // outlives the manager's threads
        TempFolder folder;
        PersistManager persist(folder.Path(), folder.Path() + "/registry");
        CHistoryManager history(folder.Path());
        RecordingEvents events;
        BackupOperationLinks backupLinks;
        backupLinks.persist = &persist;
        backupLinks.history = &history;
        std::atomic<uint32_t> scan{kScanIdle};
        BackupRunStages stages;
        stages.startScanning = [&] {
            scan = kScanRunning;
            return 1;
        };
        stages.stopScanning = [&] { scan = kScanDone; };
        stages.scanState = [&] { return scan.load(); };
        stages.runReport = [](uint16_t) { return 1; };
        CBackupOperationManager backup(events, backupLinks, stages);
        ScheduleLinks scheduleLinks;
        scheduleLinks.iniPath = folder.Path() + "/Options.ini";
        CVykBackupSchedule schedule(events, scheduleLinks);
        LinkBackupRun(links, backup, schedule);
        events.onStatus = [&](int kind, int32_t state) {
            if (kind == OperationEvents::kBackupStatus)
                announced.Note(state, links.runInProgress());
        };

        ASSERT_EQ(backup.StartUp(), 1);
        ASSERT_EQ(backup.StartBackupOperation(), 1);
        if (cancel) {
            ASSERT_EQ(backup.PauseBackupOperation(), 1);
            scan = kScanDone;
            backup.ScanningDoneNotify();
            ASSERT_EQ(backup.GetBackupStatus(), BACKUP_PAUSED);
            ASSERT_EQ(backup.CancelBackupOperation(), 1);
        } else {
            scan = kScanDone;
            backup.ScanningDoneNotify();
        }
        ASSERT_TRUE(WaitUntil([&] { return backup.GetBackupStatus() == BACKUP_STANDING_BY; }));
        const int32_t end = cancel ? BACKUP_CANCELLED : BACKUP_FINISHED;
        EXPECT_EQ(announced.At(end), false) << "the ended run's row hidden at its end";
        EXPECT_EQ(announced.At(BACKUP_RUNNING), true);
        EXPECT_EQ(announced.At(BACKUP_PAUSED), cancel ? std::optional<bool>(true) : std::nullopt)
            << "a paused run's row is still open";
        backup.ShutDown();
    }
}

} // namespace
