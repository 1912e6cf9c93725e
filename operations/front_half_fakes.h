#pragma once

// The rest of the world as the backup's front half sees it in tests and benchmarks: a server
// that knows no file, so every file is packed, and a disk with room to spare.

#include <optional>
#include <string>
#include <vector>

#include "operations/disk_probe.h"
#include "operations/scanning_manager.h"

class NoServer : public ScanNetwork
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
        results.m_resultCode = 1; // known to nobody
        completion(&results);
        return true;
    }
    void CloseScanSockets() override {}
};

class PlentyOfDisk : public DiskProbe
{
  public:
    std::optional<DiskFigures> Read(const std::string&) override
    {
        return DiskFigures{100ull << 30, 50ull << 30};
    }
};
