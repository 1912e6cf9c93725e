/*
 * Answers service calls from memory so that tests can script results, delays and lost connections.
 * Each service method starts with VELMO_FAKE_CALL, which has Begin record the call and choose a
 * result, then either returns at once or locks m_lock for the rest of the body. The body copies
 * between the public fields and the out-values. The scripting methods change the state that Begin
 * reads, so they affect calls that start later and, for some checks, calls still waiting. The
 * public fields have no lock of their own: a test that touches them directly must not do so during
 * calls.
 */
#include "desktop/shell/fake_service.h"

#include <algorithm>
#include <chrono>

#include "platform/utf16.h"

namespace velmo::desktop
{

namespace
{

// The call record holds std::string, so UTF-16 arguments are converted before they are joined into
// it.
std::string Text(const std::u16string& text)
{
    return platform::ToUtf8(text);
}

// Builds the map key for regStrings and regDwords: key A and name B share the entry A\B. Tests
// that fill the maps directly must use the same form, with one backslash between the parts.
std::u16string RegName(const std::u16string& key, const std::u16string& name)
{
    return key + u"\\" + name;
}

// Turns a filled bag into the bytes a list call serves. The result is built from the blob's whole
// range, because the setters' bags are locals that end with the setter. A failed serialization or
// a null blob gives an empty list.
Bytes Serialized(CPropertyBag& list)
{
    // Serialize has to come first, as the blob is read from its outcome; the short circuit skips
    // GetBlob when it fails.
    if (!list.Serialize() || list.GetBlob() == nullptr)
        return {};
    return Bytes(list.GetBlob(), list.GetBlob() + list.GetTotalSize());
}

} // namespace

// Must be the first statement of a method and used once there: it declares result and guard in the
// method's own scope, and can return from it. It is not wrapped in a block, since guard has to
// hold m_lock until the method ends. Begin has released the lock by then, so locking the
// non-recursive mutex again does not deadlock. The arguments are evaluated before any lock is
// taken.
#define VELMO_FAKE_CALL(name, args)                                                                \
    const ServiceResult result = Begin(name, args);                                                \
    if (!Replied(result))                                                                          \
        return result;                                                                             \
    std::lock_guard<std::mutex> guard(m_lock)

// Begin reads the flag after its wait, so a change also reaches calls that are still held by Stop.
// It wakes none of them.
void FakeService::SetConnected(bool connected)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_connected = connected;
}

// No method sets m_lost back, so a test that needs the service again needs a new object. While
// m_connected is false, the not-connected answer still comes first.
void FakeService::LoseService()
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_lost = true;
}

// Zero also counts as stopped: the wait then ends at once and the call fails. A negative value
// means running. A call already waiting keeps the timeout it started with.
void FakeService::Stop(int timeoutMs)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_stopTimeoutMs = timeoutMs;
}

// Stores -1 because the waiting calls test for a negative timeout. The inner block frees the lock
// before the notify, so woken threads need not wait for this one, and notify_all is used since
// several calls may be held.
void FakeService::Resume()
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_stopTimeoutMs = -1;
    }
    m_resumed.notify_all();
}

// Appends to what is still queued: codes 1, 2 and then 3 are answered as 1, 2, 3. The method name
// must match the string passed to VELMO_FAKE_CALL exactly, otherwise the codes stay unused.
void FakeService::ScriptHr(const std::string& method, std::vector<int32_t> codes)
{
    std::lock_guard<std::mutex> guard(m_lock);
    auto& queue = m_scripted[method];
    queue.insert(queue.end(), codes.begin(), codes.end());
}

// Returns a copy made under the lock, so the caller can walk it while other threads add calls.
std::vector<std::string> FakeService::Calls() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_calls;
}

// Compares up to and including the opening bracket, so only whole names match: StartRestore counts
// 0 even when StartRestoreCmd(1) was recorded.
int FakeService::CallCount(const std::string& method) const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return static_cast<int>(std::count_if(m_calls.begin(), m_calls.end(), [&](const auto& c) {
        return c.compare(0, method.size() + 1, method + "(") == 0;
    }));
}

// Relies on m_calls and m_callThreads having the same length and order, which Begin keeps by
// appending to both under one lock.
std::vector<std::thread::id> FakeService::CallThreads(const std::string& method) const
{
    std::lock_guard<std::mutex> guard(m_lock);
    std::vector<std::thread::id> threads;
    for (size_t i = 0; i < m_calls.size(); ++i) {
        if (m_calls[i].compare(0, method.size() + 1, method + "(") == 0)
            threads.push_back(m_callThreads[i]);
    }
    return threads;
}

// Replaces the whole list served by GetBackupFolderList. The bag is local, so it is filled before
// the lock is taken; only the shared field needs guarding.
void FakeService::SetFolders(const std::vector<CBackupFolderInfo>& folders)
{
    CPropertyBag list;
    Util_BuildFolderList(folders, list);
    std::lock_guard<std::mutex> guard(m_lock);
    folderList = Serialized(list);
}

void FakeService::SetMachines(const std::vector<CMachineInfo>& machines)
{
    CPropertyBag list;
    Util_BuildMachineList(machines, list);
    std::lock_guard<std::mutex> guard(m_lock);
    machineList = Serialized(list);
}

// There is one timestamp list for the whole fake, whichever machine a call asks about.
void FakeService::SetTimestamps(const std::vector<CDBTimeStampInfo>& timestamps)
{
    CPropertyBag list;
    Util_BuildTimestampList(timestamps, list);
    std::lock_guard<std::mutex> guard(m_lock);
    timestampList = Serialized(list);
}

// The checks run in a fixed order: stopped, not connected, lost, scripted, OK. The call is
// recorded before them, so calls that fail are counted too. A scripted code is used up only when
// the earlier checks pass.
ServiceResult FakeService::Begin(const std::string& method, const std::string& args)
{
    std::unique_lock<std::mutex> guard(m_lock);
    m_calls.push_back(method + "(" + args + ")");
    m_callThreads.push_back(std::this_thread::get_id());
    // The wait releases m_lock, so other calls can be recorded and Resume can get in. The
    // predicate guards against spurious wakeups; the wait gives false only if the time ran out
    // with the service still stopped.
    if (m_stopTimeoutMs >= 0 &&
        !m_resumed.wait_for(guard, std::chrono::milliseconds(m_stopTimeoutMs),
                            [this] { return m_stopTimeoutMs < 0; }))
        return ResultFromHr(kE_FAIL);
    if (!m_connected)
        return NotConnectedResult();
    if (m_lost)
        return ResultFromHr(kObjectDisconnected);
    // An emptied queue stays in the map, so a found entry must also be checked for codes before
    // front is called.
    auto it = m_scripted.find(method);
    if (it != m_scripted.end() && !it->second.empty()) {
        const int32_t hr = it->second.front();
        it->second.pop_front();
        return ResultFromHr(hr);
    }
    return ResultFromHr(kS_OK);
}

// Any status other than these two makes the macro return before the method body, so out-values and
// stored fields stay as they were.
bool FakeService::Replied(const ServiceResult& result)
{
    return result.status == ServiceStatus::Ok || result.status == ServiceStatus::NotReady;
}

// Only kind reaches the call record; the four values are dropped, so a test cannot check them
// there.
ServiceResult FakeService::BroadcastResult(int32_t kind, int32_t, int32_t, int32_t, int32_t)
{
    VELMO_FAKE_CALL("BroadcastResult", std::to_string(kind));
    return result;
}

ServiceResult FakeService::NotifyStatusChanged(int32_t kind)
{
    VELMO_FAKE_CALL("NotifyStatusChanged", std::to_string(kind));
    return result;
}

ServiceResult FakeService::NotifyScheduleBegin()
{
    VELMO_FAKE_CALL("NotifyScheduleBegin", "");
    return result;
}

ServiceResult FakeService::ScheduleTimeChanged()
{
    VELMO_FAKE_CALL("ScheduleTimeChanged", "");
    return result;
}

ServiceResult FakeService::NotifySpecialCase(int32_t caseCode)
{
    VELMO_FAKE_CALL("NotifySpecialCase", std::to_string(caseCode));
    return result;
}

// The password parameter is unnamed, so it can reach neither the record nor a field. A timeout of
// 5000 with remember 1 ends the record with ***, 5000, 1.
ServiceResult FakeService::SignIn(const std::u16string& email, const std::u16string&,
                                  int32_t timeoutMs, int32_t remember, int32_t& started)
{
    VELMO_FAKE_CALL("SignIn", Text(email) + ", ***, " + std::to_string(timeoutMs) + ", " +
                                  std::to_string(remember));
    // An Ok result gives 1. Otherwise S_FALSE gives the refusal the test chose, and another reply
    // gives 0.
    started = result.Ok() ? 1 : result.hr == kS_FALSE ? signInRefusal : 0;
    return result;
}

// On a reply that is not Ok, data and flag keep what the caller passed in.
ServiceResult FakeService::GetSignInResult(SignInResultData& data, int32_t& flag)
{
    VELMO_FAKE_CALL("GetSignInResult", "");
    if (result.Ok()) {
        data = signInResult;
        flag = signInFlag;
    }
    return result;
}

// The next time is filled on every reply, not just on Ok, and comes from the field whatever reload
// says.
ServiceResult FakeService::SetOptionsApply(int32_t reload, int64_t& next)
{
    VELMO_FAKE_CALL("SetOptionsApply", std::to_string(reload));
    next = nextSchedule;
    return result;
}

// Replaces the stored list instead of adding to it, so the next GetBackupFolderList returns
// exactly these bytes. The record holds only their count.
ServiceResult FakeService::AddNewFolder(int32_t reserved, const Bytes& list)
{
    VELMO_FAKE_CALL("AddNewFolder",
                    std::to_string(reserved) + ", " + std::to_string(list.size()) + " bytes");
    if (result.Ok())
        folderList = list;
    return result;
}

ServiceResult FakeService::GetBackupFolderList(Bytes& list)
{
    VELMO_FAKE_CALL("GetBackupFolderList", "");
    if (result.Ok())
        list = folderList;
    return result;
}

// Starts nothing and emits no event; a test that expects progress has to call the Emit methods
// itself.
ServiceResult FakeService::StartBackUp(int32_t a1, int32_t a2, int32_t a3, int32_t& out)
{
    VELMO_FAKE_CALL("StartBackUp",
                    std::to_string(a1) + ", " + std::to_string(a2) + ", " + std::to_string(a3));
    out = 0;
    return result;
}

ServiceResult FakeService::QueryNewMachineInfo()
{
    VELMO_FAKE_CALL("QueryNewMachineInfo", "");
    return result;
}

ServiceResult FakeService::GetAllMachineInfo(Bytes& list)
{
    VELMO_FAKE_CALL("GetAllMachineInfo", "");
    if (result.Ok())
        list = machineList;
    return result;
}

// Only records the request. The list comes from GetAllTimestampInfo, which does not depend on this
// call having been made.
ServiceResult FakeService::RequestTimestampList(const std::u16string& machineGuid)
{
    VELMO_FAKE_CALL("RequestTimestampList", Text(machineGuid));
    return result;
}

ServiceResult FakeService::GetAllTimestampInfo(const std::u16string& machineGuid,
                                               const std::u16string& machineName, Bytes& list)
{
    VELMO_FAKE_CALL("GetAllTimestampInfo", Text(machineGuid) + ", " + Text(machineName));
    if (result.Ok())
        list = timestampList;
    return result;
}

// There is no out-value, so the result is the whole answer; use ScriptHr to make it vary between
// polls.
ServiceResult FakeService::IsFolderListLoading(const std::u16string& machineGuid, int64_t time,
                                               int32_t page, int32_t pageSize)
{
    VELMO_FAKE_CALL("IsFolderListLoading", Text(machineGuid) + ", " + std::to_string(time) + ", " +
                                               std::to_string(page) + ", " +
                                               std::to_string(pageSize));
    return result;
}

ServiceResult FakeService::NoOpTimestampCall(const std::u16string& machineGuid, int64_t time,
                                             int32_t, int32_t, int32_t)
{
    VELMO_FAKE_CALL("NoOpTimestampCall", Text(machineGuid) + ", " + std::to_string(time));
    return result;
}

ServiceResult FakeService::RequestFilesListForOneTimestamp(const std::u16string& machineGuid,
                                                           int64_t time, int32_t page,
                                                           int32_t pageSize)
{
    VELMO_FAKE_CALL("RequestFilesListForOneTimestamp",
                    Text(machineGuid) + ", " + std::to_string(time) + ", " + std::to_string(page) +
                        ", " + std::to_string(pageSize));
    return result;
}

// Neither out-value is written, so the caller keeps what it passed in.
ServiceResult FakeService::GetFilesListForOneTimestamp(const std::u16string& machineGuid,
                                                       int64_t time, int32_t page, int32_t pageSize,
                                                       int32_t&, Bytes&)
{
    VELMO_FAKE_CALL("GetFilesListForOneTimestamp", Text(machineGuid) + ", " + std::to_string(time) +
                                                       ", " + std::to_string(page) + ", " +
                                                       std::to_string(pageSize));
    return result;
}

ServiceResult FakeService::QueryFileVersion(const std::u16string& machineGuid,
                                            const std::u16string& filePath, int32_t, int32_t,
                                            int32_t& out)
{
    VELMO_FAKE_CALL("QueryFileVersion", Text(machineGuid) + ", " + Text(filePath));
    out = 0;
    return result;
}

// The file descriptor is unnamed: it is not read, closed or recorded here, so it stays the
// caller's to close.
ServiceResult FakeService::StartRestoreJobsForLotOfFiles(const std::u16string& machineGuid,
                                                         const std::u16string& machineName, int,
                                                         int32_t& refused)
{
    VELMO_FAKE_CALL("StartRestoreJobsForLotOfFiles", Text(machineGuid) + ", " + Text(machineName));
    refused = 0;
    return result;
}

// The path is fixed and no file is created there; version only shows up in the record.
ServiceResult FakeService::StartDownloadUpdate(const std::u16string& version,
                                               std::u16string& installerPath, int32_t& refused)
{
    VELMO_FAKE_CALL("StartDownloadUpdate", Text(version));
    installerPath = u"/var/lib/velmo/VelmoUpdate/velmo-setup";
    refused = 0;
    return result;
}

ServiceResult FakeService::AnswerPathTooLong(int32_t answer, int32_t& pending)
{
    VELMO_FAKE_CALL("AnswerPathTooLong", std::to_string(answer));
    pending = 0;
    return result;
}

ServiceResult FakeService::GetAccountLevel(int32_t& level, int32_t& second, int32_t& third)
{
    VELMO_FAKE_CALL("GetAccountLevel", "");
    level = accountLevel;
    second = 0;
    third = 0;
    return result;
}

ServiceResult FakeService::StopDownloadUpdate(int32_t request, int32_t)
{
    VELMO_FAKE_CALL("StopDownloadUpdate", std::to_string(request));
    return result;
}

ServiceResult FakeService::GetRestoreResultCode(int32_t&)
{
    VELMO_FAKE_CALL("GetRestoreResultCode", "");
    return result;
}

ServiceResult FakeService::StartRestoreCmd(int32_t command)
{
    VELMO_FAKE_CALL("StartRestoreCmd", std::to_string(command));
    return result;
}

// Serves the same progressList for each type.
ServiceResult FakeService::NotifyProgressCartInfo(int32_t type, Bytes& list, int32_t& o1,
                                                  int32_t& o2, int32_t& o3)
{
    VELMO_FAKE_CALL("NotifyProgressCartInfo", std::to_string(type));
    list = progressList;
    o1 = o2 = o3 = 0;
    return result;
}

// Clears the list so that a buffer the caller reuses does not keep earlier content.
ServiceResult FakeService::GetQueryResult(int32_t kind, Bytes& list, int32_t& o1, int32_t& o2,
                                          int32_t& o3, int32_t& o4)
{
    VELMO_FAKE_CALL("GetQueryResult", std::to_string(kind));
    list.clear();
    o1 = o2 = o3 = o4 = 0;
    return result;
}

ServiceResult FakeService::StopBackup(int32_t type, int32_t& out)
{
    VELMO_FAKE_CALL("StopBackup", std::to_string(type));
    out = 0;
    return result;
}

// The email selects nothing. The server name is the same field that GetVersionInfo reports.
ServiceResult FakeService::GetAccountSpace(const std::u16string& email, std::u16string& used,
                                           std::u16string& total, std::u16string& server,
                                           int32_t& out)
{
    VELMO_FAKE_CALL("GetAccountSpace", Text(email));
    used = usedSpace;
    total = totalSpace;
    server = serverName;
    out = 0;
    return result;
}

ServiceResult FakeService::GetVersionInfo(std::u16string& version, std::u16string& server,
                                          std::u16string& web)
{
    VELMO_FAKE_CALL("GetVersionInfo", "");
    version = displayVersion;
    server = serverName;
    web = webServerName;
    return result;
}

ServiceResult FakeService::SetCurrentStatus(uint32_t value)
{
    VELMO_FAKE_CALL("SetCurrentStatus", std::to_string(value));
    return result;
}

// The count comes from summaryCount, not from the vector's size, so a test sets both: two
// summaries with summaryCount left at 0 give count 0 and two entries. On a reply that is not Ok
// the count is still filled, but the entries are empty.
ServiceResult FakeService::ReadSummaryHisData(int32_t& count, std::vector<CSummaryFileData>& out)
{
    VELMO_FAKE_CALL("ReadSummaryHisData", "");
    count = summaryCount;
    out = result.Ok() ? summaries : std::vector<CSummaryFileData>{};
    return result;
}

// Unlike ReadSummaryHisData, a reply that is not Ok sets the count to 0 and leaves the caller's
// vector alone. The run key and flag do not select the details.
ServiceResult FakeService::QueryHistoryDetail(const std::u16string& runKey, int32_t backupFlag,
                                              int32_t& count, std::vector<CHistoryFileData>& out)
{
    VELMO_FAKE_CALL("QueryHistoryDetail", Text(runKey) + ", " + std::to_string(backupFlag));
    if (result.Ok()) {
        count = detailCount;
        out = details;
    } else {
        count = 0;
    }
    return result;
}

// Empties the summaries on every reply; summaryCount and details keep their values.
ServiceResult FakeService::ClearHistory()
{
    VELMO_FAKE_CALL("ClearHistory", "");
    summaries.clear();
    return result;
}

// The path is only noted, so all paths share one set of data. The six option methods append to the
// same optionPaths in the order their bodies run, and a call without a reply appears in Calls but
// not there.
ServiceResult FakeService::ReadOptionSchedulingData(const std::u16string& path,
                                                    SchedulingOptionsData& data)
{
    VELMO_FAKE_CALL("ReadOptionSchedulingData", Text(path));
    optionPaths.push_back(path);
    data = scheduling;
    return result;
}

ServiceResult FakeService::ReadOptionPerformanceData(const std::u16string& path,
                                                     PerformanceOptionsData& data)
{
    VELMO_FAKE_CALL("ReadOptionPerformanceData", Text(path));
    optionPaths.push_back(path);
    data = performance;
    return result;
}

ServiceResult FakeService::ReadOptionAdvancedData(const std::u16string& path,
                                                  AdvancedOptionsData& data)
{
    VELMO_FAKE_CALL("ReadOptionAdvancedData", Text(path));
    optionPaths.push_back(path);
    data = advanced;
    return result;
}

// Overwrites the field that ReadOptionSchedulingData serves, so a later read returns it even under
// another path.
ServiceResult FakeService::WriteOptionSchedulingData(const std::u16string& path,
                                                     const SchedulingOptionsData& data)
{
    VELMO_FAKE_CALL("WriteOptionSchedulingData", Text(path));
    optionPaths.push_back(path);
    scheduling = data;
    return result;
}

ServiceResult FakeService::WriteOptionPerformanceData(const std::u16string& path,
                                                      const PerformanceOptionsData& data)
{
    VELMO_FAKE_CALL("WriteOptionPerformanceData", Text(path));
    optionPaths.push_back(path);
    performance = data;
    return result;
}

ServiceResult FakeService::WriteOptionAdvancedData(const std::u16string& path,
                                                   const AdvancedOptionsData& data)
{
    VELMO_FAKE_CALL("WriteOptionAdvancedData", Text(path));
    optionPaths.push_back(path);
    advanced = data;
    return result;
}

ServiceResult FakeService::GetEmptyText(std::u16string& text1, std::u16string& text2,
                                        int32_t& value)
{
    VELMO_FAKE_CALL("GetEmptyText", "");
    text1.clear();
    text2.clear();
    value = 0;
    return result;
}

ServiceResult FakeService::GetReservedFlag(int32_t& flag)
{
    VELMO_FAKE_CALL("GetReservedFlag", "");
    flag = 0;
    return result;
}

ServiceResult FakeService::GetCurrentApaterInfo(int32_t& offline)
{
    VELMO_FAKE_CALL("GetCurrentApaterInfo", "");
    offline = 0;
    return result;
}

// Uses find so that reading does not create an entry. A missing name gives empty text with an
// unchanged result, just like a stored empty text.
ServiceResult FakeService::ReadRegString(const std::u16string& key, const std::u16string& name,
                                         std::u16string& text)
{
    VELMO_FAKE_CALL("ReadRegString", Text(key) + ", " + Text(name));
    const auto it = regStrings.find(RegName(key, name));
    text = it == regStrings.end() ? std::u16string() : it->second;
    return result;
}

ServiceResult FakeService::WriteRegString(const std::u16string& key, const std::u16string& name,
                                          const std::u16string& text)
{
    // The stored password is never written into the call record.
    VELMO_FAKE_CALL("WriteRegString",
                    Text(key) + ", " + Text(name) + ", " + (name == u"PSW" ? "***" : Text(text)));
    // The map gets the real text, for PSW too, so that ReadRegString returns what was written.
    regStrings[RegName(key, name)] = text;
    return result;
}

// A missing name reads as 0. Text values live in a separate map, so one written by WriteRegString
// is not found here.
ServiceResult FakeService::ReadRegDword(const std::u16string& key, const std::u16string& name,
                                        uint32_t& value)
{
    VELMO_FAKE_CALL("ReadRegDword", Text(key) + ", " + Text(name));
    const auto it = regDwords.find(RegName(key, name));
    value = it == regDwords.end() ? 0 : it->second;
    return result;
}

ServiceResult FakeService::WriteRegDword(const std::u16string& key, const std::u16string& name,
                                         uint32_t value)
{
    VELMO_FAKE_CALL("WriteRegDword", Text(key) + ", " + Text(name) + ", " + std::to_string(value));
    regDwords[RegName(key, name)] = value;
    return result;
}

// Records the size alone, which keeps the call record readable for binary data.
ServiceResult FakeService::TestInterface(const Bytes& data)
{
    VELMO_FAKE_CALL("TestInterface", std::to_string(data.size()) + " bytes");
    return result;
}

ServiceResult FakeService::TestGetData(Bytes& data)
{
    VELMO_FAKE_CALL("TestGetData", "");
    data.clear();
    return result;
}

ServiceResult FakeService::GetScheduleState(int32_t& state)
{
    VELMO_FAKE_CALL("GetScheduleState", "");
    state = 0;
    return result;
}

} // namespace velmo::desktop
