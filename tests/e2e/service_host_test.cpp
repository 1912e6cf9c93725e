// The real VelmoService with private locations: readiness and stopping on a fake notify
// socket, the event records and log files of one run, the command line, the lock and a stop
// during start-up.

#include "tests/e2e/service_test_support.h"

#include <atomic>

#include <gtest/gtest.h>

#include "platform/registry_store.h"
#include "server/socket_test_util.h"

namespace
{

using e2e::Lines;
using e2e::ModeOf;
using e2e::ReadText;

// Each expected record is the source, a tab, the level, a tab and the text, and most are compared
// as whole lines: Info("Services stoped") stands for "Velmo Backup Service", tab, "INFORMATION",
// tab, "Services stoped". A changed separator breaks nearly every test here.
constexpr char kSource[] = "Velmo Backup Service\t";

std::string Info(const std::string& text)
{
    return std::string(kSource) + "INFORMATION\t" + text;
}

// The result also serves as a prefix where the end of a record is left open, as in the test of the
// data folder that cannot be made.
std::string Error(const std::string& text)
{
    return std::string(kSource) + "ERROR\t" + text;
}

// The records of a run that started, was stopped by SIGTERM and cleaned up.
const std::vector<std::string> kCleanupRecords = {
    Info("Get Stop control command"),
    Info("Velmo server set stop pending state"),
    Info("Velmo server start clear release"),
    Info("Release m_onlineNetworkProxy resource"),
    Info("Release m_onlineNetworkManager resource"),
    Info("Release m_backupOperationManager resource"),
    Info("Release m_backupUploadManager resource"),
    Info("Release m_backupPackageManager resource"),
    Info("Release m_restoreManager resource"),
    Info("Release m_onlineTransferManager resource"),
    Info("Release m_scanningManager resource"),
    Info("Release m_dataBase resource"),
    Info("Release m_onlineLoginManager resource"),
    Info("Release m_velmoBackupScheduleManager resource"),
    Info("Release m_velmoResourceDetector resource"),
    Info("Release m_velmoSpeedDetector resource"),
    Info("Release socket resource"),
    Info("Release thread resource"),
    Info("Release all resource"),
    Info("Velmo server was stopped"),
    Info("Services stoped"),
};

// Takes first by value, so a test can pass a braced list of its start-up records and have the
// shared clean-up records appended to that copy; kCleanupRecords itself stays as it is for the
// next test.
std::vector<std::string> Joined(std::vector<std::string> first,
                                const std::vector<std::string>& rest)
{
    first.insert(first.end(), rest.begin(), rest.end());
    return first;
}

// Ends in a newline, so two starts give exactly kBanner + kBanner with nothing between them.
const std::string kBanner =
    std::string(67, '*') + "BEGIN      CATEGORY      LOG" + std::string(67, '*') + "\n";

// The first test also counts the entries of the log folder, so a log added to the service needs
// its name here and the count there raised.
const char* const kLogFiles[] = {
    "fulllog.log",
    "backuplog.log",
    "restorelog.log",
    "scanninglog.log",
    "packagelog.log",
    "uploadlog.log",
    "transferlog.log",
    "transferdownloadlog.log",
    "transferuploadlog.log",
    "transferprotocollog.log",
    "transferuploadenginelog.log",
    "transferdownloadenginelog.log",
};

// Keeps what the service touches in one temporary folder per test. The tests add their own
// variations by changing the map that Environment() returns, which is built anew for each call.
class ServiceHostTest : public ::testing::Test
{
  protected:
    std::map<std::string, std::string> Environment() const
    {
        // No bus: the control interface cannot be offered and the service runs on.
        return e2e::ServiceEnvironment(m_folder, m_notify.Path(),
                                       "unix:path=" + (m_folder / "no-bus"));
    }
    // Reads the file as it is now. Nothing clears it between starts, so the records of several
    // runs in one test add up unless the test removes the file.
    std::vector<std::string> Records() const { return Lines(ReadText(m_folder / "events")); }
    std::string Output() const { return m_folder / "output"; }

    // Starts the service, waits until it is ready, stops it with SIGTERM.
    void RunOnce()
    {
        // Comes before the launch because a test may call RunOnce twice: the READY=1 waited for
        // below must be this run's, not the one before it.
        m_notify.Forget();
        e2e::ServiceProcess service({}, Environment(), Output());
        ASSERT_TRUE(service.Started());
        ASSERT_TRUE(m_notify.WaitFor("READY=1"));
        // Sent only after READY=1, so the start-up is over and the full list of clean-up records
        // can be expected.
        service.Signal(SIGTERM);
        EXPECT_EQ(service.Wait(), 0);
        // Read after the process has ended, so that the stopping report, sent later than READY=1,
        // is among the reports too.
        m_notify.Drain(100);
    }

    // Must stay above m_notify, whose initializer uses its path: members are built in the order of
    // their declaration and destroyed in reverse, so the folder also outlives the socket.
    e2e::TempFolder m_folder;
    e2e::NotifySocket m_notify{m_folder / "notify"};
};

TEST_F(ServiceHostTest, ReportsReadyAndStopsOnSigtermWithItsRecordsAndLogs)
{
    RunOnce();
    // The whole sequence is compared, so a missing, extra or reordered report fails. The time-outs
    // are in microseconds: systemd is asked for 10 s more at each start-up step and for 60 s at
    // the stop. The check points count on from the start into the stop.
    EXPECT_EQ(m_notify.Reports(),
              (std::vector<std::string>{
                  "STATUS=Starting (check point 1)\nEXTEND_TIMEOUT_USEC=10000000",
                  "STATUS=Starting (check point 2)\nEXTEND_TIMEOUT_USEC=10000000",
                  "STATUS=Starting (check point 3)\nEXTEND_TIMEOUT_USEC=10000000",
                  "STATUS=Starting (check point 4)\nEXTEND_TIMEOUT_USEC=10000000",
                  "READY=1",
                  "STOPPING=1\nSTATUS=Stopping (check point 5)\n"
                  "EXTEND_TIMEOUT_USEC=60000000",
              }));
    // The error comes first because there is no bus to offer the control interface on; the start
    // succeeds in spite of it. Checked before the second run, which would add its own records to
    // the same file.
    EXPECT_EQ(Records(), Joined({Error("Start COM Service failed"), Info("Velmo server was started")},
                                kCleanupRecords));

    const std::string logFolder = m_folder / "data/log";
    EXPECT_EQ(ModeOf(m_folder / "data"), 0700u);
    EXPECT_EQ(ModeOf(logFolder), 0700u);
    for (const char* name : kLogFiles) {
        // Equality, not a search: a whole run without a backup or restore leaves nothing but the
        // banner in each log.
        EXPECT_EQ(ReadText(logFolder + "/" + name), kBanner) << name;
        EXPECT_EQ(ModeOf(logFolder + "/" + name), 0600u) << name;
    }
    // The loop above finds a missing log; this count finds an extra one that kLogFiles does not
    // name.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(logFolder),
                            std::filesystem::directory_iterator()),
              12);

    // A second start appends one more banner to each file.
    RunOnce();
    for (const char* name : kLogFiles)
        EXPECT_EQ(ReadText(logFolder + "/" + name), kBanner + kBanner) << name;
}

// Both "-" and "/" introduce an option and its case does not matter, as "-version" and "/VERSION"
// show. An unknown word and a bare "/" both end with code 2.
TEST_F(ServiceHostTest, OptionsPrintTheirLinesAndEndWithTheirCodes)
{
    const struct {
        const char* option;
        int code;
        const char* output;
    } cases[] = {
        {"-version", 0, "Velmo Backup Service 1.0.0 Build 20100805 \n"},
        {"/VERSION", 0, "Velmo Backup Service 1.0.0 Build 20100805 \n"},
        {"-Service", 2, "Invalid command line option. Quit anyways.\n"},
        {"/", 2, "Invalid command line option. Quit anyways.\n"},
    };
    for (const auto& c : cases) {
        // The cases share one output path and each output is compared whole, so the file must hold
        // the latest run's text alone.
        auto [code, output] = e2e::RunToEnd({c.option}, Environment(), Output());
        EXPECT_EQ(code, c.code) << c.option;
        EXPECT_EQ(output, c.output) << c.option;
    }
    // None of them made the data folder or reported anything.
    EXPECT_FALSE(std::filesystem::exists(m_folder / "data"));
    // The programs have ended by now, so a report from them would already be waiting in the
    // socket.
    m_notify.Drain(0);
    EXPECT_TRUE(m_notify.Reports().empty());
}

// Puts two small scripts in the place of systemctl and groupadd. Both append to one "calls" file,
// so a test sees the order of the calls across the two tools, and the installed files go below the
// test's own "root" folder.
class RegistrationTest : public ServiceHostTest
{
  protected:
    void SetUp() override
    {
        // Logs its arguments as one line, then exits with the number in "systemctl-exit", or with
        // 0 when there is no such file: after SystemctlExits(5) it exits with 5. The temporary
        // stream is closed at the end of the statement, so the script is complete before it is
        // made executable.
        std::ofstream(m_folder / "systemctl")
            << "#!/bin/sh\necho \"$*\" >> '" << (m_folder / "calls") << "'\n"
            << "exit $(cat '" << (m_folder / "systemctl-exit") << "' 2>/dev/null || echo 0)\n";
        ::chmod((m_folder / "systemctl").c_str(), 0755);
        // Writes its own name before the arguments, which the systemctl script does not, so that
        // the two can be told apart in the shared list.
        std::ofstream(m_folder / "groupadd")
            << "#!/bin/sh\necho \"groupadd $*\" >> '" << (m_folder / "calls") << "'\n";
        ::chmod((m_folder / "groupadd").c_str(), 0755);
    }
    // Holds for every later systemctl call of the test until it is set again; the old number is
    // overwritten.
    void SystemctlExits(int code) { std::ofstream(m_folder / "systemctl-exit") << code << "\n"; }
    std::vector<std::string> Calls() const { return Lines(ReadText(m_folder / "calls")); }
    std::string Unit() const { return m_folder / "root/etc/systemd/system/velmo.service"; }
    std::string Activation() const
    {
        return m_folder /
               "root/usr/share/dbus-1/system-services/org.velmo.DataExchangeCenter.service";
    }
    std::string Policy() const
    {
        return m_folder / "root/etc/dbus-1/system.d/org.velmo.DataExchangeCenter.conf";
    }
};

TEST_F(RegistrationTest, RegServerInstallsTheFilesAndUnregServerRemovesThem)
{
    // Expected in quotes in both the activation file and the unit, so a path with spaces would
    // remain one word.
    const std::string program = m_folder / "program/VelmoService";
    // Compared whole below, while the unit and the policy are checked only in parts. The
    // SystemdService line makes the bus hand an activation to systemd, which starts the same unit
    // instead of a second process.
    const std::string activation = "[D-BUS Service]\n"
                                   "Name=org.velmo.DataExchangeCenter\n"
                                   "Exec=\"" +
                                   program +
                                   "\"\n"
                                   "User=root\n"
                                   "SystemdService=velmo.service\n";

    // The second round registers over an installed service. It must leave the same files, though
    // it takes more systemctl calls, as the list at the end shows.
    for (int round = 0; round < 2; ++round) {
        auto [code, output] = e2e::RunToEnd({"-RegServer"}, Environment(), Output());
        EXPECT_EQ(code, 0) << round;
        const std::string unit = ReadText(Unit());
        // A search from the end limited to position 0 is a test of how the text begins.
        EXPECT_EQ(unit.rfind("[Unit]\nDescription=Velmo Backup Service\n", 0), 0u) << unit;
        // The leading newline ties Type to the start of a line. With notify, systemd counts the
        // service as started only at the READY=1 that the other tests wait for.
        EXPECT_NE(unit.find("\nType=notify\nExecStart=\"" + program + "\"\n"), std::string::npos)
            << unit;
        // Sandboxing that hides or freezes a user's folder, or forbids a mode a restore
        // keeps, would break backups of /tmp and restores over setuid files.
        for (const char* option :
             {"PrivateTmp=", "ProtectSystem=", "ProtectHome=", "ReadOnlyPaths=",
              "InaccessiblePaths=", "TemporaryFileSystem=", "BindReadOnlyPaths=",
              "RestrictSUIDSGID=", "PrivateMounts=", "DynamicUser="})
            EXPECT_EQ(unit.find(std::string("\n") + option), std::string::npos) << option;
        EXPECT_EQ(ReadText(Activation()), activation);
        EXPECT_NE(ReadText(Policy()).find("<policy group=\"velmo\">"), std::string::npos);
        for (const std::string& path : {Unit(), Activation(), Policy()})
            EXPECT_EQ(ModeOf(path), 0644u) << path;
    }
    auto [code, output] = e2e::RunToEnd({"-UnregServer"}, Environment(), Output());
    EXPECT_EQ(code, 0);
    for (const std::string& path : {Unit(), Activation(), Policy()})
        EXPECT_FALSE(std::filesystem::exists(path)) << path;

    // The group is made when missing (an existing one is kept) and never removed.
    EXPECT_EQ(Calls(), (std::vector<std::string>{
                           // first -RegServer: nothing to uninstall
                           "groupadd -f --system velmo", "daemon-reload", "enable velmo.service",
                           // second: the installed service is stopped and removed first
                           "stop velmo.service", "disable velmo.service", "daemon-reload",
                           "groupadd -f --system velmo", "daemon-reload", "enable velmo.service",
                           // -UnregServer
                           "stop velmo.service", "disable velmo.service", "daemon-reload"}));
    // Three runs give four records: the second -RegServer first reports the removal of the
    // installed service, then its own success.
    EXPECT_EQ(Records(), (std::vector<std::string>{
                             Info("Service register succeed"),
                             Info("Velmo service unregister finished"),
                             Info("Service register succeed"),
                             Info("Velmo service unregister finished"),
                         }));
}

TEST_F(RegistrationTest, StartAndStopReportWhatSystemctlSaid)
{
    // A null record means that nothing may be reported. The program's own code is 1 for every
    // failure; systemctl's number appears only in the record, so an exit of 5 gives "Couldn't open
    // service : 0x5". A failed -stop has the same record text as a failed -start.
    const struct {
        const char* option;
        int systemctlExit; // -1: no systemctl at all
        int code;
        const char* output;
        const char* record;
    } cases[] = {
        {"-start", 0, 0, "Success to start the service.\n", nullptr},
        {"-stop", 0, 0, "Success to stop the service.\n", nullptr},
        {"-start", 1, 1, "Fail to start the service.\n", "Start COM Service failed : 0x1"},
        {"-stop", 1, 1, "Fail to stop the service.\n", "Start COM Service failed : 0x1"},
        {"-start", 5, 1, "Fail to start the service.\n", "Couldn't open service : 0x5"},
        {"-start", -1, 1, "Fail to start the service.\n", "Couldn't open service manager : 0x2"},
    };
    for (const auto& c : cases) {
        // Leaves only this case's records to compare. The calls file is not removed and goes on
        // growing.
        std::filesystem::remove(m_folder / "events");
        std::map<std::string, std::string> env = Environment();
        // The scripted systemctl always exists here, so its absence is shown by naming a path
        // where there is no file.
        if (c.systemctlExit < 0)
            env["VELMO_SYSTEMCTL"] = m_folder / "no-such-systemctl";
        else
            SystemctlExits(c.systemctlExit);
        auto [code, output] = e2e::RunToEnd({c.option}, env, Output());
        EXPECT_EQ(code, c.code) << c.option << " " << c.systemctlExit;
        EXPECT_EQ(output, c.output) << c.option << " " << c.systemctlExit;
        // For a success the events file may not exist at all, having been removed above; that
        // reads as an empty list.
        const std::vector<std::string> expected =
            c.record ? std::vector<std::string>{Error(c.record)} : std::vector<std::string>{};
        EXPECT_EQ(Records(), expected) << c.option << " " << c.systemctlExit;
    }
    // The first case is a -start, so the first logged call shows the exact words passed to
    // systemctl.
    EXPECT_EQ(Calls().front(), "start velmo.service");
}

TEST_F(ServiceHostTest, ASecondCopyEndsAtTheLockAndTouchesNothing)
{
    e2e::ServiceProcess first({}, Environment(), Output());
    // The first copy must be fully up before the second starts, or the second could win the lock.
    ASSERT_TRUE(m_notify.WaitFor("READY=1"));

    // The second copy keeps the first one's data folder, so the two compete, but has its own
    // events file, notify socket and output, so that what each of them says can be told apart.
    std::map<std::string, std::string> env = Environment();
    env["VELMO_EVENTLOG"] = m_folder / "second-events";
    env["NOTIFY_SOCKET"] = m_folder / "second-notify";
    e2e::NotifySocket secondNotify(m_folder / "second-notify");
    auto [code, output] = e2e::RunToEnd({}, env, m_folder / "second-output");
    EXPECT_EQ(code, 1);
    EXPECT_EQ(Lines(ReadText(m_folder / "second-events")),
              (std::vector<std::string>{
                  Error("Another copy of the Velmo Backup Service is already running"),
                  Error("Fail to initialize Velmo Server."),
                  Info("Velmo server was stopped"),
                  Info("Services stoped"),
              }));
    secondNotify.Drain(100);
    // The second copy gets no further than the first check point and never claims to be ready.
    EXPECT_EQ(secondNotify.Reports(),
              (std::vector<std::string>{
                  "STATUS=Starting (check point 1)\nEXTEND_TIMEOUT_USEC=10000000"}));

    first.Signal(SIGTERM);
    EXPECT_EQ(first.Wait(), 0);
    // The same records as a run with no rival: the second copy neither stopped the first nor wrote
    // into its events.
    EXPECT_EQ(Records(), Joined({Error("Start COM Service failed"), Info("Velmo server was started")},
                                kCleanupRecords));
}

TEST_F(ServiceHostTest, ADataFolderThatCannotBeMadeEndsTheStart)
{
    // A regular file where a parent folder should be makes creating the folder fail even for root,
    // whom permission bits would not stop.
    std::ofstream(m_folder / "file") << "not a folder";
    std::map<std::string, std::string> env = Environment();
    env["VELMO_DATA_DIR"] = m_folder / "file/data";
    auto [code, output] = e2e::RunToEnd({}, env, Output());
    EXPECT_EQ(code, 1);
    m_notify.Drain(100);
    // Start-up reports are allowed and their number is left open; only a claim of readiness fails.
    for (const std::string& report : m_notify.Reports())
        EXPECT_EQ(report.find("READY=1"), std::string::npos);
    const std::vector<std::string> records = Records();
    // Fatal, because the lines below index into the list.
    ASSERT_EQ(records.size(), 4u);
    // Only the beginning is compared; what follows this text in the record is left open.
    EXPECT_EQ(records[0].rfind(Error("cannot create the data folder"), 0), 0u) << records[0];
    EXPECT_EQ(records[1], Error("Fail to initialize Velmo Server."));
}

// A sign-in server that takes connections and never answers.
class SilentListener
{
  public:
    SilentListener()
    {
        m_thread = std::thread([this] {
            for (;;) {
                const int accepted = m_listener.Accept();
                // Looked at straight after the accept, so the destructor's waking connection ends
                // the loop without being counted.
                if (m_stop)
                    break;
                if (accepted >= 0) {
                    // Kept open until the destructor: a closed connection would tell the client
                    // that the server is gone, where the test needs it to go on waiting.
                    m_accepted.push_back(accepted);
                    ++m_connections;
                }
            }
        });
    }
    ~SilentListener()
    {
        // A connection of our own wakes the blocked accept.
        m_stop = true;
        // The flag is set before this connection is made; the other way round, the thread could
        // take it for a client and block in the next accept, and the join would never return.
        const int wake = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(Port());
        ::connect(wake, reinterpret_cast<sockaddr*>(&address), sizeof address);
        // Only after the join may this thread read m_accepted, which has no lock.
        m_thread.join();
        ::close(wake);
        for (int fd : m_accepted)
            ::close(fd);
    }
    uint16_t Port() const { return m_listener.Port(); }
    int Connections() const { return m_connections.load(); }

  private:
    LoopbackListener m_listener;
    std::atomic<bool> m_stop{false};
    // Atomic because the test polls it while the thread counts.
    std::atomic<int> m_connections{0};
    std::vector<int> m_accepted; // only the accepting thread touches it until the join
    // Declared last and started in the constructor's body, when all that the thread uses has been
    // built.
    std::thread m_thread;
};

// The automatic sign-in goes on behind the start: the service is ready while its server takes
// the connections and never answers, and a SIGTERM during the sign-in ends both at once.
TEST_F(ServiceHostTest, TheAutomaticSignInGoesOnBehindReadinessAndASigtermEndsIt)
{
    SilentListener server;
    // Filled before the service starts, so that it finds a remembered user and a server to sign in
    // to at its start.
    velmo::platform::RegistryStore registry(m_folder / "registry");
    ASSERT_TRUE(registry.WriteString("SOFTWARE\\Velmo\\SignIn", "LocalMachineGUID",
                                     "5F0A1B2C-3D4E-4F50-8A6B-7C8D9E0F1A2B"));
    ASSERT_TRUE(registry.WriteString("SOFTWARE\\Velmo\\SignIn", "UserName", "demo@velmo.test"));
    ASSERT_TRUE(registry.WriteString("SOFTWARE\\Velmo\\Server", "ServerName",
                                     "127.0.0.1:" + std::to_string(server.Port())));

    e2e::ServiceProcess service({}, Environment(), Output());
    ASSERT_TRUE(m_notify.WaitFor("READY=1"));
    // The look whether the server takes a connection, then the sign-in's post.
    const auto end = std::chrono::steady_clock::now() + e2e::kWaitBound;
    // Ends at the second connection or at the bound; the assertion below tells which, and also
    // fails on a third connection.
    while (server.Connections() < 2 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(server.Connections(), 2);

    // Sent while the second connection is open and unanswered, so the service has to break off a
    // sign-in in progress to end.
    service.Signal(SIGTERM);
    EXPECT_EQ(service.Wait(), 0);
    m_notify.Drain(100);
    EXPECT_EQ(m_notify.Reports().back(),
              "STOPPING=1\nSTATUS=Stopping (check point 5)\nEXTEND_TIMEOUT_USEC=60000000");
    // The same list as for a run with no sign-in: the one broken off leaves no event record of its
    // own.
    EXPECT_EQ(Records(), Joined({Error("Start COM Service failed"), Info("Velmo server was started")},
                                kCleanupRecords));
    // The stopped sign-in did not try again.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(server.Connections(), 2);
}

} // namespace
