/*
 * Runs the upload manager against links that record what it asks for, while the tests play the
 * transfer manager: they enqueue jobs and hand finished ones back through the job callback. The
 * manager's thread works in between, so tests wait for a number of reports, or shut the manager
 * down, before they read what it recorded. Results are handled in order, and several tests rely on
 * that: the report of a later result shows that an earlier one is through. One test puts the real
 * sign-in manager and its registry store behind the profile link.
 */
#include "server/backup_upload_manager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/thread_lib_test_support.h"
#include "platform/config_utils.h"
#include "platform/registry_store.h"
#include "platform/utf16.h"
#include "server/login_manager.h"

namespace
{

namespace fs = std::filesystem;

// A fresh folder for each object, removed with all it holds at the end. mkdtemp replaces the six X
// in the string itself, so the path is taken from the buffer after the call. The removal takes an
// error code so that a file error does not throw out of the destructor.
class TempFolder
{
  public:
    TempFolder()
    {
        std::string pattern = (fs::temp_directory_path() / "velmo-bum-XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr)
            m_path = pattern;
    }
    ~TempFolder()
    {
        std::error_code ignored;
        fs::remove_all(m_path, ignored);
    }
    std::string File(const std::string& name) const { return (m_path / name).string(); }
    const fs::path& Path() const { return m_path; }

  private:
    fs::path m_path;
};
using velmo::platform::ToUtf16;

// The links of the upload manager, recorded.
class Fakes
{
  public:
    // The lambdas hold a pointer to this object, so flags such as stopping and refuse still work
    // after a manager has copied the links. For the same reason the object must outlive that
    // manager.
    explicit Fakes(const std::string& dataFolder)
    {
        links.reportPackageInfo = [this](const CBackupFileInfoItem& item) {
            std::lock_guard<std::mutex> lock(m_lock);
            packageReports.push_back(item);
            return 1;
        };
        links.reportBackupInfo = [this](const CBackupFileInfoItem& item) {
            std::lock_guard<std::mutex> lock(m_lock);
            backupReports.push_back(item);
            // Taken under the same lock as the report, so the number shows whether the database
            // record came first: 1 at the first completed upload means its row was already queued.
            rowsAtReport.push_back(rows.size());
            return 1;
        };
        links.isRunStopping = [this] { return stopping.load(); };
        links.holdPackaging = [this] { ++holds; };
        links.releasePackaging = [this] { ++releases; };
        links.enqueueUploadJobs = [this](std::vector<CUploadJob>& jobs, int) {
            if (refuse)
                return 0;
            // The transfer manager's part of the hand-over: each accepted job gets its key here,
            // counted from 1, so tests can name jobs by their order. A refusal uses up no key. Key
            // 0 would not do, as the manager does not unregister it.
            for (CUploadJob& job : jobs)
                job.m_dwJobKey = ++m_nextKey;
            return 1;
        };
        links.dequeueUploadJobs = [this](const std::vector<uint32_t>& keys) {
            std::lock_guard<std::mutex> lock(m_lock);
            dequeued = keys;
            return 1;
        };
        links.copyRegisteredJobs = [this](std::vector<CUploadJob>& jobs) {
            for (uint32_t key : registered) {
                CUploadJob job;
                job.m_dwJobKey = key;
                jobs.push_back(job);
            }
        };
        links.enqueueBackUpFile = [this](const CDBBackUpFileInfo& row) {
            std::lock_guard<std::mutex> lock(m_lock);
            rows.push_back(row);
            return 1;
        };
        links.writeProfileInt = [this](const std::u16string& profile, std::string_view element,
                                       std::u16string_view name) {
            std::lock_guard<std::mutex> lock(m_lock);
            profileWrites.push_back(std::string(element) + "=" + velmo::platform::ToUtf8(name) +
                                    " from " + velmo::platform::ToUtf8(profile));
            return 1;
        };
        links.localMachineGuid = [] { return std::u16string(u"GUID-1"); };
        links.dataFolder = dataFolder;
        links.networkWaitUnitMs = 1;
    }

    size_t BackupReports()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return backupReports.size();
    }
    // Polls up to 4000 times with 2 ms between, about 8 seconds, and takes the lock afresh for
    // each look, so the worker can record while this sleeps. A report is not the end of a result:
    // its table entry goes later.
    bool WaitBackupReports(size_t n)
    {
        for (int i = 0; i < 4000; ++i) {
            if (BackupReports() >= n)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }

    BackupUploadLinks links;
    std::mutex m_lock;
    std::vector<CBackupFileInfoItem> packageReports;
    std::vector<CBackupFileInfoItem> backupReports;
    std::vector<CDBBackUpFileInfo> rows;
    std::vector<size_t> rowsAtReport; // records queued when each report went out
    std::vector<std::string> profileWrites;
    std::vector<uint32_t> dequeued;
    std::vector<uint32_t> registered;
    std::atomic<bool> stopping{false};
    std::atomic<int> holds{0};
    std::atomic<int> releases{0};
    bool refuse = false;
    uint32_t m_nextKey = 0;
};

CUploadJob PackageJob(const std::string& package)
{
    CUploadJob job;
    job.m_strPackagePath = ToUtf16(package);
    job.m_strFilePath = u"/home/di/a.txt";
    job.m_strFolderID = u"7";
    job.m_ullBackupTime = 1767225600;
    // 4 GiB plus 5 bytes, so both 32-bit halves of the size are non-zero and a lost or swapped
    // half shows.
    job.SetFileSize((uint64_t{1} << 32) + 5);
    job.m_dwAssetSize = 3000;
    return job;
}

class BackupUploadManagerTest : public ::testing::Test
{
  protected:
    // A finished job as the transfer manager hands it back.
    void Finish(uint32_t key, int32_t status, uint32_t errorCode = 0, int32_t kind = 0,
                int32_t persistIndex = 0, const std::string& package = {})
    {
        // The job need not have been enqueued: with no hand-over running, the manager handles a
        // result whose key is not in its table. The default empty package makes a deletion do
        // nothing.
        CUploadJob job = PackageJob(package);
        job.m_dwJobKey = key;
        job.m_nStatus = status;
        job.m_dwErrorCode = errorCode;
        job.m_nResultKind = kind;
        job.m_nPersistIndex = persistIndex;
        job.m_pOwner = m_manager.get();
        job.m_strProfile = u"<profile><used-space>42</used-space></profile>";
        m_manager->BackupJobCallBack(job);
    }

    // Declared in this order so that the manager is destroyed first: its thread is joined while
    // the fakes and the folder still exist.
    TempFolder m_folder;
    Fakes m_fakes{m_folder.Path().string()};
    // The manager keeps its own copy of the links, so a test that replaces one of them has to
    // build a new manager.
    std::unique_ptr<CBackupUploadManager> m_manager =
        std::make_unique<CBackupUploadManager>(m_fakes.links);
};

// Finished states are checked twice, on OutcomeOf directly and on the report that comes out of the
// worker, so the table and its use cannot drift apart.
TEST_F(BackupUploadManagerTest, OutcomeTable)
{
    struct Case {
        int32_t status;
        uint32_t errorCode;
        int32_t kind;
        uint32_t flag;
        uint32_t code;
    };
    const Case cases[] = {
        {1, 0, 1, 0, 0},       {0, 2, 0, 1, 0xFFF7}, {0, 7, 0, 1, 0xFFF6},
        {0, 5, 0, 1, 0xFFF4},  {5, 0, 3, 1, 0xFFF9}, {5, 0, 5, 1, 0xFFFF2},
        {5, 0, 6, 1, 0xFFFF3}, {5, 1, 2, 1, 0xFFF3}, {4, 0, 0, 1, 0xFFFFFFFFu},
    };
    m_manager->StartUp();
    uint32_t key = 0;
    for (const Case& c : cases) {
        uint32_t flag = 9;
        uint32_t code = 9;
        CBackupUploadManager::OutcomeOf(c.status, c.errorCode, c.kind, flag, code);
        EXPECT_EQ(flag, c.flag) << c.status << "/" << c.errorCode << "/" << c.kind;
        EXPECT_EQ(code, c.code) << c.status << "/" << c.errorCode << "/" << c.kind;
        // Through the thread: the statuses the callback takes are reported with the same.
        if (c.status == 0 || c.status == 1 || c.status == 5) {
            Finish(++key, c.status, c.errorCode, c.kind);
            // Waiting after each result makes back() the report of this very case.
            ASSERT_TRUE(m_fakes.WaitBackupReports(key));
            std::lock_guard<std::mutex> lock(m_fakes.m_lock);
            EXPECT_EQ(m_fakes.backupReports.back().m_dwFailed, c.flag);
            EXPECT_EQ(m_fakes.backupReports.back().m_dwErrorCode, c.code);
        }
    }
    // Starting and running jobs are not results.
    Finish(++key, 4);
    // Eight of the nine cases gave a report. Key 9 with status 4 must give none, and key 10 behind
    // it gives the ninth.
    Finish(++key, 1);
    ASSERT_TRUE(m_fakes.WaitBackupReports(9));
    EXPECT_EQ(m_fakes.BackupReports(), 9u);
}

TEST_F(BackupUploadManagerTest, ACompletedUploadIsStoredOnceWithTheAccountValues)
{
    m_manager->StartUp();
    CUploadJob job = PackageJob(m_folder.File("a_1.zip"));
    ASSERT_EQ(m_manager->EnQueueBackupJob(job, 1), 1);
    EXPECT_EQ(m_manager->JobCount(), 1u);
    Finish(1, DOWNLOAD_STATUS_COMPLETED);
    ASSERT_TRUE(m_fakes.WaitBackupReports(1));
    // The space and account values are written after the report, so waiting for the report is not
    // enough. The stop lets the worker finish the result it has begun and then joins it.
    m_manager->ShutDown();
    std::lock_guard<std::mutex> lock(m_fakes.m_lock);
    ASSERT_EQ(m_fakes.rows.size(), 1u);
    EXPECT_EQ(m_fakes.rows[0].m_strFullPath, u"/home/di/a.txt");
    EXPECT_EQ(m_fakes.rows[0].m_ullFileSize, (uint64_t{1} << 32) + 5);
    EXPECT_EQ(m_fakes.rows[0].m_ullAssetSize, 3000u);
    const std::string profile = " from <profile><used-space>42</used-space></profile>";
    const std::vector<std::string> expected{"used-space=Usedspace" + profile,
                                            "total-space=Totalspace" + profile, "level=" + profile};
    EXPECT_EQ(m_fakes.profileWrites, expected);
    EXPECT_EQ(m_fakes.backupReports[0].m_strFolderGUID, u"7");
    // The record is queued before the run hears of the file, which then marks it finished.
    EXPECT_EQ(m_fakes.rowsAtReport, std::vector<size_t>{1});
}

// A completed upload's package goes once its record is queued and before the run hears of
// the file (so the run's end has nothing left to sweep); a failed one stays for the retry, a
// stopped one that the resume state names stays for the resumed run.
TEST_F(BackupUploadManagerTest, APackageGoesWhenItsUploadCompletes)
{
    std::vector<bool> packageAtRecord;
    std::vector<bool> packageAtReport;
    BackupUploadLinks links = m_fakes.links;
    // The new link keeps the recording one as inner, copied before the assignment replaces it. It
    // looks at the disk from inside the call, on the worker's thread, which fixes the order of
    // record, deletion and report; afterwards one could see no more than that the file is gone.
    links.enqueueBackUpFile = [&, inner = links.enqueueBackUpFile](const CDBBackUpFileInfo& row) {
        packageAtRecord.push_back(fs::exists(m_folder.File("done_1.zip")));
        return inner(row);
    };
    links.reportBackupInfo = [&, inner = links.reportBackupInfo](const CBackupFileInfoItem& item) {
        if (item.m_dwFailed == 0)
            packageAtReport.push_back(fs::exists(m_folder.File("done_1.zip")));
        return inner(item);
    };
    m_manager = std::make_unique<CBackupUploadManager>(links);
    m_manager->StartUp();
    const std::string done = m_folder.File("done_1.zip");
    const std::string failed = m_folder.File("failed_2.zip");
    const std::string paused = m_folder.File("paused_3.zip");
    for (const std::string& path : {done, failed, paused})
        std::ofstream(path) << "zip";
    Finish(1, DOWNLOAD_STATUS_COMPLETED, 0, 0, 4, done);
    Finish(2, DOWNLOAD_STATUS_FAILED, 5, 0, 2, failed);
    Finish(3, DOWNLOAD_STATUS_STOPPED, 0, kJobResultCancelled, 2, paused);
    ASSERT_TRUE(m_fakes.WaitBackupReports(3));
    m_manager->ShutDown();
    EXPECT_FALSE(fs::exists(done));
    EXPECT_TRUE(fs::exists(failed));
    EXPECT_TRUE(fs::exists(paused));
    EXPECT_EQ(packageAtRecord, std::vector<bool>{true});
    EXPECT_EQ(packageAtReport, std::vector<bool>{false});
}

// A burst of completed uploads, each with the account's figures, through the sign-in manager
// that keeps them: the registry store is not rewritten once per file, and the newest used
// space reaches it by the shut-down.
TEST_F(BackupUploadManagerTest, SpaceValuesOfABurstAreWrittenOnceNoneWaits)
{
    LoginManagerSettings settings;
    settings.registryPath = m_folder.File("registry");
    COnlineLoginManager login(settings, LoginManagerLinks{});
    login.Start();
    std::set<ino_t> stores; // the store is rewritten whole and renamed into place
    BackupUploadLinks links = m_fakes.links;
    links.writeProfileInt = [&](const std::u16string& profile, std::string_view element,
                                std::u16string_view name) {
        const int written = login.Util_WriteProfileInt(profile, element, name);
        struct stat status {};
        if (::stat(settings.registryPath.c_str(), &status) == 0)
            stores.insert(status.st_ino);
        return written;
    };
    m_manager = std::make_unique<CBackupUploadManager>(links);
    m_manager->StartUp();
    constexpr uint32_t kFiles = 20;
    // The key is also the used space, so the newest figure is 20, while the total is 5000 in each
    // profile and brings no change after the first.
    for (uint32_t key = 1; key <= kFiles; ++key) {
        CUploadJob job = PackageJob({});
        job.m_dwJobKey = key;
        job.m_nStatus = DOWNLOAD_STATUS_COMPLETED;
        job.m_pOwner = m_manager.get();
        job.m_strProfile = u"<profile><used-space>" + ToUtf16(std::to_string(key)) +
                           u"</used-space><total-space>5000</total-space></profile>";
        m_manager->BackupJobCallBack(job);
    }
    ASSERT_TRUE(m_fakes.WaitBackupReports(kFiles));
    // Joined before the figures are read, as the last result writes its space values after its
    // report. login is local to the test, so the worker must also be done before it is destroyed.
    m_manager->ShutDown();
    EXPECT_LE(stores.size(), 3u) << "rewritten for every file of the burst";
    EXPECT_EQ(login.GetUsedSpace(), u"20");
    // login has the newest figure in memory, but the store may lack it until this shut-down. The
    // store is then opened afresh from its path, so the checks below see what was written and not
    // what login remembers.
    login.ShutDown();
    const velmo::platform::RegistryStore store(settings.registryPath);
    constexpr std::u16string_view kSpace = u"SOFTWARE\\Velmo\\Space";
    EXPECT_EQ(ReadRegString(store, u"Usedspace", kSpace), u"20");
    EXPECT_EQ(ReadRegString(store, u"Totalspace", kSpace), u"5000");
    std::lock_guard<std::mutex> lock(m_fakes.m_lock);
    EXPECT_EQ(m_fakes.rows.size(), kFiles);
}

TEST_F(BackupUploadManagerTest, RefusedWhileTheRunStopsAndThePackageGoes)
{
    const std::string package = m_folder.File("b_2.zip");
    std::ofstream(package) << "zip";
    m_fakes.stopping = true;
    // The 1 is the answer of reportPackageInfo passed through. The refusal happens on the caller's
    // thread, so the manager need not be started and there is nothing to wait for.
    EXPECT_EQ(m_manager->EnQueueBackupJob(PackageJob(package), 1), 1);
    EXPECT_FALSE(fs::exists(package));
    ASSERT_EQ(m_fakes.packageReports.size(), 1u);
    EXPECT_EQ(m_fakes.packageReports[0].m_dwFailed, 2u);
    EXPECT_EQ(m_fakes.packageReports[0].m_dwErrorCode, 0xFFF3u);
    EXPECT_EQ(m_fakes.packageReports[0].m_ullRunTimestamp, 1767225600u);
    EXPECT_EQ(m_manager->JobCount(), 0u);
}

TEST_F(BackupUploadManagerTest, HoldAtAThousandReleaseAtNineHundredFifty)
{
    m_manager->StartUp();
    // Jobs 1 to 999 fit; the next makes 1000, which is still allowed, and the one after would make
    // 1001. That last one is held before it reaches the transfer manager, so the table stays at
    // 1000.
    for (int i = 0; i < 999; ++i)
        ASSERT_EQ(m_manager->EnQueueBackupJob(PackageJob(""), 0), 1);
    EXPECT_EQ(m_fakes.holds.load(), 0);
    ASSERT_EQ(m_manager->EnQueueBackupJob(PackageJob(""), 0), 1) << "999 in flight: one more";
    EXPECT_EQ(m_manager->EnQueueBackupJob(PackageJob(""), 0), 0) << "1000 in flight: held";
    EXPECT_EQ(m_fakes.holds.load(), 1);
    EXPECT_EQ(m_manager->JobCount(), 1000u);

    // Results bring the table down; the release comes at 950, a stopped job counting too.
    uint32_t key = 0;
    // 49 results leave 951 jobs, one too many for a release; the fiftieth leaves 950.
    for (; key < 49; ++key)
        Finish(key + 1, DOWNLOAD_STATUS_COMPLETED);
    ASSERT_TRUE(m_fakes.WaitBackupReports(49));
    EXPECT_EQ(m_fakes.releases.load(), 0);
    Finish(++key, DOWNLOAD_STATUS_STOPPED, 0, kJobResultCancelled, 4);
    // A result is reported before its job leaves the table and the release is weighed.
    ASSERT_TRUE(m_fakes.WaitBackupReports(50));
    EXPECT_TRUE(Eventually([&] { return m_fakes.releases.load() == 1; }));
    EXPECT_EQ(m_manager->JobCount(), 950u);
    // Released once; later results do not release again.
    Finish(++key, DOWNLOAD_STATUS_FAILED, 5);
    ASSERT_TRUE(Eventually([&] { return m_manager->JobCount() == 949u; }));
    EXPECT_EQ(m_fakes.releases.load(), 1);
}

TEST_F(BackupUploadManagerTest, StoppedPackagesGoOnlyWhenNeverRecorded)
{
    m_manager->StartUp();
    const std::string fresh = m_folder.File("c_3.zip");
    const std::string recorded = m_folder.File("d_4.zip");
    const std::string victim = m_folder.File("victim");
    const std::string link = m_folder.File("e_5.zip");
    for (const std::string& path : {fresh, recorded, victim})
        std::ofstream(path) << "zip";
    fs::create_symlink(victim, link);
    // Index -3 stands for a package never recorded, 5 for a recorded one. The third path is a
    // link: its index calls for deletion, and the regular-file test in Util_DeleteFile is what
    // keeps it.
    Finish(1, DOWNLOAD_STATUS_STOPPED, 0, kJobResultCancelled, -3, fresh);
    Finish(2, DOWNLOAD_STATUS_STOPPED, 0, kJobResultCancelled, 5, recorded);
    Finish(3, DOWNLOAD_STATUS_STOPPED, 0, kJobResultCancelled, -3, link);
    // A stopped result is reported before its package is deleted, but results go in order, so the
    // third report comes after the first two packages were dealt with.
    ASSERT_TRUE(m_fakes.WaitBackupReports(3));
    EXPECT_FALSE(fs::exists(fresh));
    EXPECT_TRUE(fs::exists(recorded));
    EXPECT_TRUE(fs::exists(victim)) << "a link is never followed";
    EXPECT_TRUE(fs::is_symlink(link));
}

TEST_F(BackupUploadManagerTest, SkippedResultsAndRefusalsAreNotReported)
{
    m_manager->StartUp();
    m_fakes.refuse = true;
    EXPECT_EQ(m_manager->EnQueueBackupJob(PackageJob(""), 0), 0);
    EXPECT_EQ(m_manager->JobCount(), 0u);
    m_fakes.refuse = false;
    ASSERT_EQ(m_manager->EnQueueBackupJob(PackageJob(""), 0), 1);
    CUploadJob job = PackageJob("");
    job.m_dwJobKey = 1;
    job.m_nStatus = DOWNLOAD_STATUS_COMPLETED;
    job.m_dwSkipMark = 1;
    job.m_pOwner = m_manager.get();
    m_manager->BackupJobCallBack(job);
    Finish(2, DOWNLOAD_STATUS_FAILED, 5); // a marker behind it
    ASSERT_TRUE(m_fakes.WaitBackupReports(1));
    // The one report is the marker's. The empty table shows that a skipped result still removes
    // its job; key 2 was not in the table.
    EXPECT_TRUE(Eventually([&] { return m_manager->JobCount() == 0u; }));
    EXPECT_EQ(m_fakes.BackupReports(), 1u);
}

// A result that comes back before its job is in the table waits for its own hand-over (the
// job then never stays behind in the table), and only for that: another packager's hand-over
// that is slow to return holds up no result of an earlier job.
TEST_F(BackupUploadManagerTest, AResultWaitsOnlyForItsOwnHandOver)
{
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> calls{0};
    BackupUploadLinks links = m_fakes.links;
    links.enqueueUploadJobs = [&, inner = links.enqueueUploadJobs](std::vector<CUploadJob>& jobs,
                                                                   int first) {
        const int accepted = inner(jobs, first);
        const int call = ++calls;
        // The result is queued while its own hand-over is still running: the count is 1 and the
        // job not yet listed, so the worker has to wait. Handled at once, its removal would find
        // nothing and the job would be listed afterwards for good.
        if (call == 1)
            Finish(jobs[0].m_dwJobKey, DOWNLOAD_STATUS_COMPLETED); // done before it is listed
        if (call == 3)
            released.wait(); // a hand-over that takes its time
        return accepted;
    };
    m_manager = std::make_unique<CBackupUploadManager>(links);
    m_manager->StartUp();
    ASSERT_EQ(m_manager->EnQueueBackupJob(PackageJob(""), 0), 1);
    ASSERT_TRUE(m_fakes.WaitBackupReports(1));
    EXPECT_TRUE(Eventually([&] { return m_manager->JobCount() == 0u; }))
        << "the early result found its job";

    ASSERT_EQ(m_manager->EnQueueBackupJob(PackageJob(""), 0), 1); // job 2
    auto slow = std::async(std::launch::async,
                           [&] { return m_manager->EnQueueBackupJob(PackageJob(""), 0); });
    // Goes on once the third call is inside the link. From then on a hand-over is counted while
    // job 2 is already in the table, which is the case to test.
    while (calls.load() < 3)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Finish(2, DOWNLOAD_STATUS_COMPLETED);
    EXPECT_TRUE(m_fakes.WaitBackupReports(2)) << "held up by another job's hand-over";
    release.set_value();
    EXPECT_EQ(slow.get(), 1);
    EXPECT_TRUE(Eventually([&] { return m_manager->JobCount() == 1u; }));
}

TEST_F(BackupUploadManagerTest, PauseRemovesTheJobsInFlightAndReleasesThePackaging)
{
    // No thread is needed: the pause works on the caller's thread and takes the keys from the
    // transfer manager's list, not from the manager's own table, which is empty here.
    m_fakes.registered = {4, 9};
    EXPECT_EQ(m_manager->PauseBackupJob(), 1);
    EXPECT_EQ(m_fakes.dequeued, (std::vector<uint32_t>{4, 9}));
    EXPECT_EQ(m_fakes.releases.load(), 1);
    m_fakes.registered.clear();
    EXPECT_EQ(m_manager->PauseBackupJob(), 0);
}

TEST_F(BackupUploadManagerTest, SampleFileIsMadeOnceAtItsSize)
{
    const std::string sample = m_folder.File("sample.txt");
    // 100 bytes is the wrong length, so StartUp has to rewrite the whole file and not just fill up
    // its end.
    std::ofstream(sample) << std::string(100, 'x');
    ASSERT_TRUE(m_manager->StartUp());
    EXPECT_FALSE(m_manager->StartUp()) << "started once";
    EXPECT_EQ(fs::file_size(sample), 204800u);
    std::ifstream in(sample, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(bytes, std::string(204800, 'a'));
    // One of the right size stays as it is.
    std::ofstream(sample, std::ios::binary) << std::string(204800, 'b');
    EXPECT_EQ(CBackupUploadManager::Util_MakeSampleFile(sample, 'a', 204800), 204800u);
    EXPECT_EQ(fs::file_size(sample), 204800u);
    std::ifstream again(sample, std::ios::binary);
    // The b shows that the length decides and the content is not compared.
    EXPECT_EQ(again.get(), 'b');
}

TEST_F(BackupUploadManagerTest, ShutDownEndsTheWaitForTheNetwork)
{
    std::atomic<bool> online{false};
    m_fakes.links.networkConnected = [&online] { return online.load(); };
    // Waits of up to hours: a shut-down that waited one out would outlast the test's time-out.
    m_fakes.links.networkWaitUnitMs = 3600000;
    m_manager = std::make_unique<CBackupUploadManager>(m_fakes.links);
    ASSERT_TRUE(m_manager->StartUp());
    // Gives the thread time to reach its wait. A draw of 0 units is repeated at once, so it soon
    // sits in a pause of at least one hour, which the shut-down has to cut short.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    m_manager->ShutDown();
    EXPECT_FALSE(m_manager->IsStarted());
}

} // namespace
