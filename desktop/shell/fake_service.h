#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <QtCore/QObject>

#include "catalogue/key_lists.h"
#include "desktop/shell/service_api.h"

namespace velmo::desktop
{

// A scripted service for tests: answers from its fields, records every call, and emits the
// four events on request. Thread-safe; every thread may share the one object.
class FakeService : public QObject, public ServiceApi
{
    Q_OBJECT

  public:
    // Calls answer NotConnected while false.
    void SetConnected(bool connected);
    // From now on every call answers the dropped-connection code.
    void LoseService();
    // A stopped service: from now on each call waits until Resume, or for timeoutMs, after
    // which it answers as a call the bus gave up on (E_FAIL). Resume lets the waiting calls on.
    void Stop(int timeoutMs);
    void Resume();
    // The next calls of that method answer these codes in order, then S_OK again.
    void ScriptHr(const std::string& method, std::vector<int32_t> codes);
    // "Method(arg, ...)" of every call so far, in order. Password arguments read "***".
    std::vector<std::string> Calls() const;
    int CallCount(const std::string& method) const;
    // The threads the method's calls came from, in order. A connection stays with the thread
    // that made it: calls from two threads went over two connections.
    std::vector<std::thread::id> CallThreads(const std::string& method) const;

    // The lists served, written by the catalogue's own writers.
    void SetFolders(const std::vector<CBackupFolderInfo>& folders);
    void SetMachines(const std::vector<CMachineInfo>& machines);
    void SetTimestamps(const std::vector<CDBTimeStampInfo>& timestamps);

    void EmitStatusChanged(int status) { emit statusChanged(status); }
    void EmitScheduleBegin() { emit scheduleBegin(); }
    void EmitScheduleTimeChanged(qint64 next) { emit scheduleTimeChanged(next); }
    void EmitSpecialCase(int caseCode) { emit specialCase(caseCode); }
    // The bus saying the service's name has no owner any more.
    void EmitServiceLost() { emit serviceLost(); }

    // What the fake serves; set these before the calls (or under no concurrent calls).
    std::map<std::u16string, std::u16string> regStrings; // "key\name" -> text
    std::map<std::u16string, uint32_t> regDwords;
    SignInResultData signInResult;
    int32_t signInFlag = 1;
    // SignIn's started value when it answers S_FALSE: refused, or kSignInBusy.
    int32_t signInRefusal = kSignInRefused;
    std::u16string displayVersion = u"1.0.0";
    std::u16string serverName = u"api.velmo.com";
    std::u16string webServerName = u"www.velmo.com";
    std::u16string usedSpace = u"0";
    std::u16string totalSpace = u"0";
    int32_t accountLevel = 1;
    SchedulingOptionsData scheduling;
    PerformanceOptionsData performance;
    AdvancedOptionsData advanced;
    std::vector<std::u16string> optionPaths; // the paths the reads and writes named
    int32_t summaryCount = 0;
    std::vector<CSummaryFileData> summaries;
    int32_t detailCount = 0;
    std::vector<CHistoryFileData> details;
    Bytes folderList;
    Bytes machineList;
    Bytes timestampList;
    Bytes progressList;
    int64_t nextSchedule = 0;

    ServiceResult BroadcastResult(int32_t kind, int32_t v1, int32_t v2, int32_t v3,
                                  int32_t v4) override;
    ServiceResult NotifyStatusChanged(int32_t kind) override;
    ServiceResult NotifyScheduleBegin() override;
    ServiceResult ScheduleTimeChanged() override;
    ServiceResult NotifySpecialCase(int32_t caseCode) override;
    ServiceResult SignIn(const std::u16string& email, const std::u16string& password,
                         int32_t timeoutMs, int32_t remember, int32_t& started) override;
    ServiceResult GetSignInResult(SignInResultData& result, int32_t& flag) override;
    ServiceResult SetOptionsApply(int32_t reload, int64_t& nextSchedule) override;
    ServiceResult AddNewFolder(int32_t reserved, const Bytes& folderList) override;
    ServiceResult GetBackupFolderList(Bytes& folderList) override;
    ServiceResult StartBackUp(int32_t a1, int32_t a2, int32_t a3, int32_t& result) override;
    ServiceResult QueryNewMachineInfo() override;
    ServiceResult GetAllMachineInfo(Bytes& machineList) override;
    ServiceResult RequestTimestampList(const std::u16string& machineGuid) override;
    ServiceResult GetAllTimestampInfo(const std::u16string& machineGuid,
                                      const std::u16string& machineName,
                                      Bytes& timestampList) override;
    ServiceResult IsFolderListLoading(const std::u16string& machineGuid, int64_t time, int32_t page,
                                      int32_t pageSize) override;
    ServiceResult NoOpTimestampCall(const std::u16string& machineGuid, int64_t time, int32_t a1,
                                    int32_t a2, int32_t a3) override;
    ServiceResult RequestFilesListForOneTimestamp(const std::u16string& machineGuid, int64_t time,
                                                  int32_t page, int32_t pageSize) override;
    ServiceResult GetFilesListForOneTimestamp(const std::u16string& machineGuid, int64_t time,
                                              int32_t page, int32_t pageSize, int32_t& totalFiles,
                                              Bytes& fileList) override;
    ServiceResult QueryFileVersion(const std::u16string& machineGuid,
                                   const std::u16string& filePath, int32_t a1, int32_t a2,
                                   int32_t& result) override;
    ServiceResult StartRestoreJobsForLotOfFiles(const std::u16string& machineGuid,
                                                const std::u16string& machineName,
                                                int restoreListFd, int32_t& refused) override;
    ServiceResult StartDownloadUpdate(const std::u16string& version, std::u16string& installerPath,
                                      int32_t& refused) override;
    ServiceResult AnswerPathTooLong(int32_t answer, int32_t& pending) override;
    ServiceResult GetAccountLevel(int32_t& level, int32_t& second, int32_t& third) override;
    ServiceResult StopDownloadUpdate(int32_t request, int32_t unused) override;
    ServiceResult GetRestoreResultCode(int32_t& code) override;
    ServiceResult StartRestoreCmd(int32_t command) override;
    ServiceResult NotifyProgressCartInfo(int32_t type, Bytes& progressList, int32_t& o1,
                                         int32_t& o2, int32_t& o3) override;
    ServiceResult GetQueryResult(int32_t kind, Bytes& list, int32_t& o1, int32_t& o2, int32_t& o3,
                                 int32_t& o4) override;
    ServiceResult StopBackup(int32_t type, int32_t& result) override;
    ServiceResult GetAccountSpace(const std::u16string& email, std::u16string& used,
                                  std::u16string& total, std::u16string& serverName,
                                  int32_t& result) override;
    ServiceResult GetVersionInfo(std::u16string& displayVersion, std::u16string& serverName,
                                 std::u16string& webServerName) override;
    ServiceResult SetCurrentStatus(uint32_t value) override;
    ServiceResult ReadSummaryHisData(int32_t& count,
                                     std::vector<CSummaryFileData>& summaries) override;
    ServiceResult QueryHistoryDetail(const std::u16string& runKey, int32_t backupFlag,
                                     int32_t& count,
                                     std::vector<CHistoryFileData>& details) override;
    ServiceResult ClearHistory() override;
    ServiceResult ReadOptionSchedulingData(const std::u16string& path,
                                           SchedulingOptionsData& data) override;
    ServiceResult ReadOptionPerformanceData(const std::u16string& path,
                                            PerformanceOptionsData& data) override;
    ServiceResult ReadOptionAdvancedData(const std::u16string& path,
                                         AdvancedOptionsData& data) override;
    ServiceResult WriteOptionSchedulingData(const std::u16string& path,
                                            const SchedulingOptionsData& data) override;
    ServiceResult WriteOptionPerformanceData(const std::u16string& path,
                                             const PerformanceOptionsData& data) override;
    ServiceResult WriteOptionAdvancedData(const std::u16string& path,
                                          const AdvancedOptionsData& data) override;
    ServiceResult GetEmptyText(std::u16string& text1, std::u16string& text2,
                               int32_t& value) override;
    ServiceResult GetReservedFlag(int32_t& flag) override;
    ServiceResult GetCurrentApaterInfo(int32_t& offline) override;
    ServiceResult ReadRegString(const std::u16string& key, const std::u16string& name,
                                std::u16string& text) override;
    ServiceResult WriteRegString(const std::u16string& key, const std::u16string& name,
                                 const std::u16string& text) override;
    ServiceResult ReadRegDword(const std::u16string& key, const std::u16string& name,
                               uint32_t& value) override;
    ServiceResult WriteRegDword(const std::u16string& key, const std::u16string& name,
                                uint32_t value) override;
    ServiceResult TestInterface(const Bytes& data) override;
    ServiceResult TestGetData(Bytes& data) override;
    ServiceResult GetScheduleState(int32_t& state) override;

  signals:
    void statusChanged(int status);
    void scheduleBegin();
    void scheduleTimeChanged(qint64 nextSchedule);
    void specialCase(int caseCode);
    void serviceLost();

  private:
    // Records the call and decides its answer; the caller fills out-values only when the
    // answer came from the service (OK, S_FALSE or a failure code it sent).
    ServiceResult Begin(const std::string& method, const std::string& args = {});
    static bool Replied(const ServiceResult& result);

    mutable std::mutex m_lock;
    bool m_connected = true;
    bool m_lost = false;
    int m_stopTimeoutMs = -1; // stopped while >= 0
    std::condition_variable m_resumed;
    std::map<std::string, std::deque<int32_t>> m_scripted;
    std::vector<std::string> m_calls;
    std::vector<std::thread::id> m_callThreads; // of each call in m_calls
};

} // namespace velmo::desktop
