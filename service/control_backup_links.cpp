/*
 * Fills the control interface's backup and schedule entries with small lambdas that translate its
 * plain integers into calls on the two managers. The lambdas hold references, so both objects must
 * outlive the last call made through the links. Linking the backup run links the schedule too,
 * while the schedule can also be linked alone.
 */
#include "service/control_backup_links.h"

#include "operations/backup_operation_manager.h"
#include "operations/backup_schedule.h"

namespace {

constexpr int64_t kHalfDaySeconds = 43200;
constexpr int64_t kDaySeconds = 86400;

} // namespace

int32_t ScheduleStateForDesktop(int32_t state)
{
    if (state == 1 || state == 2)
        return 1;
    return state == 3 ? 2 : 0;
}

void LinkBackupRun(ControlLinks& links, CBackupOperationManager& backup,
                   CVykBackupSchedule& schedule)
{
    links.backupStateWord = [&backup] { return static_cast<uint32_t>(backup.GetBackupStatus()); };
    links.startBackup = [&backup] { backup.StartBackupCmd(kBackupCmdStart); };
    links.stopBackup = [&backup](int32_t type) {
        return backup.StartBackupCmd(type == 1 ? kBackupCmdCancel : kBackupCmdPause);
    };
    links.progress.backup = [&backup](CProgressBarData& data) { backup.GetBackupProgress(data); };
    links.backupRestorePointTime = [&backup]() -> std::optional<int64_t> {
        if (backup.IsAllFilesHandled() == 1)
            return std::nullopt;
        return static_cast<int64_t>(backup.GetRestorePointTime());
    };
    // An ended run has its history row written before its end is announced.
    AddRunInProgress(links, [&backup] {
        const int32_t state = backup.GetBackupStatus();
        // Paused is not among these three states, so a paused run still counts as in progress.
        return state != BACKUP_STANDING_BY && state != BACKUP_FINISHED && state != BACKUP_CANCELLED;
    });
    LinkSchedule(links, schedule);
}

void LinkSchedule(ControlLinks& links, CVykBackupSchedule& schedule)
{
    links.scheduleState = [&schedule] { return ScheduleStateForDesktop(schedule.GetScheduleState()); };
    links.nextScheduleTime = [&schedule] { return schedule.ReadNextScheduleDateTime(); };
    links.applyScheduleOptions = [&schedule](int32_t reload) {
        const int64_t current = schedule.Now();
        if (reload != 0) {
            schedule.WriteLatestRunDateTime(current);
            schedule.WriteNextScheduleDateTime(current);
            return schedule.ReComputeNextScheduleTime(1, reload);
        }
        const int64_t next = schedule.ReadNextScheduleDateTime();
        // A next time still ahead gives a negative difference and is kept, as is one up to twelve
        // hours past: two hours late is 7200, within 43200, while two days late is 172800 and goes
        // on.
        if (current - next <= kHalfDaySeconds)
            return next;
        if (schedule.IsScheduleMissed(current)) {
            schedule.WriteLatestRunDateTime(current);
            return schedule.ReComputeNextScheduleTime(1, 1);
        }
        // Both stored times are set one day back before the recomputation, so the old values are
        // gone when it runs.
        schedule.WriteLatestRunDateTime(current - kDaySeconds);
        schedule.WriteNextScheduleDateTime(current - kDaySeconds);
        return schedule.ReComputeNextScheduleTime(1, 0);
    };
}
