// The restore manager's info thread: each job's result in turn, the progress, the history rows
// and resume records, and the batch's end.

#include "operations/restore_manager.h"

#include <algorithm>
#include <chrono>

#include "catalogue/history_manager.h"
#include "catalogue/persist_manager.h"
#include "foundation/time_util.h"
#include "operations/restore_manager_parts.h"
#include "platform/utf16.h"
#include "server/restore_folder.h"

using velmo::platform::ToUtf8;
using restore_manager_parts::SplitLast;

// A failed download's error code when the server answered each try without the file.
constexpr uint32_t kRestoreErrorServerRefused = 5;

namespace
{

// Summary outcomes of a batch end.
constexpr uint32_t kOutcomeCancelled = 1;
constexpr uint32_t kOutcomePaused = 2;
constexpr uint32_t kOutcomeCompleted = 3;

uint64_t SteadyMs()
{
    using namespace std::chrono;
    return static_cast<uint64_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

uint32_t DetailCodeOf(const CRestoreDownloadInfo& info)
{
    if (info.m_nStatus == DOWNLOAD_STATUS_COMPLETED)
        return 0;
    switch (info.m_dwErrorCode) {
    case 11:
        return kRestoreDetailCannotCreate;
    case 10:
        return kRestoreDetailPathTooLong;
    case 2:
        return kRestoreDetailNoConnection;
    default:
        return kRestoreDetailFailed;
    }
}

} // namespace

// ---- the info thread ----

bool CRestoreManager::ProgressReportDue()
{
    const uint64_t interval = m_links.progressReportMs;
    if (interval == 0)
        return true;
    const uint64_t now = SteadyMs();
    uint64_t last = m_lastProgressReport.load();
    return now - last >= interval && m_lastProgressReport.compare_exchange_strong(last, now);
}

int CRestoreManager::RestoreJobCallBack(CDownloadJob& job)
{
    // A start or a download's progress is only shown: with many files at once, one report now
    // and then shows it as well as one per file or block would.
    if ((job.m_nStatus == DOWNLOAD_STATUS_STARTING || job.m_nStatus == DOWNLOAD_STATUS_RUNNING) &&
        !ProgressReportDue())
        return 1;
    if (job.m_nStatus == DOWNLOAD_STATUS_COMPLETED) {
        // Its placing and syncs need no download slot: the next file may start downloading.
        MarkDownloaded(job.m_dwJobID);
        Util_WakeRule();
    }
    auto report = std::make_unique<RestoreReport>(job);
    if (report->m_nStatus == DOWNLOAD_STATUS_COMPLETED ||
        report->m_nStatus == DOWNLOAD_STATUS_FAILED ||
        report->m_nStatus == DOWNLOAD_STATUS_STOPPED) {
        report->followed = TakeFollower(job.m_dwJobID);
        // Only a whole package's entry is taken; another one's follower has given up.
        if (report->followed && report->m_nStatus != DOWNLOAD_STATUS_COMPLETED)
            report->followed->Stop();
    }
    if (report->m_nStatus == DOWNLOAD_STATUS_COMPLETED && m_placingOpen.load() &&
        m_placingQueue.Append(std::move(report)))
        return 1;
    m_infoQueue.Append(std::move(report));
    return 1;
}

unsigned CRestoreManager::HandleRestoreInfoThreadFunc(void* manager)
{
    static_cast<CRestoreManager*>(manager)->RunInfoThread();
    return 1;
}

void CRestoreManager::RunInfoThread()
{
    for (;;) {
        std::unique_ptr<RestoreReport> info = m_infoQueue.Dequeue();
        if (!info || m_started.load() == 0)
            break;
        m_infoGate.Wait();
        if (m_started.load() == 0)
            break;
        HandleResult(std::move(info));
    }
    m_infoThreadDone.Signal();
}

void CRestoreManager::ServiceStopping()
{
    m_serviceStopping = true;
    StopHandingOut();
}

void CRestoreManager::HandleResult(std::unique_ptr<RestoreReport> info)
{
    // A transfer the stop broke off is neither failed nor done: its record is the resume's.
    if (m_serviceStopping.load() && info->handOutEnd == 0 &&
        info->m_nStatus != DOWNLOAD_STATUS_COMPLETED)
        return;
    if (info->handOutEnd != 0) {
        Util_EndHandOut(*info);
        return;
    }
    // A file placed after the paused ones stopped may be the batch's last result: the pause
    // still holds.
    if (info->m_dwBrokenByPause != 0)
        m_jobStoppedByPause = 1;
    switch (info->m_nStatus) {
    case DOWNLOAD_STATUS_COMPLETED: {
        const int placed = info->placing != RestoreReport::kNotPlaced
                               ? info->placing
                               : Util_DealWithTempFile(*info);
        if (placed == kPlacingNoSpace)
            m_noEnoughSpace = 1;
        Util_TellPlacing(*info, placed);
        if (placed == kPlacingDone) {
            Util_TakePlacedSize(*info);
            ++m_batchCompleteCount;
            m_batchDoneSize += info->RestoredFileSize();
            m_batchDoneZipSize += info->m_dwFileSize;
            Util_UpdateUI(*info);
            Util_StoreRestoreResult(*info);
            Util_RemoveRestoreJob(*info);
            Util_WakeRule();
        } else {
            info->m_nStatus = DOWNLOAD_STATUS_FAILED;
            ++m_batchFailedCount;
            Util_UpdateUI(*info);
            // Finished, not fetched again by a resume, which counts it failed again.
            Util_StoreRestoreResult(*info, kPersistIndexFailed);
            Util_RemoveRestoreJob(*info);
            Util_WakeRule();
        }
        break;
    }
    case DOWNLOAD_STATUS_FAILED:
        ++m_batchFailedCount;
        Util_RemoveTempFile(*info);
        if (info->m_dwErrorCode == 8 || info->m_dwErrorCode == 9 || info->m_dwErrorCode == 12) {
            // Removed in any case: a job left in the table would hold the batch end for ever.
            Util_RemoveRestoreJob(*info);
            if (m_cancelAccepted.load() == 0)
                Util_SpecialCase(info->m_dwErrorCode);
            break;
        }
        Util_UpdateUI(*info);
        if (info->m_dwErrorCode == kRestoreErrorServerRefused)
            m_events.EventRecord("Not restored: " + ToUtf8(info->m_strSourcePath) +
                                     ": the server did not give it (it refused it, or answered "
                                     "in a way that could not be read, each time it was asked)",
                                 OperationEvents::kEventWarning);
        if (info->m_dwErrorCode == 10) {
            // Fetched again from the start by a resume.
            CDownloadJob item;
            item.m_strSourcePath = info->m_strSourcePath;
            item.m_dwFileSize = info->m_dwFileSize;
            item.m_dwFileSizeAsSent = info->m_dwFileSizeAsSent;
            item.m_dwFileSizeHigh = info->m_dwFileSizeHigh;
            item.m_strSignature = info->m_strSignature;
            item.m_strZipPassword = info->m_strZipPassword;
            StoreRestoreJobs(0, item);
        }
        Util_RemoveRestoreJob(*info);
        Util_WakeRule();
        break;
    case DOWNLOAD_STATUS_STOPPED:
        ++m_batchStoppedCount;
        // A paused file keeps its part for the resume; a cancelled one leaves nothing.
        if (m_cancelAccepted.load() == 1)
            Util_RemoveTempFile(*info);
        Util_RemoveRestoreJob(*info);
        Util_WakeRule();
        break;
    case DOWNLOAD_STATUS_STARTING:
    case DOWNLOAD_STATUS_RUNNING:
        Util_UpdateUI(*info);
        return;
    default:
        return;
    }
    if (IsRestoreJobTableEmpty() && !HandOutPending())
        BatchJobsDone(m_jobStoppedByPause.load());
}

void CRestoreManager::Util_SpecialCase(uint32_t errorCode)
{
    WriteRegistry(kStatusKey, "Restore", 0);
    StopHandingOut();
    // The transfer side lets the batch's jobs go first; clearing the table alone left them
    // running.
    const std::vector<uint32_t> ids = RunningJobIds();
    if (!ids.empty() && m_links.transfer != nullptr)
        m_links.transfer->DeQueueMultiDownloadJobs(ids);
    {
        std::lock_guard<CECMutex> guard(m_jobTableLock);
        Util_ClearRestoreJobTable();
    }
    if (errorCode == 12) {
        m_accountExpired = 1;
        m_events.SpecialCase(OperationEvents::kAccountExpired);
        return;
    }
    if (m_links.clearLocalCatalogue)
        m_links.clearLocalCatalogue();
    if (errorCode == 8)
        m_computerDeleted = 1;
    m_events.SpecialCase(OperationEvents::kComputerDeleted);
    CancelRestoreOperation();
}

// ---- progress, history rows and resume records ----

void CRestoreManager::Util_SumRunningShares()
{
    const uint64_t now = SteadyMs();
    if (m_runningSummedAt != 0 && now - m_runningSummedAt < m_links.progressReportMs)
        return;
    m_runningSummedAt = now;
    m_runningShares.clear();
    m_runningPartial = 0;
    m_runningDone = 0;
    if (m_links.transfer == nullptr)
        return;
    std::vector<CDownloadJob> running;
    m_links.transfer->GetRunningDownloads(running);
    for (const CDownloadJob& job : running) {
        if (job.m_dwFileSize == 0)
            continue;
        const uint32_t done = std::min(job.m_dwDoneBytes, job.m_dwFileSize);
        const auto share = static_cast<uint64_t>(static_cast<double>(done) / job.m_dwFileSize *
                                                 static_cast<double>(job.RestoredFileSize()));
        m_runningPartial += share;
        m_runningDone += done;
        m_runningShares.push_back({job.m_dwJobID, share, done});
    }
    // A downloaded file leaves the transfer side before the batch counts it: while it waits to
    // be placed, it counts whole here.
    const auto transferring = static_cast<std::ptrdiff_t>(m_runningShares.size());
    std::lock_guard<CECMutex> guard(m_jobTableLock);
    for (uint32_t id : m_downloadedJobs) {
        auto job = m_jobTable.find(id);
        const bool summed =
            std::any_of(m_runningShares.begin(), m_runningShares.begin() + transferring,
                        [id](const RunningShare& s) { return s.jobId == id; });
        if (job == m_jobTable.end() || summed)
            continue;
        m_runningPartial += job->second->RestoredFileSize();
        m_runningDone += job->second->m_dwFileSize;
        m_runningShares.push_back({id, job->second->RestoredFileSize(), job->second->m_dwFileSize});
    }
}

int CRestoreManager::Util_UpdateUI(const CRestoreDownloadInfo& info)
{
    Util_SumRunningShares();
    // The current file's share: its package bytes scaled to its own size, never beyond it.
    uint64_t currentDone =
        info.m_nStatus == DOWNLOAD_STATUS_COMPLETED ? info.RestoredFileSize() : 0;
    const bool ended =
        info.m_nStatus != DOWNLOAD_STATUS_STARTING && info.m_nStatus != DOWNLOAD_STATUS_RUNNING;
    for (auto running = m_runningShares.begin(); running != m_runningShares.end(); ++running) {
        if (running->jobId != info.m_dwJobID)
            continue;
        if (ended) {
            // Summed a moment ago while it ran; from now on the batch counts it.
            m_runningPartial -= running->share;
            m_runningDone -= running->done;
            m_runningShares.erase(running);
        } else {
            currentDone = std::min<uint64_t>(running->share, info.RestoredFileSize());
        }
        break;
    }
    {
        std::lock_guard<CECMutex> guard(m_statisticsLock);
        m_statistics.m_strCurrentFilePath = info.m_strSourcePath;
        m_statistics.m_ullTotalSize = m_batchTotalSize;
        // A file that fails or stops after a share of it was shown takes nothing back: the done
        // sizes never fall within a batch (the speed is measured from the compressed one).
        m_statistics.m_ullDoneSize =
            std::max(m_statistics.m_ullDoneSize, m_batchDoneSize + m_runningPartial);
        m_statistics.m_ullCompressedSize =
            std::max(m_statistics.m_ullCompressedSize, m_batchDoneZipSize + m_runningDone);
        m_statistics.m_ullCurrentFileSize = info.RestoredFileSize();
        m_statistics.m_ullCurrentFileDoneSize = currentDone;
        m_statistics.m_dwTotalCount = m_batchTotalCount;
        m_statistics.m_dwCompletedCount = m_batchCompleteCount;
        m_statistics.m_dwStoppedCount = m_batchStoppedCount;
        m_statistics.m_dwFailedCount = m_batchFailedCount;
        m_restoreStatus = RESTORE_RUNNING;
    }
    if (info.m_nStatus != DOWNLOAD_STATUS_COMPLETED && info.m_nStatus != DOWNLOAD_STATUS_FAILED)
        return 1;

    CHistoryFileData row;
    row.m_dwKind = kRunKindRestore;
    row.m_dwResultCode = DetailCodeOf(info);
    row.m_strTime = NowText();
    row.m_ullFileSize = info.RestoredFileSize();
    // Where the file is (or would have been); a refused path shows as it came.
    SplitLast(info.m_strTargetPath.empty() ? info.m_strSourcePath : info.m_strTargetPath,
              row.m_strFolder, row.m_strFileName);
    Util_WriteDetailRow(row);
    return 1;
}

void CRestoreManager::Util_WriteDetailRow(const CHistoryFileData& row)
{
    CHistoryManager& history = History();
    std::optional<CSummaryFileData> summary = history.FindSummaryData(m_summaryKey);
    if (!summary)
        return;
    int32_t record = -1;
    {
        // A stop between a file's row and its finished resume item makes the resumed run place
        // or find the file again, and a file restored keeps one row. A file's row is looked
        // for and written under one hold, so two results of one file cannot both write.
        std::lock_guard<CECMutex> rows(m_historyRowsLock);
        if (row.m_dwResultCode == 0 && m_historyRows.Holds(history, summary->m_strTimeKey,
                                                           row.m_strFolder, row.m_strFileName))
            return;
        record = history.WriteDetailData(summary->m_dwSummaryID, 0, row);
        if (record >= 0 && row.m_dwResultCode == 0)
            m_historyRows.Add(row.m_strFolder, row.m_strFileName, static_cast<uint32_t>(record));
    }
    // The summary counts only the rows the history holds.
    const bool written = record >= 0;
    ++summary->m_dwFileCount;
    if (written)
        ++summary->m_dwDetailCount;
    summary->m_dwElapsed = m_restoreStartTick.load();
    summary->m_ullSize = m_batchTotalSize;
    history.WriteSummaryData(*summary, CHistoryManager::kWriteModify);
}

int CRestoreManager::StoreRestoreJobs(int32_t blockIndex, const CDownloadJob& job)
{
    // Outside the statistics lock: the resume state's hook takes it.
    CDownloadJob item = job;
    item.m_nStoredBlockIndex = blockIndex;
    return Persist().WriteRestorePersistItem(item) != 0 ? 1 : 0;
}

int CRestoreManager::Util_StoreRestoreResult(const CRestoreDownloadInfo& info, int32_t index)
{
    std::unique_ptr<CDownloadJob> job;
    {
        std::lock_guard<CECMutex> guard(m_jobTableLock);
        auto found = m_jobTable.find(info.m_dwJobID);
        if (found != m_jobTable.end())
            job = std::make_unique<CDownloadJob>(*found->second);
    }
    if (job)
        StoreRestoreJobs(index, *job);
    return 1;
}

uint64_t CRestoreManager::CurrentFileDoneSize()
{
    std::lock_guard<CECMutex> guard(m_statisticsLock);
    return m_statistics.m_ullCurrentFileDoneSize;
}

// ---- the batch end ----

int CRestoreManager::BatchJobsDone(uint32_t paused)
{
    std::lock_guard<CECMutex> command(m_commandLock);
    // Stopping, the batch is left as it stands for the resume, as a power cut would leave it.
    if (m_serviceStopping.load())
        return 1;
    if (m_links.stopSpeedDetector)
        m_links.stopSpeedDetector();
    const int32_t state = GetRestoreStatus();
    if (state == RESTORE_STANDING_BY || state == RESTORE_STARTING || state == RESTORE_FINISHED)
        return 1;
    // A cancel after a stop finds what the stopped run left under its new files' names: none of
    // it may stay there once the batch is gone.
    if (paused == 0)
        Util_ClearLeftoversOfStoppedRuns();
    WriteRegistry(kRestoreKey, "Restore", 0);
    {
        // The final numbers, whatever the end.
        std::lock_guard<CECMutex> guard(m_statisticsLock);
        m_statistics.m_dwTotalCount = m_batchTotalCount;
        m_statistics.m_dwCompletedCount = m_batchCompleteCount;
        m_statistics.m_dwStoppedCount = m_batchStoppedCount;
        m_statistics.m_dwFailedCount = m_batchFailedCount;
    }
    if (paused == 0) {
        if (m_links.startWaitScheduleTask)
            m_links.startWaitScheduleTask();
        const bool cancelled = m_cancelAccepted.load() == 1;
        Util_OverWriteSummaryHistroy(cancelled ? kOutcomeCancelled : kOutcomeCompleted);
        // Only a deleted computer takes its history along.
        if (cancelled && m_computerDeleted.load() == 1)
            History().ClearAllHistory();
        if (!cancelled && m_restoreInOneFolder.load() == 1 && !m_oneFolderRoot.empty())
            RemoveEmptyFolderTree(m_destination, m_callerUid.load(), m_oneFolderRoot);
        m_oneFolderRoot.clear();
        for (const auto& [root, made] : m_madeFolders)
            RemoveEmptyFolderTree(root, m_callerUid.load(), made);
        m_madeFolders.clear();
        SetPauseFlag(0);
        WriteRegistry(kStatusKey, "Restore", 0);
        // Cleared before the end is announced, so a start that follows finds nothing of it.
        Persist().ClearAllPersistData();
        // A record whose file could not be removed stays for the next start to try again.
        if (m_ledger && m_ledger->Entries().empty())
            m_ledger->Clear();
        if (cancelled) {
            if (m_computerDeleted.load() == 0 && m_accountExpired.load() == 0)
                SetState(RESTORE_CANCELLED);
        } else {
            SetState(RESTORE_FINISHED);
        }
        SetState(RESTORE_STANDING_BY);
    } else {
        Util_OverWriteSummaryHistroy(kOutcomePaused);
        WriteRegistry(kStatusKey, "Restore", 2);
        SetState(RESTORE_PAUSED);
    }
    m_cancelled = 0;
    m_paused = 0;
    m_jobStoppedByPause = 0;
    return 1;
}

void CRestoreManager::InsertSummaryRow(const std::u16string& key, const std::u16string& text,
                                       uint32_t startTick, uint32_t result)
{
    CHistoryManager& history = History();
    CSummaryFileData row;
    row.m_dwSummaryID = history.GetSummaryRecordCount();
    row.m_strTimeKey = key;
    row.m_strRunKey = text;
    row.m_dwKind = kRunKindRestore;
    row.m_dwElapsed = startTick;
    row.m_dwStatus = result;
    row.m_dwFirstDetail = history.GetRestoreRecordCount();
    history.WriteSummaryData(row, CHistoryManager::kWriteInsert);
}

void CRestoreManager::Util_OverWriteSummaryHistroy(uint32_t outcome)
{
    if (std::exchange(m_endRowWritten, false) && outcome == kOutcomeCompleted)
        return;
    if (m_summaryKey.empty())
        m_summaryKey = UnusedSummaryKey();
    CHistoryManager& history = History();
    std::optional<CSummaryFileData> row = history.FindSummaryData(m_summaryKey);
    if (!row) {
        InsertSummaryRow(m_summaryKey, ReadRegistryText(kStatusKey, "LastTimeStamp"), Ticks(), 0);
        row = history.FindSummaryData(m_summaryKey);
        if (!row)
            return;
    }
    if (outcome == kOutcomeCancelled) {
        row->m_dwStatus = 2;
    } else if (outcome == kOutcomePaused) {
        row->m_dwStatus = 1;
    } else if (outcome == kOutcomeCompleted) {
        // Row by row: a run of a million files is not read into memory to find one failure.
        bool failed = false;
        if (history.VisitDetailData(m_summaryKey, 0, 0, [&failed](const CHistoryFileData& detail) {
                failed = failed || detail.m_dwResultCode != 0;
            }) < 0)
            failed = false; // an unreadable history counts no failure, as an empty one
        row->m_dwStatus = failed ? 4 : 3;
    }
    row->m_dwElapsed = m_restoreStartTick.load();
    history.WriteSummaryData(*row, CHistoryManager::kWriteModify);
}

std::u16string CRestoreManager::UnusedSummaryKey()
{
    // Keys are whole seconds: a run started within the second of another row would write its
    // files under that row, and the history would count them with that row's run.
    std::u16string key = NowText();
    CHistoryManager& history = History();
    for (int tries = 0; tries < 3600 && history.FindSummaryData(key); ++tries) {
        const std::optional<int64_t> time = Util_UtcTextToTime64(key);
        const std::optional<std::u16string> next =
            time ? Util_FormatUtcTimeText(*time + 1) : std::nullopt;
        if (!next)
            break;
        key = *next;
    }
    return key;
}

std::optional<std::u16string> CRestoreManager::EndRowOfRun(const std::u16string& runKey)
{
    std::vector<CSummaryFileData> rows;
    History().ReadSummaryData(rows);
    for (auto row = rows.rbegin(); row != rows.rend(); ++row)
        if (row->m_dwKind == kRunKindRestore && row->m_strRunKey == runKey &&
            (row->m_dwStatus == 3 || row->m_dwStatus == 4))
            return row->m_strTimeKey;
    return std::nullopt;
}
