// The backup run's file results: the table of files in flight, the result thread and its
// outcome table, resume items, history rows and progress.

#include "operations/backup_operation_manager.h"

#include <algorithm>

#include "catalogue/history_manager.h"
#include "catalogue/persist_manager.h"
#include "foundation/time_util.h"
#include "operations/backup_package_manager.h"
#include "operations/file_access.h"
#include "operations/scanning_manager.h"
#include "platform/utf16.h"
#include "server/backup_upload_manager.h"

namespace
{

std::u16string TimeText(uint64_t time)
{
    return Util_FormatTimeText(static_cast<int64_t>(time)).value_or(u"");
}

// The UTC calendar fields of the clock now, as the history writes them.
std::u16string UtcNowText()
{
    return TimeText(CurrentRunTime());
}

} // namespace

// ---- the backup table ----

int CBackupOperationManager::AddOneBackupFile(const CBackupFileInfoItem& item)
{
    {
        // Overlapping folders list a file twice; a second copy in flight would end the run
        // early when the first one reports.
        std::lock_guard<CECMutex> guard(m_tableLock);
        if (m_backupTable.count(item.m_strFullPath) != 0)
            return 0;
        m_backupTable.emplace(item.m_strFullPath, std::make_unique<CBackupFileInfoItem>(item));
    }
    uint32_t count;
    uint64_t size;
    {
        std::lock_guard<CECMutex> guard(m_statisticsLock);
        ++m_statistics.m_dwTotalCount;
        m_statistics.m_ullTotalSize += item.m_ullFileSize;
        count = m_statistics.m_dwTotalCount;
        size = m_statistics.m_ullTotalSize;
    }
    // The scan's count is a progress figure that no resume decision reads. The scan does not
    // wait for the persist lock, which an upload holds across its durable writes: a figure it
    // cannot store now is stored by a later file, at the scan's end or by a pause
    // (StoreScanningCount). It goes to the registry at most once per flush interval (and with
    // every pause), not as a durable rewrite per listed file, which paced the whole scan.
    PersistManager& persist = Persist();
    std::unique_lock<CECMutex> guard(persist.GetPersistLock(), std::try_to_lock);
    if (!guard.owns_lock()) {
        m_scanningCountPending = true;
        return 1;
    }
    m_scanningCountPending = false;
    persist.Values().BackupScanningCount = count;
    persist.Values().BackupScanningSize = size;
    const auto now = std::chrono::steady_clock::now();
    if (now - m_lastScanningStore >= PersistManager::kResumeFlushInterval) {
        m_lastScanningStore = now;
        persist.WriteBackupRegister();
    }
    return 1;
}

int CBackupOperationManager::ReportPackageInfo(const CBackupFileInfoItem& item)
{
    return m_resultQueue.Append(std::make_unique<CBackupFileInfoItem>(item)) ? 1 : 0;
}

int CBackupOperationManager::ReportBackupInfo(const CBackupFileInfoItem& item)
{
    return ReportPackageInfo(item);
}

int CBackupOperationManager::RemoveOneBackupFile(std::u16string fullPath)
{
    std::lock_guard<CECMutex> guard(m_tableLock);
    return m_backupTable.erase(fullPath) != 0 ? 1 : 0;
}

size_t CBackupOperationManager::BackupTableSize()
{
    std::lock_guard<CECMutex> guard(m_tableLock);
    return m_backupTable.size();
}

void CBackupOperationManager::Util_ClearBackupTable()
{
    std::lock_guard<CECMutex> guard(m_tableLock);
    m_backupTable.clear();
}

int CBackupOperationManager::IsAllFilesHandled()
{
    std::lock_guard<CECMutex> guard(m_tableLock);
    if (!m_backupTable.empty())
        return 0;
    const uint32_t scan = m_stages.scanState ? m_stages.scanState() : kScanIdle;
    return scan == kScanIdle || scan == kScanDone ? 1 : 0;
}

void CBackupOperationManager::EndCheck()
{
    if (m_scanNotAskedYet && m_scanAsker.load() != std::this_thread::get_id())
        return;
    if (IsAllFilesHandled() != 1)
        return;
    BackupOpChoose();
    m_cancelEvent.Set();
    m_pauseEvent.Set();
}

void CBackupOperationManager::StoreScanningCount()
{
    if (!m_scanningCountPending)
        return;
    uint32_t count;
    uint64_t size;
    {
        std::lock_guard<CECMutex> guard(m_statisticsLock);
        count = m_statistics.m_dwTotalCount;
        size = m_statistics.m_ullTotalSize;
    }
    PersistManager& persist = Persist();
    std::lock_guard<CECMutex> guard(persist.GetPersistLock());
    m_scanningCountPending = false;
    persist.Values().BackupScanningCount = count;
    persist.Values().BackupScanningSize = size;
}

void CBackupOperationManager::ScanningDoneNotify()
{
    StoreScanningCount();
    EndCheck();
}

void CBackupOperationManager::RecordBackupResult(const CBackupFileInfoItem& item, int /*mode*/)
{
    RemoveOneBackupFile(item.m_strFullPath);
    EndCheck();
}

// ---- resume items ----

int CBackupOperationManager::StoreBackupJobs(const CUploadJob& job, int index, int /*blockSize*/,
                                             const std::u16string& versionValue)
{
    std::lock_guard<CECMutex> guard(m_lifecycleLock);
    return Persist().WriteBackupPersistItem(
        job.m_strFilePath, job.m_strSignature, job.GetFileSize(), job.m_dwClientUploadID, index,
        job.m_strPackagePath, job.m_strZipPassword, versionValue, job.m_strUploadText,
        job.m_dwAssetSize, index == kPersistIndexInit ? 1 : 0);
}

int CBackupOperationManager::StoreBackupResult(const CBackupFileInfoItem& item, int index)
{
    CUploadJob job;
    job.m_strFilePath = item.m_strFullPath;
    job.m_strSignature = item.m_strSignature;
    job.m_strPackagePath = item.m_strPackagePath;
    job.m_strZipPassword = item.m_strZipPassword;
    job.m_dwClientUploadID = item.m_dwUploadID;
    job.SetFileSize(item.m_ullFileSize);
    job.m_dwAssetSize = item.m_dwAssetSize;
    job.m_strUploadText = item.m_strUploadText;
    return StoreBackupJobs(job, index, 0, item.m_strVersionValue);
}

// ---- the result thread ----

unsigned CBackupOperationManager::HandleBackupInfoThreadFunc(void* argument)
{
    auto* self = static_cast<CBackupOperationManager*>(argument);
    const int result = self->RunHandleBackupInfo();
    {
        std::lock_guard<std::mutex> guard(self->m_threadLock);
        self->m_resultThread = 0;
    }
    self->m_semResultThreadDone.Set();
    return static_cast<unsigned>(result);
}

int CBackupOperationManager::RunHandleBackupInfo()
{
    // One wake-up for every run of results queued meanwhile, each handled in the order it came.
    std::vector<std::unique_ptr<CBackupFileInfoItem>> items;
    for (;;) {
        items.clear();
        if (!m_resultQueue.DequeueAll(items))
            return 1;
        for (const auto& item : items)
            HandleResult(*item);
    }
}

void CBackupOperationManager::HandleResult(const CBackupFileInfoItem& item)
{
    const auto wakePackaging = [this] {
        if (m_stages.wakePackaging)
            m_stages.wakePackaging();
    };
    const uint32_t code = item.m_dwFailed == 0 ? 0 : item.m_dwErrorCode;
    if (item.m_dwFailed == 0) {
        {
            std::lock_guard<CECMutex> guard(m_statisticsLock);
            ++m_statistics.m_dwCompletedCount;
            m_statistics.m_ullDoneSize += item.m_ullFileSize;
            m_statistics.m_ullDoneZipSize += item.m_dwAssetSize;
        }
        wakePackaging();
        WriteToHistoryFile(item);
        StoreBackupResult(item, kPersistIndexFinished);
        RemoveOneBackupFile(item.m_strFullPath);
        EndCheck();
    } else if (code == BACKUPFILE_STOPPED_BACKUP_FALIED) {
        {
            std::lock_guard<CECMutex> guard(m_statisticsLock);
            ++m_statistics.m_dwStoppedCount;
        }
        wakePackaging();
        if (m_cancelRequested)
            WriteToHistoryFile(item);
        RecordBackupResult(item, 3);
    } else if (code == BACKUPFILE_NOENOUGH_STORAGESPACE) {
        RecordBackupResult(item, 3);
        PauseBackupOperation();
    } else if (code == BACKUPFILE_DELETECOMPUTER) {
        RecordBackupResult(item, 3);
        if (!m_cancelRequested) {
            m_computerDeleted = true;
            m_events.SpecialCase(OperationEvents::kComputerDeleted);
            CancelBackupOperation();
        }
    } else if (code == BACKUPFILE_TOO_LONG_FAILED || code == BACKUPFILE_PACKAGE_TOO_LARGE) {
        // Refused for what it is: failed, and finished for a resumed run, which would only
        // refuse it again.
        {
            std::lock_guard<CECMutex> guard(m_statisticsLock);
            ++m_statistics.m_dwFailedCount;
        }
        wakePackaging();
        StoreBackupResult(item, kPersistIndexInit);
        StoreBackupResult(item, kPersistIndexFinished);
        WriteToHistoryFile(item);
        RemoveOneBackupFile(item.m_strFullPath);
        EndCheck();
    } else if (code == BACKUPFILE_EXPIRED) {
        m_accountExpired = true;
        RemoveOneBackupFile(item.m_strFullPath);
        if (!m_pauseRequested && PauseBackupOperation() == 1)
            m_events.SpecialCase(OperationEvents::kAccountExpired);
        SleepUnlessShutDown(m_stages.expiredWaitMs);
        EndCheck(); // else the last such file leaves the run hanging
    } else if (code == BACKUPFILE_TIMESTAMP_EXPIRED) {
        m_timestampExpired = true;
        WriteToHistoryFile(item);
        RemoveOneBackupFile(item.m_strFullPath);
        if (!m_cancelRequested)
            CancelBackupOperation();
        EndCheck();
    } else {
        {
            std::lock_guard<CECMutex> guard(m_statisticsLock);
            ++m_statistics.m_dwFailedCount;
        }
        wakePackaging();
        if (code == kBackupOutcomeUploadFailed || code == kBackupOutcomeUploadFailedConnect)
            m_events.EventRecord("Not backed up: " + velmo::platform::ToUtf8(item.m_strFullPath) +
                                     ": the server did not take its upload (it refused it, "
                                     "or answered in a way that could not be read, each "
                                     "time it was tried)",
                                 OperationEvents::kEventWarning);
        WriteToHistoryFile(item);
        RecordBackupResult(item, 3);
    }
}

// ---- history ----

uint32_t CBackupOperationManager::HistoryResultCode(uint32_t failed, uint32_t errorCode)
{
    if (failed == 0)
        return 0;
    switch (errorCode) {
    case BACKUPFILE_STOPPED_BACKUP_FALIED:
        return 0;
    case BACKUPFILE_NOENOUGH_DISKSPACE:
        return 3;
    case BACKUPFILE_NOENOUGH_STORAGESPACE:
        return 4;
    case 0xfff7:
        return 5;
    case BACKUPFILE_OPENED_FAILED:
        return 8;
    case BACKUPFILE_TOO_LONG_FAILED:
        return 10;
    case BACKUPFILE_PACKAGE_TOO_LARGE:
        return 12;
    default:
        return 1;
    }
}

void CBackupOperationManager::WriteToHistoryFile(const CBackupFileInfoItem& item)
{
    std::lock_guard<CECMutex> guard(m_historyLock);
    CHistoryManager& history = History();
    std::optional<CSummaryFileData> summary = history.FindSummaryData(TimeText(m_startTime));
    if (!summary)
        return;
    CHistoryFileData detail;
    detail.m_strTime = UtcNowText();
    // Local paths split at "/", another machine's at "\".
    const size_t cut = item.m_strFullPath.find_last_of(u"/\\");
    if (cut == std::u16string::npos) {
        detail.m_strFileName = item.m_strFullPath;
    } else {
        detail.m_strFileName = item.m_strFullPath.substr(cut + 1);
        detail.m_strFolder = item.m_strFullPath.substr(0, cut);
    }
    detail.m_ullFileSize = item.m_ullFileSize;
    detail.m_dwResultCode = HistoryResultCode(item.m_dwFailed, item.m_dwErrorCode);
    detail.m_dwKind = m_backupSchedule == 1 ? 1 : 0;
    // A stop between a file's row and its finished resume item makes the resumed run send the
    // file again: the run's rows are read once per segment, and a file backed up keeps one row.
    if (detail.m_dwResultCode == 0 &&
        m_historyRows.Holds(history, TimeText(m_startTime), detail.m_strFolder,
                            detail.m_strFileName))
        return;
    const int32_t record = AppendHistoryRow(history, *summary, detail);
    if (record >= 0 && detail.m_dwResultCode == 0)
        m_historyRows.Add(detail.m_strFolder, detail.m_strFileName,
                          static_cast<uint32_t>(record));
}

int32_t CBackupOperationManager::AppendHistoryRow(CHistoryManager& history,
                                                  CSummaryFileData& summary,
                                                  const CHistoryFileData& detail,
                                                  bool runsFile)
{
    summary.m_dwElapsed = m_startTick;
    // The summary counts only the rows the history holds.
    const int32_t record = history.WriteDetailData(summary.m_dwSummaryID, 1, detail);
    if (runsFile) {
        ++summary.m_dwFileCount;
        summary.m_ullSize += detail.m_ullFileSize;
    }
    if (record >= 0)
        ++summary.m_dwDetailCount;
    history.WriteSummaryData(summary, CHistoryManager::kWriteModify);
    return record;
}

void CBackupOperationManager::ReportRefusedEntry(const RefusedEntry& entry)
{
    {
        // In the total too, so completed and failed together never pass it. Its size is not
        // added: those bytes are never taken up, and the run's progress would not reach its end.
        std::lock_guard<CECMutex> guard(m_statisticsLock);
        ++m_statistics.m_dwTotalCount;
        ++m_statistics.m_dwFailedCount;
    }
    {
        std::lock_guard<CECMutex> guard(m_historyLock);
        CHistoryManager& history = History();
        std::optional<CSummaryFileData> summary = history.FindSummaryData(TimeText(m_startTime));
        // Its row only: the summary's files and bytes are those the run took up.
        if (summary)
            AppendHistoryRow(history, *summary,
                             RefusedEntryRow(entry, UtcNowText(), m_backupSchedule == 1 ? 1 : 0),
                             false);
    }
    m_events.EventRecord(RefusedEntryEventText(entry), OperationEvents::kEventWarning);
}

void CBackupOperationManager::ReportServerRefusal(const std::string& reason)
{
    {
        // A refusal before the folder information was recorded finds no summary row yet.
        std::lock_guard<CECMutex> guard(m_historyLock);
        if (!History().FindSummaryData(TimeText(m_startTime)))
            InsertSummaryRow();
    }
    for (const CBackupFolderInfo& folder : GetFolderInfos()) {
        RefusedEntry entry = RefusedAt(folder.m_strFolderPath);
        entry.reason = reason;
        ReportRefusedEntry(entry);
    }
}

void CBackupOperationManager::WriteSummaryHistroy(const std::u16string& timeKey, uint32_t startTick,
                                                  int endKind, int backupFlag)
{
    std::u16string key = timeKey;
    if (key.empty()) {
        if (backupFlag == 0)
            return;
        key = UtcNowText();
    }
    CHistoryManager& history = History();
    std::optional<CSummaryFileData> summary = history.FindSummaryData(key);
    if (!summary) {
        CSummaryFileData row;
        row.m_dwSummaryID = history.GetSummaryRecordCount();
        row.m_dwElapsed = Tick();
        row.m_dwKind = kRunKindBackupByUser;
        row.m_dwFirstDetail = history.GetBackupRecordCount();
        row.m_strTimeKey = key;
        row.m_strRunKey = TimeText(m_restorePointTime);
        if (history.WriteSummaryData(row, CHistoryManager::kWriteInsert) == -1)
            return;
        summary = history.FindSummaryData(key);
        if (!summary)
            return;
    }
    if (endKind == 1) {
        summary->m_dwStatus = 2;
    } else if (endKind == 2) {
        summary->m_dwStatus = 1;
    } else if (endKind == 3) {
        // Row by row: a run of a million files is not read into memory to find one failure.
        bool failed = false;
        if (history.VisitDetailData(key, 1, 0, [&failed](const CHistoryFileData& detail) {
                failed = failed || detail.m_dwResultCode != 0;
            }) < 0)
            failed = false; // an unreadable history counts no failure, as an empty one
        summary->m_dwStatus = failed ? 4 : 3;
    }
    summary->m_dwElapsed = startTick;
    history.WriteSummaryData(*summary, CHistoryManager::kWriteModify);
}

// ---- progress ----

void CBackupOperationManager::WatchCurrentStatistics(BACKUPOPSTATISTICS& out)
{
    std::vector<CBackupUploadInfo> running;
    if (m_stages.uploadProgress)
        m_stages.uploadProgress(running);
    const uint32_t speed = m_stages.uploadSpeed ? m_stages.uploadSpeed() : 0;
    std::lock_guard<CECMutex> guard(m_statisticsLock);
    m_statistics.m_dwTransferRate = speed;
    m_statistics.m_dwInTransferCount = static_cast<uint32_t>(running.size());
    uint64_t inFlightDone = 0;
    if (!running.empty()) {
        const CBackupUploadInfo& first = running.front();
        m_statistics.m_strCurrentFilePath = first.m_strFilePath;
        m_statistics.m_ullCurrentFileSize =
            (uint64_t{first.m_dwFileSizeHigh} << 32) | first.m_dwFileSizeLow;
        m_statistics.m_dwFirstJobElapsedSeconds = first.m_dwElapsedSeconds;
        uint64_t sent = 0;
        uint64_t firstDone = 0;
        for (const CBackupUploadInfo& job : running) {
            const uint64_t size = (uint64_t{job.m_dwFileSizeHigh} << 32) | job.m_dwFileSizeLow;
            // The job's package bytes scaled to its file, never beyond it (a block sent again
            // counts twice). Multiply first: the ratio alone stays 0 until a file ends.
            uint64_t share = 0;
            if (job.m_dwAssetSize != 0)
                share = std::min<uint64_t>(
                    static_cast<uint64_t>(static_cast<unsigned __int128>(job.m_dwDoneBytes) *
                                          size / job.m_dwAssetSize),
                    size);
            if (&job == &first)
                firstDone = share;
            inFlightDone += share;
            sent += job.m_dwDoneBytes;
        }
        // The current file is the first one: its own share, within its size.
        m_statistics.m_ullCurrentFileDoneSize = firstDone;
        m_statistics.m_ullCurrentZipSize = sent;
    } else {
        m_statistics.m_ullCurrentFileDoneSize = 0;
        m_statistics.m_ullCurrentZipSize = 0;
    }
    if (speed != 0) {
        const uint64_t known = m_statistics.m_ullDoneSize + inFlightDone;
        const uint64_t left =
            m_statistics.m_ullTotalSize > known ? m_statistics.m_ullTotalSize - known : 0;
        m_statistics.m_dwRemainingTime = static_cast<uint32_t>(left / speed);
    }
    out = m_statistics;
}

BACKUPOPSTATISTICS CBackupOperationManager::WatchCurrentStatistics()
{
    BACKUPOPSTATISTICS out;
    WatchCurrentStatistics(out);
    return out;
}

uint64_t CBackupOperationManager::CurrentZipSize()
{
    std::lock_guard<CECMutex> guard(m_statisticsLock);
    return m_statistics.m_ullCurrentZipSize;
}

int CBackupOperationManager::GetBackupProgress(CProgressBarData& progress)
{
    const BACKUPOPSTATISTICS s = WatchCurrentStatistics();
    progress.m_dwScanningCount = s.m_dwScanningCount;
    progress.m_ullScanningSize = s.m_ullScanningSize;
    // While the scan lists files the total still grows: the desktop claims no time remaining.
    const uint32_t scan = m_stages.scanState ? m_stages.scanState() : kScanIdle;
    progress.m_dwScanningStatus = scan == kScanDone ? kScanningStatusEnded : scan;
    progress.m_strCurBackupFilePath = s.m_strCurrentFilePath;
    progress.m_ullBackupTotalSize = s.m_ullTotalSize;
    progress.m_ullBackupDoneSize = s.m_ullDoneSize;
    progress.m_ullBackupDoneZipSize = s.m_ullDoneZipSize;
    progress.m_ullCurBackupFileSize = s.m_ullCurrentFileSize;
    progress.m_ullCurBackupFileDoneSize = s.m_ullCurrentFileDoneSize;
    progress.m_ullCurBackupZipSize = s.m_ullCurrentZipSize;
    progress.m_dwBackupFileCount = s.m_dwTotalCount;
    progress.m_dwBackupCompleteCount = s.m_dwCompletedCount;
    progress.m_dwBackupStoppedCount = s.m_dwStoppedCount;
    progress.m_dwBackupFailedCount = s.m_dwFailedCount;
    progress.m_ullCurrentSpeed = m_stages.currentSpeed ? m_stages.currentSpeed() : 0;
    progress.m_ullRemainingTime = m_stages.remainingTime ? m_stages.remainingTime() : 0;
    return 0;
}
