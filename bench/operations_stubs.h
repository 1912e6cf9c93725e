#pragma once

// The rest of the service as the backup's front half sees it, reduced to what the benchmarks
// need: a run that takes every file, a large disk and a server that knows no file.

#include <atomic>
#include <optional>
#include <vector>

#include "operations/backup_run.h"
#include "operations/disk_probe.h"
#include "operations/scanning_manager.h"

class NoRun : public BackupRun
{
  public:
    int AddOneBackupFile(const CBackupFileInfoItem&) override { return 1; }
    int ReportPackageInfo(const CBackupFileInfoItem&) override
    {
        ++failed;
        return 1;
    }
    void ScanningDoneNotify() override {}
    void SetBackupFolderInfo() override {}
    int UploadUnchangedList(std::vector<CUnchangedFileEntry>, uint64_t) override
    {
        return 1;
    }
    int32_t GetBackupSteps() override { return 0; }
    uint64_t GetRestorePointTime() override { return 0; }
    void SetRestorePointTime(uint64_t) override {}
    void SetStartTime(uint64_t) override {}
    bool IsResumeDataInconsistent() override { return false; }
    bool IsFolderFileCorrupt() override { return false; }
    void SetNoBackupFolder(bool) override {}
    void SetFolderInfos(const std::vector<CBackupFolderInfo>&) override {}
    void SetDiskSpaceLow(bool) override {}

    std::atomic<size_t> failed{0}; // files packaging reported instead of handing on
};

class BigDisk : public DiskProbe
{
  public:
    std::optional<DiskFigures> Read(const std::string&) override
    {
        return DiskFigures{100ull << 30, 50ull << 30};
    }
};

// Answers every request at once; no file is known, so every file is packed.
class InstantServer : public ScanNetwork
{
  public:
    bool UploadBackupFolder(uint64_t, const std::vector<CBackupFolderInfo>&,
                            Completion completion) override
    {
        CONAccessResults results;
        results.m_resultCode = 1;
        completion(&results);
        return true;
    }
    bool QueryFileSignature(const std::u16string&, const std::u16string&,
                            Completion completion) override
    {
        CONAccessResults results;
        results.m_resultCode = 1;
        completion(&results);
        return true;
    }
    void CloseScanSockets() override {}
};
