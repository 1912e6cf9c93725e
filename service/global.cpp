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
constexpr uint32_t kSpeedRestoreMode = 17;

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
      m_restoreManager(m_operationEvents,
                       [this] {
                           RestoreManagerLinks links;
                           links.transfer = &m_restoreTransferSide;
                           links.programFolder = m_strModulePath;
                           // Gap (issue 19): links.backupStateWord (the backup operation's
                           // state word under its state lock) and links.backupGivenUp.
                           links.session = [this](RestoreSession& session) {
                               if (!m_onlineLoginManager.IsLoggedIn())
                                   return false;
                               session = RestoreSession{
                                   static_cast<uint32_t>(m_onlineLoginManager.GetSessionID()),
                                   m_onlineLoginManager.GetSessionSecret(),
                                   m_onlineLoginManager.GetUserID()};
                               return true;
                           };
                           links.clearLocalCatalogue = [this] {
                               Util_ClearLocalStores(m_dataBase, *CHistoryManager::CreateInstance(),
                                                     *PersistManager::CreateInstance());
                           };
                           // Gap (issue 19): links.startWaitScheduleTask, the backup schedule's
                           // StartWaitScheduleTask().
                           links.startSpeedDetector = [this] {
                               m_velmoSpeedDetector.StartUp(kSpeedRestoreMode);
                           };
                           links.stopSpeedDetector = [this] { m_velmoSpeedDetector.Stop(); };
                           links.readThrottleSettings = [] { Util_ReadThrottleSettings(); };
                           return links;
                       }()),
      m_onlineTransferManager([this] {
          TransferSettings settings = DefaultTransferSettings();
          settings.networkConnected = [this] { return m_velmoResourceDetector.IsConnected() == 1; };
          settings.signedInSession = [this] {
              return TransferSession{static_cast<uint32_t>(m_onlineLoginManager.GetSessionID()),
                                     m_onlineLoginManager.GetSessionSecret(),
                                     m_onlineLoginManager.GetUserID()};
          };
          settings.protocolEnvironment = &m_protocolEnvironment;
          // Gap (issue 19): settings.uploadLinks.storeBackupJobs, the backup operation's
          // resume records.
          // Gap (issue 17): settings.makeDownloadWorker, the download engine.
          return settings;
      }()),
      m_onlineNetworkManager(m_onlineLoginManager, &m_protocolEnvironment,
                             [] {
                                 NetworkManagerSettings settings;
                                 settings.serverName = Util_GetServerName();
                                 return settings;
                             }()),
      m_onlineSignInProxy(m_onlineLoginManager,
                          [this] {
                              SignInProxyLinks links = DefaultSignInProxyLinks();
                              // Gap (issue 19): links.backup, the backup operation manager.
                              links.restore = &m_restoreSignInLink;
                              // Gap (issue 19): links.schedule, the backup schedule.
                              links.takeHistoryCorrupted = [this] {
                                  return TakeHistoryCorrupted();
                              };
                              return links;
                          }()),
      m_protocolEnvironment(m_onlineLoginManager, Util_GetServerWebName(),
                            [this] { return m_onlineSignInProxy.GetUpdateOffer().url; }),
      m_onlineNetworkProxy(m_onlineNetworkManager,
                           NetworkProxyLinks{.database = &m_dataBase,
                                             .counters = &requestCounters,
                                             .localMachineGUID = Util_GetLocalMachineGUID,
                                             .serviceStop = &m_sleepSemaphore}),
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
    if (PersistManager* persist = PersistManager::GetInstance())
        persist->SetOperationHooks({});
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
        [this](const std::u16string& machineGUID, uint32_t, uint32_t) {
            m_onlineNetworkProxy.SetQueryTimestampListParam(machineGUID, 0, 0x7FFFFFFF);
        },
        [this] { m_onlineNetworkProxy.ForgetRequestedRestorePoints(); },
        {}});
    CHistoryManager::CreateInstance()->SetCorruptionHandler([this] { m_bHistoryCorrupted = 1; });
    PersistOperationHooks hooks;
    // Gap (issue 19): hooks.backupCurrentZipSize and hooks.resumeDataDamaged, the backup
    // operation's statistics and resume-data-damaged flag.
    hooks.restoreCurrentFileDoneSize = [this] { return m_restoreManager.CurrentFileDoneSize(); };
    PersistManager::CreateInstance()->SetOperationHooks(std::move(hooks));
    SpeedStatisticsSource speedSource;
    // Gap (issue 19): speedSource.watchBackup, the backup operation's statistics.
    speedSource.getRestore = [this] { return m_restoreManager.GetStatisticsSnapshot(); };
    m_velmoSpeedDetector.SetStatisticsSource(std::move(speedSource));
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
    // 12.
    m_onlineTransferManager.StartUp();
    // 13. Gap (issue 17): m_backupUploadManager.StartUp().
    // 14. Gap (issue 19): m_backupOperationManager.StartUp().
    // 15. Gap (issue 18): m_backupPackageManager.InitializePackageManager().
    // 16.
    m_restoreManager.StartUp();
    // 17.
    m_onlineNetworkManager.Start(COnlineNetworkManager::kIndexBuckets);
    // 18.
    m_onlineNetworkProxy.StartUp();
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
    // 2.
    LogEvent("Release m_onlineNetworkProxy resource", kEventInformation);
    m_onlineNetworkProxy.ShutDown();
    // 3.
    LogEvent("Release m_onlineNetworkManager resource", kEventInformation);
    m_onlineNetworkManager.Stop();
    // 4. Gap (issue 19): "Release m_backupOperationManager resource", its ShutDown().
    // 5. Gap (issue 17): "Release m_backupUploadManager resource", its ShutDown().
    // 6. Gap (issue 18): "Release m_backupPackageManager resource", its ShutDown().
    // 7.
    LogEvent("Release m_restoreManager resource", kEventInformation);
    m_restoreManager.ShutDown();
    // 8.
    LogEvent("Release m_onlineTransferManager resource", kEventInformation);
    m_onlineTransferManager.ShutDown();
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
