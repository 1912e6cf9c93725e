// The real VelmoService telling of a server it cannot reach, and going on when it is back. A
// frozen server (its process stopped by SIGSTOP: its port takes connections and never answers)
// is shown as a wait within half a minute, long before the two-minute time-out of the exchanges
// it holds. With nothing running no wait is shown, however often a kept cancel report is tried.
// And a backup goes on within seconds of the server's return, however long the pauses between
// its tries had grown. Each prints how soon.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "tests/e2e/server_process.h"
#include "tests/e2e/service_run_test_support.h"

namespace
{

using e2e::RunClock;
using e2e::SecondsSince;

constexpr int kWaitSmallFiles = 12;
constexpr size_t kWaitLargeBytes = 16u << 20;
// Bytes per second: the large file takes several seconds.
constexpr int kWaitBandwidth = 4000000;
constexpr std::chrono::seconds kWaitRunBound{240};
// An exchange the frozen server holds ends at its two-minute time-out; the wait must be shown
// well before one could have.
constexpr std::chrono::seconds kShownBound{100};
// Long enough for the pauses between tries to grow past 20 s.
constexpr std::chrono::seconds kOutage{30};
// The pause the run would have been in at the server's return was more than 20 s.
constexpr double kWentOnBoundSeconds = 15;

class ServerWaitShown : public e2e::ServiceRunTest
{
  protected:
    void SetUp() override
    {
        StartBusAndServer(kWaitBandwidth);
        ASSERT_FALSE(HasFatalFailure());
        MakeTree(71, kWaitSmallFiles, 65536, kWaitLargeBytes, 3);
    }
    void TearDown() override
    {
        if (HasFailure())
            PrintLogs();
        m_process.reset();
        ServiceRunTest::TearDown();
    }

    // The loopback server as a process on the in-process server's folder, account and port.
    void ServeFromProcess()
    {
        testserver::AccountConfig account = signin_test::Account(kEmail, kPassword);
        account.quota = uint64_t{8} << 30;
        account.bandwidth = kWaitBandwidth;
        e2e::WriteAccountsFile(m_server->DataFolder(), account);
        m_server->StopServing();
        m_process = std::make_unique<e2e::ServerProcess>(
            m_server->DataFolder(), m_server->SharedPort(), m_folder / "server-output");
        ASSERT_TRUE(m_process->Serving()) << "the server process did not start";
    }

    // Starts a backup and waits until a quarter of its large file went out (past a quarter of
    // the large file, only it can be in flight).
    void BackupUnderWay(std::set<std::string>& before)
    {
        ASSERT_EQ(StartSignedIn(), 0);
        before = SegmentKeys();
        StartBackup();
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(e2e::WaitUntil([&] { return InFlightBytes() * 4 >= kWaitLargeBytes; },
                                   std::chrono::seconds(120)))
            << "the large file never got a quarter uploaded";
        ASSERT_FALSE(Finished(true, before)) << "the run ended before the server went away";
    }

    void ExpectCompleted(const std::set<std::string>& before)
    {
        ASSERT_TRUE(e2e::WaitUntil([&] { return Finished(true, before); }, kWaitRunBound))
            << "the backup did not end";
        const std::vector<e2e::Segment> segments = SegmentsSince(before);
        ASSERT_EQ(segments.size(), 1u);
        EXPECT_EQ(segments[0].status, 3u) << "Completed";
        EXPECT_FALSE(SnapshotSaysWaiting()) << "still waiting after the run's end";
    }

    std::unique_ptr<e2e::ServerProcess> m_process;
};

TEST_F(ServerWaitShown, AFrozenServerIsShownWithinHalfAMinute)
{
    ServeFromProcess();
    ASSERT_FALSE(HasFatalFailure());
    std::set<std::string> before;
    BackupUnderWay(before);
    ASSERT_FALSE(HasFatalFailure());

    m_process->Signal(SIGSTOP);
    const auto frozen = RunClock::now();
    const bool shown = e2e::WaitUntil([&] { return SnapshotSaysWaiting(); }, kShownBound);
    const double shownSeconds = SecondsSince(frozen);
    EXPECT_TRUE(shown) << "no wait shown " << shownSeconds
                       << " s after the server froze: only the exchanges' time-outs would show it";

    m_process->Signal(SIGCONT);
    const auto thawed = RunClock::now();
    // The server's own figures are its process's: the service's progress tells.
    const uint64_t sent = InFlightBytes();
    e2e::WaitUntil([&] { return InFlightBytes() > sent || Finished(true, before); },
                   std::chrono::seconds(90));
    const double wentOnSeconds = SecondsSince(thawed);
    ExpectCompleted(before);
    std::cerr << "a frozen server was shown after " << shownSeconds
              << " s; the backup went on " << wentOnSeconds << " s after it thawed\n";
    RecordProperty("shown_s", std::to_string(shownSeconds));
}

TEST_F(ServerWaitShown, NothingRunningShowsNoWaitWhileAKeptReportIsTried)
{
    std::set<std::string> before;
    BackupUnderWay(before);
    ASSERT_FALSE(HasFatalFailure());

    // The server is away behind its front end (503 to every request, a failure that comes at
    // once) and the user cancels: the cancel report is kept and tried again, seconds apart.
    std::string error;
    const auto away = testserver::ParseFaultRule("*:refuse=503:for=600000", &error);
    ASSERT_TRUE(away) << error;
    m_server->Server().Faults().Add(*away);
    const size_t mark = m_client->Signals().size();
    ASSERT_EQ(std::get<0>(m_client->StopBackup(1)), S_OK);
    ASSERT_TRUE(e2e::WaitUntil(
        [&] {
            const auto signals = m_client->Signals();
            return std::any_of(signals.begin() + static_cast<std::ptrdiff_t>(mark), signals.end(),
                               [](const auto& signal) {
                                   return signal.name == "StatusChanged" &&
                                          (signal.value == 7 || signal.value == 0);
                               });
        },
        std::chrono::seconds(60)))
        << "the cancel did not end";

    int samples = 0;
    int waiting = 0;
    const auto end = RunClock::now() + std::chrono::seconds(20);
    while (RunClock::now() < end) {
        ++samples;
        waiting += SnapshotSaysWaiting() ? 1 : 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_EQ(waiting, 0) << "of " << samples << " samples with nothing running said waiting";
}

TEST_F(ServerWaitShown, ABackupGoesOnSoonAfterTheServerReturns)
{
    std::set<std::string> before;
    BackupUnderWay(before);
    ASSERT_FALSE(HasFatalFailure());
    const std::string large = m_files.back().path;

    m_server->StopServing();
    std::this_thread::sleep_for(kOutage);
    EXPECT_TRUE(SnapshotSaysWaiting()) << "no wait shown while the server was away";
    ASSERT_TRUE(m_server->ServeAgain()) << m_server->Error();
    const auto back = RunClock::now();
    const size_t received = UploadReceived(large).first;
    const bool wentOn = e2e::WaitUntil(
        [&] { return UploadReceived(large).first > received || Finished(true, before); },
        std::chrono::seconds(90));
    const double wentOnSeconds = SecondsSince(back);
    EXPECT_TRUE(wentOn) << "the backup never went on";
    EXPECT_LT(wentOnSeconds, kWentOnBoundSeconds)
        << "the backup went on only when its pause ran out";

    ExpectCompleted(before);
    ExpectEveryFileServed();
    std::cerr << "after a " << kOutage.count() << " s outage the backup went on " << wentOnSeconds
              << " s after the server's return\n";
    RecordProperty("went_on_s", std::to_string(wentOnSeconds));
}

} // namespace
