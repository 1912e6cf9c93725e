/*
 * Reads the queued jobs out for callers, as one summed speed or as lists of copies. Each slot's
 * jobLock is held just while that job is read, so one element is consistent in itself, but
 * different elements may stem from slightly different moments.
 */
#include "server/transfer_queues.h"

uint32_t CUploadQueue::GetTotalSpeed()
{
    if (m_items.empty())
        return m_dwTotalSpeed;
    double sum = 0;
    for (const auto& slot : m_items) {
        std::lock_guard<std::mutex> lock(slot->jobLock);
        CUploadJob& job = slot->job;
        // A skipped job adds nothing, and its elapsed time isn't touched. If all jobs are skipped,
        // the stored speed becomes 0.
        if (job.m_dwAssetSize == 0 || job.m_dwDoneBytes == 0)
            continue;
        // Keeps the division below from dividing by zero.
        if (job.m_dwElapsedMilliseconds == 0)
            job.m_dwElapsedMilliseconds = 1;
        // Dividing by 1000.0 keeps fractions of a second: 81920 bytes in 2000 ms add 40960.
        sum += job.m_dwDoneBytes / (job.m_dwElapsedMilliseconds / 1000.0);
    }
    // The bound is tested before the cast, since converting a double that doesn't fit in uint32_t
    // is undefined.
    m_dwTotalSpeed = sum >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<uint32_t>(sum);
    return m_dwTotalSpeed;
}

void CUploadQueue::GetAllProgress(std::vector<CBackupUploadInfo>& progress)
{
    progress.clear();
    progress.reserve(m_items.size());
    for (const auto& slot : m_items) {
        std::lock_guard<std::mutex> lock(slot->jobLock);
        const CUploadJob& job = slot->job;
        CBackupUploadInfo info;
        info.m_nStatus = job.m_nStatus;
        info.m_dwAssetSize = job.m_dwAssetSize;
        info.m_dwDoneBytes = job.m_dwDoneBytes;
        info.m_dwElapsedSeconds = job.m_dwElapsedSeconds;
        info.m_dwFileSizeHigh = job.m_dwFileSizeHigh;
        info.m_dwFileSizeLow = job.m_dwFileSizeLow;
        info.m_strFilePath = job.m_strFilePath;
        info.m_strPackagePath = job.m_strPackagePath;
        info.m_dwJobKey = job.m_dwJobKey;
        progress.push_back(std::move(info));
    }
}

void CDownloadQueue::GetAll(std::vector<CDownloadJob>& jobs)
{
    jobs.clear();
    jobs.reserve(m_items.size());
    for (const auto& slot : m_items) {
        std::lock_guard<std::mutex> lock(slot->jobLock);
        jobs.push_back(slot->job);
    }
}
