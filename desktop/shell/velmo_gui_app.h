#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <QtCore/QObject>

#include "desktop/shell/account_info.h"
#include "desktop/shell/option_records.h"
#include "desktop/shell/seams.h"
#include "desktop/shell/service_api.h"
#include "desktop/shell/startup_steps.h"

namespace velmo::desktop
{

class CExitSavingDlg;
class ServiceCallThread;
class SingleInstance;

inline constexpr char16_t kConfigKey[] = u"SOFTWARE\\Velmo\\Config";

// What the application object is given to work with.
struct ShellEnvironment {
    Prompter& prompter;
    Scheduler& scheduler;
    Clock& clock;
    UrlOpener& urlOpener;
    TrayIcon& trayIcon;
    StartupSteps& steps;
    // Opens a connection to the service for the calling thread (connected or not).
    std::function<std::shared_ptr<ServiceApi>()> connectService;
    // One running copy per user; folder of its lock and socket (empty: the runtime folder).
    bool checkSingleInstance = true;
    std::string instanceFolder;
    // The program name other users' copies are looked for under.
    std::string programName = "VelmoGUI";
};

// The desktop program's application object: start-up, the state the shell and the pages
// share, the loss of the service, and the exit. Lives on the main thread; workers touch only
// the atomic members and those under their locks.
class CVELMOGUIApp : public QObject
{
    Q_OBJECT

  public:
    explicit CVELMOGUIApp(ShellEnvironment environment, QObject* parent = nullptr);
    ~CVELMOGUIApp() override;

    // The whole life of the program up to the main window's end; always false, after which
    // ExitInstance runs.
    bool InitInstance();
    int ExitInstance();

    void LoadSettings();
    void SaveSettings();
    // Keeps the user name and password in the user's own file (the service gets only the name).
    void RememberSignIn();

    // A connection of the calling worker thread's own.
    std::shared_ptr<ServiceApi> OpenServiceForThread();
    // Where the calls of timers and polls go, so that the window never waits on the service.
    ServiceCallThread& ServiceCalls();
    // Whether a call handed to it has not run yet.
    bool ServiceCallsBusy() const;
    // Applies the loss rule when the result says the service is gone; any thread.
    void ReportIfLost(const ServiceResult& result);
    // The loss of the service, from any thread: the first report has OnComServerLost run once
    // on the main thread; later ones stay quiet.
    void HandleServiceLost();
    void SetComFailureFlag();
    int GetComFailureFlag() const;
    int OnComServerLost();

    // The main window: attaching it advises the events, detaching silences them.
    void AttachMainWindow(MainWindowControl* window);
    void DetachMainWindow();
    MainWindowControl* MainWindow() const { return m_mainWindow; }

    // An exit starts: after 200 ms of unfinished exit work the exit notice shows.
    void BeginExit();
    bool ExitDone() const;
    CExitSavingDlg* ExitNotice() const { return m_exitNotice.get(); }

    int QueryAccountSpace(ServiceApi* api = nullptr);
    void QueryAccountType(ServiceApi* api = nullptr);

    ServiceApi* Client() const { return m_pClient.get(); }
    ShellEnvironment& Environment() { return m_env; }
    // True once start-up must end (the service was lost before the main window ran).
    bool EndRequested() const { return m_bEndRequested; }

    std::string m_strProgramDir;
    std::string m_strLangFileName = "English.ini";
    int m_nCurPage = 0;
    std::u16string m_strUserName;
    std::u16string m_strNoticeUserName;
    std::u16string m_strPassword; // Base64 of the password, as stored; never logged
    // The user's own file of the remembered sign-in (RememberedSignInPath); empty: none kept.
    std::string m_strSignInFile;
    int m_bSignedIn = 0;
    std::atomic<int> m_nOperationState{-1};
    AccountFigures m_account;
    std::map<std::u16string, std::u16string> m_knownFolderNames;
    std::atomic<int> m_bBackupNowRequested{0};
    std::atomic<int> m_bRestoreRefreshPending{1};
    std::atomic<int> m_bHistoryDirty{1};
    int m_bShowStatusBackupDone = 0;
    int m_bBackupOpenFile = 0;
    int m_bShowProtectedSysFiles = 0;
    int m_bCheckForUpdate = 0;
    int m_bRestoreInOneFolder = 0;
    int m_bSkipLockedFile = 0;
    std::atomic<int> m_nSelectedFolderCount{0};
    std::atomic<int> m_nResumeKind{0};
    int m_nSignInFlag = 0;
    int m_nFirstRunFlag = 0;
    std::u16string m_strServerName;
    std::u16string m_strDisplayVersion;
    std::u16string m_strServerWebName;
    std::unique_ptr<SignInResultData> m_pSignInResult;
    int m_nSignInState = 0;
    std::atomic<int> m_bExitSaving{0};
    std::u16string m_strUpdateInstallerPath;
    int m_bProxyAddressWarning = 0;
    int m_bProxyCredentialsWarning = 0;
    int m_bUpdateLaunched = 0;
    std::atomic<int> m_nSignInRestoreFlag{1};
    int m_bOverwriteRefused = 0;
    int m_bRecaptureButtonBackgrounds = 1;
    std::atomic<int> m_bPathTooLong{0};
    int m_bNotActivatedNotice = 0;
    COptionManager m_options;

    // Guards m_bRestoreRequestIdle.
    mutable std::mutex m_restoreRequestLock;
    int m_bRestoreRequestIdle = 0;

  signals:
    // The service's events, on the main thread, while the main window runs.
    void statusChanged(int status);
    void scheduleTimeChanged(qint64 nextSchedule);
    void specialCase(int caseCode);

  private slots:
    void OnStatusChanged(int status);
    void OnScheduleBegin() {}
    void OnScheduleTimeChanged(qint64 nextSchedule);
    void OnSpecialCase(int caseCode);
    void OnServiceLost() { HandleServiceLost(); }

  private:
    bool CheckSingleInstance();
    bool SignInSteps();
    void ShowExitNoticeIfBusy();
    void ConnectToService();

    ShellEnvironment m_env;
    std::shared_ptr<ServiceApi> m_pClient;
    // A lost client stays until the exit, unheard: a call of it may still be waiting further up
    // the main thread's stack.
    std::shared_ptr<ServiceApi> m_pLostClient;
    std::unique_ptr<ServiceCallThread> m_serviceCalls;
    MainWindowControl* m_mainWindow = nullptr;
    bool m_mainWindowEnded = false;
    bool m_bEndRequested = false;
    std::unique_ptr<SingleInstance> m_instance;

    mutable std::mutex m_comFailureLock; // guards m_bComFailure
    int m_bComFailure = 0;
    mutable std::mutex m_exitLock; // guards m_bExitDone
    int m_bExitDone = 1;
    Scheduler::TimerId m_exitTimer = 0;
    std::unique_ptr<CExitSavingDlg> m_exitNotice;
};

} // namespace velmo::desktop
