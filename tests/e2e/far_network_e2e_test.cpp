// The real VelmoService with its server far away: the loopback server on the far side of a
// delay line in the kernel that holds every packet for a round trip of 100 ms, the service on
// its near side, and the far side's packet rules lose the first SYN of every connect to the
// server (each connect takes about a second, as over a lossy line). A first backup and a
// restore to a new folder through the desktop program's listings, byte for byte; an outage of
// the line of 60 s, every packet lost, waited out and shown once, the run going on within
// seconds of the line's return; a stop of the service by SIGTERM
// in the middle of a backup, a pause, a resume and a cancel, with the service stopped on the
// way. Outcomes are checked, not times; the times are printed.
//
// They need root and /dev/net/tun (CI runs as root) and are skipped without them.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <optional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "catalogue/key_lists.h"
#include "catalogue/run_records.h"
#include "catalogue/timestamp_info.h"
#include "platform/utf16.h"
#include "tests/e2e/service_run_test_support.h"
#include "tools/farnet/delay_line.h"
#include "tools/farnet/packet_rules.h"

namespace
{

using e2e::RunClock;
using e2e::SecondsSince;
using farnet::PacketRules;

constexpr uint32_t kRoundTripMs = 100;
constexpr int kBandwidth = 4000000; // bytes per second granted: the line, not the rate, paces
// A run's end at this distance on a loaded machine, and after the link is back.
constexpr std::chrono::seconds kRunBound{300};
// How soon a pause or cancel must end; a run that waited for a connect or an exchange at this
// distance would still end well within it, one that waited for a time-out would not.
constexpr std::chrono::seconds kStopBound{15};
constexpr std::chrono::seconds kOutage{60};
// The run goes on this soon after the link is back (it took 50 s, at the next retransmission of
// the connections the outage held).
constexpr double kWentOnBoundSeconds = 15;
const char kWaitBegins[] = "The server cannot be reached: the service waits for it";
const char kWaitEnds[] = "The server answers again: the service goes on.";

class FarNetwork : public e2e::ServiceRunTest
{
  protected:
    void SetUp() override
    {
        std::string why = farnet::DelayLine::Unavailable();
        if (!why.empty())
            GTEST_SKIP() << "the far network: " << why;
        farnet::DelayLineOptions options;
        options.line.roundTripMs = kRoundTripMs;
        // This thread, and the service it starts, on the near side; the server on the far side.
        ASSERT_TRUE(m_line.Start(options, &why)) << why;
        bool lossy = false;
        ASSERT_TRUE(m_line.OnFarSide([&] {
            StartBusAndServer(kBandwidth);
            lossy = !HasFatalFailure() &&
                    PacketRules::Apply(PacketRules::LostFirstSyn(m_server->SharedPort()), &why);
        })) << "the far side";
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(lossy) << why;
        std::ofstream(m_folder / "registry")
            << "VelmoRegistry 1\n[SOFTWARE\\Velmo\\Server]\nServerName=sz:"
            << farnet::DelayLine::kFarAddress << ":" << m_server->SharedPort() << "\n";
    }
    void TearDown() override
    {
        if (HasFailure())
            PrintLogs();
        ServiceRunTest::TearDown();
        const farnet::LineCounts counts = m_line.Counts();
        std::cerr << "the far line carried " << counts.packetsOut << " packets out ("
                  << counts.bytesOut << " bytes), " << counts.packetsBack << " back ("
                  << counts.bytesBack << " bytes), " << counts.lost << " lost\n";
        m_server.reset();
        m_line.Stop();
    }
    void SetLineDown(bool down) { m_line.Set(farnet::LineSettings{kRoundTripMs, 0, 0, down}); }

    const std::string& LargePath() const { return m_files.back().path; }

    // Backs the tree up and waits for the run's end: its segments.
    std::vector<e2e::Segment> BackUp()
    {
        const std::set<std::string> before = SegmentKeys();
        StartBackup();
        EXPECT_TRUE(e2e::WaitUntil([&] { return Finished(true, before); }, kRunBound))
            << "the backup never ended";
        return SegmentsSince(before);
    }

    // The newest restore point of this computer as the desktop program lists it, page by page,
    // as the server's versions a restore list names.
    std::vector<testserver::FileVersion> ListNewestPoint()
    {
        using velmo::platform::ToUtf8;
        std::vector<testserver::FileVersion> files;
        EXPECT_EQ(m_client->QueryNewMachineInfo(), S_OK);
        const auto [machinesHr, machinesMask, machinesBlob] =
            e2e::UntilAnswered([&] { return m_client->GetAllMachineInfo(); });
        std::vector<CMachineInfo> machines;
        Util_ParseMachineList(e2e::ListOf(machinesBlob), machines);
        if (machinesHr != S_OK || machines.size() != 1) {
            ADD_FAILURE() << "the computers listed: " << machines.size();
            return files;
        }
        const std::string guid = ToUtf8(machines[0].m_strMachineGUID);
        const std::string name = ToUtf8(machines[0].m_strMachineName);
        EXPECT_EQ(m_client->RequestTimestampList(guid), S_OK);
        const auto [pointsHr, pointsMask, pointsBlob] =
            e2e::UntilAnswered([&] { return m_client->GetAllTimestampInfo(guid, name); });
        std::vector<CDBTimeStampInfo> points;
        Util_ParseTimestampList(points, e2e::ListOf(pointsBlob));
        if (pointsHr != S_OK || points.empty()) {
            ADD_FAILURE() << "no restore point listed";
            return files;
        }
        uint64_t newest = 0;
        for (const CDBTimeStampInfo& point : points)
            newest = std::max<uint64_t>(newest, point.m_ullTimeStamp);
        const auto time = static_cast<int64_t>(newest);
        constexpr int32_t kPageSize = 25; // more than one page
        for (int32_t page = 0;; ++page) {
            EXPECT_EQ(m_client->RequestFilesListForOneTimestamp(guid, time, page, kPageSize), S_OK);
            const auto [hr, mask, total, blob] = e2e::UntilAnswered([&] {
                return m_client->GetFilesListForOneTimestamp(guid, time, page, kPageSize);
            });
            EXPECT_EQ(hr, S_OK) << "page " << page;
            std::vector<std::unique_ptr<CRestoreBackupData>> listed;
            Util_ParseTimestampFileList(e2e::ListOf(blob), listed);
            size_t onPage = 0;
            for (const auto& data : listed)
                for (CPointerListNode* node = data->Files().Head(); node; node = node->next) {
                    const auto* file = static_cast<const CRestoreBackupFileItem*>(node->item);
                    testserver::FileVersion version;
                    version.path = ToUtf8(file->m_strFullPath);
                    version.versionValue = ToUtf8(file->m_strVersionValue);
                    version.backupFileSize = file->m_ullFileSize;
                    version.signature = ToUtf8(file->m_strSignature);
                    version.zipPassword = ToUtf8(file->m_strZipPassword);
                    version.assetSize = file->m_ullAssetSize;
                    files.push_back(std::move(version));
                    ++onPage;
                }
            if (hr != S_OK || onPage == 0 || files.size() >= static_cast<size_t>(total))
                break;
        }
        return files;
    }

    // Waits for the code asking (6 cancelling, 8 pausing) and then one of done after mark.
    bool SawStop(size_t mark, int64_t asking, std::vector<int64_t> done)
    {
        return e2e::WaitUntil(
            [&] {
                const std::vector<int64_t> codes = m_client->StatusCodes(mark);
                const auto asked = std::find(codes.begin(), codes.end(), asking);
                return asked != codes.end() && std::find_first_of(asked, codes.end(), done.begin(),
                                                                  done.end()) != codes.end();
            },
            kStopBound);
    }

    // Open uploads of this computer on the server: the partial ones a cancel report drops.
    size_t OpenUploads()
    {
        testserver::BackupStore& store = m_server->Server().Store();
        std::lock_guard<std::mutex> guard(store.Mutex());
        size_t open = 0;
        for (const testserver::Machine* machine : store.MachinesOf(kEmail))
            open += store.UploadsOf(machine->guid).size();
        return open;
    }

    farnet::DelayLine m_line;
};

TEST_F(FarNetwork, AFirstBackupAndARestoreToANewFolderAreWhole)
{
    MakeTree(72, 40, 65536, 3u << 20, 4);
    ASSERT_EQ(StartSignedIn(), 0);
    const auto backupStart = RunClock::now();
    const std::vector<e2e::Segment> backup = BackUp();
    ASSERT_FALSE(HasFailure());
    const double backupSeconds = SecondsSince(backupStart);
    ExpectHistory(true, backup, "backup");
    ExpectEveryFileServed();

    // Listed as the desktop program lists a restore point, and restored from that list.
    const std::vector<testserver::FileVersion> listed = ListNewestPoint();
    std::set<std::string> paths;
    for (const testserver::FileVersion& file : listed)
        paths.insert(file.path);
    std::set<std::string> tree;
    for (const e2e::TreeFile& file : m_files)
        tree.insert(file.path);
    ASSERT_EQ(paths, tree) << "the files the restore point lists";
    const std::set<std::string> before = SegmentKeys();
    const std::string restored = m_folder / "restored";
    const auto restoreStart = RunClock::now();
    StartRestore(restored, listed);
    ASSERT_TRUE(e2e::WaitUntil([&] { return Finished(false, before); }, kRunBound))
        << "the restore never ended";
    const double restoreSeconds = SecondsSince(restoreStart);
    ExpectHistory(false, SegmentsSince(before), "restore");
    ExpectExactly(restored, Originals(), "the new folder");
    Stop(SIGTERM);
    std::cerr << m_files.size() << " files at a round trip of " << kRoundTripMs
              << " ms, every connect losing its first SYN: the backup took " << backupSeconds
              << " s, the restore " << restoreSeconds << " s\n";
}

TEST_F(FarNetwork, AnOutageOfTheLinkIsWaitedOut)
{
    MakeTree(73, 30, 65536, 2u << 20, 3);
    ASSERT_EQ(StartSignedIn(), 0);
    const std::set<std::string> before = SegmentKeys();
    uint32_t mostFailed = 0;
    const auto look = [&] {
        if (const auto counters = Counters(true))
            mostFailed = std::max(mostFailed, std::get<1>(*counters));
    };
    StartBackup();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(e2e::WaitUntil(
        [&] {
            look();
            const auto [received, blocks] = UploadReceived(LargePath());
            return (blocks > 0 && received * 4 >= blocks) || Finished(true, before);
        },
        kRunBound))
        << "the large file never got a quarter uploaded";
    ASSERT_FALSE(Finished(true, before)) << "the run ended before the outage";

    // Every packet is lost for the outage: open connections stall, new connects time out.
    SetLineDown(true);
    const auto away = RunClock::now();
    bool waitShown = false;
    while (RunClock::now() - away < kOutage) {
        look();
        waitShown = waitShown || SnapshotSaysWaiting();
        EXPECT_FALSE(Finished(true, before)) << "the run ended while the link was down";
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    EXPECT_TRUE(waitShown) << "the status never said that the service waits for the server";
    SetLineDown(false);
    const auto back = RunClock::now();
    const size_t received = UploadReceived(LargePath()).first;
    std::optional<double> wentOnSeconds;
    ASSERT_TRUE(e2e::WaitUntil(
        [&] {
            look();
            if (!wentOnSeconds && UploadReceived(LargePath()).first > received)
                wentOnSeconds = SecondsSince(back);
            return Finished(true, before);
        },
        kRunBound))
        << "the run did not end after the link came back";
    const double afterSeconds = SecondsSince(back);
    if (!wentOnSeconds)
        wentOnSeconds = afterSeconds;
    // Not left to the back-off of the connections the outage held.
    EXPECT_LT(*wentOnSeconds, kWentOnBoundSeconds) << "the run noticed the link's return late";
    // One wait, told once as it began and once as it ended.
    EXPECT_EQ(EventCount(kWaitBegins), 1u);
    EXPECT_EQ(EventCount(kWaitEnds), 1u);
    EXPECT_EQ(mostFailed, 0u) << "files counted failed";
    const std::vector<e2e::Segment> segments = SegmentsSince(before);
    EXPECT_EQ(segments.size(), 1u) << "the run went on in one piece";
    ExpectHistory(true, segments, "backup");
    ExpectEveryFileServed();
    Stop(SIGTERM);
    std::cerr << "an outage of the link of " << kOutage.count() << " s: the run went on "
              << *wentOnSeconds << " s and ended " << afterSeconds
              << " s after the link came back\n";
}

TEST_F(FarNetwork, AStopAPauseAResumeAndACancelEndSoon)
{
    MakeTree(74, 24, 65536, 4u << 20, 3);
    ASSERT_EQ(StartSignedIn(), 0);
    const std::set<std::string> before = SegmentKeys();
    StartBackup();
    ASSERT_FALSE(HasFatalFailure());
    size_t atTerm = 0;
    ASSERT_TRUE(e2e::WaitUntil(
        [&] {
            const auto [received, blocks] = UploadReceived(LargePath());
            atTerm = received;
            return blocks > 0 && received * 4 >= blocks;
        },
        kRunBound))
        << "the large file never got a quarter uploaded";

    // A stop of the service with blocks on their way; started again, it goes on by itself (1).
    Stop(SIGTERM);
    const int64_t runningTermMs = m_longestTermMs;
    m_longestTermMs = 0;
    ASSERT_EQ(StartSignedIn(), 1) << "the stopped backup is not there to go on with";
    size_t atPause = 0;
    ASSERT_TRUE(e2e::WaitUntil(
        [&] {
            const auto [received, blocks] = UploadReceived(LargePath());
            atPause = received;
            return received * 3 >= blocks && received > atTerm;
        },
        kRunBound))
        << "the backup never went on after the stop";

    // A pause, then a stop of the service while paused.
    size_t mark = m_client->Signals().size();
    auto asked = RunClock::now();
    ASSERT_EQ(std::get<0>(m_client->StopBackup(0)), S_OK);
    EXPECT_TRUE(SawStop(mark, 8, {9})) << "never paused";
    const double pauseSeconds = SecondsSince(asked);
    Stop(SIGTERM);
    const int64_t pausedTermMs = m_longestTermMs;

    // Started again (the sign-in tells of a paused backup, 5), resumed: the upload goes on from
    // where it was.
    ASSERT_EQ(StartSignedIn(), 5) << "the paused backup is not there to resume";
    StartBackup();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(e2e::WaitUntil(
        [&] {
            const auto [received, blocks] = UploadReceived(LargePath());
            return received * 2 >= blocks && received > atPause;
        },
        kRunBound))
        << "the resumed upload never got half way";

    // A cancel, then a stop of the service.
    mark = m_client->Signals().size();
    asked = RunClock::now();
    ASSERT_EQ(std::get<0>(m_client->StopBackup(1)), S_OK);
    // 6 (cancelling), then 7 (cancelled), announced as 7 or as the 0 it at once turns to.
    EXPECT_TRUE(SawStop(mark, 6, {7, 0})) << "never cancelled";
    const double cancelSeconds = SecondsSince(asked);
    std::vector<uint32_t> statuses;
    for (const e2e::Segment& segment : SegmentsSince(before))
        statuses.push_back(segment.status);
    // The run stopped with the service (0), gone on with and paused (1), and its resumed rest,
    // cancelled by the user (2).
    EXPECT_EQ(statuses, (std::vector<uint32_t>{0, 1, 2}));
    m_longestTermMs = 0;
    Stop(SIGTERM);
    const int64_t cancelledTermMs = m_longestTermMs;

    // Started again, the service tells the server of the cancel across the link: the partial
    // upload goes.
    ASSERT_EQ(StartSignedIn(), 0);
    EXPECT_TRUE(e2e::WaitUntil([&] { return OpenUploads() == 0; }, kRunBound))
        << OpenUploads() << " partial uploads left on the server";
    Stop(SIGTERM);
    std::cerr << "at a round trip of " << kRoundTripMs << " ms: the service stopped in "
              << runningTermMs << " ms while it backed up; paused in " << pauseSeconds
              << " s, the service then stopped in " << pausedTermMs << " ms; cancelled in "
              << cancelSeconds << " s, the service then stopped in " << cancelledTermMs
              << " ms\n";
}

} // namespace
