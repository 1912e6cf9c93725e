/*
 * Fills one progress record for a backup, a restore or an update download, chosen by type 0, 1 or
 * 2, from callbacks the caller supplies. Restore and download share the record's restore fields,
 * so each first translates its own state numbers into a common range of status codes. A missing
 * main callback fails the call, while the speed callbacks are optional.
 */
#include "service/progress_snapshot.h"

#include "platform/hresult.h"

// States 0 to 3 become 16 to 19, so 2 gives 18; anything else, negative values included, gives 0.
uint32_t RestoreProgressStatus(int32_t state)
{
    return state >= 0 && state <= 3 ? 16 + static_cast<uint32_t>(state) : 0;
}

// The download numbers its states in another order, so they are mapped one by one: 3, 4 and 1 land
// on the restore codes 16, 17 and 18, while 5 and 6 get codes that no restore state produces.
uint32_t DownloadProgressStatus(int32_t state)
{
    switch (state) {
    case 1:
        return 18;
    case 3:
        return 16;
    case 4:
        return 17;
    case 5:
        return 28;
    case 6:
        return 22;
    default:
        return 0;
    }
}

namespace {

// A source that is not set leaves its field as it was.
void FillSpeed(CProgressBarData& data, const ProgressSources& sources)
{
    if (sources.currentSpeed)
        data.m_ullCurrentSpeed = sources.currentSpeed();
    if (sources.remainingTime)
        data.m_ullRemainingTime = sources.remainingTime();
    if (sources.waitingForServer)
        data.m_dwWaitingForServer = sources.waitingForServer() ? 1 : 0;
}

} // namespace

int32_t FillProgressBarData(CProgressBarData& data, int32_t type, int32_t& extra,
                            const ProgressSources& sources)
{
    switch (type) {
    case 0:
        if (!sources.backup)
            return E_FAIL;
        sources.backup(data);
        // Runs after the backup callback, so a speed source that is set has the last word on its
        // field; the three flags below are likewise cleared whatever the callback wrote.
        FillSpeed(data, sources);
        data.m_dwComputerDeletedFlag = 0;
        data.m_dwNoEnoughSpaceFlag = 0;
        data.m_dwComputerExpiredFlag = 0;
        return S_OK;
    case 1: {
        if (!sources.restore)
            return E_FAIL;
        RestoreProgress progress;
        sources.restore(progress);
        data.m_strCurRestoreFilePath = progress.currentFilePath;
        data.m_dwRestoreStatus = RestoreProgressStatus(progress.state);
        data.m_ullRestoreTotalSize = progress.totalSize;
        data.m_ullRestoreDoneSize = progress.doneSize;
        data.m_ullRestoreCompressedSize = progress.compressedSize;
        data.m_ullCurRestoreFileSize = progress.currentFileSize;
        data.m_ullCurRestoreFileDoneSize = progress.currentDoneSize;
        data.m_dwRestoreFileCount = progress.totalCount;
        data.m_dwRestoreCompleteCount = progress.completeCount;
        data.m_dwRestoreStoppedCount = progress.stoppedCount;
        data.m_dwRestoreFailedCount = progress.failedCount;
        data.m_dwNoPermissionToWriteFlag = progress.noPermissionToWrite;
        // A restore that failed for lack of disk space says so.
        data.m_dwNoEnoughSpaceFlag = progress.noEnoughSpace;
        // Written for a restore only; the other types leave the caller's value alone.
        extra = static_cast<int32_t>(progress.cancelAccepted);
        FillSpeed(data, sources);
        return S_OK;
    }
    case 2: {
        if (!sources.download)
            return E_FAIL;
        UpdateDownloadStatus status;
        if (!sources.download(status))
            return S_OK; // no update job: every field stays 0
        // The package's size as the sign-in announced it, and the bytes received so far.
        data.m_strCurRestoreFilePath = status.path;
        data.m_dwRestoreStatus = DownloadProgressStatus(status.status);
        data.m_ullRestoreTotalSize = status.totalSize;
        data.m_ullRestoreDoneSize = status.doneBytes;
        // The package counts both as the whole job and as the current file, so both pairs of sizes
        // get the same numbers: 400 of 1000 bytes shows as 400 of 1000 in each.
        data.m_ullCurRestoreFileSize = status.totalSize;
        data.m_ullCurRestoreFileDoneSize = status.doneBytes;
        data.m_dwRestoreFileCount = status.fileCount;
        data.m_dwRestoreCompleteCount = status.completed;
        data.m_dwRestoreStoppedCount = status.stopped;
        data.m_dwRestoreFailedCount = status.failed;
        return S_OK;
    }
    default:
        // An unknown type is no error: the call succeeds and changes nothing.
        return S_OK;
    }
}
