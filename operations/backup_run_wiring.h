#pragma once

#include <string>

#include "catalogue/persist_manager.h"
#include "operations/backup_operation_manager.h"
#include "operations/backup_schedule.h"
#include "operations/restore_manager.h"
#include "server/backup_upload_manager.h"
#include "server/signin_proxy.h"
#include "server/transfer_settings.h"

class CScanningManager;
class CBackupPackageManager;
class COnlineTransferManager;
class COnlineNetworkManager;
class CVykBackupSchedule;
class SpeedDetector;
struct SpeedStatisticsSource;

// How the backup run reaches its stages: the scanner, the packaging, the upload side and the
// network manager (dataFolder holds the packages).
void BackupRunStageLinks(BackupRunStages& stages, CScanningManager& scanning,
                         CBackupPackageManager& packaging, CBackupUploadManager& upload,
                         COnlineTransferManager& transfer, COnlineNetworkManager& network,
                         const std::string& dataFolder);

// The backup upload manager's calls into the run: file results, the stop mark and the
// packaging hold.
void BackupRunUploadLinks(BackupUploadLinks& links, CBackupOperationManager& run,
                          CBackupPackageManager& packaging);

// The upload tasks' resume writes.
UploadOperationLinks BackupRunOperationLinks(CBackupOperationManager& run);

// The resume state's reads of the run: the current zip size and the damaged-data mark.
void BackupRunPersistHooks(PersistOperationHooks& hooks, CBackupOperationManager& run);

// The restore's view of the run: its state word, and the paused run it gives up when it takes
// the resume state over.
void BackupRunRestoreLinks(RestoreManagerLinks& links, CBackupOperationManager& run);

// The run as the sign-in sees it.
class BackupRunSignIn : public SignInBackupOperation
{
  public:
    explicit BackupRunSignIn(CBackupOperationManager& run) : m_run(run) {}
    uint32_t StateWord() override { return static_cast<uint32_t>(m_run.GetBackupStatus()); }
    void MarkPaused(uint32_t backupSchedule) override { m_run.MarkPaused(backupSchedule); }
    void Restart(uint32_t backupSchedule) override { m_run.RestartInterruptedRun(backupSchedule); }
    bool FolderFileLost() override { return m_run.IsFolderFileCorrupt(); }
    bool DiskLow() override { return m_run.IsDiskSpaceLow(); }
    ResumeCounters LiveFigures() override;

  private:
    CBackupOperationManager& m_run;
};

// The connect rules' view of a paused run: a pause is requested and no cancel.
void BackupRunPausedSource(CBackupOperationManager& run);

// The schedule and the run, each way: refused scheduled starts wait, the run's end holds or
// brings the schedule forward, and a due time starts a new occurrence.
void BackupRunScheduleLinks(BackupRunStages& stages, ScheduleLinks& scheduleLinks,
                            CBackupOperationManager& run, CVykBackupSchedule& schedule);

// The speed detector measures the run (backup mode) and the progress shows its figures.
void BackupRunSpeedLinks(BackupRunStages& stages, SpeedStatisticsSource& source,
                         CBackupOperationManager& run, SpeedDetector& detector);
