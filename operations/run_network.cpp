/*
 * Hands the scan's and the run report's requests to the referenced proxy and manager without
 * waiting here; results come back through the completion moved along with each request.
 */
#include "operations/run_network.h"

#include "server/network_manager.h"
#include "server/network_proxy.h"

bool ProxyScanNetwork::UploadBackupFolder(uint64_t restorePointTime,
                                          const std::vector<CBackupFolderInfo>& folders,
                                          Completion completion)
{
    // The proxy answers every queued request, a refusal included.
    m_proxy.SetUploadBackupFolderParam(restorePointTime, folders, std::move(completion));
    return true;
}

bool ProxyScanNetwork::QueryFileSignature(const std::u16string& machineGUID,
                                          const std::u16string& fullPath, Completion completion)
{
    m_proxy.SetQueryFileSignatureParam(machineGUID, fullPath, std::move(completion));
    // On true the scan keeps its reply slot and waits for the completion; false would make it drop
    // the slot and count the file as new.
    return true;
}

void ProxyScanNetwork::CloseScanSockets()
{
    // The scan's Stop sets its stop flag first, so a request broken off here ends in a scan
    // already stopping.
    m_manager.Util_CloseScanSockets();
}

bool ManagerRunReportNetwork::RequestUnchangedList(UnchangedListStream list,
                                                   uint32_t restorePointTimeLow,
                                                   std::function<int(CONAccessResults*)> completion,
                                                   uint32_t timeOutMs)
{
    // Timeouts above 2147483647 ms do not fit the signed argument.
    return m_manager.RequestMessage(MESSAGE_UPLOADUNCHANGEDLIST, std::move(list),
                                    restorePointTimeLow, std::move(completion), 0u,
                                    static_cast<int32_t>(timeOutMs)) != 0;
}
