#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "catalogue/backup_folder_info.h"
#include "catalogue/timestamp_info.h"
#include "foundation/pointer_list.h"
#include "foundation/property_bag.h"

// The exchange lists the service hands to the desktop program, and the folder list it takes
// back. The key names are the interface: they are spelled exactly as the desktop program reads
// them, misspellings included. Every writer empties the list first (the machine writer given no
// machines excepted) and then adds its keys in a fixed order; indexed keys are the name followed
// by a decimal index from 1, and "_" and a second index for the files of an entry.

// One file of a restore point.
struct CRestoreBackupFileItem {
    std::u16string m_strZipPassword;
    std::u16string m_strFullPath;
    uint64_t m_ullFileSize = 0;
    std::u16string m_strLastModifyTime; // "%Y-%m-%d %H:%M:%S", local time
    uint64_t m_ullTimeStamp = 0;        // not sent
    std::u16string m_strSignature;
    std::u16string m_strVersionValue;
    uint64_t m_ullAssetSize = 0;
    uint32_t m_dwFileID = 0; // not sent
};

// One restore point with its files, which it owns.
class CRestoreBackupData
{
  public:
    CRestoreBackupData() = default;
    CRestoreBackupData(const CRestoreBackupData&) = delete;
    CRestoreBackupData& operator=(const CRestoreBackupData&) = delete;
    virtual ~CRestoreBackupData();

    // Appends the item; the restore point owns it from here on. False when the list cannot
    // grow (the item is then freed).
    bool AddFile(std::unique_ptr<CRestoreBackupFileItem> item);
    // The list of CRestoreBackupFileItem pointers, in the order they were added.
    const CPointerList& Files() const { return m_files; }

    uint64_t m_ullTimeStamp = 0;

  private:
    CPointerList m_files;
};

// One machine of the user's account.
struct CMachineInfo {
    std::u16string m_strMachineName;
    std::u16string m_strMachineGUID;
};

// One stored version of a file, as the version query answers it.
struct CFileVersionQueryResult {
    std::u16string m_strBackupSetGUID; // carried, not sent
    std::u16string m_strFilePath;
    std::u16string m_strVersionValue;
    std::u16string m_strLastWriteTime; // "%Y-%m-%d %H:%M:%S"
    std::u16string m_strBackupTime;    // "%Y-%m-%d %H:%M:%S"
    std::u16string m_strSignature;
    std::u16string m_strZipPassword;
    uint64_t m_ullFileSize = 0;
    uint64_t m_ullAssetSize = 0;
};

// "CURRENTSCANNINGSTATUS" of a backup: 0 not told, 1 and 2 the scan lists files (the total
// still grows), 5 the scan has ended.
inline constexpr uint32_t kScanningStatusEnded = 5;

// The progress snapshot of one operation; each field travels under the key named beside it.
class CProgressBarData
{
  public:
    CProgressBarData() = default;
    virtual ~CProgressBarData() = default;

    // Writes the 35 progress keys. 1, or 0 when the list could not be written (the keys
    // written before stay in it).
    int WriteToList(CPropertyBag& list) const;

    uint32_t m_dwBackupStatus = 0;            // "CURRENTBACKUPSTATUS"
    uint32_t m_dwScanningStatus = 0;          // "CURRENTSCANNINGSTATUS"
    uint32_t m_dwRestoreStatus = 0;           // "CURRENTRESTORESTATUS"
    uint32_t m_dwScannedFileCount = 0;        // "TOTALSCANCOUNT"
    uint32_t m_dwChangedFileCount = 0;        // "FILECHANGECOUNT"
    uint64_t m_ullBackupTotalSize = 0;        // "TOTALBANCKUPFILESIZE"
    uint64_t m_ullBackupDoneSize = 0;         // "TOTALBANKUPDONEFILESIZE"
    std::u16string m_strCurBackupFilePath;    // "CURBANKUPFILEPATH"
    uint64_t m_ullCurBackupFileSize = 0;      // "CURBANKUPFILESIZE"
    uint64_t m_ullCurBackupFileDoneSize = 0;  // "CURBACKUPDONEFILESIZE"
    uint32_t m_dwBackupFileCount = 0;         // "TOTALBACKUPFILECOUNT"
    uint32_t m_dwBackupCompleteCount = 0;     // "TOTALBACKUPCOMPLETEFILECOUNT"
    uint32_t m_dwBackupStoppedCount = 0;      // "TOTALBACKUPSTOPPEDFILECOUNT"
    uint32_t m_dwBackupFailedCount = 0;       // "TOTALBACKUPFAILEDFILECOUNT"
    uint32_t m_dwComputerDeletedFlag = 0;     // "DELETECOMPUTERFLAG"
    uint32_t m_dwNoEnoughSpaceFlag = 0;       // "NOENOUGHSPACE"
    uint32_t m_dwNoPermissionToWriteFlag = 0; // "NOPERMISSIONTOWRITE"
    uint32_t m_dwComputerExpiredFlag = 0;     // "COMPUTEREXPIRED"
    uint32_t m_dwScanningCount = 0;           // "TOTALSCANNINGCOUNT"
    uint64_t m_ullScanningSize = 0;           // "TOTALSCANNINGSIZE"
    uint64_t m_ullRestoreTotalSize = 0;       // "TOTALRESTOREFILESIZE"
    uint64_t m_ullRestoreDoneSize = 0;        // "TOTALRESTOREDONEFILESIZE"
    uint64_t m_ullRestoreCompressedSize = 0;  // "TOTALRESTORECOMPRESSFILESIZE"
    std::u16string m_strCurRestoreFilePath;   // "CURRESTOREFILEPATH"
    uint64_t m_ullCurRestoreFileSize = 0;     // "CURRESTOREFILESIZE"
    uint64_t m_ullCurRestoreFileDoneSize = 0; // "CURRESTOREFILEDONESIZE"
    uint32_t m_dwRestoreFileCount = 0;        // "TOTALRESTOREFILECOUNT"
    uint32_t m_dwRestoreCompleteCount = 0;    // "RESTORECOMPLETEFILECOUNT"
    uint32_t m_dwRestoreStoppedCount = 0;     // "RESTORESTOPFILECOUNT"
    uint32_t m_dwRestoreFailedCount = 0;      // "RESTOREFAILEDFILECOUNT"
    uint64_t m_ullBackupDoneZipSize = 0;      // "TOTALBACKUPDONEZIPFILESIZE"
    uint64_t m_ullCurBackupZipSize = 0;       // "CURBACKUPZIPFILESIZE"
    uint64_t m_ullCurrentSpeed = 0;           // "CURRENTSPEED"
    uint64_t m_ullRemainingTime = 0;          // "REMAININGTIME"
    // 1 while the service waits for a server it cannot reach (last, so that a reader that
    // stops at the first missing key reads all the others from an older service).
    uint32_t m_dwWaitingForServer = 0; // "WAITINGFORSERVER"
};

// The writers throw std::runtime_error when a key cannot be added; the timestamp-file list
// throws it with the text "exceptione!", the timestamp and version lists with an empty text.

// The files of restore points: a list of CRestoreBackupData pointers, the head numbered
// highest; each restore point's files written from the last to the first. Result 1.
int Util_BuildTimestampFileList(const CPointerList& restorePoints, CPropertyBag& list);
// The restore points of a machine, in array order. Result 1.
int Util_BuildTimestampList(const std::vector<CDBTimeStampInfo>& timestamps, CPropertyBag& list);
// The versions of a file: a list of CFileVersionQueryResult pointers, written from the last
// to the first. Result 1.
int Util_BuildFileVersionList(const CPointerList& versions, CPropertyBag& list);
// The selected folders, in array order; the filter rule and its flag are not carried.
void Util_BuildFolderList(const std::vector<CBackupFolderInfo>& folders, CPropertyBag& list);
// The machines, in array order. An empty array leaves the list exactly as it was.
void Util_BuildMachineList(const std::vector<CMachineInfo>& machines, CPropertyBag& list);

// Rebuilds the folders from a folder list the desktop program sent. A list without a folder
// count gives no folders; every count is bounded by the number of entries the list holds; a
// missing number, or one shorter than its type, reads as 0; a missing text as empty.
void Util_ParseFolderList(std::vector<CBackupFolderInfo>& folders, const CPropertyBag& list);

// The desktop program's readers of the lists above. Each empties its output first; every count
// is bounded by the number of entries the list holds, and the first missing key of an entry ends
// the reader with the entries complete before it.
void Util_ParseMachineList(const CPropertyBag& list, std::vector<CMachineInfo>& machines);
void Util_ParseTimestampList(std::vector<CDBTimeStampInfo>& timestamps, const CPropertyBag& list);
// Restore points from the highest number down, each with its files from the highest number down.
void Util_ParseTimestampFileList(const CPropertyBag& list,
                                 std::vector<std::unique_ptr<CRestoreBackupData>>& restorePoints);
