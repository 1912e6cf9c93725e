#include "operations/restore_manager.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "operations/fuse_mount_test_support.h"
#include "operations/restore_manager_test_support.h"
#include "server/signin_proxy.h"

namespace fs = std::filesystem;
using velmo::platform::ToUtf16;
using velmo::platform::ToUtf8;

namespace
{

std::vector<ListedFile> ThreeFiles()
{
    return {{u"/home/u/a.txt", "alpha\n"},
            {u"/home/u/docs/b.txt", std::string(100000, 'b')},
            {u"C:\\Users\\u\\c.txt", "charlie"}};
}

using States = std::vector<int32_t>;

TEST(RestoreManagerTest, BatchIntoAFolderPlacesEveryFileAndEndsFinished)
{
    RestoreRig rig;
    rig.WriteList(ThreeFiles(), ToUtf16(rig.Destination()));
    ASSERT_EQ(rig.manager->StartRestoreJobsForLotOfFiles(u"{G}", u"box"), 1u);
    EXPECT_EQ(rig.events.States(), (States{1, 2, 3}));
    const std::vector<uint32_t> ids = rig.transfer.Order();
    ASSERT_EQ(ids.size(), 3u);
    // The list's order by source path, session and machine from the start.
    EXPECT_EQ(rig.transfer.Job(ids[0]).m_strSourcePath, u"/home/u/a.txt");
    EXPECT_EQ(rig.transfer.Job(ids[0]).m_strMachineGUID, u"{G}");
    EXPECT_TRUE(fs::exists(rig.Destination() + "/C/Users/u"));

    for (uint32_t id : ids)
        rig.Complete(id);
    ASSERT_TRUE(rig.WaitForState(0));
    EXPECT_EQ(rig.events.States(), (States{1, 2, 3, 5, 0}));
    EXPECT_EQ(ReadAll(rig.Destination() + "/home/u/a.txt"), "alpha\n");
    EXPECT_EQ(ReadAll(rig.Destination() + "/home/u/docs/b.txt"), std::string(100000, 'b'));
    EXPECT_EQ(ReadAll(rig.Destination() + "/C/Users/u/c.txt"), "charlie");
    EXPECT_FALSE(fs::exists(rig.Data() + "/restore_persist.dat"));

    const std::vector<CSummaryFileData> rows = rig.Summaries();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].m_dwKind, kRunKindRestore);
    EXPECT_EQ(rows[0].m_dwStatus, 3u);
    const std::vector<CHistoryFileData> details = rig.Details(rows[0].m_strTimeKey);
    ASSERT_EQ(details.size(), 3u);
    EXPECT_EQ(details[0].m_strFileName, u"a.txt");
    EXPECT_EQ(details[0].m_strFolder, ToUtf16(rig.Destination() + "/home/u"));
    EXPECT_EQ(details[0].m_ullFileSize, 6u);
    const RESTOREOPSTATISTICS stats = rig.manager->GetStatisticsSnapshot();
    EXPECT_EQ(stats.m_dwTotalCount, 3u);
    EXPECT_EQ(stats.m_dwCompletedCount, 3u);
    EXPECT_EQ(stats.m_ullTotalSize, 6u + 100000u + 7u);
    EXPECT_EQ(stats.m_ullDoneSize, stats.m_ullTotalSize);
    EXPECT_EQ(rig.RegistryValue(kStatusKey, "Restore"), 0u);

    // A late report after the end changes nothing.
    const size_t before = rig.events.States().size();
    CDownloadJob late;
    late.m_dwJobID = 999;
    late.m_nStatus = DOWNLOAD_STATUS_STOPPED;
    rig.manager->RestoreJobCallBack(late);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(rig.events.States().size(), before);
    EXPECT_EQ(rig.Summaries().size(), 1u);
}

// A file of 4 GiB or more: the list's tail makes its size whole. The batch's figures and the
// file's history row count it whole, and the package's file must have that size: one holding
// only the low half's worth of bytes is not the file, and fails.
TEST(RestoreManagerTest, AListedSizeOf4GiBOrMoreIsHeldWhole)
{
    RestoreRig rig;
    const std::string low = "the low half only";
    rig.WriteList({{u"/home/u/a.txt", "alpha\n"}, {u"/home/u/big.bin", low, "pw", 1}},
                  ToUtf16(rig.Destination()));
    ASSERT_EQ(rig.manager->StartRestoreJobsForLotOfFiles(u"{G}", u"box"), 1u);
    const std::vector<uint32_t> ids = rig.transfer.Order();
    ASSERT_EQ(ids.size(), 2u);
    const CDownloadJob big = rig.transfer.Job(ids[1]);
    EXPECT_EQ(big.m_strSourcePath, u"/home/u/big.bin");
    EXPECT_EQ(big.m_dwFileSizeAsSent, low.size()) << "the server took the low half";
    EXPECT_EQ(big.RestoredFileSize(), (uint64_t{1} << 32) + low.size());
    for (uint32_t id : ids)
        rig.Complete(id);
    ASSERT_TRUE(rig.WaitForState(0));
    EXPECT_EQ(ReadAll(rig.Destination() + "/home/u/a.txt"), "alpha\n");
    EXPECT_FALSE(fs::exists(rig.Destination() + "/home/u/big.bin"));
    const RESTOREOPSTATISTICS stats = rig.manager->GetStatisticsSnapshot();
    EXPECT_EQ(stats.m_dwCompletedCount, 1u);
    EXPECT_EQ(stats.m_dwFailedCount, 1u);
    EXPECT_EQ(stats.m_ullTotalSize, 6u + (uint64_t{1} << 32) + low.size());
    const std::vector<CSummaryFileData> rows = rig.Summaries();
    ASSERT_EQ(rows.size(), 1u);
    const std::vector<CHistoryFileData> details = rig.Details(rows[0].m_strTimeKey);
    const auto row = std::find_if(details.begin(), details.end(), [](const CHistoryFileData& d) {
        return d.m_strFileName == u"big.bin";
    });
    ASSERT_NE(row, details.end());
    EXPECT_NE(row->m_dwResultCode, 0u);
    EXPECT_EQ(row->m_ullFileSize, (uint64_t{1} << 32) + low.size());
}

TEST(RestoreManagerTest, OneFolderRestoreFlattensNamesAndRemovesOnlyItsStaging)
{
    RestoreRig rig;
    rig.SetOption("TRUE");
    rig.Root().Write("dest/_Velmo/mine.txt", "user's own");
    rig.WriteList({{u"/a/report.txt", "one"}, {u"/b/report.txt", "two"}, {u"C:\\report.txt", "3"}},
                  ToUtf16(rig.Destination() + "/"));
    ASSERT_EQ(rig.manager->StartRestoreJobsForLotOfFiles(u"{G}", u"box"), 1u);
    for (uint32_t id : rig.transfer.Order())
        rig.Complete(id);
    ASSERT_TRUE(rig.WaitForState(0));
    // In the list's order by source path.
    EXPECT_EQ(ReadAll(rig.Destination() + "/report.txt"), "one");
    EXPECT_EQ(ReadAll(rig.Destination() + "/report(1).txt"), "two");
    EXPECT_EQ(ReadAll(rig.Destination() + "/report(2).txt"), "3");
    EXPECT_FALSE(fs::exists(rig.Destination() + "/_Velmo/a"));
    EXPECT_EQ(ReadAll(rig.Destination() + "/_Velmo/mine.txt"), "user's own");
    const auto details = rig.Details(rig.Summaries().at(0).m_strTimeKey);
    ASSERT_EQ(details.size(), 3u);
    EXPECT_EQ(details[1].m_strFileName, u"report(1).txt");
    EXPECT_EQ(details[1].m_strFolder, ToUtf16(rig.Destination()));
}

// The backup reached a folder selected through a link; going back, the link as the user named
// it is followed again, and no package stays behind.
TEST(RestoreManagerTest, AFolderSelectedThroughALinkComesBackInPlace)
{
    RestoreRig rig;
    const std::string real = rig.Root().Path() + "/real";
    const std::string linked = rig.Root().Path() + "/linked";
    fs::create_directories(real);
    fs::create_directory_symlink(real, linked);
    rig.selected = {ToUtf16(linked + "/")};
    rig.WriteList({{ToUtf16(linked + "/a.txt"), "alpha"},
                   {ToUtf16(linked + "/sub/b.txt"), "bravo"},
                   {ToUtf16(linked + "/c.txt"), "charlie"}},
                  u"");
    ASSERT_EQ(rig.manager->StartRestoreJobsForLotOfFiles(u"{G}", u"box"), 1u);
    for (uint32_t id : rig.transfer.Order())
        rig.Complete(id);
    ASSERT_TRUE(rig.WaitForState(0));
    EXPECT_EQ(ReadAll(real + "/a.txt"), "alpha");
    EXPECT_EQ(ReadAll(real + "/sub/b.txt"), "bravo");
    EXPECT_EQ(ReadAll(real + "/c.txt"), "charlie");
    EXPECT_EQ(rig.manager->GetStatisticsSnapshot().m_dwCompletedCount, 3u);
    EXPECT_TRUE(RestoreLeftovers(real).empty());
}

// The chosen folder, or a folder above it, is reached through a link only when root or the
// user who asked for the restore owns it. Another user's link is not followed: no file is
// handed out, each is refused in the history, the event log names the link and the desktop
// program is told that the folder cannot be written.
TEST(RestoreManagerTest, ALinkToTheChosenFolderIsFollowedOnlyWhenRootOrTheCallerOwnsIt)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "giving a link another owner takes root";
    constexpr uid_t kCaller = 4301;
    constexpr uid_t kOther = 4302;
    struct Case {
        const char* name;
        bool above; // the link stands above the chosen folder, not at it
        uid_t owner;
        bool followed;
    };
    const Case cases[] = {{"at the folder, the caller's", false, kCaller, true},
                          {"at the folder, root's", false, 0, true},
                          {"at the folder, another's", false, kOther, false},
                          {"above the folder, the caller's", true, kCaller, true},
                          {"above the folder, another's", true, kOther, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RestoreRig rig;
        const std::string target = rig.Root().Path() + "/private";
        fs::create_directories(target);
        const std::string link = rig.Root().Path() + (c.above ? "/up" : "/chosen");
        ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
        ASSERT_EQ(lchown(link.c_str(), c.owner, c.owner), 0);
        const std::string chosen = c.above ? link + "/chosen" : link;
        const std::string lands = c.above ? target + "/chosen" : target;
        rig.WriteList(ThreeFiles(), ToUtf16(chosen));
        ASSERT_EQ(rig.manager->StartRestoreJobsForLotOfFiles(u"{G}", u"box", kCaller), 1u);
        if (c.followed) {
            ASSERT_EQ(rig.transfer.Order().size(), 3u);
            for (uint32_t id : rig.transfer.Order())
                rig.Complete(id);
            ASSERT_TRUE(rig.WaitForState(0));
            EXPECT_EQ(rig.manager->GetStatisticsSnapshot().m_dwCompletedCount, 3u);
            EXPECT_EQ(ReadAll(lands + "/home/u/a.txt"), "alpha\n");
            EXPECT_EQ(rig.manager->IsNoPermissionToWrite(), 0u);
            continue;
        }
        ASSERT_TRUE(rig.WaitForState(0));
        EXPECT_TRUE(rig.transfer.Order().empty());
        EXPECT_EQ(rig.manager->GetStatisticsSnapshot().m_dwFailedCount, 3u);
        EXPECT_TRUE(fs::is_empty(target));
        EXPECT_EQ(rig.manager->IsNoPermissionToWrite(), 1u);
        const auto records = rig.events.Records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_NE(records[0].find(link + " "), std::string::npos) << records[0];
        EXPECT_NE(records[0].find(std::to_string(kOther)), std::string::npos) << records[0];
        const auto rows = rig.Summaries();
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].m_dwStatus, 4u);
        const auto details = rig.Details(rows[0].m_strTimeKey);
        ASSERT_EQ(details.size(), 3u);
        for (const CHistoryFileData& row : details)
            EXPECT_EQ(row.m_dwResultCode, kRestoreDetailCannotCreate);
    }
}

// A batch of three files started for caller into his chosen folder, a link of his to a folder
// target; the first file placed, ids the three jobs.
void PlaceFirstOfThreeBehindOwnLink(RestoreRig& rig, uid_t caller, std::string& target,
                                    std::vector<uint32_t>& ids)
{
    target = rig.Root().Path() + "/private";
    fs::create_directories(target);
    const std::string chosen = rig.Root().Path() + "/chosen";
    ASSERT_EQ(symlink(target.c_str(), chosen.c_str()), 0);
    ASSERT_EQ(lchown(chosen.c_str(), caller, caller), 0);
    rig.WriteList(ThreeFiles(), ToUtf16(chosen));
    ASSERT_EQ(rig.manager->StartRestoreJobsForLotOfFiles(u"{G}", u"box", caller), 1u);
    ids = rig.transfer.Order();
    ASSERT_EQ(ids.size(), 3u);
    rig.Complete(ids[0]);
    ASSERT_TRUE(
        WaitUntil([&] { return rig.manager->GetStatisticsSnapshot().m_dwCompletedCount == 1; }));
}

// A batch resumed after the service restarted runs for the user who started it: the link of
// his that leads to his chosen folder is still followed.
TEST(RestoreManagerTest, AResumeAfterARestartRunsForTheUserWhoStartedIt)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "giving a link another owner takes root";
    constexpr uid_t kCaller = 4301;
    RestoreRig rig;
    std::string target;
    std::vector<uint32_t> ids;
    ASSERT_NO_FATAL_FAILURE(PlaceFirstOfThreeBehindOwnLink(rig, kCaller, target, ids));
    rig.manager->ServiceStopping();
    rig.transfer.Report(ids[1], DOWNLOAD_STATUS_STOPPED);
    rig.transfer.Report(ids[2], DOWNLOAD_STATUS_STOPPED);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    rig.manager->ShutDown();
    EXPECT_EQ(rig.RegistryValue(kRestoreKey, "RestoreCallerUid"), kCaller);

    // As after a restart, the resume state comes from the registry.
    {
        std::lock_guard<CECMutex> lock(rig.persist->GetPersistLock());
        rig.persist->Values() = CResumeValues();
    }
    rig.persist->ReadRestoreRegister();
    ASSERT_EQ(rig.manager->StartUp(), 1);
    rig.manager->MarkRestartedBySignIn();
    ASSERT_EQ(rig.manager->StartRestoreJobsForLotOfFiles(u"{G}", u"box"), 1u);
    std::vector<uint32_t> again = rig.transfer.Order();
    ASSERT_EQ(again.size(), 5u);
    for (size_t i = 3; i < again.size(); ++i)
        rig.Complete(again[i]);
    ASSERT_TRUE(rig.WaitForState(0));
    const RESTOREOPSTATISTICS end = rig.manager->GetStatisticsSnapshot();
    EXPECT_EQ(end.m_dwCompletedCount, 3u);
    EXPECT_EQ(end.m_dwFailedCount, 0u);
    EXPECT_EQ(ReadAll(target + "/home/u/docs/b.txt"), std::string(100000, 'b'));
    EXPECT_EQ(ReadAll(target + "/C/Users/u/c.txt"), "charlie");
}

// A paused batch that another member resumes still runs for the user who asked for it: his
// link to his chosen folder is followed for the rest of the batch, and the resume state keeps
// him.
TEST(RestoreManagerTest, AResumeByAnotherMemberRunsForTheUserWhoAskedForIt)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "giving a link another owner takes root";
    constexpr uid_t kCaller = 4301;
    constexpr uid_t kOther = 4302;
    RestoreRig rig;
    std::string target;
    std::vector<uint32_t> ids;
    ASSERT_NO_FATAL_FAILURE(PlaceFirstOfThreeBehindOwnLink(rig, kCaller, target, ids));
    ASSERT_TRUE(rig.manager->PostCommand(kRestoreCommandPause));
    ASSERT_TRUE(WaitUntil([&] { return rig.transfer.Broken().size() == 2; }));
    rig.transfer.Report(ids[1], DOWNLOAD_STATUS_STOPPED, 1);
    rig.transfer.Report(ids[2], DOWNLOAD_STATUS_STOPPED, 1);
    ASSERT_TRUE(rig.WaitForState(RESTORE_PAUSED));

    ASSERT_EQ(rig.manager->StartRestoreJobsForLotOfFiles(u"{G}", u"box", kOther), 1u);
    const std::vector<uint32_t> again = rig.transfer.Order();
    ASSERT_EQ(again.size(), 5u) << "the rest of the batch is handed out behind his link";
    EXPECT_EQ(rig.RegistryValue(kRestoreKey, "RestoreCallerUid"), kCaller);
    for (size_t i = 3; i < again.size(); ++i)
        rig.Complete(again[i]);
    ASSERT_TRUE(rig.WaitForState(RESTORE_STANDING_BY));
    const RESTOREOPSTATISTICS end = rig.manager->GetStatisticsSnapshot();
    EXPECT_EQ(end.m_dwCompletedCount, 3u);
    EXPECT_EQ(end.m_dwFailedCount, 0u);
    EXPECT_EQ(rig.manager->IsNoPermissionToWrite(), 0u);
    EXPECT_EQ(ReadAll(target + "/C/Users/u/c.txt"), "charlie");
}

// Two files in flight: the current file's done size never passes its own size.
TEST(RestoreManagerTest, CurrentFileProgressStaysWithinItsSize)
{
    RestoreRig rig;
    rig.WriteList({{u"/a/one.bin", "1"}, {u"/a/two.bin", "2"}}, ToUtf16(rig.Destination()));
    ASSERT_EQ(rig.manager->StartRestoreJobsForLotOfFiles(u"{G}", u"box"), 1u);
    const std::vector<uint32_t> ids = rig.transfer.Order();
    ASSERT_EQ(ids.size(), 2u);
    CDownloadJob one = rig.transfer.Job(ids[0]);
    CDownloadJob two = rig.transfer.Job(ids[1]);
    // Package bytes against file sizes: 5,323,876 package bytes of a 5,000,000-byte file.
    one.m_dwFileSize = 5323876;
    one.m_dwDoneBytes = 5323876;
    one.m_dwFileSizeAsSent = 5000000;
    two.m_dwFileSize = 1000;
    two.m_dwDoneBytes = 1200; // a block counted twice must not push it over either
    two.m_dwFileSizeAsSent = 800;
    rig.transfer.SetRunning({one, two});
    for (CDownloadJob job : {one, two}) {
        job.m_nStatus = DOWNLOAD_STATUS_RUNNING;
        rig.manager->RestoreJobCallBack(job);
        ASSERT_TRUE(WaitUntil([&] {
            return rig.manager->GetStatisticsSnapshot().m_ullCurrentFileSize ==
                   job.m_dwFileSizeAsSent;
        }));
        const RESTOREOPSTATISTICS stats = rig.manager->GetStatisticsSnapshot();
        EXPECT_EQ(stats.m_ullCurrentFileDoneSize, job.m_dwFileSizeAsSent);
        EXPECT_EQ(stats.m_ullDoneSize, 5000000u + 800u);
    }
}

// Starts and progress of many downloads at once reach the info thread now and then, not each
// one, and the running downloads are summed as seldom; every file is still counted and the
// final numbers are whole.
TEST(RestoreManagerTest, ProgressReportsAreThinnedAndTheEndStillCountsEveryFile)
{
    RestoreRig rig(60000);
    rig.WriteList(ThreeFiles(), ToUtf16(rig.Destination()));
    ASSERT_EQ(rig.manager->StartRestoreJobsForLotOfFiles(u"{G}", u"box"), 1u);
    const std::vector<uint32_t> ids = rig.transfer.Order();
    ASSERT_EQ(ids.size(), 3u);
    for (uint32_t id : ids) {
        for (int32_t status :
             {DOWNLOAD_STATUS_STARTING, DOWNLOAD_STATUS_RUNNING, DOWNLOAD_STATUS_RUNNING}) {
            CDownloadJob job = rig.transfer.Job(id);
            job.m_nStatus = status;
            rig.manager->RestoreJobCallBack(job);
        }
    }
    ASSERT_TRUE(WaitUntil(
        [&] { return !rig.manager->GetStatisticsSnapshot().m_strCurrentFilePath.empty(); }));
    for (uint32_t id : ids)
        rig.Complete(id);
    ASSERT_TRUE(rig.WaitForState(0));
    EXPECT_EQ(rig.events.States(), (States{1, 2, 3, 5, 0}));
    EXPECT_EQ(rig.transfer.RunningAsked(), 1);
    const RESTOREOPSTATISTICS stats = rig.manager->GetStatisticsSnapshot();
    EXPECT_EQ(stats.m_dwCompletedCount, 3u);
    EXPECT_EQ(stats.m_ullDoneSize, stats.m_ullTotalSize);
    EXPECT_EQ(rig.Details(rig.Summaries().at(0).m_strTimeKey).size(), 3u);
}

// A file that cannot be unpacked for lack of space fails, raises the flag the progress shows and
// gets an event record naming it and why; nothing of it stays.
TEST(RestoreManagerTest, AFullDiskFailsTheFileAndSaysWhy)
{
    RestoreRig rig;
    const std::string volume = rig.Destination();
    const TmpfsMount mounted(volume, "64k");
    if (!mounted.Mounted())
        GTEST_SKIP() << "cannot mount a file system here";
    rig.WriteList({{u"/a/big.bin", std::string(400000, 'b')}}, ToUtf16(volume));
    ASSERT_EQ(rig.manager->StartRestoreJobsForLotOfFiles(u"{G}", u"box"), 1u);
    EXPECT_EQ(rig.manager->IsNoEnoughSpace(), 0u);
    rig.Complete(rig.transfer.Order().at(0));
    ASSERT_TRUE(rig.WaitForState(0));
    EXPECT_EQ(rig.manager->IsNoEnoughSpace(), 1u);
    EXPECT_EQ(rig.manager->GetStatisticsSnapshot().m_dwFailedCount, 1u);
    EXPECT_FALSE(fs::exists(volume + "/a")) << "made for the failed file only";
    const auto records = rig.events.Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_NE(records[0].find(volume + "/a/big.bin was not restored: the disk or the owner's "
                                       "quota is full"),
              std::string::npos)
        << records[0];
}

// Folders a batch made for files that never came (a refused or failed download, a package
// placing turned down) are gone at its end; folders that were there, or that hold a file,
// stay.
TEST(RestoreManagerTest, FoldersMadeOnlyForFailedFilesAreRemovedAtTheEnd)
{
    RestoreRig rig;
    fs::create_directories(rig.Destination() + "/kept/empty");
    rig.WriteList({{u"/home/u/a.txt", "alpha"},
                   {u"/evil/back/x.txt", "x"},
                   {u"/home/u/deep/er/y.txt", "y"},
                   {u"/kept/empty/z.txt", "z"}},
                  ToUtf16(rig.Destination()));
    ASSERT_EQ(rig.manager->StartRestoreJobsForLotOfFiles(u"{G}", u"box"), 1u);
    for (const uint32_t id : rig.transfer.Order()) {
        if (rig.transfer.Job(id).m_strSourcePath == u"/home/u/a.txt")
            rig.Complete(id);
        else
            rig.transfer.Report(id, DOWNLOAD_STATUS_FAILED);
    }
    ASSERT_TRUE(rig.WaitForState(0));
    EXPECT_EQ(ReadAll(rig.Destination() + "/home/u/a.txt"), "alpha");
    EXPECT_FALSE(fs::exists(rig.Destination() + "/evil"));
    EXPECT_FALSE(fs::exists(rig.Destination() + "/home/u/deep"));
    EXPECT_TRUE(fs::is_directory(rig.Destination() + "/kept/empty"));
}

TEST(RestoreManagerTest, OnlyExactTrueTurnsOneFolderOn)
{
    RestoreRig rig;
    rig.SetOption("true");
    rig.WriteList({{u"/a/report.txt", "one"}}, ToUtf16(rig.Destination()));
    ASSERT_EQ(rig.manager->StartRestoreJobsForLotOfFiles(u"{G}", u"box"), 1u);
    EXPECT_EQ(ToUtf8(rig.transfer.Job(rig.transfer.Order()[0]).m_strTargetPath),
              rig.Destination() + "/a/report.txt");
    EXPECT_FALSE(rig.manager->RestoreInOneFolder());
}

TEST(RestoreManagerTest, UnsafePathsAreNotFetchedAndCountAsFailed)
{
    RestoreRig rig;
    rig.WriteList({{u"C:\\Users\\u\\c.txt", "c"}, {u"/home/u/../../etc/x", "x"}}, u"");
    ASSERT_EQ(rig.manager->StartRestoreJobsForLotOfFiles(u"{G}", u"box"), 1u);
    EXPECT_TRUE(rig.transfer.Order().empty());
    EXPECT_EQ(rig.events.States(), (States{1, 3, 5, 0}));
    const auto rows = rig.Summaries();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].m_dwStatus, 4u);
    const auto details = rig.Details(rows[0].m_strTimeKey);
    ASSERT_EQ(details.size(), 2u);
    EXPECT_EQ(details[0].m_dwResultCode, kRestoreDetailCannotCreate);
    EXPECT_EQ(rig.manager->GetStatisticsSnapshot().m_dwFailedCount, 2u);
}

// A restore to former places writes only beneath the folders the computer backed up: an entry
// the server added elsewhere (a planted cron job), or in a folder that merely shares a prefix,
// is not fetched and counts as failed.
TEST(RestoreManagerTest, FormerPlacesAreOnlyBeneathTheBackedUpFolders)
{
    RestoreRig rig;
    const std::string home = rig.Root().Path() + "/home/u";
    rig.backedUp = {ToUtf16(home + "/"), u""};
    const std::u16string planted = ToUtf16(rig.Root().Path() + "/etc/cron.d/planted");
    rig.WriteList({{ToUtf16(home + "/a.txt"), "alpha"},
                   {ToUtf16(home + "/docs/b.txt"), "bravo"},
                   {ToUtf16(home + "2/c.txt"), "charlie"},
                   {planted, "* * * * * root sh -c id"}},
                  u"");
    ASSERT_EQ(rig.manager->StartRestoreJobsForLotOfFiles(u"{G}", u"box"), 1u);
    EXPECT_EQ(rig.foldersAskedFor, std::vector<std::u16string>{u"{G}"});
    const std::vector<uint32_t> ids = rig.transfer.Order();
    ASSERT_EQ(ids.size(), 2u);
    for (uint32_t id : ids)
        rig.Complete(id);
    ASSERT_TRUE(rig.WaitForState(0));
    EXPECT_EQ(ReadAll(home + "/a.txt"), "alpha");
    EXPECT_EQ(ReadAll(home + "/docs/b.txt"), "bravo");
    EXPECT_FALSE(fs::exists(rig.Root().Path() + "/etc"));
    EXPECT_FALSE(fs::exists(home + "2"));
    const RESTOREOPSTATISTICS stats = rig.manager->GetStatisticsSnapshot();
    EXPECT_EQ(stats.m_dwCompletedCount, 2u);
    EXPECT_EQ(stats.m_dwFailedCount, 2u);

    // Into a chosen folder the same entries are not limited.
    rig.backedUp.clear();
    rig.WriteList({{planted, "x"}}, ToUtf16(rig.Destination()));
    ASSERT_EQ(rig.manager->StartRestoreJobsForLotOfFiles(u"{G}", u"box"), 1u);
    EXPECT_EQ(rig.transfer.Order().size(), 3u);
}

// Failed and stopped results by error code.
TEST(RestoreManagerTest, ResultCodesEndTheBatchAsTheyShould)
{
    struct Case {
        const char* what;
        uint32_t error;
        bool cancelFirst;
        States endStates; // after 1, 2, 3
        std::vector<int> special;
        bool historyKept;
        uint32_t dequeued;
    };
    const std::vector<Case> cases = {
        {"computer deleted", 8, false, {6, 0}, {OperationEvents::kComputerDeleted}, false, 2},
        {"computer deleted after a cancel", 8, true, {6, 7, 0}, {}, true, 3},
        {"other computer deleted",
         9,
         false,
         {6, 7, 0},
         {OperationEvents::kComputerDeleted},
         true,
         2},
        {"account expired", 12, false, {5, 0}, {OperationEvents::kAccountExpired}, true, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RestoreRig rig;
        rig.WriteList(ThreeFiles(), ToUtf16(rig.Destination()));
        ASSERT_EQ(rig.manager->StartRestoreJobsForLotOfFiles(u"{G}", u"box"), 1u);
        const std::vector<uint32_t> ids = rig.transfer.Order();
        if (c.cancelFirst) {
            ASSERT_TRUE(rig.manager->PostCommand(kRestoreCommandCancel));
            ASSERT_TRUE(rig.WaitForState(6));
        }
        rig.transfer.Report(ids[0], DOWNLOAD_STATUS_FAILED, c.error);
        if (c.cancelFirst) {
            // The other two come back stopped by the cancel.
            rig.transfer.Report(ids[1], DOWNLOAD_STATUS_STOPPED, 7);
            rig.transfer.Report(ids[2], DOWNLOAD_STATUS_STOPPED, 7);
        }
        ASSERT_TRUE(rig.WaitForState(0));
        States expected{1, 2, 3};
        expected.insert(expected.end(), c.endStates.begin(), c.endStates.end());
        EXPECT_EQ(rig.events.States(), expected);
        EXPECT_EQ(rig.events.Special(), c.special);
        // The batch's jobs left the transfer side before the table was emptied.
        EXPECT_EQ(rig.transfer.Dequeued().size(), c.dequeued);
        EXPECT_EQ(!rig.Summaries().empty(), c.historyKept);
        EXPECT_EQ(rig.catalogueCleared.load(), c.error == 12 || c.cancelFirst ? 0 : 1);
        EXPECT_TRUE(rig.manager->IsRestoreJobTableEmpty());
    }
}

TEST(RestoreManagerTest, PathTooLongKeepsTheFileForAResumeAndOthersFail)
{
    RestoreRig rig;
    rig.WriteList(ThreeFiles(), ToUtf16(rig.Destination()));
    ASSERT_EQ(rig.manager->StartRestoreJobsForLotOfFiles(u"{G}", u"box"), 1u);
    const std::vector<uint32_t> ids = rig.transfer.Order();
    const CDownloadJob first = rig.transfer.Job(ids[0]);
    rig.transfer.Report(ids[0], DOWNLOAD_STATUS_FAILED, 10);
    rig.transfer.Report(ids[1], DOWNLOAD_STATUS_FAILED, 2);
    // Progress reports never end a batch.
    CDownloadJob progress = rig.transfer.Job(ids[2]);
    progress.m_nStatus = DOWNLOAD_STATUS_RUNNING;
    rig.manager->RestoreJobCallBack(progress);
    ASSERT_TRUE(WaitUntil([&] { return rig.manager->GetRestoreJobCount() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(rig.events.Last(), 3);
    int32_t index = 99;
    EXPECT_EQ(rig.persist->FindRestorePersistItem(first.m_strSourcePath, index), 1);
    EXPECT_EQ(index, 0);

    rig.transfer.Report(ids[2], DOWNLOAD_STATUS_STOPPED, 1);
    ASSERT_TRUE(rig.WaitForState(0));
    const auto rows = rig.Summaries();
    const auto details = rig.Details(rows.at(0).m_strTimeKey);
    ASSERT_EQ(details.size(), 2u);
    EXPECT_EQ(details[0].m_dwResultCode, kRestoreDetailPathTooLong);
    EXPECT_EQ(details[1].m_dwResultCode, kRestoreDetailNoConnection);
    EXPECT_EQ(rows[0].m_dwStatus, 4u);
    const RESTOREOPSTATISTICS stats = rig.manager->GetStatisticsSnapshot();
    EXPECT_EQ(stats.m_dwFailedCount, 2u);
    EXPECT_EQ(stats.m_dwStoppedCount, 1u);
}

// Four files listed and started; the first placed while the other three download.
void StartFourAndPlaceTheFirst(RestoreRig& rig, std::vector<uint32_t>& ids)
{
    std::vector<ListedFile> files = ThreeFiles();
    files.push_back({u"/home/u/d.txt", "delta"});
    rig.WriteList(files, ToUtf16(rig.Destination()));
    ASSERT_EQ(rig.manager->StartRestoreJobsForLotOfFiles(u"{G}", u"box"), 1u);
    ids = rig.transfer.Order();
    rig.Complete(ids[0]);
    ASSERT_TRUE(WaitUntil([&] { return rig.manager->GetRestoreJobCount() == 3; }));
}

TEST(RestoreManagerTest, PauseEndsAtTheLastStoppedJobAndResumeFetchesWhatIsLeft)
{
    RestoreRig rig;
    std::vector<uint32_t> ids;
    ASSERT_NO_FATAL_FAILURE(StartFourAndPlaceTheFirst(rig, ids));

    ASSERT_TRUE(rig.manager->PostCommand(kRestoreCommandPause));
    ASSERT_TRUE(rig.WaitForState(8));
    ASSERT_TRUE(WaitUntil([&] { return rig.transfer.Broken().size() == 3; }));
    EXPECT_EQ(rig.manager->GetPauseFlag(), 1u);
    // A second pause and a cancel while pausing change nothing.
    ASSERT_TRUE(rig.manager->PostCommand(kRestoreCommandPause));
    ASSERT_TRUE(rig.manager->PostCommand(kRestoreCommandCancel));
    rig.transfer.Report(ids[1], DOWNLOAD_STATUS_STOPPED, 1);
    rig.transfer.Report(ids[2], DOWNLOAD_STATUS_STOPPED, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(rig.events.Last(), 8);
    rig.transfer.Report(ids[3], DOWNLOAD_STATUS_STOPPED, 1);
    ASSERT_TRUE(rig.WaitForState(9));
    EXPECT_EQ(rig.events.States(), (States{1, 2, 3, 8, 9}));
    EXPECT_EQ(rig.RegistryValue(kStatusKey, "Restore"), 2u);
    EXPECT_TRUE(fs::exists(rig.Data() + "/restore_persist.dat"));
    EXPECT_EQ(rig.Summaries().at(0).m_dwStatus, 1u);

    // A start during the pause resumes: the placed file is not fetched again.
    ASSERT_TRUE(rig.manager->PostCommand(kRestoreCommandResume));
    ASSERT_TRUE(WaitUntil([&] { return rig.transfer.Order().size() == 7; }));
    ASSERT_TRUE(rig.WaitForState(3));
    std::vector<uint32_t> again = rig.transfer.Order();
    again.erase(again.begin(), again.begin() + 4);
    for (uint32_t id : again)
        EXPECT_NE(rig.transfer.Job(id).m_strSourcePath, u"/home/u/a.txt");
    EXPECT_EQ(rig.persist->Values().SessionID, 42u);
    for (uint32_t id : again)
        rig.Complete(id);
    ASSERT_TRUE(rig.WaitForState(0));
    EXPECT_EQ(ReadAll(rig.Destination() + "/home/u/d.txt"), "delta");
    EXPECT_EQ(rig.manager->GetStatisticsSnapshot().m_dwCompletedCount, 4u);
    // A row per start; the resumed start's row carries the first start's time.
    const auto rows = rig.Summaries();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].m_dwStatus, 1u);
    EXPECT_EQ(rows[1].m_dwStatus, 3u);
    EXPECT_EQ(rows[1].m_strRunKey, rows[0].m_strRunKey);
    EXPECT_EQ(rig.Details(rows[1].m_strTimeKey).size(), 4u); // the whole run's
}

// A resumed batch shows, from its start on, the figures shown before its pause, and after a
// restart those the sign-in answered from the resume state: files complete and bytes never fall.
TEST(RestoreManagerTest, AResumedBatchsFiguresNeverFall)
{
    RestoreRig rig;
    std::vector<uint32_t> ids;
    ASSERT_NO_FATAL_FAILURE(StartFourAndPlaceTheFirst(rig, ids));
    ASSERT_TRUE(rig.manager->PostCommand(kRestoreCommandPause));
    ASSERT_TRUE(WaitUntil([&] { return rig.transfer.Broken().size() == 3; }));
    for (size_t i = 1; i < ids.size(); ++i)
        rig.transfer.Report(ids[i], DOWNLOAD_STATUS_STOPPED, 1);
    ASSERT_TRUE(rig.WaitForState(RESTORE_PAUSED));
    const RESTOREOPSTATISTICS paused = rig.manager->GetStatisticsSnapshot();
    ASSERT_EQ(paused.m_dwCompletedCount, 1u);
    ASSERT_GT(paused.m_ullDoneSize, 0u);
    const auto expectNoFall = [&](uint32_t complete, uint64_t done, const char* when) {
        const RESTOREOPSTATISTICS now = rig.manager->GetStatisticsSnapshot();
        EXPECT_GE(now.m_dwCompletedCount, complete) << when;
        EXPECT_GE(now.m_ullDoneSize, done) << when;
        EXPECT_EQ(now.m_dwTotalCount, paused.m_dwTotalCount) << when;
        EXPECT_EQ(now.m_ullTotalSize, paused.m_ullTotalSize) << when;
        return now;
    };

    ASSERT_TRUE(rig.manager->PostCommand(kRestoreCommandResume));
    ASSERT_TRUE(WaitUntil([&] { return rig.transfer.Order().size() == 7; }));
    const RESTOREOPSTATISTICS resumed =
        expectNoFall(paused.m_dwCompletedCount, paused.m_ullDoneSize, "resumed after the pause");
    EXPECT_GE(resumed.m_ullCompressedSize, paused.m_ullCompressedSize);

    // One more placed, then the service stops; started again, it resumes after the sign-in.
    const std::vector<uint32_t> again = rig.transfer.Order();
    rig.Complete(again[4]);
    ASSERT_TRUE(
        WaitUntil([&] { return rig.manager->GetStatisticsSnapshot().m_dwCompletedCount == 2; }));
    rig.manager->ServiceStopping();
    for (size_t i = 5; i < again.size(); ++i)
        rig.transfer.Report(again[i], DOWNLOAD_STATUS_STOPPED);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    rig.manager->ShutDown();
    {
        std::lock_guard<CECMutex> lock(rig.persist->GetPersistLock());
        rig.persist->Values() = CResumeValues();
    }
    rig.persist->ReadRestoreRegister();
    const ResumeCounters signedIn = Util_GetRestorePersistCounters(*rig.persist);
    ASSERT_GE(signedIn.successCount, 1u);
    ASSERT_GT(signedIn.successSize, 0u);
    ASSERT_EQ(rig.manager->StartUp(), 1);
    rig.manager->MarkRestartedBySignIn();
    ASSERT_EQ(rig.manager->StartRestoreJobsForLotOfFiles(u"{G}", u"box"), 1u);
    expectNoFall(signedIn.successCount, signedIn.successSize, "resumed after a restart");
    for (size_t i = 7; i < rig.transfer.Order().size(); ++i)
        rig.Complete(rig.transfer.Order()[i]);
    ASSERT_TRUE(rig.WaitForState(RESTORE_STANDING_BY));
    EXPECT_EQ(rig.manager->GetStatisticsSnapshot().m_dwCompletedCount, 4u);
}

// A ledger a stop left damaged is cut back at the start, and the event log says so once, naming
// the file.
TEST(RestoreManagerTest, ADamagedLedgerIsToldInTheEventLog)
{
    RestoreRig rig;
    rig.RecordAsOwn(rig.m_root.Write("dest/.a.txt.velmo-restore.part", "half"),
                    rig.Destination() + "/a.txt");
    std::ofstream(rig.LedgerPath(), std::ios::binary | std::ios::app) << "garbage";
    const size_t before = rig.events.Records().size();
    rig.Restart();
    const std::vector<std::string> records = rig.events.Records();
    ASSERT_EQ(records.size(), before + 1);
    EXPECT_NE(records.back().find(rig.LedgerPath()), std::string::npos) << records.back();
    EXPECT_NE(records.back().find("7 bytes"), std::string::npos) << records.back();
}

// A file whose placing failed is finished for its batch: the resume after a pause (or a stop)
// does not fetch it again and still counts it failed, as its history row says.
TEST(RestoreManagerTest, AFileThatFailedBeforeAPauseStaysFailedInTheEndCounters)
{
    RestoreRig rig;
    rig.WriteList(ThreeFiles(), ToUtf16(rig.Destination()));
    ASSERT_EQ(rig.manager->StartRestoreJobsForLotOfFiles(u"{G}", u"box"), 1u);
    const std::vector<uint32_t> ids = rig.transfer.Order();
    ASSERT_EQ(ids.size(), 3u);
    const CDownloadJob damaged = rig.transfer.Job(ids[0]);
    ASSERT_EQ(damaged.m_strSourcePath, u"/home/u/a.txt");
    std::ofstream(ToUtf8(damaged.m_strTempPath), std::ios::binary) << "no package";
    rig.transfer.Report(ids[0], DOWNLOAD_STATUS_COMPLETED);
    rig.Complete(ids[1]);
    ASSERT_TRUE(WaitUntil([&] { return rig.manager->GetRestoreJobCount() == 1; }));
    EXPECT_EQ(rig.manager->GetStatisticsSnapshot().m_dwFailedCount, 1u);

    ASSERT_TRUE(rig.manager->PostCommand(kRestoreCommandPause));
    ASSERT_TRUE(WaitUntil([&] { return rig.transfer.Broken().size() == 1; }));
    rig.transfer.Report(ids[2], DOWNLOAD_STATUS_STOPPED, 1);
    ASSERT_TRUE(rig.WaitForState(RESTORE_PAUSED));

    ASSERT_TRUE(rig.manager->PostCommand(kRestoreCommandResume));
    ASSERT_TRUE(WaitUntil([&] { return rig.transfer.Order().size() == 4; }));
    const uint32_t last = rig.transfer.Order().back();
    EXPECT_EQ(rig.transfer.Job(last).m_strSourcePath, u"C:\\Users\\u\\c.txt");
    rig.Complete(last);
    ASSERT_TRUE(rig.WaitForState(RESTORE_STANDING_BY));
    const RESTOREOPSTATISTICS stats = rig.manager->GetStatisticsSnapshot();
    EXPECT_EQ(stats.m_dwCompletedCount, 2u);
    EXPECT_EQ(stats.m_dwFailedCount, 1u);
    EXPECT_FALSE(fs::exists(rig.Destination() + "/home/u/a.txt"));
    const std::vector<CSummaryFileData> rows = rig.Summaries();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].m_dwStatus, 4u);
    size_t failedRows = 0;
    for (const CHistoryFileData& row : rig.Details(rows[1].m_strTimeKey))
        failedRows += row.m_dwResultCode != 0 ? 1 : 0;
    EXPECT_EQ(failedRows, stats.m_dwFailedCount);
}

// A file downloaded before the pause but placed after the paused ones stopped is the batch's
// last result: the batch still ends paused, its resume state kept.
TEST(RestoreManagerTest, AFilePlacedAfterThePausedOnesStoppedKeepsThePause)
{
    RestoreRig rig;
    std::promise<void> placing;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> first{true};
    rig.onTrash = [&] {
        if (first.exchange(false)) {
            placing.set_value();
            released.wait_for(std::chrono::seconds(20));
        }
    };
    rig.WriteList(ThreeFiles(), ToUtf16(rig.Destination()));
    // a.txt is there already, so placing it goes by the trash, where it is held.
    rig.Root().Write("dest/home/u/a.txt", "old");
    ASSERT_EQ(rig.manager->StartRestoreJobsForLotOfFiles(u"{G}", u"box"), 1u);
    const std::vector<uint32_t> ids = rig.transfer.Order();
    ASSERT_EQ(rig.transfer.Job(ids[0]).m_strSourcePath, u"/home/u/a.txt");
    rig.Complete(ids[0]);
    ASSERT_EQ(placing.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);

    ASSERT_TRUE(rig.manager->PostCommand(kRestoreCommandPause));
    ASSERT_TRUE(rig.WaitForState(8));
    // Only the jobs still downloading are broken; the downloaded one is being placed.
    ASSERT_TRUE(WaitUntil([&] { return rig.transfer.Broken().size() == 2; }));
    EXPECT_EQ(rig.transfer.Broken(), (std::vector<uint32_t>{ids[1], ids[2]}));
    rig.transfer.Report(ids[1], DOWNLOAD_STATUS_STOPPED, 1);
    rig.transfer.Report(ids[2], DOWNLOAD_STATUS_STOPPED, 1);
    ASSERT_TRUE(WaitUntil([&] { return rig.manager->GetRestoreJobCount() == 1; }));
    release.set_value();
    ASSERT_TRUE(rig.WaitForState(9));
    EXPECT_EQ(rig.events.States(), (States{1, 2, 3, 8, 9}));
    EXPECT_EQ(ReadAll(rig.Destination() + "/home/u/a.txt"), "alpha\n");
    EXPECT_EQ(rig.RegistryValue(kStatusKey, "Restore"), 2u);
    EXPECT_TRUE(fs::exists(rig.Data() + "/restore_persist.dat"));
}

TEST(RestoreManagerTest, CommandsAndStartsInEveryState)
{
    RestoreRig rig;
    // Nothing to pause or cancel.
    rig.manager->PostCommand(kRestoreCommandPause);
    rig.manager->PostCommand(kRestoreCommandCancel);
    EXPECT_FALSE(rig.manager->PostCommand(7));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(rig.events.States().empty());

    rig.WriteList(ThreeFiles(), ToUtf16(rig.Destination()));
    ASSERT_EQ(rig.manager->StartRestoreJobsForLotOfFiles(u"{G}", u"box"), 1u);
    // A second start during the batch is refused and changes nothing.
    const std::string resume = ReadAll(rig.Data() + "/restore_persist.dat");
    EXPECT_EQ(rig.manager->StartRestoreJobsForLotOfFiles(u"{H}", u"other"), 0u);
    EXPECT_EQ(rig.events.States(), (States{1, 2, 3}));
    EXPECT_EQ(rig.Summaries().size(), 1u);
    EXPECT_EQ(ReadAll(rig.Data() + "/restore_persist.dat"), resume);
    EXPECT_EQ(rig.transfer.Order().size(), 3u);

    // Pause, then cancel the paused batch: it ends at once with a row of its own.
    rig.manager->PostCommand(kRestoreCommandPause);
    for (uint32_t id : rig.transfer.Order()) {
        ASSERT_TRUE(WaitUntil([&] { return rig.transfer.Broken().size() == 3; }));
        rig.transfer.Report(id, DOWNLOAD_STATUS_STOPPED, 1);
    }
    ASSERT_TRUE(rig.WaitForState(9));
    rig.manager->PostCommand(kRestoreCommandCancel);
    ASSERT_TRUE(rig.WaitForState(0));
    EXPECT_EQ(rig.events.States(), (States{1, 2, 3, 8, 9, 6, 7, 0}));
    // The paused row and the cancel's own row.
    const auto rows = rig.Summaries();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].m_dwStatus, 1u);
    EXPECT_EQ(rows[1].m_dwStatus, 2u);
    EXPECT_FALSE(fs::exists(rig.Data() + "/restore_persist.dat"));
    EXPECT_EQ(rig.RegistryValue(kStatusKey, "CurrentStatus"), 0u);
}

TEST(RestoreManagerTest, RunningBackupRefusesAndPausedBackupIsTakenOver)
{
    RestoreRig rig;
    rig.WriteList(ThreeFiles(), ToUtf16(rig.Destination()));
    rig.backupState = 3;
    EXPECT_EQ(rig.manager->StartRestoreJobsForLotOfFiles(u"{G}", u"box"), 0u);
    EXPECT_TRUE(rig.events.States().empty());

    // A paused backup's resume state.
    CBackupPersistHeader header;
    header.CurrentStatus = 1;
    header.Pause = 1;
    ASSERT_EQ(rig.persist->CreateBackupPersistFile(), 1);
    ASSERT_EQ(rig.persist->WriteBackupPersistHeader(header), 1);
    ASSERT_EQ(rig.persist->WriteBackupPersistItem(u"/home/u/sent.txt", u"md5", 5, 1, -2, u"", u"pw",
                                                  u"v", u"", 5, 1),
              1);
    rig.backupState = 9;
    ASSERT_EQ(rig.manager->StartRestoreJobsForLotOfFiles(u"{G}", u"box"), 1u);
    EXPECT_EQ(rig.backupGivenUp.load(), 1);
    EXPECT_FALSE(fs::exists(rig.Data() + "/backup_persist.dat"));
    CBackupFileInfoItem item;
    item.m_strFullPath = u"/home/u/sent.txt";
    EXPECT_EQ(rig.persist->FindBackupPersistItem(item), 0);
    ASSERT_EQ(rig.events.Records().size(), 1u);
    EXPECT_EQ(rig.RegistryValue(kStatusKey, "CurrentStatus"), 2u);
}

// The control interface's start moves its checked list over the restore list only when the
// batch is accepted: a refused one leaves the list an interrupted restore resumes from.
TEST(RestoreManagerTest, CheckedListReplacesTheRestoreListOnlyWhenAccepted)
{
    RestoreRig rig;
    const std::string listPath = rig.persist->RestoreListPath();
    const std::string checked = rig.Data() + "/checked-list";
    rig.WriteList({{u"/home/u/old.txt", "old"}}, ToUtf16(rig.Destination()));
    const std::string oldList = ReadAll(listPath);
    rig.WriteList(ThreeFiles(), ToUtf16(rig.Destination()));
    const std::string newList = ReadAll(listPath);
    ASSERT_NE(oldList, newList);
    const auto putBack = [&] {
        fs::rename(listPath, checked);
        framedbytes::WriteFile(listPath, framedbytes::Bytes(oldList.begin(), oldList.end()));
    };
    putBack();

    // A running backup refuses: both files stay as they were, and nothing is announced.
    rig.backupState = 3;
    EXPECT_EQ(rig.manager->StartRestoreFromList(checked, u"{G}", u"box", 0), 0u);
    EXPECT_EQ(ReadAll(listPath), oldList);
    EXPECT_EQ(ReadAll(checked), newList);
    EXPECT_TRUE(rig.events.States().empty());

    // Accepted: the checked list is the restore list and its batch runs.
    rig.backupState = 0;
    ASSERT_EQ(rig.manager->StartRestoreFromList(checked, u"{G}", u"box", 0), 1u);
    EXPECT_FALSE(fs::exists(checked));
    EXPECT_EQ(ReadAll(listPath), newList);
    EXPECT_TRUE(WaitUntil([&] { return rig.transfer.Order().size() == 3u; }));

    // A second batch while this one runs is refused and leaves the running batch's list.
    rig.WriteList({{u"/home/u/other.txt", "other"}}, ToUtf16(rig.Destination()));
    const std::string otherList = ReadAll(listPath);
    fs::rename(listPath, checked);
    framedbytes::WriteFile(listPath, framedbytes::Bytes(newList.begin(), newList.end()));
    EXPECT_EQ(rig.manager->StartRestoreFromList(checked, u"{G}", u"box", 0), 0u);
    EXPECT_EQ(ReadAll(listPath), newList);
    EXPECT_EQ(ReadAll(checked), otherList);
}

// Once the service's stop began, a start or resume asked for before it (a bus call still
// queued, a sign-in's restart) starts nothing: the paused batch and its list stay for the next
// start of the service.
TEST(RestoreManagerTest, NothingStartsOrResumesOnceTheServiceStopBegan)
{
    RestoreRig rig;
    rig.WriteList(ThreeFiles(), ToUtf16(rig.Destination()));
    ASSERT_EQ(rig.manager->StartRestoreJobsForLotOfFiles(u"{G}", u"box"), 1u);
    const std::vector<uint32_t> ids = rig.transfer.Order();
    ASSERT_EQ(ids.size(), 3u);
    ASSERT_TRUE(rig.manager->PostCommand(kRestoreCommandPause));
    ASSERT_TRUE(WaitUntil([&] { return rig.transfer.Broken().size() == 3; }));
    for (uint32_t id : ids)
        rig.transfer.Report(id, DOWNLOAD_STATUS_STOPPED, 1);
    ASSERT_TRUE(rig.WaitForState(RESTORE_PAUSED));
    const std::string listPath = rig.persist->RestoreListPath();
    const std::string list = ReadAll(listPath);
    const size_t states = rig.events.States().size();

    rig.manager->ServiceStopping();
    ASSERT_TRUE(rig.manager->PostCommand(kRestoreCommandResume));
    const std::string checked = rig.Data() + "/checked-list";
    fs::copy_file(listPath, checked);
    EXPECT_EQ(rig.manager->StartRestoreFromList(checked, u"{G}", u"box", 0), 0u);
    EXPECT_EQ(rig.manager->StartRestoreJobsForLotOfFiles(u"{G}", u"box"), 0u);
    // The resume command's turn: a resumed batch would hand its three jobs out again.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (rig.transfer.Order().size() == 3u && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(rig.transfer.Order().size(), 3u) << "nothing handed out";
    EXPECT_EQ(rig.manager->GetRestoreStatus(), RESTORE_PAUSED);
    EXPECT_EQ(rig.events.States().size(), states) << "nothing announced";
    EXPECT_EQ(rig.RegistryValue(kStatusKey, "CurrentStatus"), 2u);
    EXPECT_EQ(ReadAll(listPath), list);
    EXPECT_TRUE(fs::exists(checked));
}

TEST(RestoreManagerTest, StartWithoutSessionOrListFailsCleanly)
{
    RestoreRig rig;
    // No list.
    EXPECT_EQ(rig.manager->StartRestoreJobsForLotOfFiles(u"{G}", u"box"), 0u);
    EXPECT_EQ(rig.events.States(), (States{1, 5, 0}));
    // A transfer side that refuses every job (no session in the resume state).
    rig.WriteList(ThreeFiles(), ToUtf16(rig.Destination()));
    rig.transfer.SetRefuse(true);
    EXPECT_EQ(rig.manager->StartRestoreJobsForLotOfFiles(u"{G}", u"box"), 0u);
    EXPECT_EQ(rig.events.States(), (States{1, 5, 0, 1, 5, 0}));
    EXPECT_TRUE(rig.manager->IsRestoreJobTableEmpty());
}

// Files "/f/000.txt" on, listed last first.
std::vector<ListedFile> NumberedFiles(int count)
{
    std::vector<ListedFile> files;
    for (int i = count - 1; i >= 0; --i) {
        char name[32];
        std::snprintf(name, sizeof name, "/f/%03d.txt", i);
        files.push_back({ToUtf16(name), "x"});
    }
    return files;
}

constexpr size_t kWindow = CRestoreManager::kWakeJobCount + 1;

// Restores count numbered files, each downloaded as soon as it is asked for, to the batch's end.
void RestoreAllAtOnce(RestoreRig& rig, size_t count)
{
    rig.WriteList(NumberedFiles(static_cast<int>(count)), ToUtf16(rig.Destination()));
    ASSERT_EQ(rig.manager->StartRestoreJobsForLotOfFiles(u"{G}", u"box"), 1u);
    for (uint32_t id : rig.transfer.Order())
        rig.Complete(id);
    ASSERT_TRUE(rig.WaitForState(0));
}

// The name of the file an open descriptor stands for.
std::string NameOfFd(int fd)
{
    return fs::read_symlink("/proc/self/fd/" + std::to_string(fd)).filename().string();
}

// A long list goes out in a window: 101 jobs of the batch in flight at most, the next one when a
// finished job leaves 100 or fewer, in the list's order, and the batch ends after its last file.
TEST(RestoreManagerTest, ALongListGoesOutInAWindowInListOrder)
{
    RestoreRig rig;
    rig.WriteList(NumberedFiles(250), ToUtf16(rig.Destination()));
    auto start = std::async(std::launch::async, [&] {
        return rig.manager->StartRestoreJobsForLotOfFiles(u"{G}", u"box");
    });
    ASSERT_TRUE(WaitUntil([&] { return rig.transfer.Order().size() >= kWindow; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(rig.transfer.Order().size(), kWindow);
    rig.transfer.Report(rig.transfer.Order()[0], DOWNLOAD_STATUS_FAILED, 2);
    ASSERT_TRUE(WaitUntil([&] { return rig.transfer.Order().size() == kWindow + 1; }));

    ASSERT_TRUE(WaitUntil([&] {
        for (uint32_t id : rig.transfer.Held())
            rig.transfer.Report(id, DOWNLOAD_STATUS_FAILED, 2);
        return rig.events.Last() == 0;
    }));
    EXPECT_EQ(start.get(), 1u);
    EXPECT_EQ(rig.events.States(), (States{1, 2, 3, 5, 0}));
    EXPECT_EQ(rig.transfer.MostHeld(), kWindow);
    const std::vector<std::u16string> paths = rig.transfer.Paths();
    ASSERT_EQ(paths.size(), 250u);
    EXPECT_EQ(paths.front(), u"/f/000.txt");
    EXPECT_TRUE(std::is_sorted(paths.begin(), paths.end()));
    const RESTOREOPSTATISTICS stats = rig.manager->GetStatisticsSnapshot();
    EXPECT_EQ(stats.m_dwTotalCount, 250u);
    EXPECT_EQ(stats.m_dwFailedCount, 250u);
}

// Placed files share their folder's sync: each file's data are durable, by its own sync, before
// it is in place, and a file counts as restored only once a later sync made its name durable.
TEST(RestoreManagerTest, PlacedFilesShareFolderSyncsAndCountOnlyOnceDurable)
{
    constexpr size_t kFiles = 12;
    RestoreRig* rig = nullptr;
    std::map<std::string, int> dataSynced; // syncs of each new file, by target name
    std::set<std::string> namesSynced;     // targets in place at a folder's sync
    size_t syncs = 0, folderSyncs = 0;
    const auto newFiles = [&] {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(rig->Destination() + "/f")) {
            const std::string name = entry.path().filename().string();
            if (name.size() > 5 && name.compare(name.size() - 5, 5, ".part") == 0)
                names.insert(name.substr(1, name.find(".txt.") + 3));
        }
        return names;
    };
    // Any sync: files in place must have had their data synced before; then what it covers.
    const auto sync = [&](const std::string& newData, bool names) {
        // Every file counted so far had its name made durable by an earlier sync.
        EXPECT_LE(rig->manager->GetStatisticsSnapshot().m_dwCompletedCount, namesSynced.size());
        for (const auto& entry : fs::directory_iterator(rig->Destination() + "/f")) {
            const std::string name = entry.path().filename().string();
            // Hidden new files and downloaded packages are not in place; only targets are.
            if (name[0] == '.' || name.size() < 4 || name.compare(name.size() - 4, 4, ".txt") != 0)
                continue;
            EXPECT_EQ(dataSynced.count(name), 1u) << name << " placed before its data's sync";
            if (names)
                namesSynced.insert(name);
        }
        if (!newData.empty())
            ++dataSynced[newData];
        // The first sync holds on until the other files are unpacked (their new files are there,
        // and a moment more to hand them on): they share the next folder syncs.
        if (syncs++ == 0) {
            EXPECT_TRUE(WaitUntil([&] { return newFiles().size() == kFiles; }));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return 0;
    };
    PlacingSyncs placing;
    placing.file = [&](int fd) {
        const std::string name = NameOfFd(fd);
        return sync(name.substr(1, name.find(".txt.") + 3), false);
    };
    placing.folder = [&](int) {
        ++folderSyncs;
        return sync({}, true);
    };
    RestoreRig restore(0, placing);
    rig = &restore;
    ASSERT_NO_FATAL_FAILURE(RestoreAllAtOnce(restore, kFiles));
    EXPECT_EQ(restore.manager->GetStatisticsSnapshot().m_dwCompletedCount, kFiles);
    EXPECT_EQ(namesSynced.size(), kFiles);
    EXPECT_EQ(dataSynced.size(), kFiles);
    for (const auto& [name, count] : dataSynced)
        EXPECT_EQ(count, 1) << name;
    // The first file's folder, then one for the rest; a file handed on late costs one more.
    EXPECT_LT(folderSyncs, kFiles / 2);
    EXPECT_EQ(ReadAll(restore.Destination() + "/f/011.txt"), "x");
}

// A sync that fails fails the files it was to make durable: a file's own, that file; its
// folder's, the files placed there since its last sync. They count as failed, as their history
// rows say, and none counts as restored.
TEST(RestoreManagerTest, AFailedSyncCountsItsFilesFailed)
{
    constexpr size_t kFiles = 12;
    for (const bool folderFails : {false, true}) {
        SCOPED_TRACE(folderFails);
        RestoreRig* rig = nullptr;
        std::set<std::string> failed; // targets whose sync failed
        std::mutex lock;
        PlacingSyncs placing;
        placing.file = [&](int fd) {
            const std::string name = NameOfFd(fd);
            if (folderFails || name.rfind(".003.txt.", 0) != 0)
                return 0;
            std::lock_guard<std::mutex> guard(lock);
            failed.insert("003.txt");
            errno = EIO;
            return -1;
        };
        placing.folder = [&](int) {
            std::lock_guard<std::mutex> guard(lock);
            if (!folderFails || !failed.empty())
                return 0;
            // The first folder sync fails: all that is in place is its batch's (a later file's
            // package or temporary file downloading beside the targets is not placed).
            for (const auto& entry : fs::directory_iterator(rig->Destination() + "/f")) {
                const std::string name = entry.path().filename().string();
                if (name[0] != '.' && name.size() == 7 && name.ends_with(".txt"))
                    failed.insert(name);
            }
            errno = EIO;
            return -1;
        };
        RestoreRig restore(0, placing);
        rig = &restore;
        ASSERT_NO_FATAL_FAILURE(RestoreAllAtOnce(restore, kFiles));
        ASSERT_FALSE(failed.empty());
        const RESTOREOPSTATISTICS stats = restore.manager->GetStatisticsSnapshot();
        EXPECT_EQ(stats.m_dwFailedCount, failed.size());
        EXPECT_EQ(stats.m_dwCompletedCount, kFiles - failed.size());
        const std::vector<CSummaryFileData> rows = restore.Summaries();
        ASSERT_EQ(rows.size(), 1u);
        std::set<std::string> failedRows;
        for (const CHistoryFileData& row : restore.Details(rows[0].m_strTimeKey))
            if (row.m_dwResultCode != 0)
                failedRows.insert(ToUtf8(row.m_strFileName));
        EXPECT_EQ(failedRows, failed);
        // A file's failed sync leaves its old file (here none); a folder's leaves them placed.
        EXPECT_EQ(fs::exists(restore.Destination() + "/f/003.txt"), folderFails);
    }
}

// Syncs of placed files that hold on until released: downloaded files wait to be placed.
struct HeldSyncs {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> syncs{0};

    PlacingSyncs Syncs()
    {
        const auto held = [this](int) {
            ++syncs;
            released.wait_for(std::chrono::seconds(60));
            return 0;
        };
        return PlacingSyncs{held, held};
    }
    void Release() { release.set_value(); }
};

// Downloaded files leave the window while they wait for placing and its syncs: with the first
// sync held up, the next files still go out, and none counts as restored before a sync.
TEST(RestoreManagerTest, DownloadsGoOnWhileDownloadedFilesWaitForTheirSync)
{
    HeldSyncs held;
    RestoreRig rig(0, held.Syncs());
    rig.WriteList(NumberedFiles(250), ToUtf16(rig.Destination()));
    auto start = std::async(std::launch::async, [&] {
        return rig.manager->StartRestoreJobsForLotOfFiles(u"{G}", u"box");
    });
    ASSERT_TRUE(WaitUntil([&] { return rig.transfer.Order().size() >= kWindow; }));
    const std::vector<uint32_t> first = rig.transfer.Order();
    constexpr size_t kDownloaded = 10;
    for (size_t i = 0; i < kDownloaded; ++i)
        rig.Complete(first[i]);
    ASSERT_TRUE(WaitUntil([&] { return held.syncs.load() > 0; }));
    EXPECT_TRUE(WaitUntil([&] { return rig.transfer.Order().size() == kWindow + kDownloaded; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(rig.transfer.Order().size(), kWindow + kDownloaded);
    EXPECT_EQ(rig.transfer.MostHeld(), kWindow);
    EXPECT_EQ(rig.manager->GetStatisticsSnapshot().m_dwCompletedCount, 0u);

    held.Release();
    ASSERT_TRUE(WaitUntil([&] {
        for (uint32_t id : rig.transfer.Held())
            rig.transfer.Report(id, DOWNLOAD_STATUS_FAILED, 2);
        return rig.events.Last() == 0;
    }));
    EXPECT_EQ(start.get(), 1u);
    EXPECT_EQ(rig.transfer.MostHeld(), kWindow);
    const RESTOREOPSTATISTICS stats = rig.manager->GetStatisticsSnapshot();
    EXPECT_EQ(stats.m_dwCompletedCount, kDownloaded);
    EXPECT_EQ(stats.m_dwFailedCount, 250u - kDownloaded);
    EXPECT_EQ(ReadAll(rig.Destination() + "/f/000.txt"), "x");
}

// A downloaded file leaves the transfer side and waits for its placing before the batch counts
// it: the done sizes keep it meanwhile, and neither falls as the next file starts or fails.
TEST(RestoreManagerTest, DoneSizesNeverFallWhileDownloadedFilesWaitToBePlaced)
{
    HeldSyncs held;
    RestoreRig rig(0, held.Syncs());
    rig.WriteList({{u"/a/one.bin", std::string(5000, '1')}, {u"/a/two.bin", "22"}},
                  ToUtf16(rig.Destination()));
    ASSERT_EQ(rig.manager->StartRestoreJobsForLotOfFiles(u"{G}", u"box"), 1u);
    const std::vector<uint32_t> ids = rig.transfer.Order();
    ASSERT_EQ(ids.size(), 2u);
    CDownloadJob one = rig.transfer.Job(ids[0]);
    CDownloadJob two = rig.transfer.Job(ids[1]);
    const auto shown = [&](CDownloadJob job) {
        rig.manager->RestoreJobCallBack(job);
        EXPECT_TRUE(WaitUntil([&] {
            return rig.manager->GetStatisticsSnapshot().m_strCurrentFilePath == job.m_strSourcePath;
        }));
        return rig.manager->GetStatisticsSnapshot();
    };

    one.m_nStatus = DOWNLOAD_STATUS_RUNNING;
    one.m_dwDoneBytes = one.m_dwFileSize;
    rig.transfer.SetRunning({one});
    const RESTOREOPSTATISTICS received = shown(one);
    EXPECT_EQ(received.m_ullDoneSize, 5000u);
    EXPECT_EQ(received.m_ullCompressedSize, one.m_dwFileSize);

    // Downloaded and held at its placing's sync, while the second file starts.
    two.m_nStatus = DOWNLOAD_STATUS_STARTING;
    rig.transfer.SetRunning({two});
    rig.Complete(ids[0]);
    ASSERT_TRUE(WaitUntil([&] { return held.syncs.load() > 0; }));
    RESTOREOPSTATISTICS waiting = shown(two);
    EXPECT_EQ(waiting.m_ullDoneSize, received.m_ullDoneSize);
    EXPECT_EQ(waiting.m_ullCompressedSize, received.m_ullCompressedSize);
    EXPECT_EQ(waiting.m_dwCompletedCount, 0u);

    // Half of the second file shown, then it fails: what was shown stays.
    two.m_nStatus = DOWNLOAD_STATUS_RUNNING;
    two.m_dwDoneBytes = two.m_dwFileSize / 2;
    rig.transfer.SetRunning({two});
    rig.manager->RestoreJobCallBack(two);
    ASSERT_TRUE(WaitUntil([&] {
        return rig.manager->GetStatisticsSnapshot().m_ullCompressedSize ==
               waiting.m_ullCompressedSize + two.m_dwDoneBytes;
    }));
    const RESTOREOPSTATISTICS half = rig.manager->GetStatisticsSnapshot();
    rig.transfer.SetRunning({});
    rig.transfer.Report(ids[1], DOWNLOAD_STATUS_FAILED, 2);
    ASSERT_TRUE(
        WaitUntil([&] { return rig.manager->GetStatisticsSnapshot().m_dwFailedCount == 1; }));
    EXPECT_GE(rig.manager->GetStatisticsSnapshot().m_ullDoneSize, half.m_ullDoneSize);
    EXPECT_GE(rig.manager->GetStatisticsSnapshot().m_ullCompressedSize, half.m_ullCompressedSize);

    held.Release();
    ASSERT_TRUE(rig.WaitForState(0));
    const RESTOREOPSTATISTICS end = rig.manager->GetStatisticsSnapshot();
    EXPECT_EQ(end.m_dwCompletedCount, 1u);
    EXPECT_GE(end.m_ullDoneSize, half.m_ullDoneSize);
}

// A pause stops the hand-out: the jobs in flight are broken, the files never handed out count as
// stopped with them, and the resume fetches all but the placed files, again in a window.
TEST(RestoreManagerTest, APauseStopsTheHandOutAndTheResumeFetchesTheRest)
{
    RestoreRig rig;
    rig.WriteList(NumberedFiles(250), ToUtf16(rig.Destination()));
    auto start = std::async(std::launch::async, [&] {
        return rig.manager->StartRestoreJobsForLotOfFiles(u"{G}", u"box");
    });
    ASSERT_TRUE(WaitUntil([&] { return rig.transfer.Order().size() >= kWindow; }));
    const std::vector<uint32_t> ids = rig.transfer.Order();
    rig.Complete(ids[0]);
    rig.Complete(ids[1]);
    ASSERT_TRUE(WaitUntil([&] { return rig.transfer.Order().size() == kWindow + 2; }));

    ASSERT_TRUE(rig.manager->PostCommand(kRestoreCommandPause));
    EXPECT_EQ(start.get(), 1u);
    ASSERT_TRUE(rig.WaitForState(RESTORE_PAUSING));
    ASSERT_TRUE(WaitUntil([&] { return rig.transfer.Broken().size() == kWindow; }));
    for (uint32_t id : rig.transfer.Held())
        rig.transfer.Report(id, DOWNLOAD_STATUS_STOPPED, 1);
    ASSERT_TRUE(rig.WaitForState(RESTORE_PAUSED));
    EXPECT_EQ(rig.transfer.Order().size(), kWindow + 2);
    RESTOREOPSTATISTICS stats = rig.manager->GetStatisticsSnapshot();
    EXPECT_EQ(stats.m_dwTotalCount, 250u);
    EXPECT_EQ(stats.m_dwCompletedCount, 2u);
    EXPECT_EQ(stats.m_dwStoppedCount, 248u);

    ASSERT_TRUE(rig.manager->PostCommand(kRestoreCommandResume));
    ASSERT_TRUE(WaitUntil([&] { return rig.transfer.Order().size() >= 2 * kWindow + 2; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::vector<std::u16string> paths = rig.transfer.Paths();
    ASSERT_EQ(paths.size(), 2 * kWindow + 2);
    EXPECT_EQ(paths[kWindow + 2], u"/f/002.txt");

    // A cancel ends the resumed batch while its window is out.
    ASSERT_TRUE(rig.manager->PostCommand(kRestoreCommandCancel));
    ASSERT_TRUE(WaitUntil([&] { return rig.transfer.Dequeued().size() == kWindow; }));
    for (uint32_t id : rig.transfer.Held())
        rig.transfer.Report(id, DOWNLOAD_STATUS_STOPPED, 7);
    ASSERT_TRUE(rig.WaitForState(RESTORE_STANDING_BY));
    EXPECT_EQ(rig.events.States(), (States{1, 2, 3, 8, 9, 1, 2, 3, 6, 7, 0}));
    EXPECT_EQ(rig.transfer.Order().size(), 2 * kWindow + 2);
}

// A cancel from the control interface's own thread (the path question's answer) while the start
// hands out: nothing more goes out, and the batch ends cancelled once the jobs in flight report.
TEST(RestoreManagerTest, ACancelWhileTheStartHandsOutEndsTheBatchCancelled)
{
    RestoreRig rig;
    rig.WriteList(NumberedFiles(250), ToUtf16(rig.Destination()));
    auto start = std::async(std::launch::async, [&] {
        return rig.manager->StartRestoreJobsForLotOfFiles(u"{G}", u"box");
    });
    ASSERT_TRUE(WaitUntil([&] { return rig.transfer.Order().size() >= kWindow; }));
    rig.manager->AnswerPathQuestion(2);
    EXPECT_EQ(start.get(), 1u);
    ASSERT_TRUE(rig.WaitForState(RESTORE_CANCELLING));
    ASSERT_TRUE(WaitUntil([&] { return rig.transfer.Dequeued().size() >= kWindow; }));
    for (uint32_t id : rig.transfer.Held())
        rig.transfer.Report(id, DOWNLOAD_STATUS_STOPPED, 7);
    ASSERT_TRUE(rig.WaitForState(RESTORE_STANDING_BY));
    EXPECT_EQ(rig.events.States(), (States{1, 2, 3, 6, 7, 0}));
    EXPECT_EQ(rig.transfer.Order().size(), kWindow);
    EXPECT_EQ(rig.manager->GetStatisticsSnapshot().m_dwStoppedCount, 250u);
}

TEST(RestoreManagerTest, PauseEndsAStartWaitingForRoom)
{
    RestoreRig rig;
    rig.WriteList(ThreeFiles(), ToUtf16(rig.Destination()));
    rig.transfer.SetCapacity(1);
    auto start = std::async(std::launch::async, [&] {
        return rig.manager->StartRestoreJobsForLotOfFiles(u"{G}", u"box");
    });
    ASSERT_TRUE(WaitUntil([&] { return rig.transfer.Order().size() == 1; }));
    rig.manager->PostCommand(kRestoreCommandPause);
    EXPECT_EQ(start.get(), 1u);
    ASSERT_TRUE(rig.WaitForState(8));
    ASSERT_TRUE(WaitUntil([&] { return rig.transfer.Broken().size() == 1; }));
    rig.transfer.Report(rig.transfer.Order()[0], DOWNLOAD_STATUS_STOPPED, 1);
    ASSERT_TRUE(rig.WaitForState(9));
}

// The control interface's start answers at once while its jobs still wait for room in the
// transfer queue; while it waits, another start is refused and a stop ends the wait.
TEST(RestoreManagerTest, AControlStartAnswersWhileItsJobsWaitForRoom)
{
    for (const bool stopByShutDown : {false, true}) {
        SCOPED_TRACE(stopByShutDown ? "shut down" : "cancel");
        RestoreRig rig;
        const std::string checked = rig.Data() + "/checked-list";
        rig.WriteList(ThreeFiles(), ToUtf16(rig.Destination()));
        fs::rename(rig.persist->RestoreListPath(), checked);
        rig.transfer.SetCapacity(1);
        auto start = std::async(std::launch::async, [&] {
            return rig.manager->StartRestoreFromList(checked, u"{G}", u"box", 0);
        });
        if (start.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            rig.manager->PostCommand(kRestoreCommandCancel); // lets the test end
            FAIL() << "the start waited for room before answering";
        }
        ASSERT_TRUE(WaitUntil([&] { return rig.transfer.Order().size() == 1; }));
        rig.WriteList(ThreeFiles(), ToUtf16(rig.Destination()));
        fs::rename(rig.persist->RestoreListPath(), checked);
        EXPECT_EQ(rig.manager->StartRestoreFromList(checked, u"{G}", u"box", 0), 0u);
        EXPECT_TRUE(fs::exists(checked));
        if (stopByShutDown) {
            rig.manager->ShutDown();
        } else {
            rig.manager->PostCommand(kRestoreCommandCancel);
            ASSERT_TRUE(rig.WaitForState(RESTORE_CANCELLING));
        }
        EXPECT_EQ(start.get(), 1u);
        EXPECT_EQ(rig.transfer.Order().size(), 1u);
    }
}

// A resume after the service stopped: what the stopped run left beside a target goes before
// anything is fetched again, even where the fetch then fails; a file the stopped run had put in
// place already stays as it is, nothing of it going to the trash a second time.
TEST(RestoreManagerTest, AResumeClearsWhatTheStoppedRunLeftAndPlacesNothingTwice)
{
    RestoreRig rig;
    rig.WriteList(ThreeFiles(), ToUtf16(rig.Destination()));
    ASSERT_EQ(rig.manager->StartRestoreJobsForLotOfFiles(u"{G}", u"box"), 1u);
    ASSERT_EQ(rig.transfer.Order().size(), 3u);
    // It stopped with a's file in place but not yet recorded, and b's new file half written
    // and recorded as the service's own.
    rig.manager->ShutDown();
    const std::string a = rig.Destination() + "/home/u/a.txt";
    const std::string part = rig.Destination() + "/home/u/docs/.b.txt.velmo-restore.part";
    std::ofstream(a) << "alpha\n";
    std::ofstream(part) << "bbb";
    rig.RecordAsOwn(part, rig.Destination() + "/home/u/docs/b.txt");

    ASSERT_EQ(rig.manager->StartUp(), 1);
    rig.manager->MarkRestartedBySignIn();
    ASSERT_EQ(rig.manager->StartRestoreJobsForLotOfFiles(u"{G}", u"box"), 1u);
    EXPECT_FALSE(fs::exists(part));
    std::vector<uint32_t> ids = rig.transfer.Order();
    ASSERT_EQ(ids.size(), 6u);
    ids.erase(ids.begin(), ids.begin() + 3);
    for (uint32_t id : ids) {
        if (rig.transfer.Job(id).m_strSourcePath == u"/home/u/a.txt")
            rig.Complete(id);
        else
            rig.transfer.Report(id, DOWNLOAD_STATUS_FAILED, 2);
    }
    ASSERT_TRUE(rig.WaitForState(0));
    EXPECT_EQ(ReadAll(a), "alpha\n");
    EXPECT_EQ(rig.manager->GetStatisticsSnapshot().m_dwCompletedCount, 1u);
    EXPECT_FALSE(fs::exists(rig.Root().Path() + "/.local/share/Trash"));
    EXPECT_FALSE(fs::exists(part));
}

// A file that no trash takes (another user made the trash folder at the top of its file system
// first) stays where it is: its restore fails with its own history row, the event log names it
// and says why, and the rest of the restore goes on, a replaced file going to the trash.
TEST(RestoreManagerTest, AFileNoTrashTakesStaysAndFailsAloneWithItsRowAndAnEventRecord)
{
    RUN_IN_OWN_MOUNT_NAMESPACE([] {
        RestoreRig rig;
        const std::string docs = rig.Destination() + "/home/u/docs";
        fs::create_directories(docs);
        const TmpfsMount mounted(docs, "1m");
        if (!mounted.Mounted())
            MountsRefusedInChild();
        const std::string foreign = docs + "/.Trash-" + std::to_string(geteuid());
        fs::create_directories(foreign);
        ASSERT_EQ(chown(foreign.c_str(), 4242, 4242), 0);
        const std::string a = rig.Destination() + "/home/u/a.txt";
        const std::string b = docs + "/b.txt";
        std::ofstream(a) << "older a\n";
        std::ofstream(b) << "mine\n";
        rig.WriteList(ThreeFiles(), ToUtf16(rig.Destination()));
        ASSERT_EQ(rig.manager->StartRestoreJobsForLotOfFiles(u"{G}", u"box"), 1u);
        ASSERT_EQ(rig.transfer.Order().size(), 3u);
        for (uint32_t id : rig.transfer.Order())
            rig.Complete(id);
        ASSERT_TRUE(rig.WaitForState(0));
        const auto stats = rig.manager->GetStatisticsSnapshot();
        EXPECT_EQ(stats.m_dwCompletedCount, 2u);
        EXPECT_EQ(stats.m_dwFailedCount, 1u);
        EXPECT_EQ(ReadAll(b), "mine\n");
        EXPECT_EQ(ReadAll(a), "alpha\n");
        EXPECT_EQ(ReadAll(rig.Root().Path() + "/.local/share/Trash/files/a.txt"), "older a\n");
        EXPECT_TRUE(fs::is_empty(foreign));
        const auto records = rig.events.Records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_NE(records[0].find(b + " "), std::string::npos) << records[0];
        EXPECT_NE(records[0].find(foreign + " belongs to user 4242"), std::string::npos)
            << records[0];
        const auto rows = rig.Summaries();
        ASSERT_EQ(rows.size(), 1u);
        std::map<std::u16string, uint32_t> codes;
        for (const CHistoryFileData& row : rig.Details(rows[0].m_strTimeKey))
            codes[row.m_strFileName] = row.m_dwResultCode;
        const std::map<std::u16string, uint32_t> expected{
            {u"a.txt", 0}, {u"b.txt", kRestoreDetailFailed}, {u"c.txt", 0}};
        EXPECT_EQ(codes, expected);
    });
}

// A service stopped right after a file was exchanged into its place, its run then cancelled
// before it resumed (a paused run stays paused after a restart): the old file that lay under the
// restore's own name goes to the trash before the batch is gone, and no file is left hidden
// beside its target.
TEST(RestoreManagerTest, ACancelAfterAStopAtTheExchangeLeavesNoFileHidden)
{
    RestoreRig rig;
    rig.WriteList(ThreeFiles(), ToUtf16(rig.Destination()));
    const std::string a = rig.Destination() + "/home/u/a.txt";
    rig.m_root.Write("dest/home/u/a.txt", "older a\n");
    ASSERT_EQ(rig.manager->StartRestoreJobsForLotOfFiles(u"{G}", u"box"), 1u);
    rig.manager->ShutDown();
    // a.txt's placing, stopped by a kill right after its exchange, in a process of its own.
    const std::string source = rig.m_root.Write("pkg-src/a.txt", "alpha\n");
    const std::string zip = rig.m_root.Path() + "/a.zip";
    ASSERT_EQ(std::system(("zip -q -j -P pw '" + zip + "' '" + source + "'").c_str()), 0);
    const std::string bytes = ReadAll(zip);
    PlacingLedger ledger(rig.LedgerPath());
    PlacingRequest request;
    request.root = ToUtf16(rig.Destination());
    request.caller = geteuid();
    request.targetPath = ToUtf16(a);
    request.tempPath = ToUtf16(a + ".0000abcd.Velmo");
    request.package = std::make_shared<const std::vector<uint8_t>>(bytes.begin(), bytes.end());
    request.signature = ToUtf16(Md5sum(source));
    request.zipPassword = u"pw";
    request.fileSize = 6;
    request.homeOf = [&rig](uint32_t) { return rig.Root().Path(); };
    request.ledger = &ledger;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        Util_SetPlacingPointHook([](PlacingPoint point) {
            if (point == PlacingPoint::Exchanged)
                kill(getpid(), SIGKILL);
        });
        Util_PlaceRestoredFile(request);
        _exit(1);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    const std::string part = rig.Destination() + "/home/u/.a.txt.velmo-restore.part";
    ASSERT_EQ(ReadAll(part), "older a\n");

    rig.Restart();
    rig.manager->MarkRestartedBySignIn();
    rig.manager->CancelRestoreOperation();
    ASSERT_TRUE(rig.WaitForState(0));
    EXPECT_FALSE(fs::exists(part));
    EXPECT_EQ(ReadAll(a), "alpha\n");
    EXPECT_EQ(ReadAll(rig.Root().Path() + "/.local/share/Trash/files/a.txt"), "older a\n");
    EXPECT_FALSE(fs::exists(rig.LedgerPath()));
}

// On a file system that takes no owner (as FAT shows every file as its mount's), files are
// placed keeping the owner it gives them, and the event log says so once for that file system.
TEST(RestoreManagerTest, OnAFileSystemThatTakesNoOwnerFilesArePlacedAndTheEventLogSaysSo)
{
    if (const std::string missing = FuseMissing(); !missing.empty())
        GTEST_SKIP() << missing;
    RUN_IN_OWN_MOUNT_NAMESPACE([] {
        RestoreRig rig;
        const std::string backing = rig.Root().Path() + "/backing";
        fs::create_directories(backing);
        const TestFsMount mounted(backing, rig.Destination(),
                                  {"--no-rename-flags", "--no-chown", "--no-link",
                                   "--owner=1000:1000"});
        if (!mounted.Mounted())
            MountsRefusedInChild();
        rig.WriteList(ThreeFiles(), ToUtf16(rig.Destination()));
        ASSERT_EQ(rig.manager->StartRestoreJobsForLotOfFiles(u"{G}", u"box"), 1u);
        for (uint32_t id : rig.transfer.Order())
            rig.Complete(id);
        ASSERT_TRUE(rig.WaitForState(0));
        EXPECT_EQ(rig.manager->GetStatisticsSnapshot().m_dwCompletedCount, 3u);
        EXPECT_EQ(ReadAll(rig.Destination() + "/home/u/a.txt"), "alpha\n");
        const auto records = rig.events.Records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_NE(records[0].find("keep the owner that file system gives them: its file system "
                                  "takes no owner"),
                  std::string::npos)
            << records[0];
    });
}

// A stop after a file's history row but before its finished resume item: the resumed run
// places the file again, and the run's history still lists it once and counts each file once.
TEST(RestoreManagerTest, AFileRecordedBeforeAStopKeepsOneHistoryRowWhenTheResumePlacesItAgain)
{
    RestoreRig rig;
    rig.WriteList(ThreeFiles(), ToUtf16(rig.Destination()));
    ASSERT_EQ(rig.manager->StartRestoreJobsForLotOfFiles(u"{G}", u"box"), 1u);
    const std::vector<uint32_t> first = rig.transfer.Order();
    ASSERT_EQ(first.size(), 3u);
    const std::string resumePath = rig.Data() + "/restore_persist.dat";
    const std::string beforeA = ReadAll(resumePath);
    uint32_t a = 0;
    for (uint32_t id : first)
        if (rig.transfer.Job(id).m_strSourcePath == u"/home/u/a.txt")
            a = id;
    rig.Complete(a);
    ASSERT_TRUE(WaitUntil([&] {
        return rig.manager->GetStatisticsSnapshot().m_dwCompletedCount == 1 &&
               rig.Details(rig.Summaries().back().m_strTimeKey).size() == 1;
    }));
    // The stop came before a's finished item reached the resume state.
    rig.manager->ShutDown();
    std::ofstream(resumePath, std::ios::binary | std::ios::trunc) << beforeA;

    ASSERT_EQ(rig.manager->StartUp(), 1);
    rig.manager->MarkRestartedBySignIn();
    ASSERT_EQ(rig.manager->StartRestoreJobsForLotOfFiles(u"{G}", u"box"), 1u);
    std::vector<uint32_t> again = rig.transfer.Order();
    ASSERT_EQ(again.size(), 6u);
    again.erase(again.begin(), again.begin() + 3);
    for (uint32_t id : again)
        rig.Complete(id);
    ASSERT_TRUE(rig.WaitForState(0));

    const auto rows = rig.Summaries();
    ASSERT_GE(rows.size(), 2u);
    EXPECT_EQ(rows.back().m_dwStatus, 3u);
    EXPECT_EQ(rows.back().m_strRunKey, rows.front().m_strRunKey);
    EXPECT_EQ(rows.back().m_dwFileCount, 3u);
    std::multiset<std::u16string> names;
    for (const CHistoryFileData& row : rig.Details(rows.back().m_strTimeKey))
        names.insert(row.m_strFileName);
    EXPECT_EQ(names, (std::multiset<std::u16string>{u"a.txt", u"b.txt", u"c.txt"}));
}

TEST(RestoreManagerTest, SignInRestartIsAcceptedAndShutDownIsIdempotent)
{
    RestoreRig rig;
    rig.WriteList(ThreeFiles(), ToUtf16(rig.Destination()));
    // After a service restart the sign-in marks the interrupted batch running with no job.
    rig.manager->MarkRestartedBySignIn();
    EXPECT_EQ(rig.manager->GetRestoreStatus(), RESTORE_RUNNING);
    EXPECT_EQ(rig.manager->StartRestoreJobsForLotOfFiles(u"{G}", u"box"), 1u);
    EXPECT_EQ(rig.transfer.Order().size(), 3u);
    EXPECT_EQ(rig.manager->ShutDown(), 0);
    EXPECT_EQ(rig.manager->ShutDown(), 0);

    RestoreEvents events;
    CRestoreManager never(events, RestoreManagerLinks{});
    EXPECT_EQ(never.ShutDown(), 0);
}

} // namespace

// A stop after the batch's last file was recorded but before the batch's end was made (before
// or after its row was closed): the resume fetches nothing, makes the end once and shows the
// run's counters.
TEST(RestoreManagerTest, AResumeThatFindsEveryFileRecordedMakesTheEndOnce)
{
    for (const bool rowClosed : {false, true}) {
        SCOPED_TRACE(rowClosed ? "the end's row written" : "no end row");
        RestoreRig rig;
        rig.WriteList(ThreeFiles(), ToUtf16(rig.Destination()));
        ASSERT_EQ(rig.manager->StartRestoreJobsForLotOfFiles(u"{G}", u"box"), 1u);
        const std::vector<uint32_t> ids = rig.transfer.Order();
        ASSERT_EQ(ids.size(), 3u);
        const std::u16string a = rig.transfer.Job(ids[0]).m_strSourcePath;
        const std::u16string b = rig.transfer.Job(ids[1]).m_strSourcePath;
        CDownloadJob last = rig.transfer.Job(ids[2]);
        rig.Complete(ids[0]);
        rig.Complete(ids[1]);
        ASSERT_TRUE(WaitUntil([&] {
            int32_t index = 0;
            return rig.persist->FindRestorePersistItem(a, index) == 2 &&
                   rig.persist->FindRestorePersistItem(b, index) == 2;
        }));
        rig.manager->ShutDown();
        // The third file was placed and recorded as the stop came.
        const std::string target = ToUtf8(last.m_strTargetPath);
        fs::create_directories(fs::path(target).parent_path());
        std::ofstream(target) << "charlie";
        last.m_nStoredBlockIndex = kPersistIndexFinished;
        ASSERT_EQ(rig.persist->WriteRestorePersistItem(last), 1);
        if (rowClosed) {
            CSummaryFileData row = rig.Summaries().back();
            row.m_dwStatus = 3;
            rig.history->WriteSummaryData(row, CHistoryManager::kWriteModify);
        }

        ASSERT_EQ(rig.manager->StartUp(), 1);
        rig.manager->MarkRestartedBySignIn();
        rig.manager->StartRestoreJobsForLotOfFiles(u"{G}", u"box");
        ASSERT_TRUE(rig.WaitForState(0));
        EXPECT_EQ(rig.transfer.Order().size(), 3u) << "nothing fetched again";
        const RESTOREOPSTATISTICS end = rig.manager->GetStatisticsSnapshot();
        EXPECT_EQ(end.m_dwCompletedCount, 3u);
        EXPECT_EQ(end.m_dwFailedCount, 0u);
        EXPECT_EQ(end.m_dwTotalCount, 3u);
        EXPECT_EQ(rig.RegistryValue(kStatusKey, "CurrentStatus"), 0u) << "the resume state is gone";
        const auto rows = rig.Summaries();
        ASSERT_EQ(rows.size(), rowClosed ? 1u : 2u);
        EXPECT_EQ(rows.front().m_dwStatus, rowClosed ? 3u : 0u);
        EXPECT_EQ(rows.back().m_dwStatus, 3u);
        EXPECT_EQ(rows.back().m_strRunKey, rows.front().m_strRunKey);
    }
}

// Keys are whole seconds: two runs started within one second keep a row each, each counting its
// own files.
TEST(RestoreManagerTest, RunsStartedWithinOneSecondKeepTheirOwnRows)
{
    RestoreRig rig;
    rig.clockStopped = true;
    for (int run = 0; run < 2; ++run) {
        rig.WriteList(ThreeFiles(), ToUtf16(rig.Destination()));
        ASSERT_EQ(rig.manager->StartRestoreJobsForLotOfFiles(u"{G}", u"box"), 1u);
        const std::vector<uint32_t> ids = rig.transfer.Order();
        ASSERT_EQ(ids.size(), 3u * (run + 1));
        for (size_t i = 3 * run; i < ids.size(); ++i)
            rig.Complete(ids[i]);
        ASSERT_TRUE(rig.WaitForState(0));
    }
    const auto rows = rig.Summaries();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_NE(rows[0].m_strTimeKey, rows[1].m_strTimeKey);
    EXPECT_NE(rows[0].m_strRunKey, rows[1].m_strRunKey);
    for (const CSummaryFileData& row : rows) {
        EXPECT_EQ(row.m_dwStatus, 3u) << ToUtf8(row.m_strTimeKey);
        EXPECT_EQ(row.m_dwFileCount, 3u) << ToUtf8(row.m_strTimeKey);
        EXPECT_EQ(rig.Details(row.m_strTimeKey).size(), 3u) << ToUtf8(row.m_strTimeKey);
    }
}

// The service's stop ends the transfers before the manager: what they report then (stopped,
// failed as their exchange broke off, or completed as their last block came in just before)
// leaves the batch to the resume, neither finished nor failed, and the resume fetches exactly
// the files not yet placed. Completed ones take the batch's last job out of its table, so its
// end is reached during the stop and must not be made then.
TEST(RestoreManagerTest, TransfersEndedByTheServicesStopLeaveTheBatchToTheResume)
{
    struct Case {
        const char* name;
        int32_t status;
        size_t fetchedAgain;
    };
    const Case cases[] = {{"stopped", DOWNLOAD_STATUS_STOPPED, 2},
                          {"failed", DOWNLOAD_STATUS_FAILED, 2},
                          {"completed", DOWNLOAD_STATUS_COMPLETED, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RestoreRig rig;
        rig.WriteList(ThreeFiles(), ToUtf16(rig.Destination()));
        ASSERT_EQ(rig.manager->StartRestoreJobsForLotOfFiles(u"{G}", u"box"), 1u);
        const std::vector<uint32_t> ids = rig.transfer.Order();
        ASSERT_EQ(ids.size(), 3u);
        rig.Complete(ids[0]);
        ASSERT_TRUE(WaitUntil(
            [&] { return rig.manager->GetStatisticsSnapshot().m_dwCompletedCount == 1; }));
        rig.manager->ServiceStopping();
        for (const uint32_t id : {ids[1], ids[2]}) {
            if (c.status == DOWNLOAD_STATUS_COMPLETED)
                rig.Complete(id);
            else
                rig.transfer.Report(id, c.status, 10);
        }
        if (c.status == DOWNLOAD_STATUS_COMPLETED) {
            ASSERT_TRUE(WaitUntil(
                [&] { return rig.manager->GetStatisticsSnapshot().m_dwCompletedCount == 3; }));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        rig.manager->ShutDown();
        EXPECT_EQ(rig.RegistryValue(kStatusKey, "CurrentStatus"), 2u) << "the resume state stays";
        EXPECT_NE(rig.events.Last(), RESTORE_STANDING_BY) << "no end was announced";
        ASSERT_EQ(rig.Summaries().size(), 1u);
        EXPECT_EQ(rig.Summaries().front().m_dwStatus, 0u);

        ASSERT_EQ(rig.manager->StartUp(), 1);
        rig.manager->MarkRestartedBySignIn();
        ASSERT_EQ(rig.manager->StartRestoreJobsForLotOfFiles(u"{G}", u"box"), 1u);
        std::vector<uint32_t> again = rig.transfer.Order();
        ASSERT_EQ(again.size(), 3u + c.fetchedAgain);
        again.erase(again.begin(), again.begin() + 3);
        for (uint32_t id : again)
            rig.Complete(id);
        ASSERT_TRUE(rig.WaitForState(0));
        const RESTOREOPSTATISTICS end = rig.manager->GetStatisticsSnapshot();
        EXPECT_EQ(end.m_dwCompletedCount, 3u);
        EXPECT_EQ(end.m_dwFailedCount, 0u);
        const auto rows = rig.Summaries();
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_EQ(rows.back().m_dwStatus, 3u);
        EXPECT_EQ(rows.back().m_dwFileCount, 3u);
    }
}
