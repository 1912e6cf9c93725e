// Whole backup runs against the loopback backup server: the managers built and started in the
// service's order after a real sign-in, and driven through their own calls.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "operations/operations_test_support.h"
#include "platform/utf16.h"
#include "server/network_test_support.h"
#include "server/socket_pacer.h"
#include "tests/e2e/backup_rig_test.h"
#include "tools/testserver/protocol_handlers.h"
#include "tools/testserver/protocol_names.h"

using velmo::platform::ToUtf16;
using velmo::platform::ToUtf8;

namespace
{

// Bytes that do not compress, so the package is as large as the file.
std::string RandomBytes(size_t size, uint32_t seed = 7)
{
    std::string bytes(size, '\0');
    uint32_t x = seed;
    for (char& c : bytes) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    return bytes;
}

template <typename P> bool WaitUntil(P predicate, int seconds = 20)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

class BackupRunE2E : public BackupRigTest
{
  protected:
    // Starts a run as the control interface does and waits until it stands by again.
    std::vector<int32_t> RunOnce()
    {
        const size_t mark = events.Take().size();
        parts->run->StartBackupByUser();
        EXPECT_TRUE(WaitUntil([&] { return Statuses(mark).size() >= 1; }));
        EXPECT_TRUE(WaitUntil([&] {
            return parts->run->GetBackupStatus() == BACKUP_STANDING_BY &&
                   parts->run->WaitCommandsIdle(0);
        }));
        return Statuses(mark);
    }
    std::vector<int32_t> Statuses(size_t since)
    {
        std::vector<int32_t> out;
        const std::vector<std::string> all = events.Take();
        for (size_t i = since; i < all.size(); ++i)
            if (all[i].rfind("status 1 ", 0) == 0)
                out.push_back(std::stoi(all[i].substr(9)));
        return out;
    }
    testserver::Machine Machine()
    {
        std::lock_guard<std::mutex> guard(session.Store().Mutex());
        const testserver::Machine* machine = session.Store().FindMachine(session.MachineGuidUtf8());
        return machine != nullptr ? *machine : testserver::Machine{};
    }
    uint32_t LastSummaryState()
    {
        std::vector<CSummaryFileData> rows;
        parts->history.ReadSummaryData(rows);
        return rows.empty() ? 99u : rows.back().m_dwStatus;
    }
    bool ResumeDataCleared()
    {
        std::lock_guard<CECMutex> guard(parts->persist.GetPersistLock());
        parts->persist.ReadStatusRegister();
        return parts->persist.Values().CurrentStatus == 0 &&
               !std::filesystem::exists(parts->persist.BackupPersistPath());
    }
    size_t PackagesLeft()
    {
        size_t n = 0;
        for (const auto& entry : std::filesystem::directory_iterator(Data()))
            n += entry.path().extension() == ".zip";
        return n;
    }
    // What Python's zipfile reads from a stored package: entry names and the MD5 of the one
    // entry's content.
    std::string PythonZipDigest(const testserver::FileVersion& version)
    {
        const std::string path = (session.Store().Folder() / "packages" / version.package).string();
        return CommandOutput("python3 -c \"import zipfile,hashlib,sys\n"
                             "z=zipfile.ZipFile(sys.argv[1])\n"
                             "n=z.namelist()\n"
                             "print(len(n), hashlib.md5(z.read(n[0],pwd=sys.argv[2].encode())"
                             ").hexdigest(), end='')\" '" +
                             path + "' '" + version.zipPassword + "'");
    }
};

TEST_F(BackupRunE2E, FirstRunUnchangedRunAndOneEditedFile)
{
    std::map<std::string, std::string> files = {
        {"empty.txt", ""},
        {"one.txt", "x"},
        {"block.bin", std::string(40960, 'b')},
        {"big.bin", std::string(100000, 'q')},
        {"\xC3\xBC"
         "ber \xC3\xA4.txt",
         "umlaut"},
        {"sub/inner.txt", "inside"},
    };
    for (int i = 0; i < 100000; i += 7)
        files["big.bin"][i] = static_cast<char>(i * 31);
    std::map<std::string, std::string> sources;
    for (const auto& [name, content] : files)
        sources[tree.Write(name, content)] = content;
    tree.Write("scratch.tmp", "never sent");
    // A package a crashed run left behind goes with the run's end.
    std::ofstream(Data() + "/left_7.zip") << "zip";

    // 1. First run.
    EXPECT_EQ(RunOnce(), (std::vector<int32_t>{1, 2, 3, 4, 5}));
    std::vector<testserver::FileVersion> versions = Versions();
    ASSERT_EQ(versions.size(), sources.size());
    for (const testserver::FileVersion& version : versions) {
        SCOPED_TRACE(version.path);
        EXPECT_EQ(version.path.find(".tmp"), std::string::npos);
        const auto source = std::find_if(sources.begin(), sources.end(), [&](const auto& s) {
            return version.path.size() >= s.first.size() &&
                   version.path.compare(version.path.size() - s.first.size(), s.first.size(),
                                        s.first) == 0;
        });
        ASSERT_NE(source, sources.end());
        const std::string md5 = Md5sum(source->first);
        EXPECT_EQ(version.signature, md5);
        EXPECT_EQ(PythonZipDigest(version), "1 " + md5);
    }
    EXPECT_EQ(LastSummaryState(), 3u);
    EXPECT_TRUE(ResumeDataCleared());
    EXPECT_EQ(PackagesLeft(), 0u);
    const testserver::Machine first = Machine();
    ASSERT_FALSE(first.restorePoints.empty());
    EXPECT_TRUE(first.restorePoints.back().done);

    // 2. Nothing changed: folder list, unchanged list and done report, no upload. A run in
    // the same second would share the first one's restore point and replace its folder list.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_EQ(RunOnce(), (std::vector<int32_t>{1, 2, 3, 4, 5}));
    const testserver::Machine second = Machine();
    EXPECT_EQ(second.files.size(), sources.size());
    EXPECT_EQ(second.folderLists.size(), first.folderLists.size() + 1);
    EXPECT_EQ(second.unchangedLists.size(), first.unchangedLists.size() + 1);
    EXPECT_TRUE(second.restorePoints.back().done);

    // 3. One file edited: exactly one new version.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100)); // a new modification second
    tree.Write("one.txt", "edited");
    EXPECT_EQ(RunOnce(), (std::vector<int32_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(Versions().size(), sources.size() + 1);
    EXPECT_EQ(LastSummaryState(), 3u);
}

// A new file is digested once, by its packing, and that digest is the signature its upload
// sends; the next run asks the server, digests the file and finds it unchanged.
TEST_F(BackupRunE2E, ANewFileIsDigestedByItsPackingAloneAndTheNextRunFindsItUnchanged)
{
    std::set<std::string> paths;
    for (const auto& [name, content] :
         std::map<std::string, std::string>{{"a.txt", "alpha"},
                                            {"b.bin", RandomBytes(300000)},
                                            {"sub/c.txt", std::string(5000, 'c')}})
        paths.insert(tree.Write(name, content));
    std::mutex lock;
    std::set<std::string> scanRead;
    parts->scanning->Md5Worker().SetReadFunction([&](int fd, void* buffer, size_t count) {
        {
            std::lock_guard<std::mutex> guard(lock);
            scanRead.insert(PathOfDescriptor(fd));
        }
        return ::read(fd, buffer, count);
    });

    EXPECT_EQ(RunOnce(), (std::vector<int32_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(parts->scanning->GetScanCounts().queued, paths.size());
    {
        std::lock_guard<std::mutex> guard(lock);
        EXPECT_TRUE(scanRead.empty()) << "the scan digested a file no record knows";
    }
    const std::vector<testserver::FileVersion> versions = Versions();
    ASSERT_EQ(versions.size(), paths.size());
    for (const testserver::FileVersion& version : versions) {
        SCOPED_TRACE(version.path);
        const auto path = std::find_if(paths.begin(), paths.end(), [&](const std::string& p) {
            return version.path.ends_with(p);
        });
        ASSERT_NE(path, paths.end());
        EXPECT_EQ(version.signature, Md5sum(*path));
        EXPECT_EQ(PythonZipDigest(version), "1 " + Md5sum(*path));
    }

    std::this_thread::sleep_for(std::chrono::milliseconds(1100)); // a new restore point
    EXPECT_EQ(RunOnce(), (std::vector<int32_t>{1, 2, 3, 4, 5}));
    const ScanCounts counts = parts->scanning->GetScanCounts();
    EXPECT_EQ(counts.unchanged, paths.size());
    EXPECT_EQ(counts.queued, 0u);
    EXPECT_EQ(Versions().size(), paths.size());
    std::lock_guard<std::mutex> guard(lock);
    EXPECT_EQ(scanRead, paths) << "a file the server knows is digested to compare";
}

// Files whose packages would pass the limit (a small one stands in for 4 GiB): one stored as
// it is, refused before its package is made, and one deflated, given up once its package
// passed the limit. Each has its own history row and reason and counts failed; the other file
// is backed up, and the run ends incomplete with no package left behind.
TEST_F(BackupRunE2E, FilesWhosePackagesWouldPassTheLimitAreRefusedWithTheirOwnRows)
{
    parts->packaging->SetPackageLimit(512 * 1024);
    tree.Write("noise.bin", RandomBytes(600 * 1024));
    tree.Write("head.bin", std::string(64 * 1024, '\0') + RandomBytes(2 << 20));
    tree.Write("fits.txt", "fits");
    EXPECT_EQ(RunOnce().back(), 5);

    const std::vector<testserver::FileVersion> versions = Versions();
    ASSERT_EQ(versions.size(), 1u);
    EXPECT_TRUE(versions[0].path.ends_with("/fits.txt")) << versions[0].path;
    EXPECT_EQ(PackagesLeft(), 0u);
    EXPECT_EQ(LastSummaryState(), 4u) << "incomplete";
    std::vector<CSummaryFileData> summaries;
    parts->history.ReadSummaryData(summaries);
    ASSERT_FALSE(summaries.empty());
    std::vector<CHistoryFileData> rows;
    parts->history.ReadDetailData(summaries.back().m_strTimeKey, 1, 0, rows);
    std::map<std::string, std::pair<uint32_t, uint64_t>> byName; // result code, size
    for (const CHistoryFileData& row : rows)
        byName[ToUtf8(row.m_strFileName)] = {row.m_dwResultCode, row.m_ullFileSize};
    EXPECT_EQ(byName, (std::map<std::string, std::pair<uint32_t, uint64_t>>{
                          {"fits.txt", {0, 4}},
                          {"head.bin", {12, 64 * 1024 + (2 << 20)}},
                          {"noise.bin", {12, 600 * 1024}}}));
}

// A file deleted between two runs is not in the second run's restore point, which the
// server builds from what the run uploaded and what its unchanged-file list names.
TEST_F(BackupRunE2E, AFileDeletedBetweenRunsLeavesTheNewestRestorePoint)
{
    const std::string kept = tree.Write("kept.txt", "kept");
    const std::string umlaut = tree.Write("\xC3\xBC"
                                          "ber.txt",
                                          "umlaut");
    const std::string gone = tree.Write("gone.txt", "gone");
    EXPECT_EQ(RunOnce().back(), 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100)); // a restore point of its own
    std::filesystem::remove(gone);
    EXPECT_EQ(RunOnce().back(), 5);

    const testserver::Machine machine = Machine();
    ASSERT_EQ(machine.restorePoints.size(), 2u);
    // The server's answer to the restore page's file list of one point.
    auto listed = [&](const std::string& time) {
        testserver::ProtocolRequest request;
        request.protocolName = "RequestFileList";
        request.protocolId = testserver::ProtocolIdOfName(request.protocolName);
        const int32_t sid = session.login->GetSessionID();
        request.params = {{"session-id", std::to_string(sid)},
                          {"machine-guid", session.MachineGuidUtf8()},
                          {"backupsetguid", session.MachineGuidUtf8()},
                          {"timestamp", time}};
        const std::string reply = testserver::HandleNetworkRequest(session.Store(), sid, request);
        std::set<std::string> paths;
        for (size_t at = reply.find("<filefullpath>"); at != std::string::npos;
             at = reply.find("<filefullpath>", at + 1)) {
            const size_t start = at + std::string("<filefullpath>").size();
            paths.insert(reply.substr(start, reply.find('<', start) - start));
        }
        return paths;
    };
    EXPECT_EQ(listed(machine.restorePoints[0].backupTime),
              (std::set<std::string>{kept, umlaut, gone}));
    EXPECT_EQ(listed(machine.restorePoints[1].backupTime), (std::set<std::string>{kept, umlaut}));
}

TEST_F(BackupRunE2E, PauseDuringALargeUploadThenResume)
{
    tree.Write("large.bin", RandomBytes(2 * 1024 * 1024));
    for (const char* name : {"small.txt", "small2.txt", "small3.txt"})
        tree.Write(name, name);
    session.Faults().SetBlockDelayMs(20);

    const size_t mark = events.Take().size();
    parts->run->StartBackupByUser();
    ASSERT_TRUE(WaitUntil([&] {
        BACKUPOPSTATISTICS s = parts->run->WatchCurrentStatistics();
        return s.m_ullCurrentZipSize > 4 * 40960 && Versions().size() == 3;
    }));
    parts->run->StartBackupCmd(kBackupCmdPause);
    ASSERT_TRUE(WaitUntil([&] { return parts->run->GetBackupStatus() == BACKUP_PAUSED; }));
    // The small files' packages went as their uploads completed; the half-sent one stays for
    // the resumed run.
    EXPECT_TRUE(WaitUntil([&] { return PackagesLeft() == 1; }, 5)) << PackagesLeft();
    const std::vector<int32_t> paused = Statuses(mark);
    ASSERT_GE(paused.size(), 2u);
    EXPECT_EQ(std::vector<int32_t>(paused.end() - 2, paused.end()), (std::vector<int32_t>{8, 9}));
    EXPECT_TRUE(std::filesystem::exists(parts->persist.BackupPersistPath()));
    {
        std::lock_guard<CECMutex> guard(parts->persist.GetPersistLock());
        parts->persist.ReadStatusRegister();
        EXPECT_EQ(parts->persist.Values().CurrentStatus, 1u);
        EXPECT_EQ(parts->persist.Values().Pause, 1u);
    }

    size_t openAtPause = 0;
    {
        std::lock_guard<std::mutex> guard(session.Store().Mutex());
        for (testserver::Upload* open : session.Store().UploadsOf(session.MachineGuidUtf8()))
            openAtPause += std::count(open->received.begin(), open->received.end(), true) > 0;
    }
    EXPECT_EQ(openAtPause, 1u) << "the large file was half sent";

    // The file changes while the run is paused: the kept package still holds what it read.
    const std::string large = tree.Write("large.bin", RandomBytes(2 * 1024 * 1024, 8));
    session.Faults().SetBlockDelayMs(0);
    const std::vector<int32_t> resumed = RunOnce();
    ASSERT_FALSE(resumed.empty());
    EXPECT_EQ(resumed.back(), 5);
    std::vector<testserver::FileVersion> versions = Versions();
    EXPECT_EQ(versions.size(), 4u) << "no file has a second version";
    {
        // The half-sent upload went on where it stopped: no upload is left open.
        std::lock_guard<std::mutex> guard(session.Store().Mutex());
        EXPECT_TRUE(session.Store().UploadsOf(session.MachineGuidUtf8()).empty());
    }
    EXPECT_TRUE(ResumeDataCleared());
    // It went under the signature of what it holds, so the next run sees the change.
    const auto largeVersion = [&] {
        const auto found = std::find_if(versions.rbegin(), versions.rend(), [&](const auto& v) {
            return v.path.ends_with("/large.bin");
        });
        return found != versions.rend() ? *found : testserver::FileVersion{};
    };
    EXPECT_EQ(PythonZipDigest(largeVersion()), "1 " + largeVersion().signature);
    {
        std::lock_guard<std::mutex> guard(parts->catalogueLock);
        ASSERT_FALSE(parts->catalogueRows.empty());
        const CDBBackUpFileInfo& row = parts->catalogueRows.back();
        EXPECT_EQ(ToUtf8(row.m_strFullPath), large);
        EXPECT_EQ(ToUtf8(row.m_strSignature), largeVersion().signature)
            << "the catalogue would take the changed file for backed up";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    const std::vector<int32_t> next = RunOnce();
    ASSERT_FALSE(next.empty());
    EXPECT_EQ(next.back(), 5);
    versions = Versions();
    EXPECT_EQ(versions.size(), 5u);
    EXPECT_EQ(largeVersion().signature, Md5sum(large));
    EXPECT_EQ(PythonZipDigest(largeVersion()), "1 " + Md5sum(large));
}

TEST_F(BackupRunE2E, CancelDuringARun)
{
    tree.Write("large.bin", RandomBytes(1024 * 1024));
    tree.Write("small.txt", "small");
    session.Faults().SetBlockDelayMs(20);
    const size_t mark = events.Take().size();
    parts->run->StartBackupByUser();
    ASSERT_TRUE(WaitUntil(
        [&] { return parts->run->WatchCurrentStatistics().m_ullCurrentZipSize > 40960; }));
    parts->run->StartBackupCmd(kBackupCmdCancel);
    ASSERT_TRUE(WaitUntil([&] {
        const std::vector<int32_t> s = Statuses(mark);
        return !s.empty() && s.back() == 0 && parts->run->GetBackupStatus() == 0;
    }));
    const std::vector<int32_t> statuses = Statuses(mark);
    const std::vector<int32_t> cancelled = {6, 7, 0};
    EXPECT_NE(std::search(statuses.begin(), statuses.end(), cancelled.begin(), cancelled.end()),
              statuses.end());
    EXPECT_EQ(parts->catalogueClears.load(), 1);
    EXPECT_TRUE(ResumeDataCleared());
    EXPECT_EQ(LastSummaryState(), 2u);
    for (const std::string& e : events.Take())
        EXPECT_EQ(e.find("could not be reported"), std::string::npos) << "BackingCancel refused";
    session.Faults().SetBlockDelayMs(0);
}

// Files of six and a bit blocks that do not compress, each with its own bytes.
void WriteBlockFiles(TempFolder& tree, int count)
{
    for (int i = 0; i < count; ++i)
        tree.Write("file" + std::to_string(i) + ".bin", RandomBytes(245660, 1000 + i));
}

// The run with the account's room as given; the loopback account's own holds only 20 such files.
class BackupRunQuotaE2E : public BackupRunE2E
{
  protected:
    void SetUp() override {}
    void Start(uint64_t quota)
    {
        session.quota = quota;
        BackupRunE2E::SetUp();
    }
    // Starts a run and waits until it stands by or is paused.
    bool RunUntilQuiet(int seconds, size_t& mark)
    {
        mark = events.Take().size();
        parts->run->StartBackupByUser();
        return WaitUntil(
            [&] {
                const int32_t status = parts->run->GetBackupStatus();
                return Statuses(mark).size() >= 1 &&
                       (status == BACKUP_STANDING_BY || status == BACKUP_PAUSED) &&
                       parts->run->WaitCommandsIdle(0);
            },
            seconds);
    }
};

// Eight uploads in flight at the account's own rate, each block answered late: every file
// completes and the run ends.
TEST_F(BackupRunQuotaE2E, ManySlowlyAnsweredFilesAllComplete)
{
    Start(uint64_t{1} << 30);
    ASSERT_FALSE(HasFatalFailure());
    constexpr int kFiles = 24;
    WriteBlockFiles(tree, kFiles);
    SetSessionRateSource([] { return 250000u; }); // the loopback account's bandwidth
    session.Faults().SetBlockDelayMs(20);
    size_t mark = 0;
    const bool quiet = RunUntilQuiet(300, mark);
    session.Faults().SetBlockDelayMs(0);
    ASSERT_TRUE(quiet) << "versions " << Versions().size();
    EXPECT_EQ(Statuses(mark).back(), 5);
    EXPECT_EQ(Versions().size(), static_cast<size_t>(kFiles));
    EXPECT_EQ(LastSummaryState(), 3u);
    EXPECT_EQ(PackagesLeft(), 0u);
}

// The account fills up while eight uploads are in flight: the server refuses the last block of
// those that no longer fit, the run pauses on "not enough cloud storage space" and stops the
// others; nothing is left held anywhere, and the run ends paused.
TEST_F(BackupRunQuotaE2E, AnAccountThatFillsUpMidRunPausesTheRun)
{
    constexpr uint64_t kPackage = 245826; // the package of one file
    Start(5 * kPackage + kPackage / 2);
    ASSERT_FALSE(HasFatalFailure());
    WriteBlockFiles(tree, 16);
    session.Faults().SetBlockDelayMs(20);
    size_t mark = 0;
    const bool quiet = RunUntilQuiet(120, mark);
    session.Faults().SetBlockDelayMs(0);
    ASSERT_TRUE(quiet) << "versions " << Versions().size();
    const std::vector<int32_t> statuses = Statuses(mark);
    ASSERT_GE(statuses.size(), 2u);
    EXPECT_EQ(std::vector<int32_t>(statuses.end() - 2, statuses.end()),
              (std::vector<int32_t>{8, 9}));
    EXPECT_EQ(Versions().size(), 5u);
    EXPECT_EQ(parts->run->BackupTableSize(), 0u);
    EXPECT_EQ(parts->upload->JobCount(), 0u);
    EXPECT_EQ(parts->transfer->UploadJobCount(), 0u);
    EXPECT_EQ(parts->transfer->Engine().WorkerCount(), 0u);
}

} // namespace
