// The real VelmoService cancelling (or pausing) a backup while the loopback server is away, the
// server run as its own process: stopped (its port refuses connections) or frozen by SIGSTOP (its
// port takes connections and never answers). The run reaches "cancelled" (or "paused") within
// seconds whatever the server does, and a SIGTERM of the service meanwhile ends it as usual.
// Once the server is back, the next backup (or the resumed one) is whole: its restore point lists
// every file and each is restored byte for byte; and no partial upload is left on the server: the
// cancel was reported.

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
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
using e2e::ServerProcess;

constexpr int kSmallFiles = 24;
constexpr size_t kLargeFileBytes = 16u << 20;
// Bytes per second; a lone upload takes a third: the large file takes several seconds.
constexpr int kBandwidth = 6000000;
// How soon a cancel must end; the run used to wait for the server for minutes.
constexpr std::chrono::seconds kCancelBound{15};
constexpr std::chrono::seconds kRunBound{240};

enum class Away { Stopped, Frozen };

struct Case {
    const char* name;
    Away away;
    bool restartService; // the service is stopped by SIGTERM while the server is away
    bool pause = false;  // the user pauses instead, and later resumes
};

void PrintTo(const Case& c, std::ostream* out)
{
    *out << c.name;
}

class CancelInOutage : public e2e::ServerProcessRunTest, public ::testing::WithParamInterface<Case>
{
  protected:
    void SetUp() override { PrepareServerProcess(kBandwidth); }


    // The newest restore point's files on the server, and the open uploads of this computer.
    std::vector<testserver::FileVersion> NewestPointFiles(size_t& openUploads)
    {
        testserver::BackupStore& store = m_server->Server().Store();
        std::lock_guard<std::mutex> guard(store.Mutex());
        std::vector<testserver::FileVersion> files;
        openUploads = 0;
        for (testserver::Machine* machine : store.MachinesOf(kEmail)) {
            openUploads += store.UploadsOf(machine->guid).size();
            std::optional<int64_t> newest;
            for (const testserver::RestorePoint& point : machine->restorePoints)
                if (const auto key = testserver::TimeKey(point.backupTime))
                    newest = std::max(newest.value_or(*key), *key);
            if (newest)
                for (const testserver::FileVersion* file :
                     store.FilesOfRestorePoint(*machine, *newest))
                    files.push_back(*file);
        }
        return files;
    }
};

TEST_P(CancelInOutage, TheRunEndsAtOnceAndTheNextBackupIsWhole)
{
    const Case& c = GetParam();
    MakeTree(67, kSmallFiles, 65536, kLargeFileBytes, 3);
    ServeFromProcess();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(StartSignedIn(), 0);

    // A backup midway through its large file.
    const std::set<std::string> beforeRun = SegmentKeys();
    StartBackup();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(e2e::WaitUntil([&] { return InFlightBytes() * 4 >= kLargeFileBytes; },
                               std::chrono::seconds(120)))
        << "the large file never got a quarter uploaded";
    ASSERT_FALSE(Finished(true, beforeRun)) << "the run ended before the server went away";

    // The server goes away, and the user cancels (or pauses).
    if (c.away == Away::Stopped)
        m_process->Stop();
    else
        m_process->Signal(SIGSTOP);
    const size_t mark = m_client->Signals().size();
    const auto asked = RunClock::now();
    ASSERT_EQ(std::get<0>(m_client->StopBackup(c.pause ? 0 : 1)), S_OK);
    // 6 (cancelling), then 7 (cancelled), announced as 7 or as the 0 it at once turns to; or
    // 8 (pausing), then 9 (paused).
    const bool ended = e2e::WaitUntil(
        [&] {
            const std::vector<int64_t> codes = m_client->StatusCodes(mark);
            const auto asking = std::find(codes.begin(), codes.end(), c.pause ? 8 : 6);
            return asking != codes.end() && std::any_of(asking, codes.end(), [&](int64_t code) {
                       return c.pause ? code == 9 : code == 7 || code == 0;
                   });
        },
        kCancelBound);
    const double cancelSeconds = SecondsSince(asked);
    EXPECT_TRUE(ended) << "still " << (c.pause ? "pausing " : "cancelling ") << cancelSeconds
                       << " s after it was asked for";
    int64_t stopMs = 0;
    if (c.restartService) {
        Stop(SIGTERM);
        stopMs = m_longestTermMs;
    }

    // The server comes back; the next backup runs to its end.
    if (c.away == Away::Stopped)
        ServeFromProcess();
    else
        m_process->Signal(SIGCONT);
    ASSERT_FALSE(HasFatalFailure());
    if (c.restartService) {
        ASSERT_EQ(StartSignedIn(), 0);
    }
    const std::set<std::string> before = SegmentKeys();
    const auto nextStarted = RunClock::now();
    StartBackup();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(e2e::WaitUntil([&] { return Finished(true, before); }, kRunBound))
        << "the next backup did not end";
    const double nextSeconds = SecondsSince(nextStarted);
    // The history: the cancelled run, user-cancelled (2), then the next one, completed (3); or
    // the paused run (1) and its resumed rest (3).
    const std::vector<e2e::Segment> runs = SegmentsSince(beforeRun);
    std::vector<uint32_t> statuses;
    for (const e2e::Segment& segment : runs)
        statuses.push_back(segment.status);
    EXPECT_EQ(statuses, (std::vector<uint32_t>{c.pause ? 1u : 2u, 3}));
    Stop(SIGTERM);

    // What the server holds, read in this process: the next backup's point lists every file,
    // each restored byte for byte, and no partial upload of the cancelled run is left.
    m_process.reset();
    ASSERT_TRUE(m_server->ServeAgain()) << m_server->Error();
    size_t openUploads = 0;
    const std::vector<testserver::FileVersion> files = NewestPointFiles(openUploads);
    std::set<std::string> listed;
    for (const testserver::FileVersion& file : files)
        listed.insert(file.path);
    EXPECT_EQ(listed.size(), m_files.size()) << "files the next backup's restore point lists";
    ASSERT_EQ(StartSignedIn(), 0);
    const std::set<std::string> beforeRestore = SegmentKeys();
    const std::string restored = m_folder / "restored";
    const auto restoreStarted = RunClock::now();
    StartRestore(restored, files);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(e2e::WaitUntil([&] { return Finished(false, beforeRestore); }, kRunBound))
        << "the restore did not end";
    const double restoreSeconds = SecondsSince(restoreStarted);
    ExpectExactly(restored, Originals(), "the chosen folder");
    // A report still kept goes out once the service is signed in again.
    EXPECT_TRUE(e2e::WaitUntil(
        [&] {
            NewestPointFiles(openUploads);
            return openUploads == 0;
        },
        std::chrono::seconds(60)))
        << openUploads << " partial uploads left on the server: the cancel was never reported";
    Stop(SIGTERM);

    std::cerr << c.name << ": ended in " << cancelSeconds << " s"
              << (c.restartService ? ", the service stopped in " + std::to_string(stopMs) + " ms"
                                   : std::string())
              << "; the next backup took " << nextSeconds << " s, the restore " << restoreSeconds
              << " s\n";
    RecordProperty("cancel_s", std::to_string(cancelSeconds));
}

INSTANTIATE_TEST_SUITE_P(
    Server, CancelInOutage,
    ::testing::Values(Case{"stopped", Away::Stopped, false},
                      Case{"stopped, the service stopped meanwhile", Away::Stopped, true},
                      Case{"frozen", Away::Frozen, false},
                      Case{"frozen, the service stopped meanwhile", Away::Frozen, true},
                      Case{"frozen, paused", Away::Frozen, false, true}),
    [](const ::testing::TestParamInfo<Case>& info) {
        return std::string(info.param.away == Away::Stopped ? "Stopped" : "Frozen") +
               (info.param.restartService ? "AndServiceStopped" : "") +
               (info.param.pause ? "Paused" : "");
    });

} // namespace
