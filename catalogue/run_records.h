#pragma once

#include <cstdint>
#include <string>

// Running counters of one backup run. Copies take every field but the remaining time, which
// the copy recomputes.
struct BACKUPOPSTATISTICS {
    BACKUPOPSTATISTICS() = default;
    BACKUPOPSTATISTICS(const BACKUPOPSTATISTICS& other) { *this = other; }
    BACKUPOPSTATISTICS& operator=(const BACKUPOPSTATISTICS& other);

    // Every number 0, current file path empty.
    void Reset();

    uint64_t m_ullScanningSize = 0;
    uint64_t m_ullTotalSize = 0;
    uint64_t m_ullDoneSize = 0;
    uint64_t m_ullDoneZipSize = 0;
    uint64_t m_ullCurrentFileSize = 0;
    uint64_t m_ullReservedSize = 0;
    uint64_t m_ullCurrentFileDoneSize = 0;
    uint64_t m_ullCurrentZipSize = 0;
    uint32_t m_dwScanningCount = 0;
    uint32_t m_dwTotalCount = 0;
    uint32_t m_dwCompletedCount = 0;
    uint32_t m_dwStoppedCount = 0;
    uint32_t m_dwFailedCount = 0;
    uint32_t m_dwInTransferCount = 0;
    std::u16string m_strCurrentFilePath;
    uint32_t m_dwTransferRate = 0; // speed reported by the upload side
    uint32_t m_dwReserved[4] = {};
    uint32_t m_dwFirstJobElapsedSeconds = 0; // taken from the first file in transfer
    uint32_t m_dwRemainingTime = 0;          // seconds
};

// Running counters of one restore run.
struct RESTOREOPSTATISTICS {
    uint64_t m_ullTotalSize = 0;
    uint64_t m_ullDoneSize = 0;
    uint64_t m_ullCompressedSize = 0; // package bytes downloaded
    uint64_t m_ullCurrentFileSize = 0;
    uint64_t m_ullCurrentFileDoneSize = 0;
    uint32_t m_dwTotalCount = 0;
    uint32_t m_dwCompletedCount = 0;
    uint32_t m_dwStoppedCount = 0;
    uint32_t m_dwFailedCount = 0;
    std::u16string m_strCurrentFilePath;
    uint32_t m_dwReserved = 0;
};

// Persist index values of a backup file item besides a block index (0 or more).
inline constexpr int32_t kPersistIndexNew = -3;
inline constexpr int32_t kPersistIndexFinished = -2;
inline constexpr int32_t kPersistIndexInit = -1;
// A restore item's stored block index for a file that failed for good: finished as -2 is (a
// resume does not fetch it again), but not counted a success.
inline constexpr int32_t kPersistIndexFailed = -4;

// One file of a backup run, from the folder scan through packaging and upload to its resume
// item. Copies take every field.
struct CBackupFileInfoItem {
    uint32_t m_dwReserved0 = 0;
    std::u16string m_strFolderGUID;
    std::u16string m_strFullPath; // the file's key everywhere
    std::u16string m_strPackagePath;
    std::u16string m_strFolderName;
    std::u16string m_strSignature; // MD5 text of the content
    std::u16string m_strZipPassword;
    std::u16string m_strVersionValue; // "-1": the server holds no copy yet
    std::u16string m_strUploadText;   // carried into the upload job and the resume item
    uint32_t m_dwUploadID = 0;        // saved client upload id of the upload on the server
    uint32_t m_dwUploadTag = 0;
    int32_t m_nPersistIndex = kPersistIndexNew;
    uint64_t m_ullRunTimestamp = 0; // restore-point time of the run
    uint64_t m_ullLastModifyTime = 0;
    uint64_t m_ullFileSize = 0;
    uint32_t m_dwAssetSize = 0; // package size as sent
    uint32_t m_dwReserved1 = 0;
    uint32_t m_dwResumeBlock = 0; // block of the item in the backup resume file; 0 none
    uint32_t m_dwPackageAttempts = 0;
    uint32_t m_dwFailed = 0;
    uint32_t m_dwErrorCode = 0;
    uint32_t m_dwReserved3 = 0;
    // The selected folder the scan found the file under; reading it never follows a link
    // below this folder. Kept in memory only.
    std::u16string m_strSelectedFolder;
};

// Kinds of a run segment or history detail.
inline constexpr uint32_t kRunKindBackupByUser = 0;
inline constexpr uint32_t kRunKindScheduledBackup = 1;
inline constexpr uint32_t kRunKindRestore = 2;

// One segment of a backup or restore run as the history keeps it.
struct CSummaryFileData {
    uint32_t m_dwSummaryID = 0; // the record lies in block (id - 1) of the summary file
    std::u16string m_strTimeKey;
    std::u16string m_strRunKey; // shared by the segments of one run
    uint32_t m_dwKind = kRunKindRestore;
    uint32_t m_dwElapsed = 0; // start tick while running; milliseconds once written
    uint32_t m_dwStatus = 0;  // 0 running, 1 paused, 2 cancelled, 3 finished, 4 with failures
    uint64_t m_ullSize = 0;
    uint32_t m_dwFileCount = 0;
    uint32_t m_dwDetailCount = 0;
    uint32_t m_dwFirstDetail = 0; // block of the first detail record
};

// One file of a run segment in the history.
struct CHistoryFileData {
    uint32_t m_dwRecordID = 0; // block number + 1
    uint32_t m_dwKind = 0;
    uint32_t m_dwResultCode = 0; // 0 not failed
    std::u16string m_strTime;    // UTC "%Y-%m-%d %H:%M:%S"
    std::u16string m_strFileName;
    std::u16string m_strFolder;
    uint64_t m_ullFileSize = 0;
};

// Resume header of a backup or restore run; every field mirrors the registry value of the
// same name. Backup and restore share one record, so the restore side names it
// CRestorePersistHeader.
struct CBackupPersistHeader {
    uint32_t CurrentStatus = 0;
    uint32_t Pause = 0;
    uint32_t Cancel = 0;
    std::u16string TimeStamp;
    std::u16string MachineGUID;
    std::u16string MachineName;
    uint32_t SessionID = 0;
    std::u16string SessionSecret;
    uint32_t BackupSteps = 0;
    uint32_t BackupSchedule = 0;
    uint32_t BackupRecordCount = 0;
    uint64_t BackupRecordSize = 0;
    uint32_t BackupSuccessCount = 0;
    uint64_t BackupSuccessSize = 0;
    uint64_t BackupSuccessZipSize = 0;
    uint32_t BackupScanningCount = 0;
    uint64_t BackupScanningSize = 0;
    uint64_t BackupCurrentDoneFileSize = 0;
    uint32_t RestoreOverwrite = 0;
    uint32_t RestoreRecordCount = 0;
    uint64_t RestoreRecordSize = 0;
    uint32_t RestoreSuccessCount = 0;
    uint64_t RestoreSuccessSize = 0;
    uint64_t RestoreSuccessZipSize = 0;
    uint32_t RestoreTotalCount = 0;
    uint64_t RestoreTotalSize = 0;
    uint64_t RestoreCurrentDoneFileSize = 0;
};

using CRestorePersistHeader = CBackupPersistHeader;
