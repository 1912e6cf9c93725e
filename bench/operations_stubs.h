#pragma once

// The rest of the service as the backup's front half sees it, reduced to what the benchmarks
// need: a run that takes every file, a large disk and a server that knows no file.

#include <atomic>
#include <optional>
#include <vector>

#include "operations/backup_run.h"
#include "operations/front_half_fakes.h"

class NoRun : public BackupRun
{
  public:
    int AddOneBackupFile(const CBackupFileInfoItem&) override { return 1; }
    int ReportPackageInfo(const CBackupFileInfoItem&) override
    {
        ++failed;
        return 1;
    }
    void ReportRefusedEntry(const RefusedEntry&) override { ++failed; }
    void ReportServerRefusal(const std::string&) override { ++failed; }
    void ScanningDoneNotify() override {}
    void SetBackupFolderInfo() override {}
    int UploadUnchangedList(UnchangedFileList, uint64_t) override
    {
        return 1;
    }
    int32_t GetBackupSteps() override { return 0; }
    uint64_t GetRestorePointTime() override { return 0; }
    void SetRestorePointTime(uint64_t) override {}
    uint64_t ChooseRestorePointTime(uint64_t now) override { return now; }
    void SetStartTime(uint64_t) override {}
    bool IsResumeDataInconsistent() override { return false; }
    bool IsFolderFileCorrupt() override { return false; }
    void SetNoBackupFolder(bool) override {}
    void SetFolderInfos(const std::vector<CBackupFolderInfo>&) override {}
    void SetDiskSpaceLow(bool) override {}

    std::atomic<size_t> failed{0}; // files reported instead of handed on
};

