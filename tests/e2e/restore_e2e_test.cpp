// Whole restores against the loopback backup server: a tree backed up by the real backup run
// comes back through the restore manager, the transfer manager and the download engine, started
// in the service's order after a real sign-in.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "operations/restore_manager_test_support.h"
#include "server/restore_paths.h"
#include "tests/e2e/backup_rig_test.h"

namespace fs = std::filesystem;
using velmo::platform::ToUtf16;

namespace
{

class RestoreE2E : public BackupRigTest
{
  protected:
    std::string Destination() const { return data.Path() + "/restored"; }

    // Writes the files into the tree and backs them up in one run.
    void BackUp(const std::map<std::string, std::string>& files)
    {
        for (const auto& [name, content] : files)
            sources[tree.Write(name, content)] = content;
        parts->run->StartBackupByUser();
        ASSERT_TRUE(WaitUntil([&] { return Versions().size() == sources.size(); }));
        ASSERT_TRUE(WaitUntil([&] {
            return parts->run->GetBackupStatus() == BACKUP_STANDING_BY &&
                   parts->run->WaitCommandsIdle(0);
        }));
    }

    // The restore list as the control interface stores it, made from the server's file list.
    void WriteList(const std::vector<testserver::FileVersion>& versions,
                   const std::string& destination)
    {
        using namespace framedbytes;
        Bytes bytes = Block({F32(static_cast<uint32_t>(versions.size())),
                             F32(destination.empty() ? 1 : 0), FText(ToUtf16(destination))});
        for (const testserver::FileVersion& v : versions)
            Append(bytes,
                   Block({FText(ToUtf16(v.path)), FText(u"2026-01-01 00:00:00"),
                          FText(ToUtf16(v.versionValue)),
                          F32(static_cast<uint32_t>(v.backupFileSize)), FText(ToUtf16(v.signature)),
                          FText(ToUtf16(v.zipPassword)), F32(static_cast<uint32_t>(v.assetSize))}));
        WriteFile(parts->persist.RestoreListPath(), bytes);
    }

    // Starts a restore of every backed-up file and waits until the restore stands by again.
    void Restore(const std::string& destination)
    {
        if (!destination.empty())
            fs::create_directories(destination);
        WriteList(Versions(), destination);
        const size_t mark = RestoreStates().size();
        ASSERT_EQ(parts->restore->StartRestoreJobsForLotOfFiles(session.machineGuid, u"desk"), 1u);
        ASSERT_TRUE(WaitUntil([&] {
            const std::vector<int32_t> s = RestoreStates();
            return s.size() > mark && s.back() == RESTORE_STANDING_BY;
        }));
    }

    std::vector<int32_t> RestoreStates()
    {
        std::vector<int32_t> out;
        for (const std::string& e : events.Take())
            if (e.rfind("status 2 ", 0) == 0)
                out.push_back(std::stoi(e.substr(9)));
        return out;
    }
    int32_t LastRestoreState()
    {
        const std::vector<int32_t> s = RestoreStates();
        return s.empty() ? -1 : s.back();
    }

    void ExpectAllRestoredUnder(const std::string& destination)
    {
        for (const auto& [path, content] : sources)
            EXPECT_EQ(ReadAll(destination + path), content) << path;
    }

    // Backs up files large enough to be cut into several blocks and starts their restore into
    // the folder with every block delayed.
    void StartSlowRestore()
    {
        // A file of many blocks: the restore outlasts a pause or stop that a loaded machine
        // is slow to send.
        ASSERT_NO_FATAL_FAILURE(BackUp({{"a.txt", "alpha\n"},
                                        {"docs/big.bin", RandomBytes(2000000, 1)},
                                        {"docs/empty.txt", ""},
                                        {"docs/deep/c.bin", RandomBytes(90000, 2)},
                                        {"other/d.bin", RandomBytes(130000, 3)}}));
        fs::create_directories(Destination());
        WriteList(Versions(), Destination());
        session.Faults().SetBlockDelayMs(40);
        ASSERT_EQ(parts->restore->StartRestoreJobsForLotOfFiles(session.machineGuid, u"desk"), 1u);
    }

    std::map<std::string, std::string> sources; // absolute source path -> content backed up
};

TEST_F(RestoreE2E, TreeComesBackIntoAFolderAndToItsSource)
{
    std::string big = RandomBytes(100000, 4);
    ASSERT_NO_FATAL_FAILURE(BackUp({{"empty.txt", ""},
                                    {"one.txt", "x"},
                                    {"block.bin", std::string(40960, 'b')},
                                    {"big.bin", big},
                                    {"\xC3\xBC"
                                     "ber \xC3\xA4.txt",
                                     "umlaut"},
                                    {"sub/inner.txt", "inside"}}));

    ASSERT_NO_FATAL_FAILURE(Restore(Destination()));
    EXPECT_EQ(RestoreStates(), (std::vector<int32_t>{1, 2, 3, 5, 0}));
    ExpectAllRestoredUnder(Destination());
    EXPECT_TRUE(RestoreLeftovers(Destination()).empty());
    std::vector<CSummaryFileData> rows;
    parts->history.ReadSummaryData(rows);
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.back().m_dwStatus, 3u);
    std::vector<CHistoryFileData> details;
    parts->history.ReadDetailData(rows.back().m_strTimeKey, 0, 0, details);
    EXPECT_EQ(details.size(), sources.size());

    // Edited and deleted sources get their backed-up contents back.
    tree.Write("one.txt", "edited");
    tree.Write("sub/inner.txt", "edited too, and longer than before");
    fs::remove(tree.Path() + "/big.bin");
    fs::remove(tree.Path() + "/\xC3\xBC"
                             "ber \xC3\xA4.txt");
    ASSERT_NO_FATAL_FAILURE(Restore(""));
    EXPECT_EQ(LastRestoreState(), RESTORE_STANDING_BY);
    ExpectAllRestoredUnder("");
    EXPECT_TRUE(RestoreLeftovers(tree.Path()).empty());
}

TEST_F(RestoreE2E, OneFolderModeKeepsTwoSameNamedFiles)
{
    ASSERT_NO_FATAL_FAILURE(BackUp({{"a/report.txt", "first"}, {"b/report.txt", "second"}}));
    std::ofstream(Data() + "/Options.ini") << "[Advanced]\nRestoreInOneFolder=TRUE\n";
    ASSERT_NO_FATAL_FAILURE(Restore(Destination()));
    std::set<std::string> names;
    std::multiset<std::string> contents;
    for (const auto& entry : fs::directory_iterator(Destination())) {
        names.insert(entry.path().filename().string());
        contents.insert(ReadAll(entry.path().string()));
    }
    EXPECT_EQ(names, (std::set<std::string>{"report.txt", "report(1).txt"}));
    EXPECT_EQ(contents, (std::multiset<std::string>{"first", "second"}));
}

TEST_F(RestoreE2E, PauseAndResumeUnderABlockDelay)
{
    ASSERT_NO_FATAL_FAILURE(StartSlowRestore());
    ASSERT_TRUE(
        WaitUntil([&] { return parts->restore->GetStatisticsSnapshot().m_dwCompletedCount >= 1; }));
    // The blocks still to come now take long enough that the pause lands before the last file
    // is placed, however slowly this machine reaches it.
    session.Faults().SetBlockDelayMs(1000);
    ASSERT_TRUE(parts->restore->PostCommand(kRestoreCommandPause));
    ASSERT_TRUE(WaitUntil([&] { return LastRestoreState() == RESTORE_PAUSED; }));
    const std::vector<int32_t> states = RestoreStates();
    ASSERT_GE(states.size(), 2u);
    EXPECT_EQ(std::vector<int32_t>(states.end() - 2, states.end()), (std::vector<int32_t>{8, 9}));
    EXPECT_TRUE(fs::exists(Data() + "/restore_persist.dat"));
    const uint32_t placed = parts->restore->GetStatisticsSnapshot().m_dwCompletedCount;
    ASSERT_LT(placed, sources.size());

    // Placed files are not fetched again: a marker written over one stays.
    std::vector<std::string> done;
    for (const auto& [path, content] : sources)
        if (fs::exists(Destination() + path))
            done.push_back(Destination() + path);
    ASSERT_EQ(done.size(), placed);
    std::ofstream(done[0], std::ios::binary | std::ios::trunc) << "marker";

    session.Faults().SetBlockDelayMs(0);
    ASSERT_TRUE(parts->restore->PostCommand(kRestoreCommandResume));
    ASSERT_TRUE(WaitUntil([&] { return LastRestoreState() == RESTORE_STANDING_BY; }));
    EXPECT_EQ(ReadAll(done[0]), "marker");
    std::ofstream(done[0], std::ios::binary | std::ios::trunc)
        << sources.at(done[0].substr(Destination().size()));
    ExpectAllRestoredUnder(Destination());
    EXPECT_TRUE(RestoreLeftovers(Destination()).empty());
    EXPECT_EQ(parts->restore->GetStatisticsSnapshot().m_dwCompletedCount, sources.size());
    EXPECT_FALSE(fs::exists(Data() + "/restore_persist.dat"));
}

TEST_F(RestoreE2E, CancelLeavesNoTemporaryFile)
{
    ASSERT_NO_FATAL_FAILURE(StartSlowRestore());
    ASSERT_TRUE(WaitUntil([&] { return !RestoreLeftovers(Destination()).empty(); }));
    ASSERT_TRUE(parts->restore->PostCommand(kRestoreCommandCancel));
    ASSERT_TRUE(WaitUntil([&] { return LastRestoreState() == RESTORE_STANDING_BY; }));
    const std::vector<int32_t> states = RestoreStates();
    ASSERT_GE(states.size(), 3u);
    EXPECT_EQ(std::vector<int32_t>(states.end() - 3, states.end()),
              (std::vector<int32_t>{6, 7, 0}));
    EXPECT_TRUE(RestoreLeftovers(Destination()).empty());
    EXPECT_FALSE(fs::exists(Data() + "/restore_persist.dat"));
    session.Faults().SetBlockDelayMs(0);
}

// The service stops while a large file downloads, and its package is gone by the restart, as
// when the placing had taken it before a stop dropped the unpacked file: the record the stop
// left names blocks no longer on the disk. After the restart the file is fetched whole, comes
// back byte-exact and counts as restored.
TEST_F(RestoreE2E, AStopAfterThePackageWentFetchesTheFileWholeOnTheRestart)
{
    ASSERT_NO_FATAL_FAILURE(StartSlowRestore());
    session.Faults().SetBlockDelayMs(300);
    const std::u16string big = ToUtf16(tree.Path() + "/docs/big.bin");
    ASSERT_TRUE(WaitUntil([&] {
        int32_t stored = -1;
        return parts->persist.FindRestorePersistItem(big, stored) == 1 && stored >= 2;
    }));
    session.Faults().SetBlockDelayMs(2000); // the file does not finish before the stop
    parts->ShutDown();
    const RestorePaths paths = Util_RestorePathsOf(big, ToUtf16(Destination()), false);
    ASSERT_TRUE(fs::remove(velmo::platform::ToUtf8(paths.temp)));

    parts.reset();
    ASSERT_NO_FATAL_FAILURE(StartParts());
    session.Faults().SetBlockDelayMs(0);
    RestoreStates(); // those of the first run
    // The sign-in's restart of the interrupted batch.
    parts->persist.ReadStatusRegister();
    parts->persist.ReadRestoreRegister();
    ASSERT_TRUE(parts->restore->PostCommand(kRestoreCommandResume));
    ASSERT_TRUE(WaitUntil([&] { return LastRestoreState() == RESTORE_STANDING_BY; }));
    ExpectAllRestoredUnder(Destination());
    const RESTOREOPSTATISTICS statistics = parts->restore->GetStatisticsSnapshot();
    EXPECT_EQ(statistics.m_dwCompletedCount, sources.size());
    EXPECT_EQ(statistics.m_dwFailedCount, 0u);
    EXPECT_TRUE(RestoreLeftovers(Destination()).empty());
}

// A restore over a paused backup takes its resume state over: the backup stands by, and the
// next backup is a new run that sends nothing the paused run had completed.
TEST_F(RestoreE2E, StartOverAPausedBackupGivesItUp)
{
    sources[tree.Write("small.txt", "small")] = "small";
    sources[tree.Write("large.bin", RandomBytes(2 * 1024 * 1024, 5))] = "";
    session.Faults().SetBlockDelayMs(20);
    parts->run->StartBackupByUser();
    ASSERT_TRUE(WaitUntil([&] {
        return !Versions().empty() &&
               parts->run->WatchCurrentStatistics().m_ullCurrentZipSize > 4 * 40960;
    }));
    parts->run->StartBackupCmd(kBackupCmdPause);
    ASSERT_TRUE(WaitUntil([&] { return parts->run->GetBackupStatus() == BACKUP_PAUSED; }));
    const std::vector<testserver::FileVersion> completed = Versions();
    ASSERT_EQ(completed.size(), 1u) << "the small file is done, the large one half sent";
    session.Faults().SetBlockDelayMs(0);

    fs::create_directories(Destination());
    WriteList(completed, Destination());
    ASSERT_EQ(parts->restore->StartRestoreJobsForLotOfFiles(session.machineGuid, u"desk"), 1u);
    ASSERT_TRUE(WaitUntil([&] { return LastRestoreState() == RESTORE_STANDING_BY; }));
    EXPECT_EQ(ReadAll(Destination() + tree.Path() + "/small.txt"), "small");
    EXPECT_EQ(parts->run->GetBackupStatus(), BACKUP_STANDING_BY);
    bool recorded = false;
    for (const std::string& e : events.Take())
        recorded |= e.find("paused backup was given up") != std::string::npos;
    EXPECT_TRUE(recorded);

    parts->run->StartBackupByUser();
    ASSERT_TRUE(WaitUntil([&] { return Versions().size() >= 2; }));
    ASSERT_TRUE(WaitUntil([&] {
        return parts->run->GetBackupStatus() == BACKUP_STANDING_BY &&
               parts->run->WaitCommandsIdle(0);
    }));
    std::map<std::string, int> versionsPerPath;
    for (const testserver::FileVersion& v : Versions())
        ++versionsPerPath[v.path];
    EXPECT_EQ(versionsPerPath.size(), 2u);
    for (const auto& [path, count] : versionsPerPath)
        EXPECT_EQ(count, 1) << path;
}

} // namespace
