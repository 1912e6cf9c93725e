#pragma once

#include <cstdint>
#include <string>

class CPropertyBag;

namespace velmo::desktop
{

// The desktop's copy of the service's progress snapshot of a backup, a restore or an update
// download.
struct ProgressStatusInfo {
    // Speed value that means "not known yet".
    static constexpr uint64_t kSpeedUnknown = 0xFFFFFFFFu;

    uint32_t m_dwBackupStatus = 0;
    uint32_t m_dwScanningStatus = 0;
    uint32_t m_dwRestoreStatus = 0;
    uint32_t m_dwScanCount = 0;
    uint32_t m_dwFileChangeCount = 0;
    uint64_t m_ullBackupTotalSize = 0;
    uint64_t m_ullBackupDoneSize = 0;
    std::u16string m_strCurBackupFile;
    uint64_t m_ullCurBackupFileSize = 0;
    uint64_t m_ullCurBackupFileDone = 0;
    uint64_t m_ullBackupDonePackedSize = 0;
    uint64_t m_ullCurPackedSize = 0;
    uint32_t m_dwBackupFileCount = 0;
    uint32_t m_dwBackupCompleteCount = 0;
    uint32_t m_dwBackupStoppedCount = 0;
    uint32_t m_dwBackupFailedCount = 0;
    uint64_t m_ullRestoreTotalSize = 0;
    uint64_t m_ullRestoreDoneSize = 0;
    std::u16string m_strCurRestoreFile;
    uint64_t m_ullCurRestoreFileSize = 0;
    uint64_t m_ullCurRestoreFileDone = 0;
    uint32_t m_dwRestoreFileCount = 0;
    uint32_t m_dwRestoreCompleteCount = 0;
    uint32_t m_dwRestoreStoppedCount = 0;
    uint32_t m_dwRestoreFailedCount = 0;
    uint32_t m_dwComputerDeleted = 0;
    uint32_t m_dwNoSpace = 0;
    uint32_t m_dwNoPermissionToWrite = 0;
    uint64_t m_ullSpeed = 0;
    uint64_t m_ullRemainingTime = 0;
    // 1 while the service waits for a server it cannot reach.
    uint32_t m_dwWaitingForServer = 0;

    // Reads the fields in the service's key order. A missing key or a value shorter than its
    // field ends the reading there: fields read so far take the new values, the rest keep the
    // previous snapshot's. Answers whether every key was read. The server-wait flag is read
    // after them and reads as 0 when missing (a service that does not send it).
    bool ReadFromList(const CPropertyBag& list);
};

} // namespace velmo::desktop
