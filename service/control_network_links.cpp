/*
 * Connects the control interface's catalogue requests to the network proxy. The query entries only
 * pass their arguments on and return nothing; answers to version queries are collected through a
 * separate entry. The proxy is captured by reference and must outlive the links' use.
 */
#include "service/control_network_links.h"

#include "server/network_proxy.h"

void LinkNetworkProxy(ControlLinks& links, CVELMOOnlineNetworkProxy& proxy)
{
    links.queryMachineList = [&proxy] { proxy.SetQueryMachineListParam(); };
    links.queryFileList = [&proxy](const std::u16string& machineGuid, uint64_t time,
                                   int32_t page) {
        proxy.SetQueryFileListParam(page, machineGuid, time,
                                    CVELMOOnlineNetworkProxy::kRowsPerPage);
    };
    links.queryFolderList = [&proxy](const std::u16string& machineGuid, uint64_t time) {
        proxy.SetQueryFolderListParam(machineGuid, time);
    };
    links.fileListFailed = [&proxy](const std::u16string& machineGuid, uint64_t time) {
        return proxy.IsFileListFailed(machineGuid, time);
    };
    links.queryFileVersion = [&proxy](const std::u16string& machineGuid, const std::u16string& path,
                                      int32_t page, int32_t rows) {
        proxy.SetQueryFileVersionParam(machineGuid, path, page, rows);
    };
    links.popVersionResult = [&proxy](ControlLinks::VersionResult& result) {
        bool drained = true;
        std::unique_ptr<CMessageData> answer = proxy.Util_PopVersionResult(&drained);
        // With no answer waiting, the caller's result is left untouched, including its stackEmpty.
        if (!answer)
            return false;
        // The answer is owned here and dies on return, so its buffer is moved out instead of
        // copied.
        result.list = std::move(answer->lpData);
        result.a = static_cast<int32_t>(answer->m_total);
        result.b = static_cast<int32_t>(answer->m_pageNumber);
        result.c = answer->m_resultCode;
        result.stackEmpty = drained;
        return true;
    };
}
