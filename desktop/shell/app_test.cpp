// The application object with a fake service and fake seams: start-up, settings, the loss of
// the service, events, the exit notice and the small dialogs.
#include <sys/stat.h>

#include <thread>

#include <QtCore/QDir>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>

#include "desktop/shell/ez_snake_ctrl.h"
#include "desktop/shell/fake_seams.h"
#include "desktop/shell/fake_service.h"
#include "desktop/shell/look.h"
#include "desktop/shell/remembered_sign_in.h"
#include "desktop/shell/small_dialogs.h"
#include "desktop/shell/velmo_gui_app.h"
#include "platform/utf16.h"

using namespace velmo::desktop;

namespace
{

// Stands in for the steps of start-up. Each step appends a word to log and returns a preset
// answer, so a test can compare the order of steps as one joined string.
class FakeSteps : public StartupSteps
{
  public:
    int dialogAnswer = kIdOk;
    int silentResult = 0;
    int updateAnswer = kIdCancel;
    bool updateLaunched = false;
    SignInResultData signIn;
    // Runs in place of the main window's lifetime, from inside InitInstance; tests use it to act
    // while the program counts as running.
    std::function<void(CVELMOGUIApp&)> inMainWindow;
    QStringList log;

    int RunSignInDialog(CVELMOGUIApp&) override
    {
        log << "dialog";
        return dialogAnswer;
    }
    int SilentSignIn(CVELMOGUIApp& app) override
    {
        log << "silent";
        // The result is handed over before the return value is known to the caller, and for
        // failing codes as well. Start-up takes the versions and the download address from it.
        app.m_pSignInResult = std::make_unique<SignInResultData>(signIn);
        return silentResult;
    }
    int RunUpdateOffer(CVELMOGUIApp& app, const std::u16string& url, const std::u16string& version,
                       bool required) override
    {
        log << QString(required ? "required " : "update ") + QString::fromStdU16String(version) +
                   " " + QString::fromStdU16String(url);
        if (updateLaunched)
            app.m_bUpdateLaunched = 1;
        return updateAnswer;
    }
    void RunMainWindow(CVELMOGUIApp& app) override
    {
        log << "main";
        if (inMainWindow)
            inMainWindow(app);
    }
};

// Records the calls made on the main window. The exits counter is atomic, so it stays right
// whichever thread makes the call.
class FakeMainWindow : public MainWindowControl
{
  public:
    void Activate() override { ++activations; }
    void Exit() override { ++exits; }
    void ExitWithoutPrompt() override { ++quietExits; }
    void SwitchPage(int page) override { pages.push_back(page); }
    std::atomic<int> exits{0};
    int activations = 0;
    int quietExits = 0;
    std::vector<int> pages;
};

// Everything a test needs around one application object. The order of members matters: clock comes
// before the scheduler built on it, and app comes last so that it is destroyed first, while the
// fakes it was given still exist.
struct Harness {
    FakePrompter prompter;
    FakeClock clock;
    FakeScheduler scheduler{clock};
    FakeUrlOpener urls;
    NullTrayIcon tray;
    FakeSteps steps;
    std::shared_ptr<FakeService> service = std::make_shared<FakeService>();
    QTemporaryDir settings; // the user's own settings
    std::unique_ptr<CVELMOGUIApp> app;

    Harness()
    {
        ShellEnvironment env{prompter, scheduler, clock, urls, tray,
                             steps,    {},        false, {},   "VelmoGUI"};
        // Reads service at the time of the call, so a test may replace h.service after the harness
        // is built, as long as it does so before InitInstance.
        env.connectService = [this] { return std::shared_ptr<ServiceApi>(service); };
        app = std::make_unique<CVELMOGUIApp>(std::move(env));
        // Points the remembered sign-in into the temporary folder, so that a test neither reads
        // nor changes the settings of whoever runs it. It must be set before InitInstance.
        app->m_strSignInFile = SignInFile();
    }
    std::string SignInFile() const { return settings.path().toStdString() + "/velmo/signin.ini"; }
    // The fake service keys its values by the key path and the value name joined with a backslash.
    // Call this before InitInstance, which reads the flag.
    void SetFlag(uint32_t signInFlag)
    {
        service->regDwords[u"SOFTWARE\\Velmo\\Config\\SignIn_Flag"] = signInFlag;
    }
};

QString ScreenshotPath(const QString& name)
{
    // QPixmap::save does not create folders, so the folder is made here first.
    QDir().mkpath(VELMO_SHELL_BINARY_DIR "/screenshots");
    return QStringLiteral(VELMO_SHELL_BINARY_DIR "/screenshots/") + name;
}

} // namespace

// Qt Test runs each private slot as a test, except that startUp_data supplies the rows for
// startUp. As the Q_OBJECT class lives in a .cpp file, the generated app_test.moc has to be
// included at the end of it.
class AppTest : public QObject
{
    Q_OBJECT

  private slots:
    void startUp_data()
    {
        QTest::addColumn<int>("signInFlag");
        QTest::addColumn<int>("silentResult");
        QTest::addColumn<int>("dialogAnswer");
        QTest::addColumn<int>("checkForUpdate");
        QTest::addColumn<int>("latest");
        QTest::addColumn<int>("updateAnswer");
        QTest::addColumn<QString>("expectedSteps");
        QTest::addColumn<int>("signedIn");
        // The packed numbers appear to the user as dotted text: 2010805 is expected as "2.1.805"
        // in the rows below.
        const int v805 = 2010805, v804 = 2010804;
        // A newer version is on offer here and the check is switched on, yet no update step is
        // expected: the offer belongs to the silent sign-in, not to the dialog.
        QTest::newRow("flag 0") << 0 << 0 << kIdOk << 1 << v805 << 0 << "dialog,main" << 1;
        QTest::newRow("flag 0, cancel") << 0 << 0 << kIdCancel << 1 << v805 << 0 << "dialog" << 0;
        QTest::newRow("flag 7 asks") << 7 << 0 << kIdOk << 1 << v805 << 0 << "dialog,main" << 1;
        QTest::newRow("silent 0, update off")
            << 1 << 0 << kIdOk << 0 << v805 << 0 << "silent,main" << 1;
        QTest::newRow("silent 0, versions equal")
            << 1 << 0 << kIdOk << 1 << v804 << 0 << "silent,main" << 1;
        // Declining the offer carries on to the main window. Taking it, in the next row, ends
        // start-up before the main window and leaves the user not signed in.
        QTest::newRow("silent 0, newer, declined")
            << 1 << 0 << kIdOk << 1 << v805 << kIdCancel
            << "silent,update 2.1.805 https://dl/setup,main" << 1;
        QTest::newRow("silent 0, newer, taken") << 1 << 0 << kIdOk << 1 << v805 << kIdOk
                                                << "silent,update 2.1.805 https://dl/setup" << 0;
        // Results 1 and 3 end start-up at once, without a dialog; only 4, further down, falls back
        // to asking the user.
        QTest::newRow("silent 1") << 1 << 1 << kIdOk << 1 << v805 << 0 << "silent" << 0;
        QTest::newRow("silent 3") << 1 << 3 << kIdOk << 1 << v805 << 0 << "silent" << 0;
        QTest::newRow("silent 4, dialog")
            << 1 << 4 << kIdOk << 1 << v805 << 0 << "silent,dialog,main" << 1;
        QTest::newRow("silent 4, cancel")
            << 1 << 4 << kIdCancel << 1 << v805 << 0 << "silent,dialog" << 0;
    }

    void startUp()
    {
        QFETCH(int, signInFlag);
        QFETCH(int, silentResult);
        QFETCH(int, dialogAnswer);
        QFETCH(int, checkForUpdate);
        QFETCH(int, latest);
        QFETCH(int, updateAnswer);
        QFETCH(QString, expectedSteps);
        QFETCH(int, signedIn);
        Harness h;
        h.SetFlag(static_cast<uint32_t>(signInFlag));
        h.service->advanced.CheckForUpdate = checkForUpdate;
        h.steps.silentResult = silentResult;
        h.steps.dialogAnswer = dialogAnswer;
        h.steps.updateAnswer = updateAnswer;
        h.steps.signIn.dwLatestVersion = static_cast<uint32_t>(latest);
        h.steps.signIn.dwInstalledVersion = 2010804;
        h.steps.signIn.strDownloadUrl = u"https://dl/setup";
        // False is expected in every row, even where the main window ran, since its whole run
        // takes place inside InitInstance.
        QCOMPARE(h.app->InitInstance(), false);
        QCOMPARE(h.steps.log.join(","), expectedSteps);
        QCOMPARE(h.app->m_bSignedIn, signedIn);
        const int stored = h.service->CallCount("WriteRegDword");
        QCOMPARE(stored, signedIn ? 1 : 0); // SignIn_Flag stored once signed in
    }

    void updateStoppedEndsTheProgram()
    {
        Harness h;
        h.SetFlag(1);
        h.service->advanced.CheckForUpdate = 1;
        h.steps.signIn.dwLatestVersion = 3000000;
        // The update answer stays at its default of Cancel, which alone would lead on to the main
        // window as in the "declined" row; the launched flag is what ends start-up here.
        h.steps.updateLaunched = true; // the download was stopped
        h.app->InitInstance();
        // Removing ",main" leaves "silent,update 3.0.0 " with its closing blank, which comes from
        // the empty download address.
        QCOMPARE(h.steps.log.join(","), QString("silent,update 3.0.0 ,main").remove(",main"));
        QCOMPARE(h.app->m_bUpdateLaunched, 0);
    }

    // The remembered sign-in is the user's own: another user who signed in last changes only
    // the name the service keeps, and the password never goes to the service.
    void theRememberedSignInIsTheUsersOwn()
    {
        Harness h;
        // The service remembers bob while the user's own file, saved next, holds ana. The file has
        // to win, and the name in the service is then overwritten with ana.
        h.service->regStrings[u"SOFTWARE\\Velmo\\Config\\UserName"] = u"bob@example.com";
        QVERIFY(SaveRememberedSignIn(h.SignInFile(), {u"ana@example.com", u"cGFzcw=="}));
        h.steps.dialogAnswer = kIdOk;
        h.app->InitInstance();
        QCOMPARE(QString::fromStdU16String(h.app->m_strUserName), QString("ana@example.com"));
        QCOMPARE(QString::fromStdU16String(h.app->m_strPassword), QString("cGFzcw=="));
        QCOMPARE(QString::fromStdU16String(h.service->regStrings[u"SOFTWARE\\Velmo\\Config\\UserName"]),
                 QString("ana@example.com"));
        // count looks the value up without creating it, which operator[] would do.
        QVERIFY(h.service->regStrings.count(u"SOFTWARE\\Velmo\\Config\\PSW") == 0);
        const auto mode = [](const std::string& path) {
            struct stat st {
            };
            // A failed stat yields 0777, which matches neither expected mode, so a missing file or
            // folder fails the comparison.
            return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0777u;
        };
        QCOMPARE(mode(h.SignInFile()), 0600u);
        QCOMPARE(mode(h.settings.path().toStdString() + "/velmo"), 0700u);
        h.app->ExitInstance();
    }

    void settingsThroughTheService()
    {
        Harness h;
        // There is no sign-in file in this test, so the user name has to come from the service.
        h.service->regStrings[u"SOFTWARE\\Velmo\\Config\\UserName"] = u"ana@example.com";
        h.service->regDwords[u"SOFTWARE\\Velmo\\Config\\First run Flag"] = 1;
        // The values are positional, so reordering the members of AdvancedOptionsData changes what
        // this line sets.
        h.service->advanced = AdvancedOptionsData{1, 0, 1, 1, 0, 1, 0, 0, u"", u"", u"", u""};
        h.service->displayVersion = u"2.1.805";
        h.steps.dialogAnswer = kIdOk;
        h.app->InitInstance();
        QCOMPARE(QString::fromStdU16String(h.app->m_strUserName), QString("ana@example.com"));
        QCOMPARE(h.app->m_nFirstRunFlag, 1);
        QCOMPARE(h.app->m_bSkipLockedFile, 1);
        QCOMPARE(h.app->m_bCheckForUpdate, 0);
        QCOMPARE(h.app->m_bBackupOpenFile, 0);
        QCOMPARE(QString::fromStdU16String(h.app->m_strDisplayVersion), QString("2.1.805"));
        // The options path handed over is the program folder's.
        QCOMPARE(QString::fromStdU16String(h.service->optionPaths.at(0)),
                 QString(VELMO_SHELL_BINARY_DIR "/options.ini"));
        // Set by hand to show that ExitInstance writes back the current member value.
        h.app->m_nSignInFlag = 1;
        h.app->ExitInstance();
        QCOMPARE(h.service->regDwords[u"SOFTWARE\\Velmo\\Config\\SignIn_Flag"], 1u);
        const auto calls = h.service->Calls();
        // The order of the last writes is checked as well: the first-run flag comes after
        // everything else.
        QCOMPARE(QString::fromStdString(calls.back()),
                 QString("WriteRegDword(SOFTWARE\\Velmo\\Config, First run Flag, 1)"));
        // The password is never written into the call record.
        for (const std::string& call : calls)
            QVERIFY(call.find("cGFzcw==") == std::string::npos);
    }

    void lossOnThreeThreadsIsHandledOnce()
    {
        Harness h;
        FakeMainWindow window;
        h.steps.inMainWindow = [&](CVELMOGUIApp& app) {
            app.AttachMainWindow(&window);
            // Starts from a value other than -1, so the reset to -1 checked at the end can be seen
            // to have happened.
            app.m_nOperationState = 0;
            // The service is gone before the threads start, so all three meet the loss and compete
            // to report it.
            h.service->LoseService();
            auto worker = [&app] {
                // Each worker holds a client of its own through a shared pointer, so it can go on
                // calling after the application has dropped the main thread's client.
                std::shared_ptr<ServiceApi> own = app.OpenServiceForThread();
                uint32_t value = 0;
                for (int i = 0; i < 50; ++i)
                    app.ReportIfLost(own->ReadRegDword(kConfigKey, u"SignIn_Flag", value));
            };
            std::thread first(worker);
            std::thread second(worker);
            uint32_t value = 0;
            for (int i = 0; i < 50; ++i) {
                // Client() is asked again on each pass because it turns null once the loss has
                // been handled. Together the threads can report up to 150 failures, of which one
                // message and one Exit may result.
                if (ServiceApi* client = app.Client())
                    app.ReportIfLost(client->ReadRegDword(kConfigKey, u"SignIn_Flag", value));
            }
            first.join();
            second.join();
            // Calls the workers queued for this thread run only when its events are processed, and
            // that has to happen while the window is still attached.
            QCoreApplication::processEvents();
            QCoreApplication::processEvents();
        };
        h.app->InitInstance();
        QCOMPARE(h.prompter.Messages().size(), size_t(1));
        QCOMPARE(QString::fromStdU16String(h.prompter.Messages()[0].text),
                 QString("Can not connect to COM server. Restart Velmo client."));
        QCOMPARE(window.exits.load(), 1);
        QVERIFY(h.app->Client() == nullptr);
        QCOMPARE(h.app->m_nOperationState.load(), -1);
    }

    void lossBeforeTheMainWindowEndsStartUp()
    {
        Harness h;
        // The loss precedes the first read, so start-up must end with one message and without any
        // sign-in step.
        h.service->LoseService();
        QCOMPARE(h.app->InitInstance(), false);
        QCOMPARE(h.prompter.Messages().size(), size_t(1));
        QVERIFY(h.steps.log.isEmpty());
        QVERIFY(h.app->EndRequested());
    }

    void noServiceGoesToTheSignInDialog()
    {
        Harness h;
        // Unlike a loss, having no connection from the start shows no message. The stored flag of
        // 1 cannot be read, so the dialog is used instead of the silent sign-in.
        h.service->SetConnected(false);
        h.SetFlag(1);
        h.steps.dialogAnswer = kIdCancel;
        h.app->InitInstance();
        QCOMPARE(h.steps.log.join(","), QString("dialog"));
        QVERIFY(h.prompter.Messages().empty());
        // With nothing to read the options from, the update check stays switched on.
        QCOMPARE(h.app->m_options.m_advanced.m_bCheckForUpdate, 1);
    }

    void eventsReachTheWindowOnlyWhileItRuns()
    {
        Harness h;
        FakeMainWindow window;
        QSignalSpy status(h.app.get(), &CVELMOGUIApp::statusChanged);
        QSignalSpy special(h.app.get(), &CVELMOGUIApp::specialCase);
        h.steps.inMainWindow = [&](CVELMOGUIApp& app) {
            // Of the three status events only 5, sent between attach and detach, may arrive; 3
            // comes too early and 7 too late.
            h.service->EmitStatusChanged(3); // not advised yet
            app.AttachMainWindow(&window);
            h.service->EmitStatusChanged(5);
            h.service->EmitSpecialCase(2);
            app.DetachMainWindow();
            h.service->EmitStatusChanged(7);
        };
        h.app->InitInstance();
        QCOMPARE(status.size(), 1);
        QCOMPARE(status.at(0).at(0).toInt(), 5);
        QCOMPARE(special.size(), 1);
    }

    void exitNoticeOnlyPast200ms()
    {
        Harness h;
        // An exit that takes 150 ms stays below the limit. The long advance after ExitInstance
        // shows that the pending notice was cancelled, not just delayed.
        h.app->BeginExit();
        h.scheduler.Advance(150);
        h.app->ExitInstance();
        h.scheduler.Advance(1000);
        QVERIFY(h.app->ExitNotice() == nullptr);

        h.app->BeginExit();
        // Both sides of the limit: nothing at 199 ms, the notice at 200 ms.
        h.scheduler.Advance(199);
        QVERIFY(h.app->ExitNotice() == nullptr);
        h.scheduler.Advance(1);
        CExitSavingDlg* notice = h.app->ExitNotice();
        QVERIFY(notice != nullptr && notice->isVisible());
        // The snake moves one step per 25 ms tick, so 50 ticks put its head at 50, still on the
        // first way out.
        h.scheduler.Advance(25 * 50);
        QCOMPARE(notice->Snake()->State().head, 50);
        QVERIFY(notice->grab().save(ScreenshotPath("exit_notice.png")));
        h.app->ExitInstance();
        QVERIFY(notice->isVisible());
        h.scheduler.Advance(25); // the first tick after the exit work ended closes it
        QVERIFY(!notice->isVisible());
        // A timer left running would go on firing after the exit, so closing the notice must stop
        // its ticks too.
        QCOMPARE(h.scheduler.RunningCount(), size_t(0));
    }

    // The last writes wait on the bus off this thread: the exit notice keeps turning meanwhile.
    void exitNoticeTurnsWhileTheLastWritesWait()
    {
        struct SlowService : FakeService {
            // Atomic because the test's thread sets it while the writing thread polls it.
            std::atomic<bool> release{false};
            ServiceResult WriteRegDword(const std::u16string& key, const std::u16string& name,
                                        uint32_t value) override
            {
                // Bounded, so a write made on the window's thread fails the test, not hangs it.
                for (int ms = 0; !release && ms < 3000; ++ms)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                return FakeService::WriteRegDword(key, name, value);
            }
        };
        Harness h;
        auto slow = std::make_shared<SlowService>();
        // Replaced before InitInstance, so the application connects to the slow service.
        h.service = slow;
        h.steps.dialogAnswer = kIdOk;
        h.app->InitInstance();
        h.app->m_nSignInFlag = 1;
        h.app->BeginExit();
        // Means no position seen yet; real head positions start at 0.
        int head = -1;
        // Runs whenever ExitInstance sleeps while waiting for its writes. It notes the head's
        // first position and releases the write once the head has moved, so the write can finish
        // early only if the notice was turning meanwhile.
        h.scheduler.onSleep = [&](int) {
            h.scheduler.Advance(0); // the timers due by now run, as on the real event loop
            if (CExitSavingDlg* notice = h.app->ExitNotice()) {
                const int now = notice->Snake()->State().head;
                if (head < 0)
                    head = now;
                else if (now != head)
                    slow->release = true;
            }
            // The fake clock takes no real time, so this short real sleep lets the writing thread
            // get on.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        };
        h.app->ExitInstance();
        // Had the write blocked this thread, the hook could not have run during it and release
        // would still be false.
        QVERIFY(slow->release.load());
        // Also shows that ExitInstance waited for the write and did not abandon it.
        QCOMPARE(slow->regDwords[u"SOFTWARE\\Velmo\\Config\\SignIn_Flag"], 1u);
    }

    void snakePositions()
    {
        SnakeState s; // range 100, step 1, length 40
        struct Point {
            int tick, head, tail, direction;
        };
        // Written by hand from the motion: the tail waits until the head is 40 out, the head
        // waits one tick at each end, then the tail catches up and the snake turns.
        const Point expected[] = {{1, 1, 0, 0},       {39, 39, 0, 0},    {40, 40, 1, 0},
                                  {100, 100, 61, 0},  {101, 100, 61, 0}, {102, 100, 62, 0},
                                  {140, 100, 100, 0}, {141, 99, 100, 1}, {179, 61, 100, 1},
                                  {180, 60, 99, 1},   {240, 0, 39, 1},   {241, 0, 39, 1},
                                  {280, 0, 0, 1}};
        int tick = 0;
        for (const Point& p : expected) {
            // Steps on from the previous row instead of starting over, so the rows must stay in
            // ascending order of ticks. One way takes 140 ticks and a full round 280, after which
            // head and tail are both back at 0.
            while (tick < p.tick) {
                s.Step();
                ++tick;
            }
            QVERIFY2(s.head == p.head && s.tail == p.tail && s.direction == p.direction,
                     qPrintable(QString("tick %1: head %2 tail %3 direction %4")
                                    .arg(tick)
                                    .arg(s.head)
                                    .arg(s.tail)
                                    .arg(s.direction)));
        }
        // Forward again after the wait at the left end.
        s.Step();
        QCOMPARE(s.direction, 0);
        QCOMPARE(s.head, 1);
        // The colours swap ends with the direction, so going forward again must bring colorA back
        // to the right end.
        QCOMPARE(s.rightColor, s.colorA);
    }

    void snakeGradientBands()
    {
        const auto bands = SnakeBands(10, 110, QColor(247, 194, 128), QColor(239, 132, 0));
        // The channels differ by 8, 62 and 128, and the largest sets the count. Over a width of
        // 100 that is more bands than pixels, so the right edge is checked as well.
        QCOMPARE(bands.size(), size_t(128)); // the largest channel difference
        QCOMPARE(bands.front().color, QColor(247, 194, 128));
        QVERIFY(bands.back().to <= 110);
        // Equal colours differ by 0 in each channel and so give no bands at all.
        QVERIFY(SnakeBands(0, 50, Qt::red, Qt::red).empty());
    }

    void firstRunBoxMarksTheFirstRunDone()
    {
        // Both buttons must mark the first run as done, in the caller's flag and in the service;
        // only OK also switches to page 1.
        for (bool ok : {true, false}) {
            FakeService service;
            int flag = 0;
            std::vector<int> pages;
            CVykMessageBox box("Choose the folders to back up.", "Velmo", flag, &service,
                               [&](int page) { pages.push_back(page); });
            box.show();
            if (ok)
                QVERIFY(box.grab().save(ScreenshotPath("first_run_box.png")));
            // Merely showing the box must not mark anything; the click does.
            QCOMPARE(flag, 0);
            QTest::mouseClick(box.findChild<QPushButton*>(ok ? "ok" : "cancel"), Qt::LeftButton);
            QCOMPARE(flag, 1);
            QCOMPARE(pages, ok ? std::vector<int>{1} : std::vector<int>{});
            QCOMPARE(service.regDwords[u"SOFTWARE\\Velmo\\Config\\First run Flag"], 1u);
            QCOMPARE(box.result(), ok ? int(QDialog::Accepted) : int(QDialog::Rejected));
        }
    }

    void welcomePicture()
    {
        CVELMOWelcomeDlg welcome;
        // The size is compared in converted dialog units, so the check holds for whatever font the
        // units are based on.
        QCOMPARE(welcome.size(), DialogUnitsToPixels(399, 149));
        welcome.show();
        QVERIFY(welcome.grab().save(ScreenshotPath("welcome.png")));
    }
};

int main(int argc, char** argv)
{
    // Widgets and the look both need the application object, so it comes first and outlives the
    // tests.
    QApplication application(argc, argv);
    ApplyLook(application);
    AppTest test;
    // The exit code is Qt Test's count of failed tests, so 0 means that all passed.
    return QTest::qExec(&test, argc, argv);
}
#include "app_test.moc"
