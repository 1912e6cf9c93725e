/*
 * Puts the service's control interface behind a plain C++ class, so that a caller holding a
 * ServiceApi reaches the service process without seeing D-Bus types. A caller makes the object,
 * then calls Connect, which must succeed before calls reach the service, and then Advise if it
 * wants events. Calls go out through the generated proxy and come back as a ServiceResult plus out
 * parameters. Events travel the other way, from private slots to public signals. The proxy pointer
 * is the state that ties these together: while it is null the object counts as not connected.
 */
#pragma once

#include <memory>

#include <QtCore/QObject>
#include <QtCore/QString>

#include "desktop/shell/service_api.h"

// Forward declarations keep the QtDBus and generated proxy headers out of every includer. Two of
// these types are held in unique_ptr members below, so code that destroys or resets those members
// must see the full definitions.
class QDBusError;
class QDBusServiceWatcher;
class OrgVelmoIResultInterface;

namespace velmo::desktop
{

// The well-known bus name is also what tells whether the service is there: the name has an owner
// while the service process holds it and loses that owner when the process ends.
inline constexpr char kServiceName[] = "org.velmo.DataExchangeCenter";
inline constexpr char kServicePath[] = "/org/velmo/DataExchangeCenter";
inline constexpr char kEventInterface[] = "org.velmo.IEvent";

// The HRESULT a failed bus call stands for.
int32_t HrFromDBusError(const QDBusError& error);

// The service reached over the system bus (DBUS_SYSTEM_BUS_ADDRESS when set). Each object opens
// a bus connection of its own, so each calling thread makes one; calls block that thread only,
// for at most the call time-out. On the main thread a call runs the event loop while it waits,
// user input held back, so the windows keep painting. The events arrive as Qt signals in the
// thread the object lives in once Advise has subscribed them; a client made on the main thread
// also says serviceLost as soon as the bus reports the service's name without an owner.
class CDataExchangeClient : public QObject, public ServiceApi
{
    Q_OBJECT

  public:
    // The bound on one call, 30 seconds. A service that is paused for less than this still gets
    // its answer through; one that stays silent longer turns into a failed call, not a lost
    // service.
    static constexpr int kCallTimeoutMs = 30000;

    // A new object has a null proxy, so IsConnected is false until Connect has succeeded.
    explicit CDataExchangeClient(QObject* parent = nullptr);
    // Declared here and defined elsewhere because the unique_ptr members point to types that are
    // incomplete in this header; an inline default destructor would not compile for an includer
    // that lacks their definitions.
    ~CDataExchangeClient() override;

    // 0 connected; 1 the bus or the service cannot be reached (every call then answers
    // NotConnected). Only the first service check can take as long as the service's start.
    int Connect();
    // Tests only the pointer and asks nothing of the bus, so true means that a proxy exists, not
    // that the service would answer at this moment. The result of a call is what tells that.
    bool IsConnected() const { return m_proxy != nullptr; }
    // Subscribes the four events; false when there is no connection or the bus refuses.
    bool Advise();

    // As in the other overrides, the outcome is in the ServiceResult: hr carries the code and
    // status its class, such as Failed, NotReady or ServiceLost. Check it before using an out
    // parameter.
    ServiceResult BroadcastResult(int32_t kind, int32_t v1, int32_t v2, int32_t v3,
                                  int32_t v4) override;
    ServiceResult NotifyStatusChanged(int32_t kind) override;
    ServiceResult NotifyScheduleBegin() override;
    ServiceResult ScheduleTimeChanged() override;
    ServiceResult NotifySpecialCase(int32_t caseCode) override;
    // Only begins the sign-in: started tells whether it got under way, and the outcome is fetched
    // separately with GetSignInResult.
    ServiceResult SignIn(const std::u16string& email, const std::u16string& password,
                         int32_t timeoutMs, int32_t remember, int32_t& started) override;
    // The service marks which fields it fills, and the others keep what the caller preset. A reply
    // may therefore set flag to 1 and leave result wholly at its defaults, so the two must be read
    // separately.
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
    // When the answer is NotReady with nothing marked, count and details stay as passed in: a
    // count of 42 and a vector of three entries come back unchanged. Callers must not take old
    // contents for a fresh answer.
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
    // Takes no argument and belongs to no call, so it can come while the program is idle. A lost
    // service met during a call shows in that call's ServiceResult instead.
    void serviceLost();

  private slots:
    // These slots only pass each event on under its public signal, with the value unchanged. They
    // run in the thread this object lives in, so a directly connected handler runs there too.
    void OnStatusChanged(int status) { emit statusChanged(status); }
    void OnScheduleBegin() { emit scheduleBegin(); }
    // QtDBus maps a 64-bit bus integer to qlonglong, hence the parameter type; qint64 is the same
    // width, so the time is passed on without loss.
    void OnScheduleTimeChanged(qlonglong next) { emit scheduleTimeChanged(next); }
    void OnSpecialCase(int caseCode) { emit specialCase(caseCode); }

  private:
    // QtDBus finds connections by name, and opening one under a name already in use returns the
    // existing connection. The name must therefore differ between objects for each to have a
    // connection of its own.
    QString m_connectionName;
    // Null means not connected, which is what IsConnected reads.
    std::unique_ptr<OrgVelmoIResultInterface> m_proxy;
    // Watches who owns the service's name, which is how a loss can be noticed with no call under
    // way.
    std::unique_ptr<QDBusServiceWatcher> m_ownerWatch;
    bool m_advised = false;
};

} // namespace velmo::desktop
