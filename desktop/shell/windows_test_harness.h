#pragma once

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>
#include <QtCore/QTimer>
#include <QtTest/QTest>
#include <QtWidgets/QWidget>

#include "desktop/shell/fake_seams.h"
#include "desktop/shell/fake_service.h"
#include "desktop/shell/fake_tray_icon.h"
#include "desktop/shell/main_window_pages.h"
#include "desktop/shell/velmo_gui_app.h"

// For the window tests: an application object on a fake service and fake seams, run up to the
// point the test wants (inside the sign-in step or inside the main-window step).
namespace velmo::desktop
{

// Lets the calls that timers handed off reach the service and their answers arrive, and those
// that the answers start in turn.
inline void SettleServiceCalls(const CVELMOGUIApp& app)
{
    for (int idle = 0, round = 0; idle < 3 && round < 20000; ++round) {
        QCoreApplication::processEvents();
        idle = app.ServiceCallsBusy() ? 0 : idle + 1;
        if (idle == 0)
            QThread::usleep(500);
    }
}

// The bound for the longest gap of a TickWatch while a stopped service holds a call for 8 s:
// half of it. A loop held by the call shows all of it; a free one, ticks apart even on a loaded
// machine.
inline constexpr qint64 kHeldLoopBoundMs = 4000;

// A 50 ms timer of the test's own: the longest gap between its ticks is the longest time the
// event loop was held.
class TickWatch
{
  public:
    TickWatch()
    {
        m_since.start();
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            m_longest = std::max(m_longest, m_since.restart());
            ++m_ticks;
        });
        m_timer.start(50);
    }
    qint64 LongestGapMs() const { return std::max(m_longest, m_since.elapsed()); }
    int Ticks() const { return m_ticks; }

  private:
    QTimer m_timer;
    QElapsedTimer m_since;
    qint64 m_longest = 0;
    int m_ticks = 0;
};

class HarnessSteps : public StartupSteps
{
  public:
    std::function<int(CVELMOGUIApp&)> inSignIn;
    std::function<void(CVELMOGUIApp&)> inMainWindow;
    std::function<int(CVELMOGUIApp&)> onUpdateOffer;
    int updateOffers = 0;
    int requiredOffers = 0;

    int RunSignInDialog(CVELMOGUIApp& app) override { return inSignIn ? inSignIn(app) : kIdOk; }
    int SilentSignIn(CVELMOGUIApp&) override { return 4; }
    int RunUpdateOffer(CVELMOGUIApp& app, const std::u16string&, const std::u16string&,
                       bool required) override
    {
        ++updateOffers;
        requiredOffers += required ? 1 : 0;
        return onUpdateOffer ? onUpdateOffer(app) : kIdCancel;
    }
    void RunMainWindow(CVELMOGUIApp& app) override
    {
        if (inMainWindow)
            inMainWindow(app);
    }
};

// A prompter whose open dialogs the test sets.
class HarnessPrompter : public FakePrompter
{
  public:
    std::vector<std::u16string> OpenCaptions() const override { return open; }
    std::vector<std::u16string> open;
};

struct WindowsHarness {
    HarnessPrompter prompter;
    FakeClock clock;
    FakeScheduler scheduler{clock};
    FakeUrlOpener urls;
    FakeTrayIcon tray;
    HarnessSteps steps;
    std::shared_ptr<FakeService> service = std::make_shared<FakeService>();
    QTemporaryDir settings; // the user's own settings
    std::unique_ptr<CVELMOGUIApp> app;

    WindowsHarness()
    {
        ShellEnvironment env{prompter, scheduler, clock, urls, tray,
                             steps,    {},        false, {},   "VelmoGUI"};
        env.connectService = [this] { return std::shared_ptr<ServiceApi>(service); };
        app = std::make_unique<CVELMOGUIApp>(std::move(env));
        app->m_strSignInFile = SignInFile();
        // No restore request thread runs in these tests.
        app->m_bRestoreRequestIdle = 1;
    }
    std::string SignInFile() const { return settings.path().toStdString() + "/velmo/signin.ini"; }
    // Runs start-up with the test inside the sign-in step, which then answers answer.
    void InSignIn(std::function<void(CVELMOGUIApp&)> body, int answer = kIdCancel)
    {
        steps.inSignIn = [body = std::move(body), answer](CVELMOGUIApp& app) {
            body(app);
            return answer;
        };
        app->InitInstance();
    }
    // The fake time moves on, then the calls its timers made are answered.
    void Advance(int64_t ms)
    {
        scheduler.Advance(ms);
        SettleServiceCalls(*app);
    }
    // Runs start-up, signed in, with the test inside the main-window step.
    void InMainWindow(std::function<void(CVELMOGUIApp&)> body)
    {
        steps.inMainWindow = std::move(body);
        app->InitInstance();
    }
};

// Presses a key as a display delivers it: to the active top-level window, which hands it to its
// focus widget (keys sent straight to a widget skip that first step).
inline void PressAsDisplay(QWidget* focus, Qt::Key key,
                           Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    QWidget* top = focus->window();
    top->show();
    top->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(top));
    focus->setFocus();
    QTest::keyClick(top->windowHandle(), key, modifiers);
}

// A moment's local wall-clock text in each zone the time tests run in ($TZ), worked out apart
// from the program (Python's zoneinfo): one moment in winter, one in summer time.
struct ZoneCase {
    const char* utc;
    const char* berlin;
    const char* tokyo;
};
inline constexpr ZoneCase kZoneCases[] = {
    {"2023-11-14 22:13:20", "2023-11-14 23:13:20", "2023-11-15 07:13:20"},
    {"2024-07-03 09:46:40", "2024-07-03 11:46:40", "2024-07-03 18:46:40"},
};
// The case's moment on the service's clock scale: its UTC text read as local time, as the
// service reads the times the server sends.
inline int64_t ServiceTimeOf(const ZoneCase& c)
{
    std::tm fields{};
    std::sscanf(c.utc, "%d-%d-%d %d:%d:%d", &fields.tm_year, &fields.tm_mon, &fields.tm_mday,
                &fields.tm_hour, &fields.tm_min, &fields.tm_sec);
    fields.tm_year -= 1900;
    fields.tm_mon -= 1;
    fields.tm_isdst = -1;
    return static_cast<int64_t>(std::mktime(&fields));
}
inline QString LocalTextIn(const ZoneCase& c)
{
    const QByteArray zone = qgetenv("TZ");
    return QString::fromLatin1(zone == "Europe/Berlin" ? c.berlin
                               : zone == "Asia/Tokyo"  ? c.tokyo
                                                       : c.utc);
}

// Pages that record what the main window asked of them.
class RecordingPages : public MainWindowPages
{
  public:
    RecordingPages()
    {
        for (auto& page : pages)
            page = std::make_unique<QWidget>();
    }
    QWidget* Page(int page) override { return pages[page].get(); }
    void SendStatusPageMessage(int message) override
    {
        log.push_back("status " + std::to_string(message));
    }
    void RefreshProgress() override { log.push_back("progress"); }
    void SaveBackupChanges(int request) override
    {
        log.push_back("save " + std::to_string(request));
    }
    void StoreFileSelection() override { log.push_back("store"); }
    void SetSaveFlag(int flag) override { log.push_back("saveflag " + std::to_string(flag)); }
    bool SaveIdle() override { return saveIdle; }
    void SignalSaveEvent() override { log.push_back("saveevent"); }
    void OnComputerSelChange() override { log.push_back("computers"); }
    void SelectFirstComputer() override { log.push_back("firstcomputer"); }
    void RefreshHistory() override { log.push_back("history"); }
    int HistoryRowCount() override { return historyRows; }
    void EnableHistoryClear(bool enabled) override { historyClear = enabled; }
    void LoadOptionsIntoPages() override
    {
        log.push_back("loadoptions");
        scheduleEnabled = storedSchedule;
        modified = false;
    }
    void ApplyOptions() override { log.push_back("apply"); }
    bool OptionsModified() override { return modified; }
    bool ApplySucceeded() override { return applySucceeds; }
    void SetApplyState(int valid, int bit) override
    {
        log.push_back("applystate " + std::to_string(valid) + " " + std::to_string(bit));
        applyEnabled = valid != 0;
        modified = valid != 0;
    }
    void SetActivePage(int page) override { activePage = page; }
    int AskApplyOrDiscard() override { return leaveAnswer; }
    int ScheduleEnabled() override { return scheduleEnabled; }
    void SetScheduleEnabled(int enabled) override { scheduleEnabled = enabled; }

    std::unique_ptr<QWidget> pages[5];
    std::vector<std::string> log;
    bool saveIdle = true;
    int historyRows = 0;
    bool historyClear = true;
    bool modified = false;
    bool applySucceeds = true;
    bool applyEnabled = false;
    int activePage = -1;
    int leaveAnswer = kIdOk;
    int scheduleEnabled = 1;
    int storedSchedule = 1;
};

} // namespace velmo::desktop
