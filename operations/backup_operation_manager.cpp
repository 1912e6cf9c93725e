#include "operations/backup_operation_manager.h"

#include <chrono>

#include "catalogue/block_array.h"
#include "catalogue/history_manager.h"
#include "catalogue/persist_manager.h"
#include "catalogue/transfer_job.h"
#include "foundation/time_util.h"
#include "platform/config_utils.h"
#include "platform/utf16.h"
#include "server/http_transport.h"
#include "server/protocol_access.h"
#include "server/protocol_ids.h"
#include "server/protocol_values.h"
#include "server/server_wait.h"
#include "server/transfer_payload.h"

namespace
{

std::u16string TimeText(uint64_t time)
{
    return Util_FormatTimeText(static_cast<int64_t>(time)).value_or(u"");
}

} // namespace

CBackupOperationManager::CBackupOperationManager(OperationEvents& events,
                                                 BackupOperationLinks links, BackupRunStages stages)
    : m_events(events), m_links(std::move(links)), m_stages(std::move(stages))
{
}

PersistManager& CBackupOperationManager::Persist()
{
    return m_links.persist != nullptr ? *m_links.persist : *PersistManager::CreateInstance();
}

CHistoryManager& CBackupOperationManager::History()
{
    return m_links.history != nullptr ? *m_links.history : *CHistoryManager::CreateInstance();
}

int32_t CBackupOperationManager::GetBackupSteps()
{
    std::lock_guard<CECMutex> guard(m_stateLock);
    return m_backupSteps;
}

void CBackupOperationManager::SetBackupSteps(int32_t steps)
{
    std::lock_guard<CECMutex> guard(m_stateLock);
    m_backupSteps = steps;
}

void CBackupOperationManager::SetFolderInfos(const std::vector<CBackupFolderInfo>& folders)
{
    std::lock_guard<CECMutex> guard(m_stateLock);
    m_folderInfos = folders;
}

std::vector<CBackupFolderInfo> CBackupOperationManager::GetFolderInfos()
{
    std::lock_guard<CECMutex> guard(m_stateLock);
    return m_folderInfos;
}

void CBackupOperationManager::StoreSteps(uint32_t steps)
{
    PersistManager& persist = Persist();
    std::lock_guard<CECMutex> guard(persist.GetPersistLock());
    persist.Values().BackupSteps = steps;
    persist.WriteBackupRegister();
}

uint64_t CBackupOperationManager::ChooseRestorePointTime(uint64_t now)
{
    uint64_t time = m_restorePointTime.load();
    if (time == 0) {
        // Not the point of a cancelled run whose report is still kept: that report would end
        // this run's uploads on the server.
        time = now;
        while (IsKeptCancelTime(time))
            ++time;
        m_restorePointTime = time;
    }
    PersistManager& persist = Persist();
    std::lock_guard<CECMutex> guard(persist.GetPersistLock());
    persist.Values().TimeStamp = TimeText(time);
    persist.WriteBackupRegister();
    return time;
}

void CBackupOperationManager::SetBackupFolderInfo()
{
    {
        std::lock_guard<CECMutex> guard(m_stateLock);
        if (m_backupSteps < 1)
            m_backupSteps = 1;
    }
    StoreSteps(1);
    {
        PersistManager& persist = Persist();
        std::lock_guard<CECMutex> guard(persist.GetPersistLock());
        persist.Values().TimeStamp = TimeText(m_restorePointTime);
        persist.WriteBackupRegister();
    }
    InsertSummaryRow();
}

void CBackupOperationManager::InsertSummaryRow()
{
    CHistoryManager& history = History();
    CSummaryFileData row;
    row.m_dwSummaryID = history.GetSummaryRecordCount(); // the id the next summary takes
    row.m_dwElapsed = m_links.tickCount ? m_links.tickCount() : 0;
    row.m_dwKind = m_backupSchedule == 1 ? kRunKindScheduledBackup : kRunKindBackupByUser;
    row.m_dwFirstDetail = history.GetBackupRecordCount();
    row.m_strTimeKey = TimeText(m_startTime);
    row.m_strRunKey = TimeText(m_restorePointTime);
    history.WriteSummaryData(row, CHistoryManager::kWriteInsert);
}

int CBackupOperationManager::UploadUnchangedList(UnchangedFileList files,
                                                 uint64_t restorePointTime)
{
    int result = 1;
    if (GetBackupSteps() < 2 && !files.Empty()) {
        const std::u16string guid = m_links.localMachineGUID ? m_links.localMachineGUID() : u"";
        // The document takes the files over and is written anew for every send.
        const UnchangedListStream document =
            Util_UnchangedListDocument(std::move(files), restorePointTime, guid);
        if (document == nullptr || m_links.network == nullptr) {
            result = 0; // no send would ever take it
        } else {
            switch (SendUnchangedListUntilTaken(document, restorePointTime)) {
            case ListSend::Taken:
                break;
            case ListSend::Stopped:
                // Stopped before the server took the list: the step stays, so the resumed run
                // sends it and the point is not closed without its unchanged files.
                return 0;
            case ListSend::Refused:
                // Sending it again gets the same answer: the run ends, incomplete.
                result = 0;
                ReportServerRefusal("the server refused the list of its unchanged files, so "
                                    "this restore point does not hold them");
                break;
            }
        }
    }
    {
        std::lock_guard<CECMutex> guard(m_stateLock);
        m_backupSteps = 2;
    }
    StoreSteps(2);
    return result;
}

bool CBackupOperationManager::UnchangedListStopped()
{
    return m_shutDown || m_uploadAdmin.GetStopFlag();
}

CBackupOperationManager::ListSend
CBackupOperationManager::SendUnchangedListUntilTaken(const UnchangedListStream& document,
                                                     uint64_t restorePointTime)
{
    uint32_t pause = 0;
    bool sentAfresh = false;
    for (;;) {
        uint64_t sequence;
        {
            std::lock_guard<std::mutex> guard(m_unchangedLock);
            if (UnchangedListStopped())
                return ListSend::Stopped;
            m_unchangedListResult = 0;
            m_unchangedListDone = false;
            m_unchangedListUnreached = false;
            sequence = ++m_unchangedSequence;
        }
        const bool asked = m_links.network->RequestUnchangedList(
            document, static_cast<uint32_t>(restorePointTime),
            [this, sequence](CONAccessResults* results) {
                return UploadUnchangedListCallBack(sequence, results);
            },
            kUnchangedListTimeOutMs);
        std::unique_lock<std::mutex> guard(m_unchangedLock);
        if (asked) {
            // The completion comes once for every accepted request, also when the network
            // manager's stop breaks it off; the run's own stop does not wait for it.
            m_unchangedListEvent.wait(
                guard, [this] { return m_unchangedListDone || UnchangedListStopped(); });
        }
        const bool taken = m_unchangedListDone && m_unchangedListResult != 0;
        // A request the network manager did not take never reached the server either.
        const bool unreached = !asked || !m_unchangedListDone || m_unchangedListUnreached;
        ++m_unchangedSequence; // a completion from now on is not awaited
        if (taken)
            return ListSend::Taken;
        // Not taken: a refusal, a server not reached or a break-off. Once the service is
        // stopping it is the stop's. A server not reached gets the list again after a pause
        // growing to about a minute, however long it stays away. A refusal (the server
        // answered without taking it, each block tried again within the send) may be of a
        // send the server lost its place in (a block of an earlier send landing in it): it
        // counts once a fresh send from block 0 is refused too.
        if (m_serviceStopping || UnchangedListStopped())
            return ListSend::Stopped;
        if (!unreached) {
            if (sentAfresh)
                return ListSend::Refused;
            sentAfresh = true;
            continue;
        }
        pause = NextRetryMs(pause, m_stages.unchangedListMaxRetryMs);
        if (ServerWait::Shared().PauseBeforeRetry(pause, [&](uint32_t ms) {
                return m_unchangedListEvent.wait_for(guard, std::chrono::milliseconds(ms), [this] {
                    return m_serviceStopping || UnchangedListStopped();
                });
            }))
            return ListSend::Stopped;
    }
}

int CBackupOperationManager::UploadUnchangedListCallBack(uint64_t sequence,
                                                         CONAccessResults* results)
{
    const int32_t code = results != nullptr ? results->m_resultCode : 0;
    const bool unreached = results != nullptr && results->m_unreached;
    {
        std::lock_guard<std::mutex> guard(m_unchangedLock);
        if (sequence != m_unchangedSequence)
            return 1;
    }
    if (code == 3) {
        History().ClearAllHistory();
        m_computerDeleted = true;
        m_events.SpecialCase(OperationEvents::kComputerDeleted);
    }
    std::lock_guard<std::mutex> guard(m_unchangedLock);
    if (sequence == m_unchangedSequence) {
        m_unchangedListResult = code == 1 || code == 3 ? 1 : 0;
        m_unchangedListUnreached = unreached;
        m_unchangedListDone = true;
        m_unchangedListEvent.notify_all();
    }
    return 1;
}

void CBackupOperationManager::SetStopFlag(bool stop)
{
    m_uploadAdmin.SetStopFlag(stop);
    if (stop) {
        m_reportStop.Set();
        WakeUnchangedListWait();
    } else {
        m_reportStop.Reset();
    }
}

void CBackupOperationManager::WakeUnchangedListWait()
{
    // Under the lock the wait tests with, so the wake cannot fall between test and wait.
    std::lock_guard<std::mutex> guard(m_unchangedLock);
    m_unchangedListEvent.notify_all();
}

void CBackupOperationManager::ShutDownReports()
{
    m_shutDown = true;
    SetStopFlag(true);
    StopCancelReports();
}

CUploadJob CBackupOperationManager::Util_BuildDoneReportJob(uint32_t sessionId,
                                                            const std::u16string& sessionSecret,
                                                            uint32_t clientUploadId,
                                                            std::u16string machineGUID)
{
    if (machineGUID.empty() && m_links.localMachineGUID)
        machineGUID = m_links.localMachineGUID();
    CUploadJob job;
    job.m_strServerName = m_links.serverName ? m_links.serverName() : u"";
    job.m_dwSessionID = sessionId;
    job.m_strSessionSecret = sessionSecret;
    job.m_dwClientUploadID = clientUploadId;
    job.m_strMachineGUID = machineGUID;
    job.m_ullBackupTime = m_restorePointTime;
    job.m_dwSkipMark = 1; // is-test
    return job;
}

int CBackupOperationManager::Util_UploadDoneBlock(uint32_t sessionId,
                                                  const std::u16string& sessionSecret,
                                                  uint32_t clientUploadId,
                                                  const std::u16string& /*timeText*/,
                                                  std::u16string machineGUID)
{
    std::lock_guard<CECMutex> guard(m_doneLock);
    const int decoded = Util_TransferReport(PROTOCOL_ID_BACKINGUPDONE, m_doneSocket, &m_reportStop,
                                            &m_uploadAdmin, m_restorePointTime, sessionId,
                                            sessionSecret, clientUploadId, std::move(machineGUID));
    if (decoded == OTM_RESULT_COMPUTER_DELETED)
        return kDoneReportComputerDeleted;
    if (decoded == kReportNotReached)
        return 0;
    return decoded > 0 ? 1 : kDoneReportRefused;
}

int CBackupOperationManager::Util_UploadCancel(uint32_t sessionId,
                                               const std::u16string& sessionSecret,
                                               uint32_t clientUploadId,
                                               const std::u16string& timeText,
                                               std::u16string machineGUID)
{
    // A time that does not read names no run: the report of another (the current one's) would
    // drop that run's uploads on the server.
    const std::optional<int64_t> time = Util_TextToTime64(timeText);
    if (!time)
        return 0;
    // No stop flag of the run: a cancel report goes out while runs are stopped; only the
    // manager's shut-down ends it.
    const int decoded =
        Util_TransferReport(PROTOCOL_ID_BACKINGCANCEL, m_cancelSocket, &m_cancelReportStop, nullptr,
                            static_cast<uint64_t>(*time), sessionId, sessionSecret, clientUploadId,
                            std::move(machineGUID));
    if (decoded == 1)
        return 1;
    return decoded == kReportNotReached || m_cancelReportStop.IsSet() ? kCancelReportUnreached : 0;
}

int CBackupOperationManager::Util_TransferReport(uint16_t protocolId, CTCPSocket& socket,
                                                 CEvent* stop, UploadExchangeAdmin* admin,
                                                 uint64_t restorePointTime, uint32_t sessionId,
                                                 const std::u16string& sessionSecret,
                                                 uint32_t clientUploadId,
                                                 std::u16string machineGUID)
{
    CUploadJob job =
        Util_BuildDoneReportJob(sessionId, sessionSecret, clientUploadId, std::move(machineGUID));
    job.m_ullBackupTime = restorePointTime;
    const std::u16string serverName = job.m_strServerName;
    CBlockArrayFile noBlocks;

    const CHTTPRequestTarget target(serverName,
                                    velmo::platform::ToUtf16(BuildManagerQueryPath(
                                        kTransferManagerPath, static_cast<int32_t>(sessionId))),
                                    sessionSecret);
    COnlineStorageAccessProtocol protocol(m_links.protocol);
    COTMOutputPayload payload;
    if (protocol.EncodePayload_OTM(job, noBlocks, -1, protocolId, payload) != 1)
        return -1;
    const std::optional<CBinaryBlock> body = payload.Serialize();
    if (!body)
        return -1;
    std::vector<uint8_t> reply;
    const int32_t sent = CNetTransport::MakeHTTPRequestWithTimeOut(
        stop, reply, target, socket, kTransferRequestTimeOutMs, body->Data(), body->Size(), 1, 0,
        u"", admin, TransferDirection::Upload);
    socket.Close();
    if (sent != NET_SUCCESS)
        return ServerUnreached(sent) || sent == NET_ERROR_SERVICE_STOP ? kReportNotReached : -1;
    const COTMInputPayload answer(reply);
    if (!answer.IsWellFormed())
        return -1; // as under another session key
    TransferReplyOutputs outputs;
    const int decoded =
        protocol.DecodePayload_OTM(answer.m_strText, ReplyIdOf(protocolId), outputs);
    return decoded == OTM_RESULT_UNREADABLE ? 0 : decoded;
}
