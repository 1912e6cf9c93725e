/*
 * Builds the service's managers, wires them to each other with callbacks, and runs their start,
 * status reports and teardown. The constructor hands out callbacks that capture the object, and
 * Util_SetLinks, called first in Init, adds those that go through setters. PrepareClientDataFolder
 * has to succeed before Init, which uses the path it stores. RequestStop wakes the sleepers and
 * signals the stop, Cleanup then ends the managers in a fixed order, and the destructor clears
 * what was registered process-wide. ServiceOperationEvents carries the events of backup and
 * restore runs to Global, which passes them to the control endpoint or the event log.
 */
#include "service/global.h"

#include <chrono>
#include <cstdio>

#include <malloc.h>

#include "catalogue/history_manager.h"
#include "catalogue/persist_manager.h"
#include "foundation/socket_lib.h"
#include "foundation/thread_lib.h"
#include "platform/config_utils.h"
#include "platform/event_log.h"
#include "platform/locations.h"
#include "platform/option_groups.h"
#include "server/download_engine.h"
#include "server/http_transport.h"
#include "server/server_probe.h"
#include "server/server_wait.h"
#include "server/socket_pacer.h"
#include "server/throttle_settings.h"
#include "service/data_folder.h"
#include "service/log_setup.h"
#include "service/service_texts.h"

namespace
{

// ReportStatus sends this as microseconds, so each pending report in Init asks for another 10
// seconds.
constexpr uint32_t kStartWaitHintMs = 10000;
// Init spends this pause in WaitSleepSemaphore, so a stop request can cut it short.
constexpr uint32_t kLoginPauseMs = 100;
// Init appends this directly to m_strClientDataPath, which therefore has to end in a slash.
constexpr char kFolderFileName[] = "BackupFolderFile.xml";
constexpr uint32_t kSpeedRestoreMode = 17;
// The bound of one look whether the server takes a connection (a transfer's connect's).
constexpr uint32_t kServerLookMs = 5000;

// Gives exactly one slash at the end, so that file names can be appended directly: "/x//" and "/x"
// both become "/x/". The root stays "/" and does not become "//".
std::string WithTrailingSlash(std::string folder)
{
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    return folder == "/" ? folder : folder + "/";
}

// Milliseconds since an arbitrary start, wrapping at 32 bits.
uint32_t TickCount()
{
    using namespace std::chrono;
    // The steady clock is not moved by changes of the system time. The value wraps after about
    // 49.7 days, so two ticks may only be compared by unsigned subtraction: from 4294967290 to 5
    // gives 11 ms, while a plain less-than would give the wrong order.
    return static_cast<uint32_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

} // namespace

// Members are built in the order the class declares them, not in the order written here. Many
// lambdas name members that may not exist yet when the lambda is made; that works because they
// only capture the object and read the member when called. The lambdas called on the spot may take
// addresses of later members, but a value read there, such as m_strModulePath for the restore
// links, needs its member declared earlier.
Global::Global(RequestCounters& requestCounters, std::unique_ptr<StatusNotifier> notifier)
    : m_strModulePath(NormalizeModulePath(velmo::platform::ProgramDir())),
      m_strServiceName(velmo::platform::kServiceName), m_strVersion(ServiceVersionText()),
      m_statusNotifier(std::move(notifier)),
      m_onlineLoginManager(DefaultLoginManagerSettings(),
                           LoginManagerLinks{[this] {
                                                 // The two singletons are looked up at each call and
                                                 // not captured, because Cleanup may destroy them
                                                 // while this link still exists.
                                                 Util_ClearLocalStores(
                                                     m_dataBase, *CHistoryManager::CreateInstance(),
                                                     *PersistManager::CreateInstance());
                                             },
                                             &m_sleepSemaphore, DefaultSignInErrorDescription(),
                                             [this] {
                                                 // What waited for a session goes on now.
                                                 m_backupOperationManager
                                                     .SendKeptCancelReportsNow();
                                                 m_velmoBackupScheduleManager.LookNow();
                                             }}),
      m_scanNetwork(m_onlineNetworkProxy, m_onlineNetworkManager),
      m_runReportNetwork(m_onlineNetworkManager),
      m_backupOperationManager(m_operationEvents,
                               BackupOperationLinks{.network = &m_runReportNetwork,
                                                    .protocol = &m_protocolEnvironment,
                                                    .localMachineGUID = Util_GetLocalMachineGUID,
                                                    .serverName = Util_GetServerName,
                                                    .tickCount = TickCount}),
      m_scanningManager(
          m_backupOperationManager, m_scanNetwork, m_operationEvents,
          ScanLinks{
              .backupFolderList =
                  [this](std::vector<CBackupFolderInfo>& out) {
                      return m_folderManager.GetBackupFolderList(out);
                  },
              .isConnected = [this] { return m_velmoResourceDetector.IsConnected() == 1; },
              .sessionZipPassword = [this] { return m_onlineLoginManager.GetZipPassword(); },
              .localMachineGUID = Util_GetLocalMachineGUID,
              .skipLockedFile = [] { return Util_IsSkipLockedFile() != 0; },
              .loadCatalogue = [this] { return m_dataBase.LoadAllBackUpFilesDBDataFromDisk(); },
              .closeCatalogue = [this] { m_dataBase.CloseAllBackUpFilesDB(); },
              .lookUpCatalogue =
                  [this](const std::u16string& fullPath, std::u16string& zipPassword,
                         std::u16string& signature, std::u16string& versionValue) {
                      return m_dataBase.GetBackUpFileInfo(fullPath, zipPassword, signature,
                                                          versionValue);
                  },
              .enqueueCatalogue =
                  [this](const CDBBackUpFileInfo& info) {
                      return m_dataBase.EnQueueBackUpFile(info);
                  },
              .findResumeItem =
                  [](CBackupFileInfoItem& item) {
                      return PersistManager::CreateInstance()->FindBackupPersistItem(item);
                  },
              .toPackaging =
                  [this](std::unique_ptr<CBackupFileInfoItem> item) {
                      // Ownership moves on with the item: once this link returns, the scan no
                      // longer holds it.
                      m_backupPackageManager.SetBackupFilePointToPackagingList(std::move(item));
                  }}),
      m_backupUploadManager([this] {
          BackupUploadLinks links;
          BackupRunUploadLinks(links, m_backupOperationManager, m_backupPackageManager);
          BackupUploadServerLinks(links, m_onlineTransferManager, m_dataBase, m_onlineLoginManager,
                                  [this] { return m_velmoResourceDetector.IsConnected() == 1; });
          return links;
      }()),
      m_backupPackageManager(
          m_backupOperationManager, m_operationEvents, m_diskProbe,
          PackageLinks{
              .dataFolder = WithTrailingSlash(velmo::platform::DataDir()),
              .isConnected = [this] { return m_velmoResourceDetector.IsConnected() == 1; },
              .scanState = [this] { return m_scanningManager.GetScanState(); },
              .spaceInfo =
                  [this](std::u16string& total, std::u16string& used) {
                      return m_onlineLoginManager.GetSpaceInfo(total, used);
                  },
              .sessionZipPassword = [this] { return m_onlineLoginManager.GetZipPassword(); },
              .enqueueBackupJob =
                  [this](CUploadJob& job, uint32_t mode) {
                      return m_backupUploadManager.EnQueueBackupJob(job, static_cast<int>(mode));
                  },
              .backupOpenFile = [] { return Util_IsBackupOpenFile() != 0; }}),
      m_restoreManager(m_operationEvents,
                       [this] {
                           RestoreManagerLinks links;
                           links.transfer = &m_restoreTransferSide;
                           links.programFolder = m_strModulePath;
                           BackupRunRestoreLinks(links, m_backupOperationManager);
                           links.session = [this](RestoreSession& session) {
                               // Without a login the caller's session is left as it was, and the
                               // false result is the only sign of that.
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
                           links.backedUpFolders = [this](const std::u16string& machineGuid) {
                               std::vector<std::u16string> paths;
                               // The catalogue is asked only about other machines. For this
                               // machine the current folder list answers, with its unticked
                               // folders included, unlike the selectedFolders link below.
                               if (machineGuid != Util_GetLocalMachineGUID())
                                   return m_dataBase.GetServerFolderPaths(machineGuid);
                               std::vector<CBackupFolderInfo> folders;
                               m_folderManager.CopyFolderList(folders);
                               for (const CBackupFolderInfo& folder : folders)
                                   paths.push_back(folder.m_strFolderPath);
                               return paths;
                           };
                           links.startWaitScheduleTask = [this] {
                               m_velmoBackupScheduleManager.StartTheWaitScheduleTask();
                           };
                           links.startSpeedDetector = [this] {
                               m_velmoSpeedDetector.StartUp(kSpeedRestoreMode);
                           };
                           links.stopSpeedDetector = [this] { m_velmoSpeedDetector.Stop(); };
                           links.readThrottleSettings = [] { Util_ReadThrottleSettings(); };
                           // The link is replaced only when an override is set; otherwise the
                           // default in RestoreManagerLinks stays. With an override the same
                           // folder is answered whatever number is passed in. It is captured by
                           // value because the local string ends with this block.
                           if (const std::string home = velmo::platform::TrashHomeOverride();
                               !home.empty())
                               links.trashHomeOf = [home](uint32_t) { return home; };
                           links.selectedFolders = [this] {
                               std::vector<CBackupFolderInfo> folders;
                               m_folderManager.CopyFolderList(folders);
                               std::vector<std::u16string> paths;
                               // Only folders with a check flag other than 0 count as selected;
                               // the others stay in the list but are left out here.
                               for (const CBackupFolderInfo& folder : folders)
                                   if (folder.m_dwCheckFlag != 0)
                                       paths.push_back(folder.m_strFolderPath);
                               return paths;
                           };
                           return links;
                       }()),
      m_onlineTransferManager([this] {
          TransferSettings settings = DefaultTransferSettings();
          settings.networkConnected = [this] { return m_velmoResourceDetector.IsConnected() == 1; };
          // The session is read at each call, so a transfer that asks after a new sign-in gets the
          // new values and not those from construction time.
          settings.signedInSession = [this] {
              return TransferSession{static_cast<uint32_t>(m_onlineLoginManager.GetSessionID()),
                                     m_onlineLoginManager.GetSessionSecret(),
                                     m_onlineLoginManager.GetUserID()};
          };
          settings.protocolEnvironment = &m_protocolEnvironment;
          settings.uploadLinks = BackupRunOperationLinks(m_backupOperationManager);
          RestoreDownloadLinks restoreLinks = MakeRestoreDownloadLinks(m_restoreManager);
          // Each call makes a separate worker that the caller owns. The links are captured by
          // copy, since the local variable is gone once the settings are returned, while the
          // factory lives on in them.
          settings.makeDownloadWorker = [restoreLinks] {
              return std::make_unique<CDownloadAdmin>(restoreLinks);
          };
          return settings;
      }()),
      m_onlineNetworkManager(m_onlineLoginManager, &m_protocolEnvironment,
                             [] {
                                 NetworkManagerSettings settings;
                                 settings.serverName = Util_GetServerName();
                                 return settings;
                             }()),
      m_signInRetry([this] {
          SignInRetryLinks links;
          // One post per try: the next try follows the next look at the server.
          links.signIn = [this](int32_t& code) {
              return m_onlineLoginManager.AutoSignIn(&code, 1);
          };
          links.wanted = [this] {
              return !m_onlineLoginManager.IsSignedIn() && m_onlineLoginManager.HasStoredAccount();
          };
          links.serverReachable = [this] {
              return ServerTakesConnection(m_onlineLoginManager.Settings().serverName,
                                           kServerLookMs);
          };
          links.networkUp = [this] { return m_velmoResourceDetector.IsConnected() == 1; };
          links.eventRecord = [this](const std::string& text, bool warning) {
              LogEvent(text, warning ? kEventWarning : kEventInformation);
          };
          return links;
      }()),
      m_onlineSignInProxy(m_onlineLoginManager,
                          [this] {
                              SignInProxyLinks links = DefaultSignInProxyLinks();
                              links.backup = &m_backupRunSignIn;
                              links.restore = &m_restoreSignInLink;
                              links.schedule = &m_velmoBackupScheduleManager;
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
                                             .localMachineGUID = Util_GetLocalMachineGUID}),
      m_velmoBackupScheduleManager(m_operationEvents, Util_ScheduleLinks()),
      m_downloadFileManager([this] {
          UpdateDownloadLinks links = DefaultUpdateDownloadLinks();
          links.updateOffer = [this] { return m_onlineSignInProxy.GetUpdateOffer(); };
          links.localMachineGuid = Util_GetLocalMachineGUID;
          links.signedInSession = [this] {
              return TransferSession{static_cast<uint32_t>(m_onlineLoginManager.GetSessionID()),
                                     m_onlineLoginManager.GetSessionSecret(),
                                     m_onlineLoginManager.GetUserID()};
          };
          links.protocolEnvironment = &m_protocolEnvironment;
          return links;
      }()),
      m_requestCounters(requestCounters)
{
}

Global::~Global()
{
    m_pCategory.reset();
    // Nothing registered process-wide may point into a destroyed Global.
    SetServicePauseStop(nullptr);
    SetSessionRateSource({});
    SetBackupPausedSource({});
    ServerWait::Shared().SetReporter({});
    // GetInstance may return null, as it can after Cleanup has destroyed the singletons, so the
    // hooks are cleared only on an object that still exists.
    if (PersistManager* persist = PersistManager::GetInstance())
        persist->SetOperationHooks({});
    if (CHistoryManager* history = CHistoryManager::GetInstance())
        history->SetCorruptionHandler({});
    if (PersistManager* persist = PersistManager::GetInstance())
        persist->SetOperationHooks({});
}

// Takes the folder by value and returns the normalized copy. It runs in the constructor's
// initializer list, so a throw means that no Global comes into being and its destructor does not
// run.
std::string Global::NormalizeModulePath(std::string folder)
{
    if (!velmo::platform::NormalizeModulePath(folder))
        throw GlobalInitError{kInvalidArgument};
    return folder;
}

// Gives the links that need nothing from a backup run. The constructor calls this while the object
// is only partly built, so it must not read members here; the sign-in state is asked only when the
// link is called. Util_SetLinks calls it again and extends the result.
ScheduleLinks Global::Util_ScheduleLinks()
{
    ScheduleLinks links;
    links.iniPath = velmo::platform::OptionsIniPath();
    links.isSignedIn = [this] { return IsLoggedIn(); };
    return links;
}

// Makes the connections that go through setters instead of constructors. It has to run before the
// managers are started, so that no worker thread meets a missing link. What is registered here
// outside the object, such as the pause stop, the rate source and the reporter, holds a pointer to
// this object and has to be cleared again in the destructor.
void Global::Util_SetLinks()
{
    m_dataBase.SetLinks(DataBaseLinks{
        {},
        [this](const std::u16string& machineGUID, uint32_t, uint32_t) {
            // The two numbers the catalogue passes are ignored. The query covers the full range
            // from 0 to 0x7FFFFFFF, the largest signed 32-bit value.
            m_onlineNetworkProxy.SetQueryTimestampListParam(machineGUID, 0, 0x7FFFFFFF);
        },
        [this] { m_onlineNetworkProxy.ForgetRequestedRestorePoints(); },
        {}});
    CHistoryManager::CreateInstance()->SetCorruptionHandler([this] { m_bHistoryCorrupted = 1; });
    // Several helpers and assignments fill this one object, and the schedule and speed helpers
    // further down receive it too. It is moved into the operation manager only after the last of
    // them; anything set on it after that move would be lost.
    BackupRunStages stages;
    BackupRunStageLinks(stages, m_scanningManager, m_backupPackageManager, m_backupUploadManager,
                        m_onlineTransferManager, m_onlineNetworkManager,
                        WithTrailingSlash(velmo::platform::DataDir()));
    stages.closeCatalogue = [this] { m_dataBase.CloseAllBackUpFilesDB(); };
    stages.clearCatalogue = [this] { m_dataBase.ClearAllDBFiles(); };
    stages.readThrottleSettings = [] { Util_ReadThrottleSettings(); };
    stages.loginSession = [this](uint32_t& sessionId, std::u16string& sessionSecret) {
        sessionId = static_cast<uint32_t>(m_onlineLoginManager.GetSessionID());
        sessionSecret = m_onlineLoginManager.GetSessionSecret();
    };
    stages.restoreState = [this] { return m_restoreManager.GetRestoreStatus(); };
    // Starts again from the links the constructor passed, so the ini path and the sign-in check
    // are still there when SetLinks hands over the extended set.
    ScheduleLinks scheduleLinks = Util_ScheduleLinks();
    BackupRunScheduleLinks(stages, scheduleLinks, m_backupOperationManager,
                           m_velmoBackupScheduleManager);
    m_velmoBackupScheduleManager.SetLinks(std::move(scheduleLinks));
    SpeedStatisticsSource statistics;
    BackupRunSpeedLinks(stages, statistics, m_backupOperationManager, m_velmoSpeedDetector);
    statistics.getRestore = [this] { return m_restoreManager.GetStatisticsSnapshot(); };
    m_velmoSpeedDetector.SetStatisticsSource(std::move(statistics));
    m_backupOperationManager.SetStages(std::move(stages));
    PersistOperationHooks hooks;
    BackupRunPersistHooks(hooks, m_backupOperationManager);
    hooks.restoreCurrentFileDoneSize = [this] { return m_restoreManager.CurrentFileDoneSize(); };
    hooks.beforeBackupSync = [this] { m_dataBase.FlushAllBackUpFilesDB(); };
    PersistManager::CreateInstance()->SetOperationHooks(std::move(hooks));
    SetServicePauseStop(&m_sleepSemaphore);
    SetSessionRateSource([this] {
        // A plain cast would turn a rate of -1 into 4294967295. Zero and negative rates are
        // therefore both passed on as 0.
        const int32_t rate = m_onlineLoginManager.GetBandwidth();
        return rate > 0 ? static_cast<uint32_t>(rate) : 0u;
    });
    BackupRunPausedSource(m_backupOperationManager);
    ServerWait::Shared().SetReporter([this](ServerWait::Change change) {
        LogEvent(ServerWait::Text(change),
                 change == ServerWait::Change::Began ? kEventWarning : kEventInformation);
    });
    // No run yet: what is tried before one starts shows no wait.
    ServerWait::Shared().SetRunsUnderWay(false);
    Util_ReadThrottleSettings();
}

// Leaves m_strClientDataPath filled only if the folder is ready; after a failure it is empty
// again. The reason goes to the event log because category logging is set up later, in Init, and
// needs this very folder.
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

// Returns true on every path. A database start that gives 0 is logged and tried once more with the
// argument 1, and an unreadable folder list is noted for the next scan, so neither ends the start.
// The pending reports between the steps each extend the time the service manager allows.
bool Global::Init()
{
    Util_SetLinks();
    // The sign-in password is the desktop user's own, kept in that user's settings; one an
    // earlier version stored here is not kept.
    if (!Util_ReadRegString(u"PSW", u"SOFTWARE\\Velmo\\Config").empty())
        Util_WriteRegString(u"", u"PSW", u"SOFTWARE\\Velmo\\Config");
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
    // The load stands on the left of the && so that it runs whatever the status is; the other way
    // round, a status of 0 would skip loading the list. A failed load with status 0, as on a first
    // start without a file, is not a loss. The same failure with any other status is one.
    const bool folderFileLost =
        m_folderManager.LoadFolderDataFromXmlFile(m_strClientDataPath + kFolderFileName) == 0 &&
        currentStatus != 0;
    // Set before the scanning manager starts below, so that even its first scan can report the
    // loss.
    if (folderFileLost)
        m_backupOperationManager.SetFolderFileCorrupt(true);
    // 11.
    m_scanningManager.StartUp();
    // 12.
    m_onlineTransferManager.StartUp();
    // 13.
    m_backupUploadManager.StartUp();
    // 14.
    m_backupOperationManager.StartUp();
    // 15.
    m_backupPackageManager.InitializePackageManager();
    // 16.
    m_restoreManager.StartUp();
    // 17.
    m_onlineNetworkManager.Start(COnlineNetworkManager::kIndexBuckets);
    // 18.
    m_onlineNetworkProxy.StartUp();
    // 19.
    m_velmoResourceDetector.Start();
    // 20. The sign-in with the stored account goes on behind the start, so that the control
    // interface answers at once whatever the server does; what needs a session waits for it.
    // It goes on while the server cannot be reached, so that the schedule and the kept reports
    // get a session once the server answers, with no desktop program there.
    m_signInRetry.Start();
    // 21.
    ReportStatus(SERVICE_START_PENDING, kStartWaitHintMs);
    // 22.
    m_velmoBackupScheduleManager.StartUp();
    // 23.
    CHistoryManager::CreateInstance()->StartQueryHistoryRecords();
    return true;
}

// Whatever could start new work ends first: the sign-in retry and the login thread. The network
// side and the run managers follow, and the catalogue is closed only after the scan, upload and
// restore managers, whose links reach into it. A false result means that some thread was still
// running; the two singletons are then left in place, because that thread might still use them.
bool Global::Cleanup()
{
    // 1. Wakes every sleeper at once; no backup run is taken as done from now on.
    m_backupOperationManager.ServiceStopping();
    // RequestStop makes these same calls. Repeating them here means that Cleanup does not depend
    // on a stop request having come first.
    m_restoreManager.ServiceStopping();
    m_sleepSemaphore.Set();
    // No automatic sign-in starts again; one under way ends with the sleep above.
    m_signInRetry.Stop();
    // No sign-in may end after this point and restart a run on a manager already stopped.
    m_onlineLoginManager.Util_StopLoginThread();
    // 2.
    LogEvent("Release m_onlineNetworkProxy resource", kEventInformation);
    m_onlineNetworkProxy.ShutDown();
    // 3.
    LogEvent("Release m_onlineNetworkManager resource", kEventInformation);
    m_onlineNetworkManager.Stop();
    // 4.
    LogEvent("Release m_backupOperationManager resource", kEventInformation);
    m_backupOperationManager.ShutDown();
    // 5.
    LogEvent("Release m_backupUploadManager resource", kEventInformation);
    m_backupUploadManager.ShutDown();
    // 6.
    LogEvent("Release m_backupPackageManager resource", kEventInformation);
    m_backupPackageManager.ShutDown();
    // 7.
    LogEvent("Release m_restoreManager resource", kEventInformation);
    m_restoreManager.ShutDown();
    // 8.
    LogEvent("Release m_onlineTransferManager resource", kEventInformation);
    m_onlineTransferManager.ShutDown();
    // 9.
    LogEvent("Release m_scanningManager resource", kEventInformation);
    m_scanningManager.ShutDown();
    // 10.
    LogEvent("Release m_dataBase resource", kEventInformation);
    m_dataBase.ShutDown();
    // 11.
    LogEvent("Release m_onlineLoginManager resource", kEventInformation);
    // Its login thread ended at the top, but the object stays up until here, because the links of
    // the managers shut down before it read the session from it.
    m_onlineLoginManager.ShutDown();
    // 12.
    LogEvent("Release m_velmoBackupScheduleManager resource", kEventInformation);
    m_velmoBackupScheduleManager.ShutDown();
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
        // The query thread has to end before the summaries are cleared, or it could fill them
        // again. The handler goes as well, since it points into this object.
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

// Turns a service state into the notification text that systemd reads. On the console there is no
// service manager to tell, so that counts as success, and so does a state without a text. The wait
// hint is used only in the two pending states.
bool Global::ReportStatus(uint32_t state, uint32_t waitHintMs)
{
    if (IsConsoleMode())
        return true;
    std::string report;
    // The hint is in milliseconds and the field in microseconds: 10000 becomes 10000000. The
    // product is formed in 64 bits, because in 32 bits a hint above 4294967 ms would overflow.
    const std::string extend =
        "EXTEND_TIMEOUT_USEC=" + std::to_string(static_cast<uint64_t>(waitHintMs) * 1000);
    switch (state) {
    case SERVICE_START_PENDING:
        // Start and stop reports share one counter, which goes up with each of them, so successive
        // reports differ even when nothing else in the text has changed.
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
    // A service without a notifier is no failure, and only a negative answer counts as one. The
    // caller gets false and decides what to do; the state itself is not sent again.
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
    // Held over the text and its line end, so that lines printed by two threads do not mix. The
    // flush shows the line at once even when the output goes to a pipe.
    std::lock_guard<std::mutex> guard(m_consoleLock);
    std::fputs(text.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// A kind that is neither error nor warning is recorded as information, so an unknown number is
// still logged.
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

// Waits for at most the given time. kSleepStopped means that the stop ended the wait early, so a
// loop built on this can leave at once; kSleepTimedOut means that the full time went by.
uint32_t Global::WaitSleepSemaphore(uint32_t milliseconds)
{
    return m_sleepSemaphore.SleepFor(milliseconds) ? kSleepStopped : kSleepTimedOut;
}

void Global::RequestStop()
{
    // Before the stop ends any transfer: a file it ends must not let the run count as done.
    m_backupOperationManager.ServiceStopping();
    m_restoreManager.ServiceStopping();
    m_sleepSemaphore.Set();
    // Signalled last, so that a thread waiting for the stop finds the managers already told and
    // the sleepers already woken when it goes on to the teardown.
    m_stopSemaphore.Signal();
}

void Global::SetControlEndpoint(std::shared_ptr<ControlEndpoint> endpoint)
{
    std::lock_guard<std::mutex> guard(m_endpointLock);
    m_controlEndpoint = std::move(endpoint);
}

// Returns a shared reference copied under the lock. The caller can go on using the endpoint even
// if SetControlEndpoint replaces it at that moment; the old one lives until its last user lets go.
std::shared_ptr<ControlEndpoint> Global::GetControlEndpoint()
{
    std::lock_guard<std::mutex> guard(m_endpointLock);
    return m_controlEndpoint;
}

// Runs the call on the endpoint the result proxy connects to. The local reference keeps that
// endpoint alive during the call. Without a connection the notice is dropped, not queued, so a
// program that connects later has to ask for the current state.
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

// Sends the notice before taking the lock, so a slow endpoint does not hold up another run that
// reports its state. Any kind other than kBackupStatus is taken as a restore.
void ServiceOperationEvents::StatusChanged(int kind, int32_t state)
{
    m_global.NotifyStatusChanged(kind);
    // The service waits for the server only while a backup or restore runs: a run that stops
    // no longer waits, and a kept report tried meanwhile shows no wait.
    {
        // The lock covers both flags and the call that publishes them; otherwise two threads could
        // publish in the wrong order and leave an old answer standing. If a backup ends while a
        // restore runs, the flags are false and true, and the server wait is still shown.
        std::lock_guard<std::mutex> lock(m_runsLock);
        (kind == kBackupStatus ? m_backupRuns : m_restoreRuns) = Runs(state);
        ServerWait::Shared().SetRunsUnderWay(m_backupRuns || m_restoreRuns);
    }
    // A run that ended has freed its lists, maps and buffers; the allocator would keep those
    // pages as the service's own until the next run.
    if (EndsARun(kind, state))
        malloc_trim(0);
}

// Tests a closed range, so it depends on the order of the state numbers: a new state that belongs
// to a running backup or restore has to lie between BACKUP_STARTING and BACKUP_CLEANING.
bool ServiceOperationEvents::Runs(int32_t state)
{
    // The restore's numbers are the backup's.
    return state >= BACKUP_STARTING && state <= BACKUP_CLEANING;
}

// Being cancelled counts as an end only for a restore; a backup has ended when it is standing by
// or finished. This is separate from Runs: a state outside the running range is not by itself an
// end, so memory is given back only for the states named here.
bool ServiceOperationEvents::EndsARun(int kind, int32_t state)
{
    if (kind == kBackupStatus)
        return state == BACKUP_STANDING_BY || state == BACKUP_FINISHED;
    return state == RESTORE_STANDING_BY || state == RESTORE_FINISHED ||
           state == RESTORE_CANCELLED;
}

void ServiceOperationEvents::SpecialCase(int code)
{
    m_global.NotifySpecialCase(code);
}

void ServiceOperationEvents::ScheduleBegin()
{
    m_global.NotifyScheduleBegin();
}

void ServiceOperationEvents::ScheduleTimeChanged()
{
    m_global.NotifyScheduleTimeChanged();
}

void ServiceOperationEvents::EventRecord(const std::string& text, int kind)
{
    // The bare names are looked up in this class first, and those with :: at global scope.
    // Translating name by name keeps the result right even if the two sets use different numbers;
    // other kinds become information.
    m_global.LogEvent(text, kind == kEventError     ? ::kEventError
                            : kind == kEventWarning ? ::kEventWarning
                                                    : ::kEventInformation);
}
