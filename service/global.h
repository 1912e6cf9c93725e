#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "catalogue/database.h"
#include "catalogue/folder_manager.h"
#include "catalogue/speed_detector.h"
#include "foundation/log_logger.h"
#include "foundation/sync.h"
#include "operations/backup_operation_manager.h"
#include "operations/backup_package_manager.h"
#include "operations/backup_run_wiring.h"
#include "operations/backup_schedule.h"
#include "operations/disk_probe.h"
#include "operations/operation_events.h"
#include "operations/run_network.h"
#include "operations/scanning_manager.h"
#include "server/backup_upload_manager.h"
#include "operations/restore_links.h"
#include "operations/restore_manager.h"
#include "server/login_manager.h"
#include "server/network_detector.h"
#include "server/network_manager.h"
#include "server/network_proxy.h"
#include "server/sign_in_retry.h"
#include "server/signin_proxy.h"
#include "server/transfer_manager.h"
#include "server/update_download.h"
#include "service/control_endpoint.h"
#include "service/request_counter.h"
#include "service/result_proxy.h"
#include "service/single_instance_lock.h"
#include "service/status_notifier.h"

// States of a status report.
inline constexpr uint32_t SERVICE_STOPPED = 1;
inline constexpr uint32_t SERVICE_START_PENDING = 2;
inline constexpr uint32_t SERVICE_STOP_PENDING = 3;
inline constexpr uint32_t SERVICE_RUNNING = 4;

// Results of WaitSleepSemaphore.
inline constexpr uint32_t kSleepStopped = 1;
inline constexpr uint32_t kSleepTimedOut = 258;

// Event kinds of LogEvent.
inline constexpr int kEventError = 0;
inline constexpr int kEventWarning = 1;
inline constexpr int kEventInformation = 4;

// Thrown when the program folder cannot be named (E_INVALIDARG); main catches it.
inline constexpr int32_t kInvalidArgument = static_cast<int32_t>(0x80070057);
struct GlobalInitError {
    int32_t code;
};

class Global;

// The operations' reports, passed on to the desktop programs and the event log.
class ServiceOperationEvents : public OperationEvents
{
  public:
    explicit ServiceOperationEvents(Global& global) : m_global(global) {}
    void StatusChanged(int kind, int32_t state) override;
    void SpecialCase(int code) override;
    void ScheduleBegin() override;
    void ScheduleTimeChanged() override;
    void EventRecord(const std::string& text, int kind) override;

    // True for the last state a backup or restore run announces when it ends, once its
    // lists and buffers are freed: a finished backup rests at 5 without announcing 0.
    static bool EndsARun(int kind, int32_t state);
    // True for the states of a backup or restore that runs: from its start to its cleaning.
    static bool Runs(int32_t state);

  private:
    Global& m_global;
    std::mutex m_runsLock; // keeps the two runs' states and the server wait's in step
    bool m_backupRuns = false;
    bool m_restoreRuns = false;
};

// The service's composition root: the paths, the status reports, the stop and interruptible
// sleep signals, the single-instance lock, the category logs, the way to the control interface
// and every manager. Init starts the managers in a fixed order, Cleanup stops them in a fixed
// order with one event record per step.
class Global
{
  public:
    Global(RequestCounters& requestCounters, std::unique_ptr<StatusNotifier> notifier);
    ~Global();
    Global(const Global&) = delete;
    Global& operator=(const Global&) = delete;

    // Step 1 of the start-up, done before the single-instance lock is taken: sets
    // m_strClientDataPath and makes the folder ready. False (with a record) when it cannot be.
    bool PrepareClientDataFolder();
    // The start-up; the data folder must be prepared. True (no step's result ends it).
    bool Init();
    // The stop sequence. False when threads were left running: the caller must then end the
    // process without running destructors.
    bool Cleanup();

    bool ReportStatus(uint32_t state, uint32_t waitHintMs);
    void ConsolePrint(const std::string& text);
    void LogEvent(const std::string& text, int kind);
    static std::string LoadStringResource(uint32_t id);
    // kSleepStopped when the service stops (at once when it already does), kSleepTimedOut.
    uint32_t WaitSleepSemaphore(uint32_t milliseconds);
    static std::string NormalizeModulePath(std::string folder);

    // Notifications for the desktop programs; dropped while the control interface is not
    // published.
    void NotifyStatusChanged(int32_t kind);
    void NotifyScheduleBegin();
    void NotifyScheduleTimeChanged();
    void NotifySpecialCase(int32_t code);

    // Values kept by their owners.
    bool IsLoggedIn() const { return m_onlineLoginManager.IsLoggedIn(); }
    uint32_t GetAccountLevel() { return m_onlineLoginManager.GetAccountLevel(); }
    std::u16string GetTotalSpace() { return m_onlineLoginManager.GetTotalSpace(); }
    std::u16string GetUsedSpace() { return m_onlineLoginManager.GetUsedSpace(); }
    UpdateOffer GetUpdateOffer() { return m_onlineSignInProxy.GetUpdateOffer(); }
    // Reads and clears the history-corrupted flag.
    bool TakeHistoryCorrupted() { return m_bHistoryCorrupted.exchange(0) != 0; }

    void SetConsoleMode(bool console) { m_bConsoleMode.store(console); }
    bool IsConsoleMode() const { return m_bConsoleMode.load(); }
    // The control interface that Run publishes; none by default.
    void SetControlEndpoint(std::shared_ptr<ControlEndpoint> endpoint);
    std::shared_ptr<ControlEndpoint> GetControlEndpoint();
    RequestCounters& GetRequestCounters() { return m_requestCounters; }
    ProtocolEnvironment& GetProtocolEnvironment() { return m_protocolEnvironment; }

    // A stop asked by a signal: wakes the run loop and every sleeper.
    void RequestStop();
    bool StopRequested() const { return m_sleepSemaphore.IsSet(); }

    // Members in construction order.
    std::string m_strModulePath; // the program folder, ending with "/"
    const std::string m_strServiceName;
    const std::string m_strVersion;
    std::string m_strClientDataPath; // the data folder, ending with "/"; empty until prepared
    std::mutex m_consoleLock;        // serialises console lines of all threads
    uint32_t m_checkPoint = 1;       // of the pending reports; shared by start and stop
    std::unique_ptr<StatusNotifier> m_statusNotifier;
    std::atomic<bool> m_bConsoleMode{false};
    SingleInstanceLock m_singleInstanceLock;
    CBinarySemaphore m_stopSemaphore;
    // The interruptible sleep: latched, it wakes every sleeper. Declared before the managers
    // that keep a pointer to it.
    CStopEvent m_sleepSemaphore;
    std::atomic<uint32_t> m_bHistoryCorrupted{0};
    CFolderManager m_folderManager;
    CDataBase m_dataBase;
    COnlineLoginManager m_onlineLoginManager;
    // What the backup managers below are built over; only references to later members are
    // taken here.
    ServiceOperationEvents m_operationEvents{*this};
    StatvfsDiskProbe m_diskProbe;
    ProxyScanNetwork m_scanNetwork;
    ManagerRunReportNetwork m_runReportNetwork;
    // Ahead of the scanning and packaging managers, which are built over it as their run.
    CBackupOperationManager m_backupOperationManager;
    BackupRunSignIn m_backupRunSignIn{m_backupOperationManager};
    CScanningManager m_scanningManager;
    CBackupUploadManager m_backupUploadManager;
    CBackupPackageManager m_backupPackageManager;
    CRestoreManager m_restoreManager;
    COnlineTransferManager m_onlineTransferManager;
    TransferManagerRestoreSide m_restoreTransferSide{m_onlineTransferManager};
    RestoreSignInLink m_restoreSignInLink{m_restoreManager};
    COnlineNetworkManager m_onlineNetworkManager;
    CNetworkDetector m_velmoResourceDetector;
    // After the login manager and the detector it uses, so it stops before them.
    SignInRetry m_signInRetry;
    CVELMOOnlineSignInProxy m_onlineSignInProxy;
    SignInProtocolEnvironment m_protocolEnvironment;
    CVELMOOnlineNetworkProxy m_onlineNetworkProxy;
    CVykBackupSchedule m_velmoBackupScheduleManager;
    CDownloadFileManager m_downloadFileManager;
    SpeedDetector m_velmoSpeedDetector;
    std::unique_ptr<Logger> m_pCategory;
    CResultProxy m_resultProxy;

  private:
    void Util_SetLinks();
    ScheduleLinks Util_ScheduleLinks();
    template <typename Call> void Util_Notify(Call call);

    RequestCounters& m_requestCounters;
    std::mutex m_endpointLock;
    std::shared_ptr<ControlEndpoint> m_controlEndpoint;
};
