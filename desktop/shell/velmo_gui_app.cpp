/*
 * Carries the program from the single-instance check through settings, sign-in and main window to
 * the exit. InitInstance runs these steps in order and tests m_bEndRequested between them, because
 * a lost service can end start-up at many points. Results of service calls go through
 * ReportIfLost; the first loss reaches OnComServerLost on the main thread, which drops m_pClient
 * and closes the window or sets that flag. While a main window is attached, the service's signals
 * are passed on as signals of this object. ExitInstance saves the settings and sets m_bExitDone
 * last, which the exit notice watches.
 */
#include "desktop/shell/velmo_gui_app.h"

#include <unistd.h>

#include <thread>

#include <QtCore/QCoreApplication>
#include <QtCore/QThread>

#include "desktop/shell/data_exchange_client.h"
#include "desktop/shell/event_wait.h"
#include "desktop/shell/remembered_sign_in.h"
#include "desktop/shell/service_call_thread.h"
#include "desktop/shell/single_instance.h"
#include "desktop/shell/small_dialogs.h"
#include "desktop/shell/ui_text.h"
#include "desktop/shell/value_format.h"
#include "platform/locations.h"

namespace velmo::desktop
{

namespace
{

constexpr int kExitNoticeDelayMs = 200;
// Past the bus's own call timeouts: the join that follows never waits long.
constexpr int kSettingsWriteBoundMs = 120000;
constexpr int kSettingsWaitStepMs = 25;

// The object's own thread stands for the main thread, so the application object must be created
// there and not moved.
bool OnMainThread(const QObject* object)
{
    return QThread::currentThread() == object->thread();
}

} // namespace

// The environment holds references, so the prompter, scheduler and the others must outlive this
// object.
CVELMOGUIApp::CVELMOGUIApp(ShellEnvironment environment, QObject* parent)
    : QObject(parent), m_env(std::move(environment))
{
}

CVELMOGUIApp::~CVELMOGUIApp()
{
    // The timer's callback uses this object, so it must not fire after the destructor.
    if (m_exitTimer != 0)
        m_env.scheduler.Stop(m_exitTimer);
    // Destroyed by hand while the mutexes still exist: they are declared after it and would
    // otherwise go first.
    m_serviceCalls.reset();
}

bool CVELMOGUIApp::CheckSingleInstance()
{
    m_instance = std::make_unique<SingleInstance>(m_env.instanceFolder);
    switch (m_instance->Acquire(m_env.scheduler)) {
    case SingleInstance::Outcome::First:
        break;
    case SingleInstance::Outcome::ActivatedOther:
    case SingleInstance::Outcome::OtherStarting:
        return false;
    case SingleInstance::Outcome::Failed:
        m_env.prompter.ShowMessage({UiText(uitext::IDS_INSTANCE_LOCK_FAILED), u"Velmo",
                                    BoxIcon::Exclamation, BoxButtons::Ok});
        return false;
    }
    // The lock covers one user's copies; those of other users are looked for by program name.
    if (OtherUserRunsProcess(m_env.programName, getuid())) {
        m_env.prompter.ShowMessage({u"Velmo is already launched by another user.", u"Velmo",
                                    BoxIcon::Exclamation, BoxButtons::Ok});
        return false;
    }
    // A request can come while start-up is still running and no main window exists; it is then
    // ignored.
    connect(m_instance.get(), &SingleInstance::activateRequested, this, [this] {
        if (m_mainWindow != nullptr)
            m_mainWindow->Activate();
    });
    connect(m_instance.get(), &SingleInstance::closeRequested, this, [this](int kind) {
        if (m_mainWindow == nullptr)
            return;
        // Kind 2 leaves without asking; any other kind takes the ordinary exit.
        if (kind == 2)
            m_mainWindow->ExitWithoutPrompt();
        else
            m_mainWindow->Exit();
    });
    return true;
}

void CVELMOGUIApp::ConnectToService()
{
    m_pClient = m_env.connectService();
    // The bus tells at once when the service's name loses its owner; an idle program would
    // otherwise learn of it only at its next call.
    auto* source = dynamic_cast<QObject*>(m_pClient.get());
    // A client need not be a QObject or have this signal, so both are checked before the connect
    // by name. The unique connection keeps a second call from doubling the slot.
    if (source != nullptr && source->metaObject()->indexOfSignal("serviceLost()") >= 0)
        connect(source, SIGNAL(serviceLost()), this, SLOT(OnServiceLost()), Qt::UniqueConnection);
}

bool CVELMOGUIApp::InitInstance()
{
    if (m_env.checkSingleInstance && !CheckSingleInstance())
        return false;
    ConnectToService();
    m_strProgramDir = platform::ProgramDir();
    // Must come before the sign-in, which reads m_nSignInFlag and m_bCheckForUpdate. A loss during
    // the reads sets m_bEndRequested, tested next.
    LoadSettings();
    if (m_bEndRequested)
        return false;

    // The local copy keeps the connection alive through the block even when ReportIfLost moves
    // m_pClient away. A failure other than a loss only leaves the three texts unset.
    if (const std::shared_ptr<ServiceApi> client = m_pClient) {
        std::u16string version, server, web;
        const ServiceResult result = client->GetVersionInfo(version, server, web);
        ReportIfLost(result);
        if (result.Ok()) {
            m_strServerName = server;
            m_strDisplayVersion = version;
            m_strServerWebName = web;
        }
    }
    // Tested on both sides of the sign-in: the version call may have lost the service, and so may
    // a sign-in that still returns true.
    if (m_bEndRequested || !SignInSteps() || m_bEndRequested)
        return false;

    m_bSignedIn = 1;
    if (const std::shared_ptr<ServiceApi> client = m_pClient) {
        ReportIfLost(client->WriteRegString(kConfigKey, u"UserName", m_strUserName));
        ReportIfLost(client->WriteRegDword(kConfigKey, u"SignIn_Flag",
                                           static_cast<uint32_t>(m_nSignInFlag)));
    }
    RememberSignIn();
    // The return value is not used: missing account figures do not stop start-up, only a lost
    // service does.
    QueryAccountSpace();
    QueryAccountType();
    if (m_bEndRequested)
        return false;
    m_env.steps.RunMainWindow(*this);
    return false;
}

bool CVELMOGUIApp::SignInSteps()
{
    // Only a stored 1 signs in silently; any other value shows the dialog, so a damaged flag
    // never counts as signed in.
    if (m_nSignInFlag != 1)
        return m_env.steps.RunSignInDialog(*this) != kIdCancel;

    int result = 0;
    {
        // The inner block closes the welcome window before a sign-in dialog or update offer can
        // open.
        CVELMOWelcomeDlg welcome;
        welcome.show();
        result = m_env.steps.SilentSignIn(*this);
    }
    switch (result) {
    case 1: // a required update was offered
    case 3: // the service was lost; the sign-in said so
        return false;
    case 4:
        return m_env.steps.RunSignInDialog(*this) != kIdCancel;
    case 0: {
        const SignInResultData* signIn = m_pSignInResult.get();
        // Packed versions compare as plain numbers because the first part weighs most: 1020000
        // (1.2.0) is above 1010999 (1.1.999).
        if (m_bCheckForUpdate != 0 && signIn != nullptr &&
            signIn->dwLatestVersion > signIn->dwInstalledVersion) {
            const int answer = m_env.steps.RunUpdateOffer(
                *this, signIn->strDownloadUrl, Util_FormatVersionNumber(signIn->dwLatestVersion),
                false);
            // Accepting the offer or having launched the update ends start-up; declining goes on
            // to the main window.
            if (answer == kIdOk || m_bUpdateLaunched != 0) {
                m_bUpdateLaunched = 0;
                return false;
            }
        }
        return true;
    }
    default:
        return true;
    }
}

int CVELMOGUIApp::ExitInstance()
{
    m_pSignInResult.reset();
    m_instance.reset();
    // Must run while m_pClient is still held, since SaveSettings does nothing without a client.
    SaveSettings();
    if (m_serviceCalls) {
        // Calls not yet begun are dropped, so the wait is only for the one under way. Events keep
        // running meanwhile, which lets the exit notice appear.
        m_serviceCalls->DropQueued();
        WaitKeepingEventsAlive(m_env.scheduler, m_env.clock, kSettingsWriteBoundMs,
                               kSettingsWaitStepMs, [this] { return !m_serviceCalls->Busy(); });
        m_serviceCalls.reset();
    }
    m_pClient.reset();
    m_pLostClient.reset();
    {
        // Set after all other exit work, as the notice takes it for the end of that work.
        std::lock_guard<std::mutex> guard(m_exitLock);
        m_bExitDone = 1;
    }
    return 0;
}

void CVELMOGUIApp::LoadSettings()
{
    // A loss drops m_pClient at once; the remaining calls go to the held connection, which
    // answers "lost" again without a second message.
    if (const std::shared_ptr<ServiceApi> client = m_pClient) {
        m_strUserName.clear();
        m_strPassword.clear();
        ReportIfLost(client->ReadRegString(kConfigKey, u"UserName", m_strUserName));
        // Zero stays when a read gives nothing, and a sign-in flag of 0 leads to the dialog.
        uint32_t signInFlag = 0;
        uint32_t firstRun = 0;
        ReportIfLost(client->ReadRegDword(kConfigKey, u"SignIn_Flag", signInFlag));
        ReportIfLost(client->ReadRegDword(kConfigKey, u"First run Flag", firstRun));
        m_nSignInFlag = static_cast<int>(signInFlag);
        m_nFirstRunFlag = static_cast<int>(firstRun);
    }
    // The service's name is whoever signed in last; this user's own one comes first.
    const RememberedSignIn remembered = LoadRememberedSignIn(m_strSignInFile);
    if (!remembered.userName.empty())
        m_strUserName = remembered.userName;
    // Taken even when empty, since the service is never given the password.
    m_strPassword = remembered.password;
    m_bShowStatusBackupDone = 0;
    m_bBackupOpenFile = 0;
    m_bShowProtectedSysFiles = 0;
    // Fetched again because a loss in the reads above has emptied m_pClient; the loaders then get
    // a null pointer.
    const std::shared_ptr<ServiceApi> client = m_pClient;
    m_options.LoadSchedulingOptions(client.get());
    m_options.LoadPerformanceOptions(client.get());
    m_options.LoadAdvancedOptions(client.get());
    // The members below are copies, so a later change in m_options does not reach them by itself.
    const AdvancedOptions& advanced = m_options.m_advanced;
    m_bShowStatusBackupDone = advanced.m_bShowStatusBackupDone;
    m_bBackupOpenFile = advanced.m_bBackupOpenFile;
    m_bShowProtectedSysFiles = advanced.m_bShowProtectedSysFiles;
    m_bCheckForUpdate = advanced.m_bCheckForUpdate;
    m_bRestoreInOneFolder = advanced.m_bRestoreInOneFolder;
    m_bSkipLockedFile = advanced.m_bSkipLockedFile;
}

void CVELMOGUIApp::RememberSignIn()
{
    if (!m_strSignInFile.empty())
        SaveRememberedSignIn(m_strSignInFile, {m_strUserName, m_strPassword});
}

void CVELMOGUIApp::SaveSettings()
{
    // After a loss m_pClient is empty, so neither the service's values nor the remembered sign-in
    // are written.
    if (!m_pClient || !m_env.connectService)
        return;
    RememberSignIn();
    // The writes wait on the bus: they go from a thread of their own, on its own connection,
    // so the exit notice keeps turning here. The bus bounds each call.
    const std::u16string user = m_strUserName;
    // Copied before the thread starts, so the writer does not read members that events on the main
    // thread could change.
    const auto signIn = static_cast<uint32_t>(m_nSignInFlag);
    const auto firstRun = static_cast<uint32_t>(m_nFirstRunFlag);
    std::atomic<bool> written{false};
    // The connect function is copied, while the other locals are captured by reference and stay
    // valid only because of the join below. Results are not looked at, so a loss here brings no
    // message.
    std::thread writer([&, connect = m_env.connectService] {
        if (const std::shared_ptr<ServiceApi> client = connect()) {
            client->WriteRegString(kConfigKey, u"UserName", user);
            client->WriteRegDword(kConfigKey, u"SignIn_Flag", signIn);
            client->WriteRegDword(kConfigKey, u"First run Flag", firstRun);
        }
        // Set even when no connection was made, or the wait would run to its full bound.
        written = true;
    });
    WaitKeepingEventsAlive(m_env.scheduler, m_env.clock, kSettingsWriteBoundMs, kSettingsWaitStepMs,
                           [&written] { return written.load(); });
    // Needed after a timed-out wait too: destroying a joinable std::thread ends the program, and
    // the writer still uses this function's locals.
    writer.join();
}

std::shared_ptr<ServiceApi> CVELMOGUIApp::OpenServiceForThread()
{
    return m_env.connectService();
}

// Made at the first call, without a lock, so it is for the main thread. After ExitInstance has
// reset it, another call would start a new one.
ServiceCallThread& CVELMOGUIApp::ServiceCalls()
{
    if (!m_serviceCalls)
        m_serviceCalls = std::make_unique<ServiceCallThread>(m_env.connectService);
    return *m_serviceCalls;
}

// Does not create the thread: when none was ever needed, nothing is busy.
bool CVELMOGUIApp::ServiceCallsBusy() const
{
    return m_serviceCalls && m_serviceCalls->Busy();
}

void CVELMOGUIApp::ReportIfLost(const ServiceResult& result)
{
    if (result.Lost())
        HandleServiceLost();
}

// With the flag set, HandleServiceLost returns at once, so setting it here keeps a loss quiet.
void CVELMOGUIApp::SetComFailureFlag()
{
    std::lock_guard<std::mutex> guard(m_comFailureLock);
    m_bComFailure = 1;
}

int CVELMOGUIApp::GetComFailureFlag() const
{
    std::lock_guard<std::mutex> guard(m_comFailureLock);
    return m_bComFailure;
}

void CVELMOGUIApp::HandleServiceLost()
{
    {
        std::lock_guard<std::mutex> guard(m_comFailureLock);
        // Test and set happen under one lock, so of two threads reporting together just one goes
        // on. The lock is released before OnComServerLost, which takes the same non-recursive
        // mutex.
        if (m_bComFailure != 0)
            return;
        m_bComFailure = 1;
    }
    // Only the main thread shows the message and drops the client.
    if (OnMainThread(this))
        OnComServerLost();
    else
        QMetaObject::invokeMethod(
            this, [this] { OnComServerLost(); }, Qt::QueuedConnection);
}

int CVELMOGUIApp::OnComServerLost()
{
    // Reports that come after the client was dropped end here, so the message is not shown twice.
    if (!m_pClient)
        return 1;
    // The failure flag is still set while the box is open, so reports made in that time stay
    // quiet.
    m_env.prompter.ShowMessage(
        {UiText(uitext::IDS_UCONNECT_SERVER), u"Velmo", BoxIcon::Exclamation, BoxButtons::Ok});
    {
        std::lock_guard<std::mutex> guard(m_comFailureLock);
        m_bComFailure = 0;
    }
    m_nOperationState = -1;
    // Moving empties m_pClient, which makes the client checks elsewhere skip their calls from now
    // on.
    m_pLostClient = std::move(m_pClient);
    if (auto* source = dynamic_cast<QObject*>(m_pLostClient.get()))
        source->disconnect(this); // its events and word of the bus are no longer heard
    if (m_mainWindow != nullptr)
        m_mainWindow->Exit();
    else
        m_bEndRequested = true; // start-up ends at its next step
    return 1;
}

void CVELMOGUIApp::AttachMainWindow(MainWindowControl* window)
{
    m_mainWindow = window;
    m_mainWindowEnded = false;
    // A cast of a null or different client gives null, so without a matching client there is
    // nothing to advise or connect.
    if (auto* client = dynamic_cast<CDataExchangeClient*>(m_pClient.get()))
        client->Advise();
    if (auto* source = dynamic_cast<QObject*>(m_pClient.get())) {
        connect(source, SIGNAL(statusChanged(int)), this, SLOT(OnStatusChanged(int)),
                Qt::UniqueConnection);
        connect(source, SIGNAL(scheduleBegin()), this, SLOT(OnScheduleBegin()),
                Qt::UniqueConnection);
        connect(source, SIGNAL(scheduleTimeChanged(qint64)), this,
                SLOT(OnScheduleTimeChanged(qint64)), Qt::UniqueConnection);
        connect(source, SIGNAL(specialCase(int)), this, SLOT(OnSpecialCase(int)),
                Qt::UniqueConnection);
    }
}

// The connections to the client stay; the slots below drop what still arrives.
void CVELMOGUIApp::DetachMainWindow()
{
    m_mainWindow = nullptr;
    m_mainWindowEnded = true;
}

void CVELMOGUIApp::OnStatusChanged(int status)
{
    // Passed on as a signal of this object, so receivers need no link to the client, which a loss
    // can take away.
    if (m_mainWindow != nullptr && !m_mainWindowEnded)
        emit statusChanged(status);
}

void CVELMOGUIApp::OnScheduleTimeChanged(qint64 nextSchedule)
{
    if (m_mainWindow != nullptr && !m_mainWindowEnded)
        emit scheduleTimeChanged(nextSchedule);
}

void CVELMOGUIApp::OnSpecialCase(int caseCode)
{
    if (m_mainWindow != nullptr && !m_mainWindowEnded)
        emit specialCase(caseCode);
}

void CVELMOGUIApp::BeginExit()
{
    {
        std::lock_guard<std::mutex> guard(m_exitLock);
        // Cleared before the timer starts, because it is 1 from the beginning and the notice would
        // take the exit for finished.
        m_bExitDone = 0;
    }
    // A repeated call starts the delay anew instead of leaving two timers running.
    if (m_exitTimer != 0)
        m_env.scheduler.Stop(m_exitTimer);
    m_exitTimer = m_env.scheduler.Start(kExitNoticeDelayMs, true, [this] {
        // The timer has fired, so its id is forgotten and neither the destructor nor a later
        // BeginExit stops it.
        m_exitTimer = 0;
        ShowExitNoticeIfBusy();
    });
}

bool CVELMOGUIApp::ExitDone() const
{
    std::lock_guard<std::mutex> guard(m_exitLock);
    return m_bExitDone != 0;
}

void CVELMOGUIApp::ShowExitNoticeIfBusy()
{
    // An exit finished within the delay shows no notice.
    if (ExitDone())
        return;
    // The notice gets a function, not a value, so it can see the exit finish later.
    m_exitNotice = std::make_unique<CExitSavingDlg>(m_env.scheduler, [this] { return ExitDone(); });
    m_exitNotice->show();
}

int CVELMOGUIApp::QueryAccountSpace(ServiceApi* api)
{
    // A worker passes its own connection; m_pClient belongs to the main thread.
    if (api == nullptr && !m_pClient)
        return 1;
    // With a connection passed in, m_pClient is not touched at all; otherwise the copy holds it
    // for the length of the call.
    const std::shared_ptr<ServiceApi> client = api == nullptr ? m_pClient : nullptr;
    // The full name is needed because the member of the same name hides the free function.
    return velmo::desktop::QueryAccountSpace(api != nullptr ? api : client.get(), m_strUserName,
                                             m_account);
}

void CVELMOGUIApp::QueryAccountType(ServiceApi* api)
{
    if (api == nullptr && !m_pClient)
        return;
    const std::shared_ptr<ServiceApi> client = api == nullptr ? m_pClient : nullptr;
    // The loss handler may be called from a worker, as HandleServiceLost moves the work to the
    // main thread itself.
    velmo::desktop::QueryAccountType(api != nullptr ? api : client.get(), m_account,
                                     [this] { HandleServiceLost(); });
}

} // namespace velmo::desktop
