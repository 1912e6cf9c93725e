// The real VelmoService through a server outage: the loopback server stopped in the middle of a
// first backup (its large file a quarter uploaded), and in another test in the middle of a
// restore (its large file a quarter downloaded), for longer than any bounded retrying lasts,
// then started again on the same port and folder. The service waits: no file fails, the run
// ends by itself once the server is back, every file is stored or restored byte for byte, and
// the history lists each file once, successfully.
//
// The test run stops the server for 15 s longer than ten tries of a transfer step take with the
// service's pauses (66 s), so that a return to a bounded number of tries fails it; the service
// then tries again about 100 s after the outage began, so each test takes some two minutes
// (apart, the two run side by side). VELMO_E2E_OUTAGE_SECONDS=300 gives the five-minute outage.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "server/transfer_settings.h"
#include "tests/e2e/service_run_test_support.h"

namespace
{

using OutageClock = e2e::RunClock;
using e2e::SecondsSince;

constexpr int kSmallFiles = 30;
constexpr size_t kLargeFileBytes = 8u << 20;
constexpr int kBandwidth = 2000000; // bytes per second: the large file takes a few seconds
// A run's end once the server is back: its longest pause and a loaded machine's slowness.
constexpr std::chrono::seconds kRecoveryBound{240};

// Longer than the pauses between the ten tries a step gets when the server answers, with room
// for the tries themselves on a loaded machine.
std::chrono::seconds DefaultOutage()
{
    const TransferSettings settings;
    uint64_t pausesMs = 0;
    for (uint32_t failures = 1; failures < settings.maxAnsweredFailures; ++failures)
        pausesMs += RetryPauseMs(settings, failures);
    return std::chrono::seconds(pausesMs / 1000 + 15);
}

class ServerOutage : public e2e::ServiceRunTest
{
  protected:
    void SetUp() override
    {
        if (const char* seconds = std::getenv("VELMO_E2E_OUTAGE_SECONDS"))
            m_outage = std::chrono::seconds(std::max(1L, std::strtol(seconds, nullptr, 10)));
        StartBusAndServer(kBandwidth);
    }
    void TearDown() override
    {
        if (HasFailure())
            PrintLogs();
        ServiceRunTest::TearDown();
    }

    // Small files of a byte to 64 KiB in a few folders, and one large one; none compresses.
    void MakeTree() { ServiceRunTest::MakeTree(62, kSmallFiles, 65536, kLargeFileBytes, 4); }
    const std::string& LargePath() const { return m_files.back().path; }

    // How much of the large file's upload the server holds: received blocks of all.
    std::pair<size_t, size_t> LargeUploadReceived() { return UploadReceived(LargePath()); }

    // The restore's bytes done of all.
    std::pair<uint64_t, uint64_t> RestoreBytes()
    {
        const auto [hr, blob, a, b, c] = m_client->NotifyProgressCartInfo(1);
        uint64_t done = 0, total = 0;
        if (hr == S_OK) {
            const CPropertyBag list = e2e::ListOf(blob);
            list.GetU64(u"TOTALRESTOREDONEFILESIZE", done);
            list.GetU64(u"TOTALRESTOREFILESIZE", total);
        }
        return {done, total};
    }

    // What one run went through.
    struct Figures {
        double untilOutage = 0;   // from the start to the server's stop
        double afterOutage = 0;   // from the server's return to the run's end
        uint32_t mostFailed = 0;  // failed files the service showed at any look
        std::string atOutage;     // how far the large file was
    };

    // Starts a run, stops the server once midway says so, keeps it away for the outage while
    // watching the counters, starts it again and waits for the run to end by itself.
    void RideOut(bool backup, const std::function<void()>& start,
                 const std::function<bool(std::string&)>& midway, Figures& figures)
    {
        const std::set<std::string> before = SegmentKeys();
        const auto began = OutageClock::now();
        const auto look = [&] {
            if (const auto counters = Counters(backup))
                figures.mostFailed = std::max(figures.mostFailed, std::get<1>(*counters));
        };
        start();
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(e2e::WaitUntil(
            [&] {
                look();
                return midway(figures.atOutage) || Finished(backup, before);
            },
            std::chrono::seconds(120)))
            << "the run never got midway";
        ASSERT_FALSE(Finished(backup, before)) << "the run ended before the outage";
        figures.untilOutage = SecondsSince(began);

        m_server->StopServing();
        const auto away = OutageClock::now();
        while (OutageClock::now() - away < m_outage) {
            look();
            EXPECT_FALSE(Finished(backup, before)) << "the run ended while the server was away";
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        ASSERT_TRUE(m_server->ServeAgain()) << m_server->Error();
        const auto back = OutageClock::now();
        const bool ended = e2e::WaitUntil(
            [&] {
                look();
                return Finished(backup, before);
            },
            kRecoveryBound);
        figures.afterOutage = SecondsSince(back);
        ASSERT_TRUE(ended) << "the run did not end after the server came back";
        EXPECT_EQ(figures.mostFailed, 0u) << "files counted failed";

        const std::vector<e2e::Segment> segments = SegmentsSince(before);
        EXPECT_EQ(segments.size(), 1u) << "the run went on in one piece";
        ExpectHistory(backup, segments, backup ? "backup" : "restore");
    }

    // One run's figures for the test's output.
    void Report(const char* name, const Figures& f)
    {
        std::cerr << "server outage of " << m_outage.count() << " s, " << m_files.size()
                  << " files (" << (kLargeFileBytes >> 20) << " MiB one), " << name
                  << ": stopped after " << f.untilOutage << " s at " << f.atOutage << ", ended "
                  << f.afterOutage << " s after the server came back, " << f.mostFailed
                  << " failed at most\n";
        RecordProperty(std::string(name) + "_after_outage_s", std::to_string(f.afterOutage));
    }

    std::chrono::seconds m_outage = DefaultOutage();
};

TEST_F(ServerOutage, ABackupRidesOutAServerOutage)
{
    MakeTree();
    ASSERT_EQ(StartSignedIn(), 0);
    Figures backup;
    RideOut(
        true, [&] { StartBackup(); },
        [&](std::string& at) {
            const auto [received, blocks] = LargeUploadReceived();
            at = std::to_string(received) + "/" + std::to_string(blocks) + " blocks uploaded";
            return blocks > 0 && received * 4 >= blocks;
        },
        backup);
    ASSERT_FALSE(HasFatalFailure());
    ExpectEveryFileServed();
    Report("backup", backup);
    Stop(SIGTERM);
}

TEST_F(ServerOutage, ARestoreRidesOutAServerOutage)
{
    MakeTree();
    ASSERT_EQ(StartSignedIn(), 0);
    const std::set<std::string> before = SegmentKeys();
    StartBackup();
    ASSERT_TRUE(e2e::WaitUntil([&] { return Finished(true, before); }, kRecoveryBound))
        << "the backup never ended";
    ExpectEveryFileServed();

    Figures restore;
    const std::string restored = m_folder / "restored";
    RideOut(
        false, [&] { StartRestore(restored); },
        [&](std::string& at) {
            const auto [done, total] = RestoreBytes();
            at = std::to_string(done) + "/" + std::to_string(total) + " bytes restored";
            return total > 0 && done * 4 >= total;
        },
        restore);
    ASSERT_FALSE(HasFatalFailure());
    ExpectExactly(restored, Originals(), "the chosen folder");
    Report("restore", restore);
    Stop(SIGTERM);
}

} // namespace
