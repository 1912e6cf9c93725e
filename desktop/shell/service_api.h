#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "catalogue/run_records.h"
#include "platform/option_groups.h"

// The desktop program's view of the service's control interface: one call per method, each
// answering the service's HRESULT and what that means for the caller. Out-values the service
// did not set keep what the caller put in them.
namespace velmo::desktop
{

inline constexpr int32_t kS_OK = 0;
inline constexpr int32_t kS_FALSE = 1;
inline constexpr int32_t kE_FAIL = static_cast<int32_t>(0x80004005u);
inline constexpr int32_t kE_ACCESSDENIED = static_cast<int32_t>(0x80070005u);
inline constexpr int32_t kE_INVALIDARG = static_cast<int32_t>(0x80070057u);
// The service is gone: no such service, or the connection was refused.
inline constexpr int32_t kRpcServerUnavailable = static_cast<int32_t>(0x800706BAu);
// The connection to the service dropped.
inline constexpr int32_t kObjectDisconnected = static_cast<int32_t>(0x80010108u);

// SignIn's started value with S_FALSE: the service did not take the sign-in, or too many wait
// for their turn (ask again).
inline constexpr int32_t kSignInRefused = 0;
inline constexpr int32_t kSignInBusy = 3;
// The sign-in code of a sign-in whose turn did not come within its time-out.
inline constexpr int kSignInCodeBusy = 16;

enum class ServiceStatus {
    Ok,           // S_OK
    NotReady,     // S_FALSE: refused, or the answer is not ready yet
    NotConnected, // no connection was ever made: a failure, never "ask again"
    ServiceLost,  // the service disappeared: the caller applies the loss rule
    Failed,       // any other failure of this one call
};

struct ServiceResult {
    int32_t hr = kE_FAIL;
    ServiceStatus status = ServiceStatus::Failed;

    bool Ok() const { return status == ServiceStatus::Ok; }
    bool Lost() const { return status == ServiceStatus::ServiceLost; }
};

// The status a reply's HRESULT stands for.
ServiceResult ResultFromHr(int32_t hr);
// A call made without a connection.
ServiceResult NotConnectedResult();

// The sign-in result as the service hands it over (its zip password stays in the service).
struct SignInResultData {
    float fResult = -1.0f; // 1 = signed in
    float fSignInCode = 0.0f;
    float fResultNumber = 0.0f;
    // Also with fResult 0 and code 3 (the server not reached): then the user ID of the session
    // the service holds for that user, which goes on.
    std::u16string strUserId;
    std::u16string strProfile; // the account profile XML
    std::u16string strErrorDescription;
    int32_t nResumeKind = 0; // 0 nothing, 1 backup, 2 restore, 3/4 damaged, 5/6 paused
    int64_t llNextSchedule = 0;
    uint32_t dwLatestVersion = 0;    // from the server, x*1000000 + y*10000 + z
    uint32_t dwInstalledVersion = 0; // the same form
    uint32_t dwCheckForUpdate = 0;
    std::u16string strDownloadUrl;
    uint32_t dwSuccessCount = 0;
    uint32_t dwTotalCount = 0;
    uint64_t ullSuccessSize = 0;
    uint64_t ullTotalSize = 0;
    uint32_t dwDiskSpaceFlag = 0;

    bool operator==(const SignInResultData&) const = default;
};

using Bytes = std::vector<uint8_t>;

// One connection to the service, used by one thread only.
class ServiceApi
{
  public:
    virtual ~ServiceApi() = default;

    virtual ServiceResult BroadcastResult(int32_t kind, int32_t v1, int32_t v2, int32_t v3,
                                          int32_t v4) = 0;
    virtual ServiceResult NotifyStatusChanged(int32_t kind) = 0;
    virtual ServiceResult NotifyScheduleBegin() = 0;
    virtual ServiceResult ScheduleTimeChanged() = 0;
    virtual ServiceResult NotifySpecialCase(int32_t caseCode) = 0;
    // The sign-in's outcome is the caller's own: GetSignInResult finds it only over the same
    // connection. started: 1 with S_OK (it runs or waits its turn); with S_FALSE
    // kSignInRefused or kSignInBusy.
    virtual ServiceResult SignIn(const std::u16string& email, const std::u16string& password,
                                 int32_t timeoutMs, int32_t remember, int32_t& started) = 0;
    virtual ServiceResult GetSignInResult(SignInResultData& result, int32_t& flag) = 0;
    virtual ServiceResult SetOptionsApply(int32_t reload, int64_t& nextSchedule) = 0;
    virtual ServiceResult AddNewFolder(int32_t reserved, const Bytes& folderList) = 0;
    virtual ServiceResult GetBackupFolderList(Bytes& folderList) = 0;
    virtual ServiceResult StartBackUp(int32_t a1, int32_t a2, int32_t a3, int32_t& result) = 0;
    virtual ServiceResult QueryNewMachineInfo() = 0;
    virtual ServiceResult GetAllMachineInfo(Bytes& machineList) = 0;
    virtual ServiceResult RequestTimestampList(const std::u16string& machineGuid) = 0;
    virtual ServiceResult GetAllTimestampInfo(const std::u16string& machineGuid,
                                              const std::u16string& machineName,
                                              Bytes& timestampList) = 0;
    virtual ServiceResult IsFolderListLoading(const std::u16string& machineGuid, int64_t time,
                                              int32_t page, int32_t pageSize) = 0;
    virtual ServiceResult NoOpTimestampCall(const std::u16string& machineGuid, int64_t time,
                                            int32_t a1, int32_t a2, int32_t a3) = 0;
    virtual ServiceResult RequestFilesListForOneTimestamp(const std::u16string& machineGuid,
                                                          int64_t time, int32_t page,
                                                          int32_t pageSize) = 0;
    virtual ServiceResult GetFilesListForOneTimestamp(const std::u16string& machineGuid,
                                                      int64_t time, int32_t page, int32_t pageSize,
                                                      int32_t& totalFiles, Bytes& fileList) = 0;
    virtual ServiceResult QueryFileVersion(const std::u16string& machineGuid,
                                           const std::u16string& filePath, int32_t a1, int32_t a2,
                                           int32_t& result) = 0;
    // restoreListFd: a sealed read-only memory file of the caller's; it stays the caller's.
    virtual ServiceResult StartRestoreJobsForLotOfFiles(const std::u16string& machineGuid,
                                                        const std::u16string& machineName,
                                                        int restoreListFd, int32_t& refused) = 0;
    virtual ServiceResult StartDownloadUpdate(const std::u16string& version,
                                              std::u16string& installerPath, int32_t& refused) = 0;
    virtual ServiceResult AnswerPathTooLong(int32_t answer, int32_t& pending) = 0;
    virtual ServiceResult GetAccountLevel(int32_t& level, int32_t& second, int32_t& third) = 0;
    virtual ServiceResult StopDownloadUpdate(int32_t request, int32_t unused) = 0;
    virtual ServiceResult GetRestoreResultCode(int32_t& code) = 0;
    virtual ServiceResult StartRestoreCmd(int32_t command) = 0;
    virtual ServiceResult NotifyProgressCartInfo(int32_t type, Bytes& progressList, int32_t& o1,
                                                 int32_t& o2, int32_t& o3) = 0;
    virtual ServiceResult GetQueryResult(int32_t kind, Bytes& list, int32_t& o1, int32_t& o2,
                                         int32_t& o3, int32_t& o4) = 0;
    virtual ServiceResult StopBackup(int32_t type, int32_t& result) = 0;
    virtual ServiceResult GetAccountSpace(const std::u16string& email, std::u16string& used,
                                          std::u16string& total, std::u16string& serverName,
                                          int32_t& result) = 0;
    virtual ServiceResult GetVersionInfo(std::u16string& displayVersion, std::u16string& serverName,
                                         std::u16string& webServerName) = 0;
    virtual ServiceResult SetCurrentStatus(uint32_t value) = 0;
    virtual ServiceResult ReadSummaryHisData(int32_t& count,
                                             std::vector<CSummaryFileData>& summaries) = 0;
    virtual ServiceResult QueryHistoryDetail(const std::u16string& runKey, int32_t backupFlag,
                                             int32_t& count,
                                             std::vector<CHistoryFileData>& details) = 0;
    virtual ServiceResult ClearHistory() = 0;
    // The path is the desktop's idea of the options file; the service always uses its own.
    virtual ServiceResult ReadOptionSchedulingData(const std::u16string& path,
                                                   SchedulingOptionsData& data) = 0;
    virtual ServiceResult ReadOptionPerformanceData(const std::u16string& path,
                                                    PerformanceOptionsData& data) = 0;
    virtual ServiceResult ReadOptionAdvancedData(const std::u16string& path,
                                                 AdvancedOptionsData& data) = 0;
    virtual ServiceResult WriteOptionSchedulingData(const std::u16string& path,
                                                    const SchedulingOptionsData& data) = 0;
    virtual ServiceResult WriteOptionPerformanceData(const std::u16string& path,
                                                     const PerformanceOptionsData& data) = 0;
    virtual ServiceResult WriteOptionAdvancedData(const std::u16string& path,
                                                  const AdvancedOptionsData& data) = 0;
    virtual ServiceResult GetEmptyText(std::u16string& text1, std::u16string& text2,
                                       int32_t& value) = 0;
    virtual ServiceResult GetReservedFlag(int32_t& flag) = 0;
    virtual ServiceResult GetCurrentApaterInfo(int32_t& offline) = 0;
    virtual ServiceResult ReadRegString(const std::u16string& key, const std::u16string& name,
                                        std::u16string& text) = 0;
    virtual ServiceResult WriteRegString(const std::u16string& key, const std::u16string& name,
                                         const std::u16string& text) = 0;
    virtual ServiceResult ReadRegDword(const std::u16string& key, const std::u16string& name,
                                       uint32_t& value) = 0;
    virtual ServiceResult WriteRegDword(const std::u16string& key, const std::u16string& name,
                                        uint32_t value) = 0;
    virtual ServiceResult TestInterface(const Bytes& data) = 0;
    virtual ServiceResult TestGetData(Bytes& data) = 0;
    virtual ServiceResult GetScheduleState(int32_t& state) = 0;
};

} // namespace velmo::desktop
