// The bus client against a test object that serves the control interface through the adaptor
// generated from the same description, on a private system-type dbus-daemon.
#include <signal.h>

#include <atomic>
#include <thread>

#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>
#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusConnectionInterface>
#include <QtTest/QtTest>
#include <QtWidgets/QPushButton>

#include "desktop/shell/data_exchange_client.h"
#include "desktop/shell/fake_seams.h"
#include "desktop/shell/test_object.h"
#include "desktop/shell/ui_text.h"
#include "desktop/shell/velmo_gui_app.h"
#include "desktop/shell/windows_test_harness.h"

using namespace velmo::desktop;

// The application object on the bus client; its start-up shows the sign-in dialog, which the
// test may do something in, then cancels.
struct BusApp {
    // Stands in for the start-up dialogs and writes the steps it is asked for into log, so that a
    // test can check their order as well as their number.
    struct Steps : StartupSteps {
        QStringList log;
        // Runs while the application is inside its sign-in dialog step. A test uses it to change
        // the world in the middle of InitInstance; when it is empty the dialog is cancelled at
        // once.
        std::function<void()> inSignIn;
        int RunSignInDialog(CVELMOGUIApp&) override
        {
            log << "dialog";
            if (inSignIn)
                inSignIn();
            // Cancelling ends the start-up: InitInstance then returns false and the main window
            // step is not reached.
            return kIdCancel;
        }
        // The comma operator logs first and then returns 4. With that answer the application goes
        // on to the dialog, which is why the log reads "silent,dialog".
        int SilentSignIn(CVELMOGUIApp&) override { return log << "silent", 4; }
        int RunUpdateOffer(CVELMOGUIApp&, const std::u16string&, const std::u16string&,
                           bool) override
        {
            return kIdCancel;
        }
        void RunMainWindow(CVELMOGUIApp&) override { log << "main"; }
    } steps;
    // The fakes are declared before app because app is built from references to them. Members are
    // destroyed in reverse order, so app goes first and does not outlive what it refers to;
    // scheduler needs clock in the same way.
    FakePrompter prompter;
    FakeClock clock;
    FakeScheduler scheduler{clock};
    FakeUrlOpener urls;
    NullTrayIcon tray;
    CVELMOGUIApp app{ShellEnvironment{prompter, scheduler, clock, urls, tray, steps,
                                      [] {
                                          // The factory hands over the client whatever Connect
                                          // answered. Without a connection the application still
                                          // gets a usable object, whose calls answer NotConnected.
                                          // The client lives in the thread that runs the factory,
                                          // which decides where its events arrive.
                                          auto client = std::make_shared<CDataExchangeClient>();
                                          client->Connect();
                                          return std::shared_ptr<ServiceApi>(client);
                                      },
                                      false, {}, "VelmoGUI"}};
};

// The tests share one bus daemon and one service process, and QtTest runs the private slots in the
// order they are declared. A test that stops or kills the service must bring it back, except for
// the last two, which depend on coming last and on their own order.
class DataExchangeClientTest : public QObject
{
    Q_OBJECT

  private:
    // How long a test stops the service (SIGSTOP) while a call waits for it.
    static constexpr int kStopMs = 4000;

    // Holds the bus socket and configuration, and removes them when the test object is destroyed.
    QTemporaryDir m_dir;
    QProcess m_daemon;
    QProcess m_object;
    // The address the daemon printed, kept so that a test which changes the environment variable
    // can put it back.
    QString m_address;

    // Polls until the name is owned, or no longer owned, as present asks. It makes up to 200 tries
    // with 50 ms between them, so it gives up after about 10 seconds plus the time of the queries
    // themselves.
    bool WaitForService(bool present)
    {
        QDBusConnection probe = QDBusConnection::connectToBus(m_address, "probe");
        bool ok = false;
        for (int i = 0; i < 200 && !ok; ++i) {
            const QDBusReply<bool> owned = probe.interface()->isServiceRegistered(kServiceName);
            // An invalid reply counts as neither present nor absent, so a bus that fails to answer
            // does not pass for a service that is gone.
            ok = owned.isValid() && owned.value() == present;
            if (!ok)
                QTest::qWait(50);
        }
        // Frees the connection name, so that the next call opens a new connection instead of
        // getting this one back.
        QDBusConnection::disconnectFromBus("probe");
        return ok;
    }

  private slots:
    // QtTest runs this before the first test, and a failure here keeps the tests from running.
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        const QString socket = m_dir.path() + "/bus";
        QFile config(m_dir.path() + "/bus.conf");
        QVERIFY(config.open(QIODevice::WriteOnly));
        // A bus of type system refuses name ownership and most method calls unless a policy allows
        // them, so the policy opens both to every user. The message limit of 33554432 bytes is 32
        // MiB, far above the 70000-byte blob sent below. No service directory is given, so the bus
        // cannot start the service itself and the name stays free until a test starts the object.
        config.write(("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
                      "1.0//EN\" \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                      "<busconfig><type>system</type><listen>unix:path=" +
                      socket.toUtf8() +
                      "</listen><auth>EXTERNAL</auth>"
                      "<policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
                      "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                      "<allow receive_sender=\"*\"/></policy>"
                      "<limit name=\"max_message_size\">33554432</limit></busconfig>\n"));
        // Closing writes out the buffered text; the daemon started next must find the whole file.
        config.close();
        // With --nofork the daemon stays the direct child of QProcess, so that kill reaches the
        // daemon itself. With --print-address it writes its address to standard output, which is
        // read below.
        m_daemon.start("dbus-daemon",
                       {"--config-file=" + config.fileName(), "--nofork", "--print-address"});
        QVERIFY(m_daemon.waitForStarted());
        QVERIFY(m_daemon.waitForReadyRead(10000));
        m_address = QString::fromUtf8(m_daemon.readLine()).trimmed();
        QVERIFY(!m_address.isEmpty());
        // Clients in this process find the bus through this variable, so it must be set before the
        // first Connect. The service process gets the same address through its own environment
        // below.
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", m_address.toUtf8());

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DBUS_SYSTEM_BUS_ADDRESS", m_address);
        m_object.setProcessEnvironment(env);
        m_object.start(VELMO_TEST_OBJECT, QStringList());
        QVERIFY(m_object.waitForStarted());
        // A started process has not yet claimed its bus name. Without this wait the first test
        // could connect too early and be refused.
        QVERIFY(WaitForService(true));
    }

    void cleanupTestCase()
    {
        // The service is stopped before the bus it is connected to. The last test has already
        // killed the daemon, in which case the later kill and wait have nothing left to do.
        m_object.kill();
        m_object.waitForFinished();
        m_daemon.kill();
        m_daemon.waitForFinished();
    }

    void noBusMeansNotConnected()
    {
        // Names a socket that does not exist in the test's own directory, so the attempt cannot
        // reach a real system bus.
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + m_dir.path() + "/nothing").toUtf8());
        CDataExchangeClient client;
        QCOMPARE(client.Connect(), 1);
        // The 7 is a marker: a call that is not sent must leave the out parameter alone, so it has
        // to be 7 afterwards.
        uint32_t value = 7;
        const ServiceResult result = client.ReadRegDword(u"k", u"v", value);
        QCOMPARE(result.status, ServiceStatus::NotConnected);
        QCOMPARE(value, 7u);
        // Once the bus is there, the same client connects.
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", m_address.toUtf8());
        // A failed Connect does not use up the object. The address is looked up again at each
        // attempt, so the second one sees the restored variable.
        QCOMPARE(client.Connect(), 0);
        QVERIFY(client.ReadRegDword(u"k", u"SignIn_Flag", value).Ok());
        QCOMPARE(value, 1u);
    }

    void signInResultFieldByField()
    {
        CDataExchangeClient client;
        QCOMPARE(client.Connect(), 0);
        int32_t started = 0;
        QVERIFY(client.SignIn(u"ana@example.com", u"secret", 60000, 1, started).Ok());
        QCOMPARE(started, 1);
        SignInResultData data;
        int32_t flag = 0;
        QVERIFY(client.GetSignInResult(data, flag).Ok());
        // The expected texts come from the record shared with the test object, so both sides of
        // the bus compare against one source.
        const SignInRecord r = TestSignInRecord();
        QCOMPARE(data.fResult, 1.0f);
        QCOMPARE(data.fSignInCode, 200.0f);
        QCOMPARE(QString::fromStdU16String(data.strUserId), r.userId);
        QCOMPARE(QString::fromStdU16String(data.strProfile), r.profile);
        QCOMPARE(QString::fromStdU16String(data.strErrorDescription), r.errorDescription);
        QCOMPARE(data.nResumeKind, 5);
        QCOMPARE(data.llNextSchedule, int64_t(1700000123));
        QCOMPARE(data.dwLatestVersion, 2010805u);
        QCOMPARE(data.dwInstalledVersion, 2010804u);
        QCOMPARE(data.dwCheckForUpdate, 1u);
        QCOMPARE(QString::fromStdU16String(data.strDownloadUrl), r.downloadUrl);
        QCOMPARE(data.dwSuccessCount, 3u);
        QCOMPARE(data.dwTotalCount, 9u);
        // Both sizes are above 4294967296, so they need all 64 bits: 5000000000 cut to 32 bits
        // would arrive as 705032704.
        QCOMPARE(data.ullSuccessSize, 5000000000ull);
        QCOMPARE(data.ullTotalSize, 9000000000ull);
        QCOMPARE(data.dwDiskSpaceFlag, 1u);
        QCOMPARE(flag, 1);
    }

    void maskKeepsThePresets()
    {
        CDataExchangeClient client;
        QCOMPARE(client.Connect(), 0);
        int32_t started = 0;
        // For this address the test object answers with the flag alone, so the record below has to
        // come back equal to a default one.
        client.SignIn(u"flag-only", u"", 60000, 0, started);
        SignInResultData data; // preset: result -1
        int32_t flag = 0;
        QVERIFY(client.GetSignInResult(data, flag).Ok());
        QCOMPARE(data, SignInResultData());
        QCOMPARE(flag, 1);

        // S_FALSE with nothing marked: the caller's values stay.
        int32_t count = 42;
        // Three default entries, so that a client which cleared or replaced the vector would be
        // noticed by its size.
        std::vector<CHistoryFileData> details(3);
        const ServiceResult result = client.QueryHistoryDetail(u"key", 1, count, details);
        QCOMPARE(result.status, ServiceStatus::NotReady);
        QCOMPARE(count, 42);
        QCOMPARE(details.size(), size_t(3));
    }

    void blobEchoedByteForByte()
    {
        CDataExchangeClient client;
        QCOMPARE(client.Connect(), 0);
        Bytes blob;
        // 70000 bytes is more than a 16-bit length can hold. Mixing in i >> 8 makes neighbouring
        // blocks of 256 differ, so a lost or swapped block shows. At i = 300, 2100 ^ 1 is 2101,
        // whose low byte is 53.
        for (int i = 0; i < 70000; ++i)
            blob.push_back(static_cast<uint8_t>((i * 7) ^ (i >> 8)));
        // Makes sure the data begins with a zero byte, which handling the blob as zero-terminated
        // text would take for its end.
        blob[0] = 0;
        QVERIFY(client.TestInterface(blob).Ok());
        Bytes back;
        QVERIFY(client.TestGetData(back).Ok());
        QVERIFY(back == blob);
    }

    void recordsAndTexts()
    {
        CDataExchangeClient client;
        QCOMPARE(client.Connect(), 0);
        std::u16string user;
        QVERIFY(client.ReadRegString(u"SOFTWARE\\Velmo\\Config", u"UserName", user).Ok());
        QCOMPARE(QString::fromStdU16String(user), QString("ana@example.com"));
        AdvancedOptionsData advanced;
        QVERIFY(client.ReadOptionAdvancedData(u"", advanced).Ok());
        QCOMPARE(advanced.BckupOpenFile, 1);
        QCOMPARE(advanced.SkipLockedFile, 1);
        QCOMPARE(advanced.CheckForUpdate, 0);
        QCOMPARE(QString::fromStdU16String(advanced.ProxyPort), QString("3128"));

        int32_t count = 0;
        // The count and the records come back as separate values, so both are checked before the
        // first record is read.
        std::vector<CSummaryFileData> runs;
        QVERIFY(client.ReadSummaryHisData(count, runs).Ok());
        QCOMPARE(count, 1);
        QCOMPARE(runs.size(), size_t(1));
        QCOMPARE(runs[0].m_dwSummaryID, 4u);
        QCOMPARE(QString::fromStdU16String(runs[0].m_strTimeKey), QString("2024-01-02 03:04:05"));
        QCOMPARE(runs[0].m_dwKind, 1u);
        QCOMPARE(runs[0].m_dwElapsed, 61000u);
        // Again more than 32 bits can hold; a truncated size would read 1705032704.
        QCOMPARE(runs[0].m_ullSize, 6000000000ull);
        QCOMPARE(runs[0].m_dwFileCount, 12u);
        QCOMPARE(runs[0].m_dwStatus, 3u);
    }

    void signalsOnTheMainThreadWhileAWorkerCalls()
    {
        CDataExchangeClient events;
        QCOMPARE(events.Connect(), 0);
        QVERIFY(events.Advise());
        QThread* mainThread = QThread::currentThread();
        std::atomic<int> onMain{0};
        std::atomic<int> offMain{0};
        // Adds up the status values instead of counting signals, so the 3 expected below is a sum.
        connect(&events, &CDataExchangeClient::statusChanged, this, [&](int status) {
            (QThread::currentThread() == mainThread ? onMain : offMain) += status;
        });
        // Stays at -1 when the worker cannot connect, so a failed connection is not mistaken for a
        // successful call, whose hr is 0.
        std::atomic<int> workerHr{-1};
        std::thread worker([&] {
            CDataExchangeClient own; // the worker's own connection
            if (own.Connect() == 0)
                workerHr = own.NotifyStatusChanged(1).hr;
        });
        // The main thread runs no event loop while it waits here, so the handler gets its signals
        // during the timed check below, which processes events for up to 10 seconds and stops as
        // soon as the sum is right.
        worker.join();
        QCOMPARE(workerHr.load(), 0);
        QTRY_COMPARE_WITH_TIMEOUT(onMain.load(), 3, 10000);
        QCOMPARE(offMain.load(), 0);
    }

    void applicationReadsItsSettingsOverTheBus()
    {
        BusApp bus;
        CVELMOGUIApp& app = bus.app;
        // False because the dialog is cancelled. The settings are read before that point, so they
        // can be checked although the start-up ended.
        QCOMPARE(app.InitInstance(), false);
        QCOMPARE(QString::fromStdU16String(app.m_strUserName), QString("ana@example.com"));
        QCOMPARE(app.m_nSignInFlag, 1);
        // The silent sign-in comes first and the dialog follows it. The absence of "main" shows
        // that the main window was not run.
        QCOMPARE(bus.steps.log.join(","), QString("silent,dialog"));
        // The advanced section as the test object serves it, in the program's order.
        QCOMPARE(app.m_bBackupOpenFile, 1);
        QCOMPARE(app.m_bSkipLockedFile, 1);
        QCOMPARE(app.m_bCheckForUpdate, 0);
        QCOMPARE(app.m_bRestoreInOneFolder, 1);
        QVERIFY(bus.prompter.Messages().empty());
        app.ExitInstance();
    }

    // A slow reply is that call's failure; only a service or bus that is gone is a loss.
    void busErrorsAsTheDesktopTakesThem()
    {
        // Each row is followed through both steps: the bus error becomes an hr, and the hr becomes
        // a status. NoReply gives kE_FAIL and so Failed, while Disconnected gives
        // kObjectDisconnected and so ServiceLost. AccessDenied keeps a code of its own but is
        // still only a failed call.
        const struct {
            QDBusError::ErrorType type;
            int32_t hr;
            ServiceStatus status;
        } cases[] = {
            {QDBusError::NoReply, kE_FAIL, ServiceStatus::Failed},
            {QDBusError::Timeout, kE_FAIL, ServiceStatus::Failed},
            {QDBusError::TimedOut, kE_FAIL, ServiceStatus::Failed},
            {QDBusError::ServiceUnknown, kRpcServerUnavailable, ServiceStatus::ServiceLost},
            {QDBusError::NoServer, kRpcServerUnavailable, ServiceStatus::ServiceLost},
            {QDBusError::Disconnected, kObjectDisconnected, ServiceStatus::ServiceLost},
            {QDBusError::AccessDenied, kE_ACCESSDENIED, ServiceStatus::Failed},
        };
        for (const auto& c : cases) {
            const int32_t hr = HrFromDBusError(QDBusError(c.type, QStringLiteral("test")));
            QCOMPARE(hr, c.hr);
            QCOMPARE(ResultFromHr(hr).status, c.status);
        }
    }

    // A stopped service: the call on the main thread waits, but the windows' timers and
    // queued work go on meanwhile (a timer here lets the service go on). A loop held by the
    // call would show a gap of the whole stop; the bound is half of it.
    void aCallOnTheMainThreadKeepsTheEventLoopRunning()
    {
        CDataExchangeClient client;
        QCOMPARE(client.Connect(), 0);
        const auto pid = static_cast<pid_t>(m_object.processId());
        // A stopped process keeps its socket open and its name owned, so the bus reports no loss
        // and the call simply waits for a reply.
        QCOMPARE(::kill(pid, SIGSTOP), 0);
        TickWatch ticks;
        // The timer can fire during the call only if the call runs the event loop. Otherwise the
        // service would stay stopped until the call gave up after 30 seconds, and the result would
        // not be Ok.
        QTimer::singleShot(kStopMs, [pid] { ::kill(pid, SIGCONT); });
        uint32_t value = 0;
        const ServiceResult result = client.ReadRegDword(u"k", u"SignIn_Flag", value);
        ::kill(pid, SIGCONT);
        QVERIFY(result.Ok());
        QCOMPARE(value, 1u);
        // The stop lasts 4000 ms, so the longest gap allowed between ticks is just under 2000 ms,
        // which leaves room for a slow machine.
        QVERIFY2(ticks.LongestGapMs() < kStopMs / 2,
                 qPrintable(QString::number(ticks.LongestGapMs())));
        // Makes sure that the watch ran at all; a short longest gap means little without a number
        // of ticks behind it.
        QVERIFY(ticks.Ticks() >= 10);
    }

    // A click whose call meets a stopped service: while the call is out the window still
    // paints (another widget asks to be repainted every 50 ms and is), and the answer that
    // comes once the service goes on reaches the click's handler.
    void aClickCallOnAStoppedServiceKeepsTheWindowPainting()
    {
        CDataExchangeClient client;
        QCOMPARE(client.Connect(), 0);
        // Measures the longest time between two paints. The first paint has nothing before it, so
        // it only starts the clock.
        struct Painted : QWidget {
            QElapsedTimer since;
            qint64 longest = 0;
            int paints = 0;
            void paintEvent(QPaintEvent*) override
            {
                if (paints++ > 0)
                    longest = std::max(longest, since.elapsed());
                since.restart();
            }
        };
        QWidget window;
        window.resize(300, 100);
        auto* button = new QPushButton("Ask", &window);
        button->setGeometry(0, 0, 100, 30);
        auto* painted = new Painted;
        // Painted has no constructor that takes a parent, so the parent is set afterwards. This
        // must come before window.show(), since a child added to a visible window stays hidden.
        // The window then owns and deletes both children.
        painted->setParent(&window);
        painted->setGeometry(150, 0, 100, 100);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QTimer repaint;
        // update() only queues a repaint, and the paint itself needs a running event loop. The
        // paint count therefore tells whether the loop ran.
        QObject::connect(&repaint, &QTimer::timeout, painted, [painted] { painted->update(); });
        repaint.start(50);
        // Lets the first paints happen, about four at 50 ms each, so that the drawing of a new
        // window is not measured.
        QTest::qWait(200);

        const auto pid = static_cast<pid_t>(m_object.processId());
        ServiceResult result;
        uint32_t value = 0;
        // Remains -1 if the click never reaches the handler, which then fails the check for ten
        // paints.
        int paintsDuringCall = -1;
        QObject::connect(button, &QPushButton::clicked, [&] {
            const int before = painted->paints;
            // Forgets the earlier gaps but does not restart the clock, so the first gap measured
            // also includes the short time since the paint before the click.
            painted->longest = 0;
            result = client.ReadRegDword(u"k", u"SignIn_Flag", value);
            paintsDuringCall = painted->paints - before;
        });
        QCOMPARE(::kill(pid, SIGSTOP), 0);
        QTimer::singleShot(kStopMs, [pid] { ::kill(pid, SIGCONT); });
        // Returns only after the clicked handler has returned, and so after the whole waiting
        // call. That is why result and the paint count can be read straight afterwards.
        QTest::mouseClick(button, Qt::LeftButton);
        ::kill(pid, SIGCONT);
        QVERIFY(result.Ok());
        QCOMPARE(value, 1u);
        // A stop of 4000 ms has room for about 80 repaints at 50 ms each, so ten is a low bound
        // that a loop held by the call would still miss.
        QVERIFY2(paintsDuringCall >= 10, qPrintable(QString::number(paintsDuringCall)));
        QVERIFY2(painted->longest < kStopMs / 2, qPrintable(QString::number(painted->longest)));
    }

    // The service goes while the program makes no call: the bus's word is enough to say so.
    void aServiceGoneWhileIdleIsReportedAtOnce()
    {
        BusApp bus;
        CVELMOGUIApp& app = bus.app;
        FakePrompter& prompter = bus.prompter;
        // The service comes back for the tests that follow, whatever happens here.
        struct Restart {
            // The work is in the destructor because a failed QVERIFY returns from the test at
            // once. It also waits for the name on the bus, so that the next test does not connect
            // too early.
            DataExchangeClientTest& test;
            ~Restart()
            {
                test.m_object.start(VELMO_TEST_OBJECT, QStringList());
                test.m_object.waitForStarted();
                test.WaitForService(true);
            }
        } restart{*this};
        bool reported = false;
        // The service is killed while the application waits in its dialog and has no call out. The
        // wait then runs the event loop, which the bus's notice needs in order to arrive, for up
        // to 10 seconds.
        bus.steps.inSignIn = [&] {
            m_object.kill();
            m_object.waitForFinished();
            reported = QTest::qWaitFor([&] { return !prompter.Messages().empty(); }, 10000);
        };
        app.InitInstance();
        QVERIFY(reported);
        // The loss must be told to the user once, not repeated by other parts of the start-up that
        // also meet the missing service.
        QCOMPARE(prompter.Messages().size(), size_t(1));
        QCOMPARE(prompter.Messages()[0].text, UiText(uitext::IDS_UCONNECT_SERVER));
        // Besides the message, the loss must make the application ask to end.
        QVERIFY(app.EndRequested());
        app.ExitInstance();
    }

    // Last two: they take the service and then the bus away.
    void objectGoneIsServerUnavailable()
    {
        CDataExchangeClient client;
        QCOMPARE(client.Connect(), 0);
        m_object.kill();
        m_object.waitForFinished();
        // Waits until the bus itself has dropped the name. A call sent before that could end as
        // NoReply, which maps to kE_FAIL and not to the code expected here.
        QVERIFY(WaitForService(false));
        uint32_t value = 5;
        const ServiceResult result = client.ReadRegDword(u"k", u"SignIn_Flag", value);
        QCOMPARE(result.hr, kRpcServerUnavailable);
        QCOMPARE(result.status, ServiceStatus::ServiceLost);
        // A failed call leaves the preset 5 in place, as a call without a connection does.
        QCOMPARE(value, 5u);
    }

    void daemonKilledIsDisconnected()
    {
        CDataExchangeClient client;
        // The service is gone, so the connection is refused at first...
        QCOMPARE(client.Connect(), 1);
        m_object.start(VELMO_TEST_OBJECT, QStringList());
        QVERIFY(m_object.waitForStarted());
        QVERIFY(WaitForService(true));
        // The same object connects once the name has an owner again; this live connection is what
        // the daemon's end then breaks.
        QCOMPARE(client.Connect(), 0);
        m_daemon.kill();
        m_daemon.waitForFinished();
        ServiceResult result;
        // The client may not notice at once that its socket has closed, so the first calls can
        // fail with another code. The loop allows 100 tries, 50 ms apart, and the waits let Qt
        // process the disconnection.
        for (int i = 0; i < 100; ++i) {
            std::u16string text;
            result = client.ReadRegString(u"k", u"UserName", text);
            if (result.hr == kObjectDisconnected)
                break;
            QTest::qWait(50);
        }
        QCOMPARE(result.hr, kObjectDisconnected);
        QCOMPARE(result.status, ServiceStatus::ServiceLost);
    }
};

// Builds a main with a QApplication, which the tests that show widgets need. The class with
// Q_OBJECT is defined in a source file, so the moc output has to be included after it.
QTEST_MAIN(DataExchangeClientTest)
#include "data_exchange_client_test.moc"
