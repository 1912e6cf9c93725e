#pragma once

#include "operations/backup_operation_manager.h"
#include "operations/scanning_manager.h"

class COnlineNetworkManager;
class CVELMOOnlineNetworkProxy;

// The scan's two server requests go through the network proxy's queue; breaking them off
// closes the network manager's scan connections.
class ProxyScanNetwork : public ScanNetwork
{
  public:
    ProxyScanNetwork(CVELMOOnlineNetworkProxy& proxy, COnlineNetworkManager& manager)
        : m_proxy(proxy), m_manager(manager)
    {
    }
    bool UploadBackupFolder(uint64_t restorePointTime,
                            const std::vector<CBackupFolderInfo>& folders,
                            Completion completion) override;
    bool QueryFileSignature(const std::u16string& machineGUID, const std::u16string& fullPath,
                            Completion completion) override;
    void CloseScanSockets() override;

  private:
    CVELMOOnlineNetworkProxy& m_proxy;
    COnlineNetworkManager& m_manager;
};

// The unchanged-file list goes to the network manager as message 106.
class ManagerRunReportNetwork : public RunReportNetwork
{
  public:
    explicit ManagerRunReportNetwork(COnlineNetworkManager& manager) : m_manager(manager) {}
    bool RequestUnchangedList(UnchangedListStream list, uint32_t restorePointTimeLow,
                              std::function<int(CONAccessResults*)> completion,
                              uint32_t timeOutMs) override;

  private:
    COnlineNetworkManager& m_manager;
};
