#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "catalogue/block_array.h"
#include "catalogue/package_growth.h"

// Status word of upload and download jobs.
inline constexpr int32_t DOWNLOAD_STATUS_FAILED = 0;
inline constexpr int32_t DOWNLOAD_STATUS_COMPLETED = 1;
inline constexpr int32_t DOWNLOAD_STATUS_PENDING = 2;
inline constexpr int32_t DOWNLOAD_STATUS_STARTING = 3;
inline constexpr int32_t DOWNLOAD_STATUS_RUNNING = 4;
inline constexpr int32_t DOWNLOAD_STATUS_STOPPED = 5;
inline constexpr int32_t DOWNLOAD_STATUS_INVALID = -1;

// Name of a status word for traces; "DOWNLOAD_STATUS_NOFOUND" for any other value.
const char* JobStatusName(int32_t status);

// Result kind of a job, set when it ends.
inline constexpr int32_t kJobResultNone = -1;
inline constexpr int32_t kJobResultFailure = 0;
inline constexpr int32_t kJobResultSuccess = 1;
inline constexpr int32_t kJobResultCancelled = 2;
inline constexpr int32_t kJobResultComputerDeleted = 3;
inline constexpr int32_t kJobResultPaused = 4;
inline constexpr int32_t kJobResultExpired = 5;
inline constexpr int32_t kJobResultTimestampExpired = 6; // uploads only

inline constexpr uint32_t kJobKindUpload = 1;
inline constexpr uint32_t kJobKindDownload = 2;

// The head every job starts with. The transfer side fills the sign-in fields when it accepts
// jobs; an owner that sends its own requests fills them itself.
struct CTransferJob {
    uint32_t m_dwKind = 0;
    int32_t m_nResultKind = kJobResultNone;
    std::u16string m_strServerName;
    uint32_t m_dwSessionID = 0;
    std::u16string m_strSessionSecret;
    std::u16string m_strUserID;
    // Object that created the job and receives its callback; not owned.
    void* m_pOwner = nullptr;
};

// One file to fetch from the server. Copies are deep (the block statuses included).
struct CDownloadJob : CTransferJob {
    CDownloadJob() { m_dwKind = kJobKindDownload; }

    // Called when the job starts (0 refuses the start), after every block reply and when the
    // job ends. Every queued job carries one.
    std::function<int(CDownloadJob&)> m_pDownloadCallBackFunc;
    std::u16string m_strLastModifyTime; // as the restore list gives it; mirrored into the result
    std::u16string m_strTargetPath;     // final local path
    std::u16string m_strTempPath;       // receives the blocks before the file is moved into place
    std::u16string m_strVersionValue;
    CBlockArray m_blockArray;
    // Identity of the job for its owner and the transfer side; set when the job is queued
    // and copied back into the caller's job. A counter, never an address.
    uint32_t m_dwJobID = 0;
    uint32_t m_dwErrorCode = 0;
    int32_t m_nStatus = DOWNLOAD_STATUS_INVALID;
    uint32_t m_dwFileSize = 0;
    uint32_t m_dwDoneBytes = 0; // bytes of the blocks confirmed in this run
    uint32_t m_dwElapsedSeconds = 0;
    std::u16string m_strRequestTime;  // update download: local time "%04d%02d%02d%02d%02d%02d"
    std::u16string m_strTargetFolder; // destination folder; empty = back where it came from
    std::u16string m_strRestoreRoot;  // the restore's walks start here (RestorePaths::root)
    uint32_t m_dwCallerUid = 0;       // the user the restore runs for (his links lead to the root)
    std::u16string m_strWorkingPath;  // copy of the temporary path made when the job starts
    std::u16string m_strSignature;    // MD5 text
    std::u16string m_strZipPassword;
    std::u16string m_strMachineGUID;
    std::u16string m_strRestoreRequestText;
    std::u16string m_strBackupSetGUID; // the machine GUID again, sent as "backupsetguid"
    std::u16string m_strMachineName;
    std::u16string m_strSourcePath; // the file's path as the requests name it
    std::u16string m_strRequestVersionValue;
    uint64_t m_ullAssetSize = 0;
    uint32_t m_dwBrokenByPause = 0; // set by the transfer side when it stops the job for a pause
    uint32_t m_dwFileSizeAsSent = 0; // the restored file's size as the server took it: 32 bits
    // Its high half, when the restore list carried one (the server's list gave a 64-bit size).
    uint32_t m_dwFileSizeHigh = 0;
    int32_t m_nStoredBlockIndex = -1; // last block stored to the resume file; -2 finished
    uint32_t m_dwOverwrite = 0;
    uint32_t m_dwResumeFlag = 0; // resume flag of the block file's open-for-writing
    uint32_t m_dwUpdateFlag = 0; // 1 for the update package
    uint32_t m_dwPathTooLong = 0;
    uint32_t m_dwOpenFailure = 0;
    uint32_t m_dwResumeBlock = 0; // block of the job's item in the restore resume file
    // A small package received into memory, set when its download completes: placing unpacks it
    // from here, and its temporary file was never made. Never stored.
    std::shared_ptr<const std::vector<uint8_t>> m_package;

    // The restored file's size as far as the list knows it (m_dwFileSize is the package's).
    uint64_t RestoredFileSize() const
    {
        return (uint64_t{m_dwFileSizeHigh} << 32) | m_dwFileSizeAsSent;
    }
};

// A u32 that copy construction takes along and assignment of the holder leaves as it was.
class KeptOnAssign
{
  public:
    KeptOnAssign() = default;
    KeptOnAssign(const KeptOnAssign&) = default;
    KeptOnAssign& operator=(const KeptOnAssign&) { return *this; }
    KeptOnAssign& operator=(uint32_t value)
    {
        m_value = value;
        return *this;
    }
    operator uint32_t() const { return m_value; }

  private:
    uint32_t m_value = 0;
};

// One packaged file to send to the server. Assignment copies every field but the client
// upload id, which stays the target's own; copy construction copies it too.
struct CUploadJob : CTransferJob {
    CUploadJob() { m_dwKind = kJobKindUpload; }

    // Called when the job starts (0 refuses the start) and when it ends.
    std::function<int(CUploadJob&)> m_pUploadCallBackFunc;
    std::u16string m_strPackagePath; // local zip package; deleted when the server refuses it
    std::u16string m_strMetadata;    // "XMLMetadata" once handed to the upload manager
    KeptOnAssign m_dwClientUploadID; // the server's upload id ("clientupload-id")
    CBlockArray m_blockArray;
    uint32_t m_dwJobKey = 0; // identifies the job in the transfer tables; set on acceptance
    uint32_t m_dwErrorCode = 0;
    std::u16string m_strProfile; // account profile XML returned with the upload result
    int32_t m_nStatus = DOWNLOAD_STATUS_INVALID;
    uint32_t m_dwAssetSize = 0;           // package size as sent
    uint32_t m_dwSavedClientUploadID = 0; // from the resume file, for a resumed upload
    uint32_t m_dwDoneBytes = 0;
    uint32_t m_dwElapsedSeconds = 0;
    uint32_t m_dwElapsedMilliseconds = 0;
    std::u16string m_strEnqueueTime;
    std::u16string m_strLastBlockReply;
    std::u16string m_strSignature; // MD5 text of the file
    std::u16string m_strFilePath;  // full path of the backed-up file
    std::u16string m_strZipPassword;
    std::u16string m_strBackupSetGUID; // this machine's GUID, set at hand-over
    std::u16string m_strUploadText;    // carried into the result and the resume item
    std::u16string m_strMachineGUID;
    uint64_t m_ullLastModifyTime = 0;
    uint64_t m_ullBackupTime = 0; // the run's restore-point time
    std::u16string m_strFolderID;
    uint32_t m_dwFileSizeHigh = 0;
    uint32_t m_dwFileSizeLow = 0;
    std::u16string m_strVersionValue; // "-1" while the server holds no copy
    // A result with this mark is dropped without a report; the protocol sends it as "is-test".
    uint32_t m_dwSkipMark = 0;
    int32_t m_nPersistIndex = -3; // item in the backup resume file; -3 not yet persisted
    std::u16string m_strCookie;   // first cookie the server set, sent back with later blocks
    // A package still being written when the job was handed over (none: a whole one).
    std::shared_ptr<PackageGrowth> m_packageGrowth;

    uint64_t GetFileSize() const { return (uint64_t{m_dwFileSizeHigh} << 32) | m_dwFileSizeLow; }
    void SetFileSize(uint64_t size)
    {
        m_dwFileSizeHigh = static_cast<uint32_t>(size >> 32);
        m_dwFileSizeLow = static_cast<uint32_t>(size);
    }
};

// Result of one finished upload, for the backup upload manager.
struct CBackupUploadInfo {
    CBackupUploadInfo() = default;
    explicit CBackupUploadInfo(const CUploadJob& job);

    std::u16string m_strPackagePath;
    uint32_t m_dwDoneBytes = 0;
    uint32_t m_dwElapsedSeconds = 0;
    uint32_t m_dwAssetSize = 0;
    uint32_t m_dwSavedClientUploadID = 0;
    uint32_t m_dwFileSizeHigh = 0;
    uint32_t m_dwFileSizeLow = 0;
    int32_t m_nResultKind = kJobResultNone;
    uint32_t m_dwErrorCode = 0;
    int32_t m_nStatus = DOWNLOAD_STATUS_INVALID;
    std::u16string m_strSignature;
    std::u16string m_strFilePath;
    uint64_t m_ullLastModifyTime = 0;
    uint64_t m_ullBackupTime = 0;
    std::u16string m_strBackupSetGUID;
    std::u16string m_strUploadText;
    std::u16string m_strZipPassword;
    uint32_t m_dwJobKey = 0;
    std::u16string m_strVersionValue;
    std::u16string m_strProfile;
    uint32_t m_dwSkipMark = 0;
    std::u16string m_strFolderID;
    int32_t m_nPersistIndex = -3;
    uint32_t m_dwClientUploadID = 0;
    std::u16string m_strCookie;
};

// Progress and result snapshot of one download, for the restore side.
struct CRestoreDownloadInfo {
    CRestoreDownloadInfo() = default;
    // Mirrors the job; the working path is left to the restore side's own snapshot.
    explicit CRestoreDownloadInfo(const CDownloadJob& job);
    void Reset() { *this = CRestoreDownloadInfo(); }

    uint32_t m_dwFileSize = 0;
    uint32_t m_dwDoneBytes = 0;
    uint32_t m_dwFileSizeAsSent = 0;
    uint32_t m_dwFileSizeHigh = 0; // see CDownloadJob
    std::u16string m_strMachineGUID;
    std::u16string m_strSourcePath;
    int32_t m_nResultKind = kJobResultNone;
    uint32_t m_dwErrorCode = 0;
    int32_t m_nStatus = DOWNLOAD_STATUS_INVALID;
    std::u16string m_strSignature;
    std::u16string m_strZipPassword;
    std::u16string m_strBackupSetGUID;
    std::u16string m_strMachineName;
    std::u16string m_strLastModifyTime;
    std::u16string m_strTargetPath;
    std::u16string m_strTargetFolder;
    std::u16string m_strRestoreRoot;
    uint32_t m_dwCallerUid = 0;
    std::u16string m_strWorkingPath;
    uint32_t m_dwJobID = 0;
    uint64_t m_ullAssetSize = 0;
    uint32_t m_dwOverwrite = 0;
    uint32_t m_dwBrokenByPause = 0;
    uint32_t m_dwResumeFlag = 0;
    uint32_t m_dwUpdateFlag = 0;
    std::shared_ptr<const std::vector<uint8_t>> m_package; // the job's, see CDownloadJob

    uint64_t RestoredFileSize() const
    {
        return (uint64_t{m_dwFileSizeHigh} << 32) | m_dwFileSizeAsSent;
    }
};

// A path split into drive ("C:" or empty), directory (with its trailing separator), file name
// without extension and extension (with its dot; only the last dot starts it). Both '/' and
// '\' separate, so paths of other computers split as well as local ones.
class CFilePathParts
{
  public:
    CFilePathParts() = default;
    explicit CFilePathParts(std::u16string_view path);

    const std::u16string& GetFullPath() const { return m_strFullPath; }
    std::u16string GetDrive() const { return m_strDrive; }
    std::u16string GetDir() const { return m_strDir; }
    std::u16string GetFileName() const { return m_strFileName; }
    std::u16string GetExt() const { return m_strExt; }

  private:
    std::u16string m_strFullPath;
    std::u16string m_strDrive;
    std::u16string m_strDir;
    std::u16string m_strFileName;
    std::u16string m_strExt;
};
