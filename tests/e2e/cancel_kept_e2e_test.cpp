// The real VelmoService stopped (SIGTERM, or killed by SIGKILL) at once after it answered a
// cancel of a backup while the loopback server, run as its own process, was stopped; the cancel
// asked alone, or right after a pause, while that pause is under way. However little of the
// cancel it did before the stop, the next start ends the run instead of resuming it: the
// sign-in finds nothing to resume, the history says the run was cancelled, the server is told
// (no partial upload is left) and no restore point of the run is closed as done. And with the
// server there, a pause and a cancel at once end every run cancelled.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "tests/e2e/server_process.h"
#include "tests/e2e/service_run_test_support.h"

namespace cancel_kept_e2e
{

constexpr int kSmallFiles = 12;
constexpr size_t kLargeFileBytes = 16u << 20;
constexpr int kBandwidth = 6000000; // bytes per second: the large file takes several seconds
constexpr std::chrono::seconds kReportBound{120};

struct Case {
    const char* name;
    int signal;
    bool pauseFirst = false; // the user pauses, then cancels while the pause is under way
};

void PrintTo(const Case& c, std::ostream* out)
{
    *out << c.name;
}

class CancelKept : public e2e::ServerProcessRunTest, public ::testing::WithParamInterface<Case>
{
  protected:
    void SetUp() override { PrepareServerProcess(kBandwidth); }
};

TEST_P(CancelKept, AStopAfterTheCancelWasAnsweredNeverResumesTheRun)
{
    BackupMidwayThroughTheLargeFile(74, kSmallFiles, kLargeFileBytes, 3);
    ASSERT_FALSE(HasFatalFailure());

    // The server goes away; the cancel is answered, and the service stops at once.
    m_process->Stop();
    if (GetParam().pauseFirst) {
        ASSERT_EQ(std::get<0>(m_client->StopBackup(0)), S_OK);
    }
    ASSERT_EQ(std::get<0>(m_client->StopBackup(1)), S_OK);
    Stop(GetParam().signal);

    // Back with the server: nothing to resume, the run cancelled, its report made.
    ServeFromProcess();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(StartSignedIn(), 0) << "the sign-in found the cancelled run to resume";
    std::vector<uint32_t> statuses;
    for (const e2e::Segment& segment : Segments())
        statuses.push_back(segment.status);
    // A pause that settled before the stop keeps its segment, paused.
    std::vector<uint32_t> expected{2};
    if (GetParam().pauseFirst && statuses.size() == 2)
        expected = {1, 2};
    EXPECT_EQ(statuses, expected) << "the run's history: user cancelled";
    EXPECT_TRUE(e2e::WaitUntil([&] { return KeptCancelReports().empty(); }, kReportBound))
        << "the cancel was not reported: " << KeptCancelReports();
    Stop(SIGTERM);

    // What the server holds: no partial upload, no restore point closed as done.
    m_process.reset();
    ASSERT_TRUE(m_server->ServeAgain()) << m_server->Error();
    testserver::BackupStore& store = m_server->Server().Store();
    std::lock_guard<std::mutex> guard(store.Mutex());
    for (const testserver::Machine* machine : store.MachinesOf(kEmail)) {
        EXPECT_TRUE(store.UploadsOf(machine->guid).empty()) << "partial uploads left";
        for (const testserver::RestorePoint& point : machine->restorePoints)
            EXPECT_FALSE(point.done)
                << "the cancelled run's point " << point.backupTime << " was closed as a backup";
    }
}

INSTANTIATE_TEST_SUITE_P(Stop, CancelKept,
                         ::testing::Values(Case{"SIGTERM", SIGTERM}, Case{"SIGKILL", SIGKILL},
                                           Case{"PausedThenSIGTERM", SIGTERM, true},
                                           Case{"PausedThenSIGKILL", SIGKILL, true}),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return std::string(info.param.name);
                         });

class CancelDuringPause : public e2e::ServerProcessRunTest
{
  protected:
    void SetUp() override { PrepareServerProcess(kBandwidth); }
};

// Pause, then at once Cancel, as a user changes his mind: the cancel meets the pause under way
// and ends the run, every time.
TEST_F(CancelDuringPause, EveryRunEndsCancelled)
{
    constexpr int kRounds = 10;
    BackupMidwayThroughTheLargeFile(76, kSmallFiles, kLargeFileBytes, 3);
    ASSERT_FALSE(HasFatalFailure());
    int cancelled = 0, metThePause = 0;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        if (round > 0) {
            StartBackup();
            ASSERT_FALSE(HasFatalFailure());
            ASSERT_TRUE(e2e::WaitUntil([&] { return InFlightBytes() * 4 >= kLargeFileBytes; },
                                       std::chrono::seconds(120)))
                << "the large file never got a quarter uploaded";
        }
        const std::set<std::string> before = SegmentKeys();
        const size_t mark = m_client->Signals().size();
        ASSERT_EQ(std::get<0>(m_client->StopBackup(0)), S_OK);
        ASSERT_EQ(std::get<0>(m_client->StopBackup(1)), S_OK);
        // Cancelling (6), then cancelled (7) or the standing-by (0) it turns to at once.
        const bool ended = e2e::WaitUntil(
            [&] {
                const std::vector<int64_t> codes = m_client->StatusCodes(mark);
                const auto asking = std::find(codes.begin(), codes.end(), 6);
                return asking != codes.end() && (codes.back() == 7 || codes.back() == 0);
            },
            std::chrono::seconds(30));
        const std::vector<int64_t> codes = m_client->StatusCodes(mark);
        std::string shown;
        for (const int64_t code : codes)
            shown += std::to_string(code) + " ";
        ASSERT_TRUE(ended) << "the cancel was dropped; states " << shown;
        // The pause settled (9) first: the cancel came while it was under way.
        metThePause += std::find(codes.begin(), codes.end(), 9) != codes.end();
        ASSERT_TRUE(e2e::WaitUntil(
            [&] {
                const std::vector<e2e::Segment> runs = SegmentsSince(before);
                return !runs.empty() && runs.back().status == 2;
            },
            std::chrono::seconds(30)))
            << "no cancelled segment";
        ++cancelled;
    }
    EXPECT_EQ(cancelled, kRounds);
    std::cerr << metThePause << " of " << kRounds << " cancels met the pause under way\n";
    EXPECT_GT(metThePause, 0) << "no cancel met a pause under way";
    // Every cancel reported: nothing of the runs is left on the server.
    EXPECT_TRUE(e2e::WaitUntil([&] { return KeptCancelReports().empty(); }, kReportBound));
    Stop(SIGTERM);
    m_process.reset();
    ASSERT_TRUE(m_server->ServeAgain()) << m_server->Error();
    testserver::BackupStore& store = m_server->Server().Store();
    std::lock_guard<std::mutex> guard(store.Mutex());
    for (const testserver::Machine* machine : store.MachinesOf(kEmail))
        EXPECT_TRUE(store.UploadsOf(machine->guid).empty()) << "partial uploads left";
}

} // namespace cancel_kept_e2e
