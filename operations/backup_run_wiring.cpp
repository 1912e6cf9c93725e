/*
 * Fills the callback tables through which the backup run, its stages, the upload side, the
 * schedule, the speed detector and the restore reach one another. Each function stores small
 * lambdas that forward to one object, so the two sides meet in the tables and not in direct calls.
 * The lambdas hold references, so the wired objects must outlive the tables.
 * BackupRunSignIn::LiveFigures differs: it converts the run's statistics into the counters the
 * sign-in reads.
 */
#include "operations/backup_run_wiring.h"

#include "catalogue/speed_detector.h"
#include "operations/backup_package_manager.h"
#include "operations/scanning_manager.h"
#include "operations/zip_package.h"
#include "server/http_transport.h"
#include "server/network_manager.h"
#include "server/transfer_manager.h"

void BackupRunStageLinks(BackupRunStages& stages, CScanningManager& scanning,
                         CBackupPackageManager& packaging, CBackupUploadManager& upload,
                         COnlineTransferManager& transfer, COnlineNetworkManager& network,
                         const std::string& dataFolder)
{
    stages.startScanning = [&scanning] { return scanning.StartScanningBackupFiles(); };
    stages.stopScanning = [&scanning] { scanning.Stop(); };
    stages.scanState = [&scanning] { return scanning.GetScanState(); };
    stages.resumePackaging = [&packaging] {
        // The stop word and the abort flag go back to their running values before the event is
        // set, so code that wakes on the event no longer finds the marks stopPackaging left.
        packaging.SetStopWord(kPackagingRun);
        packaging.Progress().SetAbort(false);
        packaging.SetResumeEvent();
        packaging.ResetPackagedCount();
    };
    stages.stopPackaging = [&packaging] {
        // Both stop marks are in place before the wake, so a disk space wait that ends here finds
        // the stop and not a reason to go on. Unlike wakePackaging, the wake is sent without
        // asking whether anything waits.
        packaging.SetStopWord(kPackagingStopped);
        packaging.Progress().SetAbort(true);
        packaging.ResetPackagedCount();
        packaging.WakeDiskSpaceWait();
    };
    stages.wakePackaging = [&packaging] {
        if (packaging.IsWaitingForDiskSpace())
            packaging.WakeDiskSpaceWait();
    };
    // The folder is captured by value: the parameter is a reference and may be gone by the time
    // the stage is called.
    stages.deletePackages = [dataFolder] { Util_DeleteTempZipFiles(dataFolder); };
    stages.pauseUploadJobs = [&upload] { return upload.PauseBackupJob(); };
    stages.uploadProgress = [&transfer](std::vector<CBackupUploadInfo>& progress) {
        transfer.GetAllProgress(progress);
    };
    stages.uploadSpeed = [&transfer] { return transfer.GetTotalSpeed(); };
    stages.closeNetworkSocket = [&network] { network.Util_CloseSocket(); };
}

void BackupRunUploadLinks(BackupUploadLinks& links, CBackupOperationManager& run,
                          CBackupPackageManager& packaging)
{
    // The run's answer is handed back unchanged, so the upload side acts on the run's own verdict.
    links.reportPackageInfo = [&run](const CBackupFileInfoItem& item) {
        return run.ReportPackageInfo(item);
    };
    links.reportBackupInfo = [&run](const CBackupFileInfoItem& item) {
        return run.ReportBackupInfo(item);
    };
    links.isRunStopping = [&run] { return run.IsRunStopping(); };
    links.holdPackaging = [&packaging] { packaging.HoldPackaging(); };
    links.releasePackaging = [&packaging] { packaging.ReleasePackaging(); };
}

UploadOperationLinks BackupRunOperationLinks(CBackupOperationManager& run)
{
    // Only storeBackupJobs is set here; other members of the struct keep their defaults.
    UploadOperationLinks links;
    links.storeBackupJobs = [&run](const CUploadJob& job, int32_t index, int32_t blockSize,
                                   const std::u16string& versionValue) {
        return run.StoreBackupJobs(job, index, blockSize, versionValue);
    };
    return links;
}

void BackupRunPersistHooks(PersistOperationHooks& hooks, CBackupOperationManager& run)
{
    hooks.backupCurrentZipSize = [&run] { return run.CurrentZipSize(); };
    // The hook can only raise the mark. Clearing it is left to the run.
    hooks.resumeDataDamaged = [&run] { run.SetResumeDataInconsistent(true); };
}

ResumeCounters BackupRunSignIn::LiveFigures()
{
    // As the status page reads the progress: files whole and the current one's share.
    const BACKUPOPSTATISTICS s = m_run.WatchCurrentStatistics();
    ResumeCounters figures;
    figures.successCount = s.m_dwCompletedCount;
    figures.totalCount = s.m_dwTotalCount;
    // Bytes include the part of the file in progress, while the count takes completed files only:
    // 500 bytes done and 120 of the current file give 620, with the count unchanged.
    figures.successSize = s.m_ullDoneSize + s.m_ullCurrentFileDoneSize;
    figures.totalSize = s.m_ullTotalSize;
    return figures;
}

void BackupRunPausedSource(CBackupOperationManager& run)
{
    // The reference to the run stays behind after this call returns, so the run has to live as
    // long as the source can be asked.
    SetBackupPausedSource([&run] { return run.IsPauseInForce(); });
}

void BackupRunScheduleLinks(BackupRunStages& stages, ScheduleLinks& scheduleLinks,
                            CBackupOperationManager& run, CVykBackupSchedule& schedule)
{
    // scheduleWait marks a start as waiting and holds the schedule, while scheduleHold only holds
    // it. startWaitScheduleTask acts on that mark alone, so after a plain hold it does nothing.
    stages.scheduleWait = [&schedule] { schedule.WaitForBlockingOperation(); };
    stages.scheduleHold = [&schedule] { schedule.SetScheduleState(kScheduleHeld); };
    stages.startWaitScheduleTask = [&schedule] { schedule.StartTheWaitScheduleTask(); };
    stages.clearScheduleWaiting = [&schedule] { schedule.SetWaiting(false); };
    // The schedule's RunPass takes a result of 1 as started; with another value the waiting mark
    // stays set.
    scheduleLinks.startBackup = [&run] { return run.StartScheduledBackup(true); };
}

void BackupRunSpeedLinks(BackupRunStages& stages, SpeedStatisticsSource& source,
                         CBackupOperationManager& run, SpeedDetector& detector)
{
    constexpr uint32_t kBackupMode = 2;
    source.watchBackup = [&run] { return run.WatchCurrentStatistics(); };
    stages.startSpeedDetector = [&detector] { detector.StartUp(kBackupMode); };
    stages.stopSpeedDetector = [&detector] { detector.Stop(); };
    stages.currentSpeed = [&detector] { return detector.GetCurrentSpeed(); };
    stages.remainingTime = [&detector] { return detector.GetRemainingTime(); };
}

void BackupRunRestoreLinks(RestoreManagerLinks& links, CBackupOperationManager& run)
{
    // The state is fetched at each call and not copied here, so the restore sees the run as it is
    // when it asks.
    links.backupStateWord = [&run] { return run.GetBackupStatus(); };
    links.backupGivenUp = [&run] { run.PausedRunGivenUp(); };
}
