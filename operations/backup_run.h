#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "catalogue/folder_manager.h"
#include "catalogue/run_records.h"
#include "operations/refused_entry.h"
#include "operations/unchanged_list.h"

// What the scan and the packaging need of the backup run (the backup operation manager): the
// per-file hand-offs, the end of scanning, the run's server reports and its values.
class BackupRun
{
  public:
    virtual ~BackupRun() = default;

    // A file the scan queues for backup; 0 refuses it.
    virtual int AddOneBackupFile(const CBackupFileInfoItem& item) = 0;
    // A file packaging could not hand on, with its failed flag and error code.
    virtual int ReportPackageInfo(const CBackupFileInfoItem& item) = 0;
    // A file or folder the run leaves out for a reason the user did not choose: recorded at
    // once (history row, failed count, event log), before the call returns.
    virtual void ReportRefusedEntry(const RefusedEntry& entry) = 0;
    // The server refused a step the whole run needs (reason says which) and the run cannot
    // go on as asked: every selected folder gets a failed history row and an event-log line
    // with the reason, so the run ends incomplete.
    virtual void ReportServerRefusal(const std::string& reason) = 0;
    // The scan has ended (or could not start).
    virtual void ScanningDoneNotify() = 0;
    // The run's step 1: restore point and folder list sent.
    virtual void SetBackupFolderInfo() = 0;
    // The run's step 2: 1 taken by the server or nothing to send; 0 when a stop came first
    // (the step stays for the resumed run) or the server refused the list (the step is
    // raised and the refusal reported). The entries are handed over, so they can go as soon
    // as the list's document is made.
    virtual int UploadUnchangedList(UnchangedFileList files,
                                    uint64_t restorePointTime) = 0;

    virtual int32_t GetBackupSteps() = 0;
    virtual uint64_t GetRestorePointTime() = 0;
    virtual void SetRestorePointTime(uint64_t time) = 0;
    // The restore point a run at step 0 sends its folder list for: the one it chose before a
    // stop, else now; stored for the resume before the list goes out, so that a resumed run
    // names the same point and leaves no empty one on the server.
    virtual uint64_t ChooseRestorePointTime(uint64_t now) = 0;
    virtual void SetStartTime(uint64_t time) = 0;
    virtual bool IsResumeDataInconsistent() = 0;
    virtual bool IsFolderFileCorrupt() = 0;
    virtual void SetNoBackupFolder(bool none) = 0;
    virtual void SetFolderInfos(const std::vector<CBackupFolderInfo>& folders) = 0;
    virtual void SetDiskSpaceLow(bool low) = 0;
};
