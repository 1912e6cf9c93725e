// The real VelmoService stopped (SIGTERM, or killed by SIGKILL) at once after it answered a
// cancel of a backup while the loopback server, run as its own process, was stopped. However
// little of the cancel it did before the stop, the next start ends the run instead of resuming
// it: the sign-in finds nothing to resume, the history says the run was cancelled, the server
// is told (no partial upload is left) and no restore point of the run is closed as done.

#include <signal.h>

#include <chrono>
#include <filesystem>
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
    ASSERT_EQ(std::get<0>(m_client->StopBackup(1)), S_OK);
    Stop(GetParam().signal);

    // Back with the server: nothing to resume, the run cancelled, its report made.
    ServeFromProcess();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(StartSignedIn(), 0) << "the sign-in found the cancelled run to resume";
    std::vector<uint32_t> statuses;
    for (const e2e::Segment& segment : Segments())
        statuses.push_back(segment.status);
    EXPECT_EQ(statuses, std::vector<uint32_t>{2}) << "the run's history: user cancelled";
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
                         ::testing::Values(Case{"SIGTERM", SIGTERM}, Case{"SIGKILL", SIGKILL}),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return std::string(info.param.name);
                         });

} // namespace cancel_kept_e2e
