/*
 * Copies and clears the counters of a backup run. The copy constructor delegates to the assignment
 * here and Reset assigns a fresh object, so a field added to the struct must be added to this one
 * list or copies silently lose it.
 */
#include "catalogue/run_records.h"

BACKUPOPSTATISTICS& BACKUPOPSTATISTICS::operator=(const BACKUPOPSTATISTICS& other)
{
    // Self-assignment returns before the remaining time is cleared, so it changes nothing.
    if (this == &other)
        return *this;
    m_ullScanningSize = other.m_ullScanningSize;
    m_ullTotalSize = other.m_ullTotalSize;
    m_ullDoneSize = other.m_ullDoneSize;
    m_ullDoneZipSize = other.m_ullDoneZipSize;
    m_ullCurrentFileSize = other.m_ullCurrentFileSize;
    m_ullReservedSize = other.m_ullReservedSize;
    m_ullCurrentFileDoneSize = other.m_ullCurrentFileDoneSize;
    m_ullCurrentZipSize = other.m_ullCurrentZipSize;
    m_dwScanningCount = other.m_dwScanningCount;
    m_dwTotalCount = other.m_dwTotalCount;
    m_dwCompletedCount = other.m_dwCompletedCount;
    m_dwStoppedCount = other.m_dwStoppedCount;
    m_dwFailedCount = other.m_dwFailedCount;
    m_dwInTransferCount = other.m_dwInTransferCount;
    m_strCurrentFilePath = other.m_strCurrentFilePath;
    m_dwTransferRate = other.m_dwTransferRate;
    for (int i = 0; i < 4; ++i)
        m_dwReserved[i] = other.m_dwReserved[i];
    m_dwFirstJobElapsedSeconds = other.m_dwFirstJobElapsedSeconds;
    m_dwRemainingTime = 0;
    return *this;
}

void BACKUPOPSTATISTICS::Reset()
{
    *this = BACKUPOPSTATISTICS{};
}
