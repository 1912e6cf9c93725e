#include "service/global.h"

#include <cstdio>

#include "catalogue/history_manager.h"
#include "catalogue/persist_manager.h"
#include "foundation/socket_lib.h"
#include "foundation/thread_lib.h"
#include "platform/config_utils.h"
#include "platform/event_log.h"
#include "platform/locations.h"
#include "server/http_transport.h"
#include "server/socket_pacer.h"
#include "server/throttle_settings.h"
#include "service/data_folder.h"
#include "service/log_setup.h"
#include "service/service_texts.h"

namespace {

constexpr uint32_t kStartWaitHintMs = 10000;
constexpr uint32_t kLoginPauseMs = 100;
constexpr char kFolderFileName[] = "BackupFolderFile.xml";

std::string WithTrailingSlash(std::string folder)
{
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    return folder == "/" ? folder : folder + "/";
}

} // namespace

Global::Global(RequestCounters& requestCounters, std::unique_ptr<StatusNotifier> notifier)
    : m_strModulePath(NormalizeModulePath(velmo::platform::ProgramDir())),
      m_strServiceName(velmo::platform::kServiceName), m_strVersion(ServiceVersionText()),
      m_statusNotifier(std::move(notifier)),
      m_onlineLoginManager(DefaultLoginManagerSettings(),
                           LoginManagerLinks{
                               [this] {
                                   Util_ClearLocalStores(m_dataBase,
                                                         *CHistoryManager::CreateInstance(),
                                                         *PersistManager::CreateInstance());
                               },
                               &m_sleepSemaphore, DefaultSignInErrorDescription()}),
      m_onlineSignInProxy(m_onlineLoginManager,
                          [this] {
                              SignInProxyLinks links = DefaultSignInProxyLinks();
                              // Gap (issue 19): links.backup, the backup operation manager.
                              // Gap (issue 20): links.restore, the restore manager.
                              // Gap (issue 19): links.schedule, the backup schedule.
                              links.takeHistoryCorrupted = [this] {
                                  return TakeHistoryCorrupted();
                              };
                              return links;
                          }()),
      m_protocolEnvironment(m_onlineLoginManager, Util_GetServerWebName(),
                            [this] { return m_onlineSignInProxy.GetUpdateOffer().url; }),
      m_requestCounters(requestCounters)
{
}

Global::~Global()
{
    m_pCategory.reset();
    // Nothing registered process-wide may point into a destroyed Global.
    SetServicePauseStop(nullptr);
    SetSessionRateSource({});
    if (CHistoryManager* history = CHistoryManager::GetInstance())
        history->SetCorruptionHandler({});
}

std::string Global::NormalizeModulePath(std::string folder)
{
    if (!velmo::platform::NormalizeModulePath(folder))
        throw GlobalInitError{kInvalidArgument};
    return folder;
}

void Global::Util_SetLinks()
{
    m_dataBase.SetLinks(DataBaseLinks{
        {},
        // Gap (issue 15): queryTimestampList, the network proxy's SetQueryTimestampListParam
        // (guid, 0, 0x7FFFFFFF).
        {},
        // Gap (issue 15): forgetPendingFileLists, the network proxy's
        // ForgetRequestedRestorePoints().
        {},
        {}});
    CHistoryManager::CreateInstance()->SetCorruptionHandler([this] { m_bHistoryCorrupted = 1; });
    // Gap (issues 19, 20): PersistManager::SetOperationHooks with the backup and restore
    // statistics and the backup operation's resume-data-damaged flag.
    // Gap (issues 19, 20): m_velmoSpeedDetector.SetStatisticsSource with the backup and restore
    // statistics.
    SetServicePauseStop(&m_sleepSemaphore);
    SetSessionRateSource([this] {
        const int32_t rate = m_onlineLoginManager.GetBandwidth();
        return rate > 0 ? static_cast<uint32_t>(rate) : 0u;
    });
    // Gap (issue 19): SetBackupPausedSource, the backup operation's paused state.
    Util_ReadThrottleSettings();
}

bool Global::PrepareClientDataFolder()
{
    m_strClientDataPath = WithTrailingSlash(velmo::platform::DataDir());
    std::string error;
    if (!PrepareDataFolder(m_strClientDataPath, &error)) {
        LogEvent(error, kEventError);
        m_strClientDataPath.clear();
        return false;
    }
    return true;
}

bool Global::Init()
{
    Util_SetLinks();
    // 1. The data folder: made ready by PrepareClientDataFolder before the lock was taken.
    // 2.
    ReportStatus(SERVICE_START_PENDING, kStartWaitHintMs);
    // 3.
    ThreadLib::Init();
    // 4.
    SocketLib_Startup();
    // 5.
    ReportStatus(SERVICE_START_PENDING, kStartWaitHintMs);
    // 6.
    m_onlineLoginManager.Start();
    // 7.
    WaitSleepSemaphore(kLoginPauseMs);
    // 8.
    m_pCategory = SetupCategoryLogging(m_strClientDataPath);
    // 9.
    if (m_dataBase.StartUp(0) == 0) {
        LogEvent("CDataBase::StartUp, create thread fail.", kEventError);
        m_dataBase.StartUp(1);
    }
    // 10. A selection that cannot be read while a run was in progress is reported by the next
    // scan.
    const uint32_t currentStatus = Util_ReadRegDword(u"SOFTWARE\\Velmo\\Status", u"CurrentStatus");
    [[maybe_unused]] const bool folderFileLost =
        m_folderManager.LoadFolderDataFromXmlFile(m_strClientDataPath + kFolderFileName) == 0 &&
        currentStatus != 0;
    // Gap (issue 19): m_backupOperationManager.m_folderFileCorrupt = 1 when folderFileLost.
    // 11. Gap (issue 18): m_scanningManager.StartUp().
    // 12. Gap (issue 16): m_onlineTransferManager.StartUp().
    // 13. Gap (issue 17): m_backupUploadManager.StartUp().
    // 14. Gap (issue 19): m_backupOperationManager.StartUp().
    // 15. Gap (issue 18): m_backupPackageManager.InitializePackageManager().
    // 16. Gap (issue 20): m_restoreManager.StartUp().
    // 17. Gap (issue 15): m_onlineNetworkManager.Start(4999).
    // 18. Gap (issue 15): m_onlineNetworkProxy.StartUp().
    // 19.
    m_velmoResourceDetector.Start();
    // 20. Returns when its attempt has ended, or at once on a stop.
    m_onlineLoginManager.AutoSignIn();
    // 21.
    ReportStatus(SERVICE_START_PENDING, kStartWaitHintMs);
    // 22. Gap (issue 19): m_velmoBackupScheduleManager.StartUp().
    // 23.
    CHistoryManager::CreateInstance()->StartQueryHistoryRecords();
    return true;
}

bool Global::Cleanup()
{
    // 1. Wakes every sleeper at once.
    m_sleepSemaphore.Set();
    // No sign-in may end after this point and restart a run on a manager already stopped.
    m_onlineLoginManager.Util_StopLoginThread();
    // 2. Gap (issue 15): "Release m_onlineNetworkProxy resource", m_onlineNetworkProxy.ShutDown().
    // 3. Gap (issue 15): "Release m_onlineNetworkManager resource", m_onlineNetworkManager.Stop().
    // 4. Gap (issue 19): "Release m_backupOperationManager resource", its ShutDown().
    // 5. Gap (issue 17): "Release m_backupUploadManager resource", its ShutDown().
    // 6. Gap (issue 18): "Release m_backupPackageManager resource", its ShutDown().
    // 7. Gap (issue 20): "Release m_restoreManager resource", its ShutDown().
    // 8. Gap (issue 16): "Release m_onlineTransferManager resource", its ShutDown().
    // 9. Gap (issue 18): "Release m_scanningManager resource", its ShutDown().
    // 10.
    LogEvent("Release m_dataBase resource", kEventInformation);
    m_dataBase.ShutDown();
    // 11.
    LogEvent("Release m_onlineLoginManager resource", kEventInformation);
    m_onlineLoginManager.ShutDown();
    // 12. Gap (issue 19): "Release m_velmoBackupScheduleManager resource", its ShutDown().
    // 13.
    m_velmoResourceDetector.Stop();
    LogEvent("Release m_velmoResourceDetector resource", kEventInformation);
    // 14.
    m_velmoSpeedDetector.Stop();
    LogEvent("Release m_velmoSpeedDetector resource", kEventInformation);
    // 15.
    LogEvent("Release socket resource", kEventInformation);
    SocketLib_Shutdown();
    // 16, first half: the query thread ends before the thread table is shut down.
    if (CHistoryManager* history = CHistoryManager::GetInstance()) {
        history->StopQueryHistoryRecords();
        history->ClearSummaryMap();
        history->SetCorruptionHandler({});
    }
    // 18.
    LogEvent("Release thread resource", kEventInformation);
    const bool allEnded = ThreadLib::Shutdown();
    if (allEnded) {
        // 16, second half, and 17: deleted only when no thread is left that could use them.
        CHistoryManager::DestroyInstance();
        PersistManager::DestroyInstance();
    }
    // 19. The single-instance lock stays held until the process ends, so no second copy
    // opens the stores while this one is still being torn down.
    // 20.
    LogEvent("Release all resource", kEventInformation);
    return allEnded;
}

bool Global::ReportStatus(uint32_t state, uint32_t waitHintMs)
{
    if (IsConsoleMode())
        return true;
    std::string report;
    const std::string extend =
        "EXTEND_TIMEOUT_USEC=" + std::to_string(static_cast<uint64_t>(waitHintMs) * 1000);
    switch (state) {
    case SERVICE_START_PENDING:
        report = "STATUS=Starting (check point " + std::to_string(m_checkPoint++) + ")\n" + extend;
        break;
    case SERVICE_STOP_PENDING:
        report = "STOPPING=1\nSTATUS=Stopping (check point " + std::to_string(m_checkPoint++) +
                 ")\n" + extend;
        break;
    case SERVICE_RUNNING:
        report = "READY=1";
        break;
    default:
        // The end of the process tells the service manager that it stopped.
        return true;
    }
    if (m_statusNotifier && m_statusNotifier->Notify(report) < 0) {
        LogEvent("SetServiceStatus failed.", kEventError);
        return false;
    }
    return true;
}

void Global::ConsolePrint(const std::string& text)
{
    if (!IsConsoleMode())
        return;
    std::lock_guard<std::mutex> guard(m_consoleLock);
    std::fputs(text.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void Global::LogEvent(const std::string& text, int kind)
{
    using velmo::platform::EventType;
    const EventType type = kind == kEventError     ? EventType::Error
                           : kind == kEventWarning ? EventType::Warning
                                                   : EventType::Information;
    velmo::platform::ReportEvent(m_strServiceName, type, text);
}

std::string Global::LoadStringResource(uint32_t id)
{
    return LoadServiceString(id);
}

uint32_t Global::WaitSleepSemaphore(uint32_t milliseconds)
{
    return m_sleepSemaphore.SleepFor(milliseconds) ? kSleepStopped : kSleepTimedOut;
}

void Global::RequestStop()
{
    m_sleepSemaphore.Set();
    m_stopSemaphore.Signal();
}

void Global::SetControlEndpoint(std::shared_ptr<ControlEndpoint> endpoint)
{
    std::lock_guard<std::mutex> guard(m_endpointLock);
    m_controlEndpoint = std::move(endpoint);
}

std::shared_ptr<ControlEndpoint> Global::GetControlEndpoint()
{
    std::lock_guard<std::mutex> guard(m_endpointLock);
    return m_controlEndpoint;
}

template <typename Call> void Global::Util_Notify(Call call)
{
    std::shared_ptr<ControlEndpoint> endpoint;
    if (m_resultProxy.Connect(&endpoint) != kResultProxyConnected)
        return;
    call(*endpoint);
}

void Global::NotifyStatusChanged(int32_t kind)
{
    Util_Notify([kind](ControlEndpoint& endpoint) { endpoint.NotifyStatusChanged(kind); });
}

void Global::NotifyScheduleBegin()
{
    Util_Notify([](ControlEndpoint& endpoint) { endpoint.NotifyScheduleBegin(); });
}

void Global::NotifyScheduleTimeChanged()
{
    Util_Notify([](ControlEndpoint& endpoint) { endpoint.ScheduleTimeChanged(); });
}

void Global::NotifySpecialCase(int32_t code)
{
    Util_Notify([code](ControlEndpoint& endpoint) { endpoint.NotifySpecialCase(code); });
}
