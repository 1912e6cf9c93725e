// The cancel reports of cancelled backup runs: kept in the registry until the server takes
// them, and sent by their own thread, so a cancel never waits for the server.

#include "operations/backup_operation_manager.h"

#include <algorithm>

#include "catalogue/persist_manager.h"
#include "foundation/thread_lib.h"
#include "foundation/time_util.h"
#include "server/protocol_ids.h"

namespace
{

// No session to send under: the report waits, as for a server away.
constexpr int kCancelReportNoSession = -3;
// Reports beyond this, the oldest first, are given up: a bound on the registry value.
constexpr size_t kMostKeptCancelReports = 32;

const char kCancelReportWaits[] = "The cancel of the backup could not be reported to the server "
                                  "yet; it is reported once the server can be reached.";
const char kCancelReportMade[] = "The cancel of the backup was reported to the server.";
const char kCancelReportGivenUp[] = "The cancel of the backup could not be reported to the "
                                    "server; it was cancelled here.";

using KeptReports = std::vector<std::pair<std::u16string, std::u16string>>; // time, GUID

// "time|guid;time|guid": the restore point's text never holds either mark, nor does a GUID.
KeptReports DecodeCancelReports(const std::u16string& text)
{
    constexpr char16_t kReportSeparator = u';';
    constexpr char16_t kFieldSeparator = u'|';
    KeptReports reports;
    size_t begin = 0;
    while (begin < text.size()) {
        size_t end = text.find(kReportSeparator, begin);
        if (end == std::u16string::npos)
            end = text.size();
        const std::u16string entry = text.substr(begin, end - begin);
        const size_t bar = entry.find(kFieldSeparator);
        if (bar != std::u16string::npos && Util_TextToTime64(entry.substr(0, bar)))
            reports.emplace_back(entry.substr(0, bar), entry.substr(bar + 1));
        begin = end + 1;
    }
    return reports;
}

std::u16string EncodeCancelReports(const KeptReports& reports)
{
    std::u16string text;
    for (const auto& [time, guid] : reports) {
        if (!text.empty())
            text += u';';
        text += time + u'|' + guid;
    }
    return text;
}

} // namespace

void CBackupOperationManager::ClearRunKeepingCancelReport()
{
    PersistManager& persist = Persist();
    std::lock_guard<std::mutex> guard(m_cancelReportLock);
    auto reports = DecodeCancelReports(persist.ReadCancelReports());
    std::u16string guid;
    {
        std::lock_guard<CECMutex> values(persist.GetPersistLock());
        guid = persist.Values().MachineGUID;
        m_keptSessionId = persist.Values().SessionID;
        m_keptSessionSecret = persist.Values().SessionSecret;
    }
    if (guid.empty() && m_links.localMachineGUID)
        guid = m_links.localMachineGUID();
    const uint64_t point = m_restorePointTime.load();
    const std::u16string time =
        point != 0 ? Util_FormatTimeText(static_cast<int64_t>(point)).value_or(u"") : u"";
    if (!time.empty() &&
        std::find(reports.begin(), reports.end(), std::make_pair(time, guid)) == reports.end())
        reports.emplace_back(time, guid);
    while (reports.size() > kMostKeptCancelReports) {
        m_events.EventRecord(kCancelReportGivenUp, OperationEvents::kEventWarning);
        reports.erase(reports.begin());
    }
    persist.ClearAllPersistData(EncodeCancelReports(reports));
    if (!reports.empty())
        StartCancelReportsLocked();
}

void CBackupOperationManager::StartCancelReportsLocked()
{
    if (m_cancelReportSending) {
        m_cancelReportWake.Set();
        return;
    }
    // After the shut-down the report stays kept for the next start.
    if (m_cancelReportStop.IsSet())
        return;
    uint32_t id = 0;
    m_cancelReportSending =
        ThreadStart(CancelReportThreadFunc, u"CBackupOperationManager::Cancel Report Thread", id);
}

unsigned CBackupOperationManager::CancelReportThreadFunc(void* argument)
{
    static_cast<CBackupOperationManager*>(argument)->SendKeptCancelReports();
    return 1;
}

void CBackupOperationManager::SendKeptCancelReports()
{
    uint32_t pause = 0;
    int refusals = 0;
    bool waitTold = false; // the event log was told that the report waits for the server
    for (;;) {
        KeptCancelReport report;
        {
            std::lock_guard<std::mutex> guard(m_cancelReportLock);
            const auto reports = DecodeCancelReports(Persist().ReadCancelReports());
            if (reports.empty() || m_cancelReportStop.IsSet()) {
                m_cancelReportSending = false;
                return;
            }
            report = {reports.front().first, reports.front().second};
        }
        // A paused run holds new connections back, this one too.
        const int result = IsPauseInForce() ? kCancelReportNoSession : SendCancelReport(report);
        if (result == 1 || (result == 0 && ++refusals >= m_stages.cancelAttempts)) {
            if (result != 1)
                m_events.EventRecord(kCancelReportGivenUp, OperationEvents::kEventWarning);
            else if (waitTold)
                m_events.EventRecord(kCancelReportMade, OperationEvents::kEventInformation);
            ForgetCancelReport(report);
            pause = 0;
            refusals = 0;
            waitTold = false;
            continue;
        }
        if (result == kCancelReportUnreached && !waitTold) {
            m_events.EventRecord(kCancelReportWaits, OperationEvents::kEventWarning);
            waitTold = true;
        }
        // Woken by a new report, a run's start and the shut-down.
        pause = NextRetryMs(pause);
        m_cancelReportWake.WaitFor(pause);
    }
}

int CBackupOperationManager::SendCancelReport(const KeptCancelReport& report)
{
    if (m_stages.runReport)
        return m_stages.runReport(PROTOCOL_ID_BACKINGCANCEL);
    // The session signed in now; a run cancelled before a stop of the service recorded its own.
    uint32_t sessionId = 0;
    std::u16string secret;
    if (m_stages.loginSession)
        m_stages.loginSession(sessionId, secret);
    if (sessionId == 0 || secret.empty()) {
        std::lock_guard<std::mutex> guard(m_cancelReportLock);
        sessionId = m_keptSessionId;
        secret = m_keptSessionSecret;
    }
    if (sessionId == 0 || secret.empty())
        return kCancelReportNoSession;
    return Util_UploadCancel(sessionId, secret, 0, report.time, report.machineGUID);
}

void CBackupOperationManager::ForgetCancelReport(const KeptCancelReport& report)
{
    PersistManager& persist = Persist();
    std::lock_guard<std::mutex> guard(m_cancelReportLock);
    auto reports = DecodeCancelReports(persist.ReadCancelReports());
    std::erase(reports, std::make_pair(report.time, report.machineGUID));
    persist.WriteCancelReports(EncodeCancelReports(reports));
}

bool CBackupOperationManager::IsKeptCancelTime(uint64_t time)
{
    const std::u16string text = Util_FormatTimeText(static_cast<int64_t>(time)).value_or(u"");
    std::lock_guard<std::mutex> guard(m_cancelReportLock);
    for (const auto& kept : DecodeCancelReports(Persist().ReadCancelReports()))
        if (kept.first == text)
            return true;
    return false;
}

void CBackupOperationManager::SendKeptCancelReportsNow()
{
    m_cancelReportWake.Set();
}

void CBackupOperationManager::StopCancelReports()
{
    m_cancelReportStop.Set();
    m_cancelReportWake.Set();
    m_cancelSocket.BreakOff();
}
