// Restore downloads through the transfer manager, its engine and the download admin and task
// against the loopback backup server, with the server's faults.

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "foundation/own_namespace_test_support.h"
#include "platform/utf16.h"
#include "server/counting_relay_test_util.h"
#include "server/download_engine.h"
#include "server/login_test_server.h"
#include "server/restore_paths.h"
#include "server/throttle_settings.h"
#include "server/transfer_manager.h"
#include "server/transfer_test_support.h"
#include "tools/farnet/delay_line.h"
#include "tools/farnet/packet_rules.h"

namespace
{

namespace fs = std::filesystem;
using signin_test::LoopbackHost;
using signin_test::LoopbackServer;
using signin_test::SharedCas;
using signin_test::TempFolder;
using transfer_test::Final;
using velmo::platform::ToUtf16;

constexpr char kEmail[] = "bo@example.com";
constexpr char kGuid[] = "7B1D2E3F-4A5B-4C6D-8E9F-0A1B2C3D4E5F";
constexpr auto kBound = std::chrono::seconds(20);

const Final kCompleted{DOWNLOAD_STATUS_COMPLETED, kJobResultSuccess, 0};
const Final kOpenFailed{DOWNLOAD_STATUS_FAILED, kJobResultFailure, 11};

std::string RandomBytes(size_t size, uint32_t seed)
{
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = static_cast<char>(random());
    return bytes;
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class DownloadServerTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(SharedCas().ok) << "the test CA could not be made";
        ASSERT_NO_FATAL_FAILURE(StartServer());
        SetSessionRateSource([] { return 0xFFFFFFFFu; });

        m_links.storeRestoreJobs = [this](uint32_t size, const std::u16string&, int32_t index,
                                          const CDownloadJob&) {
            std::lock_guard<std::mutex> guard(m_lock);
            m_stored.push_back(index);
            m_storedSizes.push_back(size);
            return 1;
        };
        m_links.restoreInOneFolder = [this] { return m_oneFolder.load(); };
        m_links.raisePathTooLong = [this] { ++m_pathTooLong; };
        m_links.pathPromptArmed = [] { return false; };
        m_links.setNoPermissionToWrite = [this] { ++m_noPermission; };
        m_links.pathWaitStepMs = 5;
        m_links.forceStopWaitMs = 20;
        // Every written block recorded (but a finished file's last), every block's progress
        // told: the tests see the blocks a download fetches.
        m_links.resumeRecordMs = 0;
        m_links.progressCallMs = 0;
    }

    void TearDown() override
    {
        m_manager.reset();
        SetSessionRateSource(nullptr);
    }

    // The loopback server with bo's machine and a session, in place of any before.
    void StartServer()
    {
        m_server = std::make_unique<LoopbackServer>(
            std::vector{signin_test::Account(kEmail, "right horse")});
        ASSERT_TRUE(m_server->Started()) << m_server->Error();
        testserver::BackupStore& store = m_server->Server().Store();
        std::lock_guard<std::mutex> lock(store.Mutex());
        store.AddMachine(kGuid, kEmail, "desk");
        const testserver::Session& session = store.NewSession(kEmail, kGuid);
        m_session = {static_cast<uint32_t>(session.id), ToUtf16(session.secret), ToUtf16(kGuid)};
    }

    void StartManager(const std::u16string& serverName)
    {
        TransferSettings settings;
        settings.serverName = serverName;
        settings.requestTimeOutMs = 10000;
        settings.connectTimeOutMs = m_connectTimeOutMs;
        settings.retryFirstPauseMs = 2;
        settings.retryMostPauseMs = 20;
        settings.removeStopWaitMs = m_removeStopWaitMs;
        settings.runningDownloads = m_runningDownloads;
        settings.resumeSession = [this] { return m_session; };
        settings.makeDownloadWorker = [this] { return std::make_unique<CDownloadAdmin>(m_links); };
        m_manager = std::make_unique<COnlineTransferManager>(std::move(settings));
        m_manager->StartUp();
    }
    void StartManager() { StartManager(LoopbackHost(m_server->Server().HttpPort())); }

    // Puts a package on the server as the finished version of sourcePath.
    void SeedPackage(const std::string& sourcePath, const std::string& version,
                     const std::string& bytes)
    {
        testserver::BackupStore& store = m_server->Server().Store();
        std::lock_guard<std::mutex> lock(store.Mutex());
        const std::string name = "seed-" + std::to_string(m_seeded++) + ".pkg";
        fs::create_directories(store.Folder() / "packages");
        std::ofstream(store.Folder() / "packages" / name, std::ios::binary) << bytes;
        testserver::FileVersion file;
        file.path = sourcePath;
        file.versionValue = version;
        file.assetSize = bytes.size();
        file.backupFileSize = bytes.size();
        file.package = name;
        store.FindMachine(kGuid)->files.push_back(file);
    }

    CDownloadJob MakeJob(const std::string& sourcePath, const std::string& version,
                         size_t packageSize, const std::string& tempPath,
                         const std::string& targetFolder = {})
    {
        CDownloadJob job;
        job.m_strSourcePath = ToUtf16(sourcePath);
        job.m_strRequestVersionValue = ToUtf16(version);
        job.m_strMachineGUID = ToUtf16(kGuid);
        job.m_strBackupSetGUID = ToUtf16(kGuid);
        job.m_strSignature = u"0cc175b9c0f1b6a831c399e269772661";
        job.m_dwFileSize = static_cast<uint32_t>(packageSize);
        job.m_dwFileSizeAsSent = static_cast<uint32_t>(packageSize);
        job.m_strTempPath = ToUtf16(tempPath);
        job.m_strTargetFolder = ToUtf16(targetFolder);
        auto done = std::make_shared<std::promise<Final>>();
        m_finals.push_back(done->get_future());
        auto package = std::make_shared<std::shared_ptr<const std::vector<uint8_t>>>();
        m_packages.push_back(package);
        job.m_pDownloadCallBackFunc = [done, package, this](CDownloadJob& j) {
            if (transfer_test::IsFinal(j.m_nStatus)) {
                std::lock_guard<std::mutex> guard(m_lock);
                ++m_reports[j.m_dwJobID];
                *package = j.m_package;
                done->set_value({j.m_nStatus, j.m_nResultKind, j.m_dwErrorCode});
            }
            return 1;
        };
        return job;
    }

    // The package a finished job received into memory; empty when it went to its file.
    std::string InMemory(size_t which)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        const auto& package = *m_packages.at(which);
        return package ? std::string(package->begin(), package->end()) : std::string();
    }

    uint32_t Enqueue(CDownloadJob job)
    {
        EXPECT_EQ(m_manager->EnQueueMultiDownloadJobs(job, 0), 1);
        return job.m_dwJobID;
    }

    Final WaitFinal(size_t which)
    {
        auto& future = m_finals.at(which);
        if (future.wait_for(kBound) != std::future_status::ready)
            return {};
        return future.get();
    }

    void AddFault(const std::string& rule)
    {
        std::string error;
        auto parsed = testserver::ParseFaultRule(rule, &error);
        ASSERT_TRUE(parsed) << error;
        m_server->Server().Faults().Add(*parsed);
    }

    void Control(const std::string& query)
    {
        httplib::Client client("127.0.0.1", m_server->Server().HttpPort());
        auto reply = client.Post(("/control?" + query).c_str(), "", "text/plain");
        ASSERT_TRUE(reply);
        ASSERT_EQ(reply->status, 200);
    }

    // The bytes a running job has written so far (0 when it is not running).
    uint32_t Written(uint32_t id)
    {
        std::vector<CDownloadJob> running;
        m_manager->GetRunningDownloads(running);
        for (const CDownloadJob& job : running)
            if (job.m_dwJobID == id)
                return job.m_dwDoneBytes;
        return 0u;
    }

    std::vector<int32_t> Stored()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_stored;
    }
    void ClearStored()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_stored.clear();
        m_storedSizes.clear();
    }

    TempFolder m_folder{"download"};
    std::unique_ptr<LoopbackServer> m_server;
    TransferSession m_session;
    RestoreDownloadLinks m_links;
    uint32_t m_removeStopWaitMs = 60000;
    uint32_t m_connectTimeOutMs = 2000;
    uint32_t m_runningDownloads = 3;
    std::unique_ptr<COnlineTransferManager> m_manager;
    std::mutex m_lock;
    std::vector<int32_t> m_stored;
    std::vector<uint32_t> m_storedSizes;
    std::map<uint32_t, int> m_reports;
    std::vector<std::future<Final>> m_finals;
    std::vector<std::shared_ptr<std::shared_ptr<const std::vector<uint8_t>>>> m_packages;
    std::atomic<bool> m_oneFolder{false};
    std::atomic<int> m_pathTooLong{0};
    std::atomic<int> m_noPermission{0};
    int m_seeded = 0;
};

TEST_F(DownloadServerTest, FaultsEndInOneCorrectReport)
{
    struct Case {
        const char* fault;
        Final expected;
    };
    const Case cases[] = {
        {"211:drop=16", kCompleted},
        {"211:code=0", kCompleted},
        {"211:code=9", {DOWNLOAD_STATUS_FAILED, kJobResultComputerDeleted, 8}},
        {"211:code=10", {DOWNLOAD_STATUS_FAILED, kJobResultComputerDeleted, 9}},
        {"211:code=6", {DOWNLOAD_STATUS_FAILED, kJobResultExpired, 12}},
        // A "written" answer without a block, every time: never a success with a hole.
        {"211:code=1:count=1000", {DOWNLOAD_STATUS_FAILED, kJobResultFailure, 5}},
        // A server that answers but has no block, every time, is given up on.
        {"211:code=0:count=1000", {DOWNLOAD_STATUS_FAILED, kJobResultFailure, 5}},
        // One that cannot serve for a while is waited for.
        {"211:refuse=503:count=30", kCompleted},
    };
    const std::string package = RandomBytes(100000, 1);
    SeedPackage("/home/bo/report.doc", "v1", package);
    StartManager();
    size_t which = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        AddFault(c.fault);
        const std::string temp = m_folder.File("fault-" + std::to_string(which) + ".Velmo");
        Enqueue(MakeJob("/home/bo/report.doc", "v1", package.size(), temp));
        EXPECT_EQ(WaitFinal(which), c.expected);
        if (c.expected == kCompleted) {
            EXPECT_TRUE(ReadFile(temp) == package);
        }
        m_server->Server().Faults().Clear();
        ++which;
    }
    m_manager->ShutDown();
    std::lock_guard<std::mutex> guard(m_lock);
    for (const auto& [id, count] : m_reports)
        EXPECT_EQ(count, 1) << "job " << id;
}

// A server that goes away is waited for, however long: before the first block, and in the
// middle of a file fetched on several lanes. Once it is back on its port each file completes
// whole; a stop ends the wait at once, long before the pause would end.
TEST_F(DownloadServerTest, AServerThatGoesAwayIsWaitedOut)
{
    // Far longer than ten failures with these pauses would take.
    constexpr auto kOutage = std::chrono::milliseconds(1500);
    const std::string small = RandomBytes(1000, 3);
    const std::string large = RandomBytes(20 * 40960 + 11, 4);
    SeedPackage("/home/bo/a", "v1", small);
    SeedPackage("/home/bo/b.iso", "v1", large);
    ASSERT_TRUE(m_server->Server().Store().Compact()) << "the seeds outlive the server's restart";
    StartManager();

    m_server->StopServing();
    Enqueue(MakeJob("/home/bo/a", "v1", small.size(), m_folder.File("a.Velmo")));
    EXPECT_EQ(m_finals[0].wait_for(kOutage), std::future_status::timeout);
    ASSERT_TRUE(m_server->ServeAgain()) << m_server->Error();
    EXPECT_EQ(WaitFinal(0), kCompleted);
    EXPECT_EQ(InMemory(0), small);

    m_server->Server().Faults().SetBlockDelayMs(30);
    const std::string temp = m_folder.File("b.Velmo");
    const uint32_t id = Enqueue(MakeJob("/home/bo/b.iso", "v1", large.size(), temp));
    for (int i = 0; i < 4000 && Written(id) < 6 * 40960; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_GE(Written(id), 6u * 40960);
    m_server->StopServing();
    EXPECT_EQ(m_finals[1].wait_for(kOutage), std::future_status::timeout);
    ASSERT_TRUE(m_server->ServeAgain()) << m_server->Error();
    EXPECT_EQ(WaitFinal(1), kCompleted);
    EXPECT_TRUE(ReadFile(temp) == large);

    // With a pause far longer than the wait for the report: the stop ends it (how soon:
    // bench/stop_wait_bench.cpp).
    m_manager.reset();
    TransferSettings settings;
    settings.serverName = LoopbackHost(m_server->Server().HttpPort());
    settings.retryFirstPauseMs = 600000;
    settings.retryMostPauseMs = 600000;
    settings.resumeSession = [this] { return m_session; };
    settings.makeDownloadWorker = [this] { return std::make_unique<CDownloadAdmin>(m_links); };
    m_manager = std::make_unique<COnlineTransferManager>(std::move(settings));
    m_manager->StartUp();
    m_server->StopServing();
    const uint32_t waiting =
        Enqueue(MakeJob("/home/bo/b.iso", "v1", large.size(), m_folder.File("c.Velmo")));
    EXPECT_EQ(m_finals[2].wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    ASSERT_TRUE(m_manager->BreakDownloadJob(waiting));
    EXPECT_EQ(WaitFinal(2), (Final{DOWNLOAD_STATUS_STOPPED, kJobResultPaused, 1}));
}

TEST_F(DownloadServerTest, AnEmptyJobOrARefusedStartFailsAtOnce)
{
    StartManager();
    // No block to fetch: it would never end.
    Enqueue(MakeJob("/home/bo/empty", "v1", 0, m_folder.File("empty.Velmo")));
    EXPECT_EQ(WaitFinal(0), (Final{DOWNLOAD_STATUS_FAILED, kJobResultFailure, 6}));
    EXPECT_FALSE(fs::exists(m_folder.File("empty.Velmo")));
    // The owner refuses the start.
    CDownloadJob job =
        MakeJob("/home/bo/x", "v1", 100, m_folder.File("no.Velmo"));
    auto report = job.m_pDownloadCallBackFunc;
    job.m_pDownloadCallBackFunc = [report](CDownloadJob& j) {
        return j.m_nStatus == DOWNLOAD_STATUS_STARTING ? 0 : report(j);
    };
    Enqueue(job);
    EXPECT_EQ(WaitFinal(1), (Final{DOWNLOAD_STATUS_FAILED, kJobResultFailure, 6}));
    EXPECT_FALSE(fs::exists(m_folder.File("no.Velmo")));
}

// The pause comes while the server holds the second half of the file. The lanes move the written
// prefix in jumps and a slow disk sync holds the task, so how many records come on the way is
// anyone's guess: the test waits for the bytes written instead.
TEST_F(DownloadServerTest, PausedDownloadResumesByteIdentical)
{
    constexpr int32_t kHeldFrom = 5; // of 10 blocks
    const std::string package = RandomBytes(10 * 40960 + 123, 2);
    SeedPackage("/home/bo/big.iso", "v7", package);
    StartManager();
    testserver::FaultInjector& faults = m_server->Server().Faults();
    faults.SetBlockDelayMs(30);
    faults.HoldDownloadBlocksFrom(kHeldFrom);
    const std::string temp = m_folder.File("big.Velmo");
    CDownloadJob job = MakeJob("/home/bo/big.iso", "v7", package.size(), temp);
    const uint32_t id = Enqueue(job);
    for (int i = 0; i < 12000 && Written(id) < kHeldFrom * 40960u; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(Written(id), kHeldFrom * 40960u);
    ASSERT_TRUE(m_manager->BreakDownloadJob(id));
    EXPECT_EQ(WaitFinal(0), (Final{DOWNLOAD_STATUS_STOPPED, kJobResultPaused, 1}));
    faults.HoldDownloadBlocksFrom(-1);
    // Records only move on, and the stop records every block written before it.
    const std::vector<int32_t> before = Stored();
    ASSERT_FALSE(before.empty());
    EXPECT_TRUE(std::is_sorted(before.begin(), before.end()));
    ASSERT_EQ(before.back(), kHeldFrom - 1);

    // The restore starts again from the stored index on the kept temporary file.
    ClearStored();
    faults.SetBlockDelayMs(0);
    CDownloadJob again =
        MakeJob("/home/bo/big.iso", "v7", package.size(), temp);
    again.m_nStoredBlockIndex = before.back();
    again.m_dwResumeFlag = 1;
    Enqueue(again);
    ASSERT_EQ(WaitFinal(1), kCompleted);
    EXPECT_TRUE(ReadFile(temp) == package);
    const std::vector<int32_t> after = Stored();
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after.front(), before.back() + 1);
    // Records only move on; the finished file's last block is recorded once it is placed.
    EXPECT_TRUE(std::is_sorted(after.begin(), after.end()));
    EXPECT_LT(after.back(), 10);
}

// Where a new start begins: the stored index and the statuses decide which blocks go again.
TEST_F(DownloadServerTest, StartPlacesTheResumePoint)
{
    const std::string package = RandomBytes(3 * 40960 + 500, 3); // 4 blocks
    SeedPackage("/home/bo/four", "v2", package);
    // The blocks fetched, as their records show: all but the last, which is fetched (the file
    // comes out whole) and recorded only once the file is placed.
    // A package that is gone or short holds none of the blocks its record or statuses name:
    // the record is taken back (-1) before the file is fetched whole.
    constexpr size_t kWhole = SIZE_MAX;
    constexpr size_t kGone = SIZE_MAX - 1;
    struct Case {
        const char* name;
        int32_t storedIndex;
        std::vector<int32_t> statuses;
        std::vector<int32_t> fetched;
        size_t onDisk = kWhole; // the package's length before the start
        uint32_t resumeFlag = 1;
    };
    const Case cases[] = {
        {"nothing stored", -1, {}, {0, 1, 2}},
        {"the last block stored", 3, {}, {}},
        {"past the count", 9, {}, {0, 1, 2}},
        {"statuses 1 1 -1 1", -1, {1, 1, -1, 1}, {2}},
        {"stored, the package gone", 2, {}, {-1, 0, 1, 2}, kGone},
        {"stored, the package gone, as a restore opens it", 2, {}, {-1, 0, 1, 2}, kGone, 0},
        {"stored, the package one block long", 2, {}, {-1, 0, 1, 2}, 40960, 0},
        {"statuses, the package gone", -1, {1, 1, -1, 1}, {0, 1, 2}, kGone, 0},
    };
    StartManager();
    size_t which = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClearStored();
        // The blocks taken as done are on disk already; the rest is zeros.
        const std::string temp = m_folder.File("four-" + std::to_string(which));
        std::string onDisk(package.size(), '\0');
        for (uint32_t block = 0; block < 4; ++block) {
            const bool done = (c.storedIndex >= 0 && c.storedIndex < 4 && block < 3) ||
                              (block < c.statuses.size() && c.statuses[block] == 1);
            if (done)
                onDisk.replace(block * 40960,
                               std::min<size_t>(40960, package.size() - block * 40960),
                               package.substr(block * 40960, 40960));
        }
        if (c.onDisk != kGone)
            std::ofstream(temp, std::ios::binary) << onDisk.substr(0, c.onDisk);
        CDownloadJob job = MakeJob("/home/bo/four", "v2", package.size(), temp);
        job.m_nStoredBlockIndex = c.storedIndex;
        job.m_dwResumeFlag = c.resumeFlag;
        if (!c.statuses.empty()) {
            job.m_blockArray.Allocate(static_cast<uint32_t>(c.statuses.size()));
            for (uint32_t i = 0; i < c.statuses.size(); ++i)
                job.m_blockArray.SetBlockStatus(i, c.statuses[i]);
        }
        Enqueue(job);
        EXPECT_EQ(WaitFinal(which), kCompleted);
        EXPECT_EQ(Stored(), c.fetched);
        EXPECT_TRUE(ReadFile(temp) == package);
        ++which;
    }
}

TEST_F(DownloadServerTest, PathsThatAreUnsafeOrTooLongAreRefusedWithNothingCreated)
{
    const std::string package = RandomBytes(5000, 4);
    SeedPackage("/home/bo/x.txt", "v1", package);
    SeedPackage("C:/Users/bo/x.txt", "v1", package); // the requests send "/"
    const std::string victim = m_folder.File("victim");
    std::ofstream(victim) << "precious";
    const std::string planted = m_folder.File("t/home/bo/planted.Velmo");
    fs::create_directories(m_folder.File("t/home/bo"));
    fs::create_symlink(victim, planted);

    // Linux's limits: a name of 255 bytes is opened, 256 raise the path question, and so does
    // a whole path over 4095 bytes.
    const std::string name255(255, 'n');
    const std::string name256(256, 'n');
    std::string deep = "/home/bo";
    while (deep.size() < 4100)
        deep += "/" + std::string(200, 'd');
    for (const std::string& source : {"/home/bo/" + name255, "/home/bo/" + name256, deep + "/x"})
        SeedPackage(source, "v1", package);
    const std::string base = m_folder.File("long");
    auto planned = [&](const std::string& source) {
        return velmo::platform::ToUtf8(
            Util_RestorePathsOf(ToUtf16(source), ToUtf16(base), false).temp);
    };
    const Final tooLong{DOWNLOAD_STATUS_FAILED, kJobResultFailure, 10};

    struct Case {
        const char* name;
        std::string source;
        std::string temp;
        std::string target;
        Final expected;
    };
    const Case cases[] = {
        {"255-byte name", "/home/bo/" + name255, planned("/home/bo/" + name255), base, kCompleted},
        {"256-byte name", "/home/bo/" + name256, planned("/home/bo/" + name256), base, tooLong},
        {"path over 4095 bytes", deep + "/x", planned(deep + "/x"), base, tooLong},
        {"dot-dot", "/home/bo/x.txt", m_folder.File("t/../escape.Velmo"), m_folder.File("t"),
         kOpenFailed},
        {"empty component", "/home/bo/x.txt", m_folder.File("t//x.Velmo"), m_folder.File("t"),
         kOpenFailed},
        {"relative", "/home/bo/x.txt", "x.Velmo", m_folder.File("t"), kOpenFailed},
        {"outside the folder", "/home/bo/x.txt", m_folder.File("x.Velmo"), m_folder.File("t"),
         kOpenFailed},
        {"windows source, no folder", "C:\\Users\\bo\\x.txt", m_folder.File("w.Velmo"), "",
         kOpenFailed},
        {"link planted", "/home/bo/x.txt", planted, m_folder.File("t"), kOpenFailed},
    };
    StartManager();
    size_t which = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Enqueue(MakeJob(c.source, "v1", package.size(), c.temp, c.target));
        EXPECT_EQ(WaitFinal(which), c.expected);
        if (c.expected == kCompleted) {
            EXPECT_TRUE(InMemory(which) == package);
        }
        ++which;
    }
    EXPECT_EQ(m_pathTooLong.load(), 2);
    EXPECT_EQ(m_noPermission.load(), 1) << "only the job without a folder";
    EXPECT_EQ(ReadFile(victim), "precious");
    EXPECT_TRUE(fs::is_symlink(planted));
    EXPECT_FALSE(fs::exists(m_folder.File("escape.Velmo")));
    EXPECT_FALSE(fs::exists(m_folder.File("x.Velmo")));
    EXPECT_FALSE(fs::exists(m_folder.File("w.Velmo")));
    // Only the folder of the file that fits was made (its small package came in memory); no
    // folder of the deep one.
    std::vector<std::string> made;
    for (const auto& entry : fs::directory_iterator(base + "/home/bo"))
        made.push_back(entry.path().filename().string());
    EXPECT_EQ(made, std::vector<std::string>{});
}

// A package of one block comes in memory: no temporary file is made (one an earlier run left
// goes), and no record names a block of it, since none is on the disk. With the memory for such
// packages spent, it goes to its file as a large one does.
TEST_F(DownloadServerTest, ASmallPackageComesInMemoryWithNoFileAndNoRecordOfItsBlocks)
{
    const std::string package = RandomBytes(5000, 21);
    SeedPackage("/home/bo/small.txt", "v1", package);
    StartManager();
    const std::string temp = m_folder.File("small_txt.Velmo");
    std::ofstream(temp, std::ios::binary) << RandomBytes(5000, 22); // an earlier run's
    CDownloadJob job = MakeJob("/home/bo/small.txt", "v1", package.size(), temp);
    job.m_nStoredBlockIndex = 0;
    job.m_dwResumeFlag = 1;
    Enqueue(job);
    ASSERT_EQ(WaitFinal(0), kCompleted);
    EXPECT_TRUE(InMemory(0) == package);
    EXPECT_FALSE(fs::exists(temp));
    EXPECT_EQ(Stored(), std::vector<int32_t>{-1}) << "the earlier record taken back, no other";

    ClearStored();
    std::vector<std::shared_ptr<std::vector<uint8_t>>> spent;
    while (auto held = Util_PackageMemory(kPackageInMemoryMost))
        spent.push_back(std::move(held));
    if (auto rest = Util_PackageMemory(
            static_cast<uint32_t>(kPackagesInMemoryBudget - Util_PackageMemoryHeld())))
        spent.push_back(std::move(rest));
    Enqueue(MakeJob("/home/bo/small.txt", "v1", package.size(), temp));
    ASSERT_EQ(WaitFinal(1), kCompleted);
    EXPECT_TRUE(InMemory(1).empty());
    EXPECT_TRUE(ReadFile(temp) == package);
    // The memory goes back to the budget with its last holder.
    const uint64_t held = Util_PackageMemoryHeld();
    uint64_t freed = 0;
    for (const auto& bytes : spent)
        freed += bytes->size();
    spent.clear();
    EXPECT_EQ(Util_PackageMemoryHeld(), held - freed);
}

// A folder on the way swapped for a link after the batch planned the file: neither the folders
// nor the file are made through it.
TEST_F(DownloadServerTest, AMiddleFolderSwappedForALinkIsNotFollowed)
{
    const std::string package = RandomBytes(5000, 6);
    SeedPackage("/home/bo/x.txt", "v1", package);
    const std::string target = m_folder.File("t");
    const std::string outside = m_folder.File("outside");
    fs::create_directories(target + "/home");
    fs::create_directories(outside);
    const std::string temp =
        velmo::platform::ToUtf8(Util_RestorePathsOf(u"/home/bo/x.txt", ToUtf16(target), false).temp);
    fs::remove(target + "/home");
    fs::create_directory_symlink(outside, target + "/home");
    StartManager();
    Enqueue(MakeJob("/home/bo/x.txt", "v1", package.size(), temp, target));
    EXPECT_EQ(WaitFinal(0), kOpenFailed);
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_TRUE(fs::is_symlink(target + "/home"));
}

// With no desktop program to answer, the path question ends after its bound as "Skip": the
// long path fails with 10 and the batch goes on.
TEST_F(DownloadServerTest, AnUnansweredPathQuestionIsSkippedAfterItsBound)
{
    const std::string package = RandomBytes(5000, 7);
    const std::string longSource = "/home/bo/" + std::string(256, 'n');
    SeedPackage(longSource, "v1", package);
    SeedPackage("/home/bo/x.txt", "v1", package);
    std::atomic<bool> armed{false};
    std::atomic<int> unanswered{0};
    m_links.raisePathTooLong = [&] {
        ++m_pathTooLong;
        armed = true;
    };
    m_links.pathPromptArmed = [&] { return armed.load(); };
    m_links.pathQuestionUnanswered = [&] {
        ++unanswered;
        armed = false;
    };
    m_links.pathAnswerWaitMs = 100;
    const std::string target = m_folder.File("t");
    auto planned = [&](const std::string& source) {
        return velmo::platform::ToUtf8(
            Util_RestorePathsOf(ToUtf16(source), ToUtf16(target), false).temp);
    };
    StartManager();
    Enqueue(MakeJob(longSource, "v1", package.size(), planned(longSource), target));
    EXPECT_EQ(WaitFinal(0), (Final{DOWNLOAD_STATUS_FAILED, kJobResultFailure, 10}));
    Enqueue(MakeJob("/home/bo/x.txt", "v1", package.size(), planned("/home/bo/x.txt"), target));
    EXPECT_EQ(WaitFinal(1), kCompleted);
    EXPECT_EQ(unanswered.load(), 1);
    m_manager.reset(); // before the links' locals go
}

TEST_F(DownloadServerTest, FoldersAreMadeWhereTheFileGoes)
{
    const std::string package = RandomBytes(70000, 5);
    const std::string own = m_folder.File("own/docs");
    SeedPackage(own + "/x.txt", "v1", package);
    SeedPackage("C:/Users/bo/x.txt", "v1", package); // the requests send "/"
    StartManager();
    // No folder: back where it came from.
    Enqueue(MakeJob(own + "/x.txt", "v1", package.size(), own + "/x_txt.Velmo"));
    EXPECT_EQ(WaitFinal(0), kCompleted);
    EXPECT_TRUE(ReadFile(own + "/x_txt.Velmo") == package);
    // A chosen folder, with the drive letter as a folder.
    const std::string chosen = m_folder.File("chosen");
    Enqueue(MakeJob("C:\\Users\\bo\\x.txt", "v1", package.size(),
                    chosen + "/C/Users/bo/x_txt.Velmo", chosen));
    EXPECT_EQ(WaitFinal(1), kCompleted);
    EXPECT_TRUE(ReadFile(chosen + "/C/Users/bo/x_txt.Velmo") == package);
    // A drive-relative path: the folder the restore planned, "C/x", not "Cx".
    SeedPackage("C:x/drive-relative.txt", "v1", package);
    Enqueue(MakeJob("C:x\\drive-relative.txt", "v1", package.size(),
                    chosen + "/C/x/drive-relative_txt.Velmo", chosen));
    EXPECT_EQ(WaitFinal(2), kCompleted);
    EXPECT_TRUE(ReadFile(chosen + "/C/x/drive-relative_txt.Velmo") == package);
    EXPECT_FALSE(fs::exists(chosen + "/Cx"));
    // One folder: under "_Velmo" first.
    m_oneFolder = true;
    Enqueue(MakeJob("C:\\Users\\bo\\x.txt", "v1", package.size(),
                    chosen + "/_Velmo/C/Users/bo/x_txt.Velmo", chosen));
    EXPECT_EQ(WaitFinal(3), kCompleted);
    EXPECT_TRUE(ReadFile(chosen + "/_Velmo/C/Users/bo/x_txt.Velmo") == package);
}

TEST_F(DownloadServerTest, BlocksComeFromEitherReplyForm)
{
    const std::string package = RandomBytes(2 * 40960 + 7, 6);
    SeedPackage("/home/bo/both", "v1", package);
    StartManager();
    size_t which = 0;
    for (const char* form : {"blocks-in-data=0", "blocks-in-data=1"}) {
        SCOPED_TRACE(form);
        Control(form);
        const std::string temp = m_folder.File(std::string("both-") + form);
        Enqueue(MakeJob("/home/bo/both", "v1", package.size(), temp));
        EXPECT_EQ(WaitFinal(which++), kCompleted);
        EXPECT_TRUE(ReadFile(temp) == package);
    }
}

// A task that does not stop in time (here: stuck in the resume store) is given up: the job is
// reported paused once, and the task ends later without a second report.
TEST_F(DownloadServerTest, StopThatTimesOutReportsOnceWithoutTheTask)
{
    const std::string package = RandomBytes(4 * 40960, 7);
    SeedPackage("/home/bo/stuck", "v1", package);
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> left{false};
    bool first = true;
    m_links.storeRestoreJobs = [&](uint32_t, const std::u16string&, int32_t, const CDownloadJob&) {
        if (first) {
            first = false;
            entered.set_value();
            released.wait();
        }
        left = true;
        return 1;
    };
    m_removeStopWaitMs = 30;
    StartManager();
    const uint32_t id = Enqueue(MakeJob("/home/bo/stuck", "v1", package.size(),
                                        m_folder.File("stuck")));
    ASSERT_EQ(entered.get_future().wait_for(kBound), std::future_status::ready);
    ASSERT_TRUE(m_manager->BreakDownloadJob(id));
    EXPECT_EQ(WaitFinal(0), (Final{DOWNLOAD_STATUS_STOPPED, kJobResultPaused, 1}));
    release.set_value();
    for (int i = 0; i < 400 && !left; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    m_manager->ShutDown();
    std::lock_guard<std::mutex> guard(m_lock);
    EXPECT_EQ(m_reports[id], 1);
}

// Pauses and cancels race the tasks' own ends: every job is reported exactly once.
TEST_F(DownloadServerTest, RemovalsRacingTaskEndsReportEachJobOnce)
{
    const std::string package = RandomBytes(2 * 40960 + 99, 8);
    SeedPackage("/home/bo/race", "v1", package);
    StartManager();
    m_server->Server().Faults().SetBlockDelayMs(2);
    std::mt19937 random(42);
    constexpr int kJobs = 24;
    std::vector<uint32_t> ids;
    for (int i = 0; i < kJobs; ++i) {
        ids.push_back(
            Enqueue(MakeJob("/home/bo/race", "v1", package.size(),
                            m_folder.File("race-" + std::to_string(i)))));
    }
    std::vector<std::thread> removers;
    for (int i = 0; i < kJobs; ++i) {
        const uint32_t wait = random() % 25;
        const bool pause = (random() & 1) != 0;
        removers.emplace_back([this, id = ids[i], wait, pause] {
            std::this_thread::sleep_for(std::chrono::milliseconds(wait));
            if (pause)
                m_manager->BreakDownloadJob(id);
            else
                m_manager->DeQueueDownloadJob(id);
        });
    }
    for (auto& t : removers)
        t.join();
    for (int i = 0; i < kJobs; ++i)
        EXPECT_TRUE(transfer_test::IsFinal(WaitFinal(i).status)) << i;
    m_manager->ShutDown();
    std::lock_guard<std::mutex> guard(m_lock);
    EXPECT_EQ(m_reports.size(), static_cast<size_t>(kJobs));
    for (const auto& [id, count] : m_reports)
        EXPECT_EQ(count, 1) << "job " << id;
}

// Several files download at once, never more than the settings allow: each job's first block
// is held in the resume store until as many as may run are inside, and no other gets there.
TEST_F(DownloadServerTest, SeveralDownloadsRunAtOnceWithinTheirBound)
{
    constexpr int kJobs = 12;
    m_runningDownloads = 5;
    const std::string package = RandomBytes(2 * 40960 + 7, 11);
    SeedPackage("/home/bo/many", "v1", package);
    std::mutex lock;
    std::condition_variable changed;
    int inside = 0;
    int most = 0;
    bool open = false;
    m_links.storeRestoreJobs = [&](uint32_t, const std::u16string&, int32_t, const CDownloadJob&) {
        std::unique_lock<std::mutex> guard(lock);
        most = std::max(most, ++inside);
        changed.notify_all();
        changed.wait_for(guard, kBound, [&] { return open; });
        --inside;
        return 1;
    };
    StartManager();
    for (int i = 0; i < kJobs; ++i)
        Enqueue(MakeJob("/home/bo/many", "v1", package.size(),
                        m_folder.File("many-" + std::to_string(i))));
    {
        std::unique_lock<std::mutex> guard(lock);
        ASSERT_TRUE(changed.wait_for(guard, kBound, [&] { return inside == 5; }));
        // A sixth would be inside by now if it had been started.
        EXPECT_FALSE(changed.wait_for(guard, std::chrono::milliseconds(300),
                                      [&] { return inside > 5; }));
        open = true;
        changed.notify_all();
    }
    for (int i = 0; i < kJobs; ++i) {
        EXPECT_EQ(WaitFinal(i), kCompleted) << i;
        EXPECT_TRUE(ReadFile(m_folder.File("many-" + std::to_string(i))) == package) << i;
    }
    std::lock_guard<std::mutex> guard(lock);
    EXPECT_EQ(most, 5);
}

// File after file goes on one kept thread and one kept connection; a kept connection the server
// has given up is replaced at once and the file still arrives whole.
TEST_F(DownloadServerTest, FilesOneAfterAnotherShareAThreadAndAConnection)
{
    const std::string package = RandomBytes(2 * 40960 + 5, 12);
    SeedPackage("/home/bo/kept", "v1", package);
    std::set<long> threads;
    m_links.storeRestoreJobs = [&](uint32_t, const std::u16string&, int32_t, const CDownloadJob&) {
        std::lock_guard<std::mutex> guard(m_lock);
        threads.insert(::syscall(SYS_gettid));
        return 1;
    };
    CountingRelay relay(m_server->Server().HttpPort());
    ASSERT_GT(relay.Port(), 0);
    m_runningDownloads = 1;
    StartManager(LoopbackHost(relay.Port()));
    for (size_t i = 0; i < 3; ++i) {
        const std::string temp = m_folder.File("kept-" + std::to_string(i));
        Enqueue(MakeJob("/home/bo/kept", "v1", package.size(), temp));
        ASSERT_EQ(WaitFinal(i), kCompleted);
        EXPECT_TRUE(ReadFile(temp) == package) << i;
    }
    EXPECT_EQ(relay.Accepted(), 1);
    {
        std::lock_guard<std::mutex> guard(m_lock);
        EXPECT_EQ(threads.size(), 1u);
    }

    relay.DropNextReuse();
    const std::string temp = m_folder.File("replaced");
    Enqueue(MakeJob("/home/bo/kept", "v1", package.size(), temp));
    ASSERT_EQ(WaitFinal(3), kCompleted);
    EXPECT_TRUE(ReadFile(temp) == package);
    EXPECT_EQ(relay.Dropped(), 1);
    EXPECT_EQ(relay.Accepted(), 2);
    m_manager.reset();
}

// A download whose start is held (here by its owner's start callback) holds up no other: the
// next job starts, downloads and ends meanwhile; a stop still ends the held one.
TEST_F(DownloadServerTest, AHeldStartHoldsUpNoOtherDownload)
{
    const std::string package = RandomBytes(40960 + 3, 13);
    SeedPackage("/home/bo/held", "v1", package);
    m_runningDownloads = 2;
    StartManager();
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    CDownloadJob held = MakeJob("/home/bo/held", "v1", package.size(), m_folder.File("held"));
    auto report = held.m_pDownloadCallBackFunc;
    held.m_pDownloadCallBackFunc = [&, report, first = std::make_shared<bool>(true)](
                                       CDownloadJob& job) {
        if (*first) {
            *first = false;
            entered.set_value();
            released.wait();
        }
        return report(job);
    };
    const uint32_t heldId = Enqueue(held);
    ASSERT_EQ(entered.get_future().wait_for(kBound), std::future_status::ready);

    const std::string other = m_folder.File("other");
    Enqueue(MakeJob("/home/bo/held", "v1", package.size(), other));
    EXPECT_EQ(m_finals.at(1).wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(WaitFinal(1), kCompleted);
    EXPECT_TRUE(ReadFile(other) == package);

    ASSERT_TRUE(m_manager->BreakDownloadJob(heldId));
    release.set_value();
    EXPECT_EQ(WaitFinal(0), (Final{DOWNLOAD_STATUS_STOPPED, kJobResultPaused, 1}));
    m_manager.reset();
    std::lock_guard<std::mutex> guard(m_lock);
    EXPECT_EQ(m_reports[heldId], 1);
}

// A large file has four blocks in flight, on four connections: its round trips overlap. Every
// record names only blocks that are all in the file, though the lanes write out of order, and
// the file arrives whole, also when the server cuts a reply off on any lane.
TEST_F(DownloadServerTest, ALargeFileFetchesFourBlocksAtOnceAndRecordsNoGap)
{
    const std::string package = RandomBytes(16 * 40960 + 9, 15);
    SeedPackage("/home/bo/large.iso", "v1", package);
    std::vector<std::string> gaps;
    std::string temp;
    m_links.storeRestoreJobs = [&](uint32_t, const std::u16string&, int32_t index,
                                   const CDownloadJob&) {
        const size_t prefix = static_cast<size_t>(index + 1) * 40960;
        if (ReadFile(temp).substr(0, prefix) != package.substr(0, prefix)) {
            std::lock_guard<std::mutex> guard(m_lock);
            gaps.push_back("record " + std::to_string(index));
        }
        return 1;
    };
    CountingRelay relay(m_server->Server().HttpPort());
    ASSERT_GT(relay.Port(), 0);
    m_runningDownloads = 1;
    StartManager(LoopbackHost(relay.Port()));
    m_server->Server().Faults().SetBlockDelayMs(5);
    temp = m_folder.File("large.Velmo");
    Enqueue(MakeJob("/home/bo/large.iso", "v1", package.size(), temp));
    ASSERT_EQ(WaitFinal(0), kCompleted);
    EXPECT_TRUE(ReadFile(temp) == package);
    EXPECT_EQ(relay.Accepted(), 4);

    // The faults come once the lanes run.
    for (const char* fault : {"211:drop=16:count=2", "211:code=0:count=2"}) {
        SCOPED_TRACE(fault);
        m_server->Server().Faults().SetBlockDelayMs(10);
        temp = m_folder.File("large-" + std::to_string(m_finals.size()) + ".Velmo");
        const uint32_t id = Enqueue(MakeJob("/home/bo/large.iso", "v1", package.size(), temp));
        for (int i = 0; i < 4000 && Written(id) < 3 * 40960; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        AddFault(fault);
        ASSERT_EQ(WaitFinal(m_finals.size() - 1), kCompleted);
        EXPECT_TRUE(ReadFile(temp) == package);
        m_server->Server().Faults().Clear();
    }
    m_manager.reset();
    std::lock_guard<std::mutex> guard(m_lock);
    EXPECT_TRUE(gaps.empty()) << gaps.front();
}

// A large file that downloads alone takes every lane of the downloads that run at once, one
// connection each, so its round trips overlap eight at a time.
TEST_F(DownloadServerTest, ALargeFileAloneTakesEveryIdleLane)
{
    const std::string package = RandomBytes(40 * 40960 + 11, 18);
    SeedPackage("/home/bo/alone.iso", "v1", package);
    CountingRelay relay(m_server->Server().HttpPort());
    ASSERT_GT(relay.Port(), 0);
    m_runningDownloads = 8;
    StartManager(LoopbackHost(relay.Port()));
    m_server->Server().Faults().SetBlockDelayMs(5);
    const std::string temp = m_folder.File("alone.Velmo");
    Enqueue(MakeJob("/home/bo/alone.iso", "v1", package.size(), temp));
    ASSERT_EQ(WaitFinal(0), kCompleted);
    EXPECT_TRUE(ReadFile(temp) == package);
    EXPECT_EQ(relay.Accepted(), 8);
    m_manager.reset();
}

// A large file beside other downloads takes its first three lanes whatever runs, and beyond
// them only the lanes the others leave idle: with three others running it fills the eight,
// with six it stays at its three. Every block from the third on is held at the server, so each
// download and lane keeps its one connection while they are counted.
TEST_F(DownloadServerTest, ALargeFileBesideOthersTakesOnlyTheLanesTheyLeave)
{
    const std::string small = RandomBytes(3 * 40960, 19);
    const std::string large = RandomBytes(40 * 40960 + 3, 20);
    SeedPackage("/home/bo/small", "v1", small);
    SeedPackage("/home/bo/beside.iso", "v1", large);
    struct Case {
        int others;
        int largeConnections; // its own and its lanes'
    };
    for (const Case c : {Case{3, 1 + 4}, Case{6, 1 + 3}}) {
        SCOPED_TRACE(std::to_string(c.others) + " others");
        CountingRelay relay(m_server->Server().HttpPort());
        ASSERT_GT(relay.Port(), 0);
        m_runningDownloads = 8;
        StartManager(LoopbackHost(relay.Port()));
        m_server->Server().Faults().HoldDownloadBlocksFrom(2);
        const size_t first = m_finals.size();
        std::vector<uint32_t> others;
        for (int i = 0; i < c.others; ++i)
            others.push_back(Enqueue(MakeJob("/home/bo/small", "v1", small.size(),
                                             m_folder.File("small-" + std::to_string(first + i)))));
        // The others run, each at its held third block, before the large file starts.
        const auto written = [&](uint32_t id, uint32_t bytes) {
            for (int i = 0; i < 2000 && Written(id) < bytes; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            return Written(id) >= bytes;
        };
        for (uint32_t id : others)
            ASSERT_TRUE(written(id, 2 * 40960));
        const std::string temp = m_folder.File("beside-" + std::to_string(first) + ".Velmo");
        const uint32_t id = Enqueue(MakeJob("/home/bo/beside.iso", "v1", large.size(), temp));
        ASSERT_TRUE(written(id, 2 * 40960));
        // Lanes start as blocks come; none comes now, but a late one would connect meanwhile.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(relay.Accepted(), c.others + c.largeConnections);

        m_server->Server().Faults().Clear();
        for (size_t i = first; i < m_finals.size(); ++i)
            EXPECT_EQ(WaitFinal(i), kCompleted) << i;
        EXPECT_TRUE(ReadFile(temp) == large);
        m_manager.reset();
    }
}

// Far from the server (a round trip the kernel holds 20 ms) a large file's extra blocks go
// pipelined on one connection beside the task's own, where near it they take a connection each.
// A reply cut off in the middle costs only the blocks asked on its connection, asked again over
// a new one: the server sees three connections, and the file comes whole.
TEST_F(DownloadServerTest, FarFromTheServerALargeFilesBlocksGoPipelinedOnOneConnection)
{
    if (const std::string why = farnet::DelayLine::Unavailable(); !why.empty())
        GTEST_SKIP() << why;
    farnet::DelayLine line;
    farnet::DelayLineOptions options;
    options.line.roundTripMs = 20;
    std::string why;
    ASSERT_TRUE(line.Start(options, &why)) << why;
    std::unique_ptr<CountingRelay> relay;
    line.OnFarSide([&] {
        StartServer();
        relay = std::make_unique<CountingRelay>(m_server->Server().HttpPort());
    });
    ASSERT_TRUE(relay && relay->Port() > 0);
    const std::string package = RandomBytes(48 * 40960 + 13, 21);
    SeedPackage("/home/bo/far.iso", "v1", package);
    m_runningDownloads = 8;
    StartManager(ToUtf16(std::string(farnet::DelayLine::kFarAddress) + ":" +
                         std::to_string(relay->Port())));
    const std::string temp = m_folder.File("far.Velmo");
    const uint32_t id = Enqueue(MakeJob("/home/bo/far.iso", "v1", package.size(), temp));
    // Cut once the pipeline runs.
    for (int i = 0; i < 8000 && Written(id) < 8 * 40960; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    AddFault("211:drop=16:count=1");
    ASSERT_EQ(WaitFinal(0), kCompleted);
    EXPECT_TRUE(ReadFile(temp) == package);
    EXPECT_EQ(relay->Accepted(), 3);
    m_manager.reset();
    relay.reset();
}

// Every connect loses its first SYN and waits for the one sent again (about 1 s, as with a
// server across the internet): the task and each of its lanes connect, and the file arrives
// whole. The packet rules lose each connection's own first SYN, so a connect given up before its
// SYN is sent again never connects, however loaded the machine.
TEST_F(DownloadServerTest, ALargeFileWhoseEveryConnectLosesItsFirstSynComesWhole)
{
    RUN_IN_OWN_NETWORK_NAMESPACE([&] {
        const std::string package = RandomBytes(16 * 40960 + 9, 16);
        SeedPackage("/home/bo/far.iso", "v1", package);
        const int port = m_server->Server().HttpPort();
        std::string why;
        ASSERT_TRUE(farnet::PacketRules::Apply(farnet::PacketRules::LostFirstSyn(port), &why))
            << why;
        m_runningDownloads = 1;
        m_connectTimeOutMs = 5000; // the service's: room for a SYN sent a second time
        StartManager(LoopbackHost(port));
        m_server->Server().Faults().SetBlockDelayMs(5);
        const std::string temp = m_folder.File("far.Velmo");
        Enqueue(MakeJob("/home/bo/far.iso", "v1", package.size(), temp));
        ASSERT_EQ(WaitFinal(0), kCompleted);
        EXPECT_TRUE(ReadFile(temp) == package);
        int connects = 0;
        ASSERT_TRUE(farnet::PacketRules::SynsLetThroughAgain(&connects, &why)) << why;
        EXPECT_GE(connects, 2) << "no lane connected";
        m_manager.reset();
    });
}

// A file on four lanes stopped halfway: each record it left names only blocks already in the
// file, so a resume from the last record makes the file whole even when every byte after that
// record was lost (the lanes' later blocks were never synced).
TEST_F(DownloadServerTest, AFileOnFourLanesStoppedAndResumedComesOutWhole)
{
    const std::string package = RandomBytes(24 * 40960 + 5, 17);
    SeedPackage("/home/bo/four-lanes.iso", "v1", package);
    const std::string temp = m_folder.File("four-lanes.Velmo");
    std::vector<std::string> gaps;
    m_links.resumeRecordMs = 0; // a record after every block
    m_links.storeRestoreJobs = [&](uint32_t, const std::u16string&, int32_t index,
                                   const CDownloadJob&) {
        const size_t prefix = static_cast<size_t>(index + 1) * 40960;
        const bool whole = ReadFile(temp).substr(0, prefix) == package.substr(0, prefix);
        std::lock_guard<std::mutex> guard(m_lock);
        if (!whole)
            gaps.push_back("record " + std::to_string(index));
        m_stored.push_back(index);
        return 1;
    };
    CountingRelay relay(m_server->Server().HttpPort());
    ASSERT_GT(relay.Port(), 0);
    m_runningDownloads = 1;
    StartManager(LoopbackHost(relay.Port()));
    m_server->Server().Faults().SetBlockDelayMs(30);
    const uint32_t id = Enqueue(MakeJob("/home/bo/four-lanes.iso", "v1", package.size(), temp));
    for (int i = 0; i < 20000 && Written(id) < 8 * 40960; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(m_manager->BreakDownloadJob(id));
    EXPECT_EQ(WaitFinal(0), (Final{DOWNLOAD_STATUS_STOPPED, kJobResultPaused, 1}));
    EXPECT_EQ(relay.Accepted(), 4);
    // The stop records what was written without a gap.
    const std::vector<int32_t> before = Stored();
    ASSERT_FALSE(before.empty());
    ASSERT_LT(before.back(), 23);

    // Everything after the last record is lost.
    std::string onDisk = ReadFile(temp);
    const size_t kept = static_cast<size_t>(before.back() + 1) * 40960;
    ASSERT_GE(onDisk.size(), kept);
    std::fill(onDisk.begin() + static_cast<std::ptrdiff_t>(kept), onDisk.end(), '\0');
    std::ofstream(temp, std::ios::binary | std::ios::trunc) << onDisk;

    ClearStored();
    m_server->Server().Faults().SetBlockDelayMs(2);
    CDownloadJob again = MakeJob("/home/bo/four-lanes.iso", "v1", package.size(), temp);
    again.m_nStoredBlockIndex = before.back();
    again.m_dwResumeFlag = 1;
    Enqueue(again);
    ASSERT_EQ(WaitFinal(1), kCompleted);
    EXPECT_TRUE(ReadFile(temp) == package);
    const std::vector<int32_t> after = Stored();
    EXPECT_TRUE(std::is_sorted(after.begin(), after.end()));
    m_manager.reset();
    std::lock_guard<std::mutex> guard(m_lock);
    EXPECT_TRUE(gaps.empty()) << gaps.front();
}

// The lanes of a file share the file's rate: a paced download takes at least its bytes
// over that rate, as one lane alone does.
TEST_F(DownloadServerTest, ALargeFilesLanesKeepTheFilesRate)
{
    const std::string package = RandomBytes(16 * 40960 + 9, 16);
    SeedPackage("/home/bo/paced.iso", "v1", package);
    // Three downloads at once: each one's rate is a third of the session's, 600,000 B/s.
    SetSessionRateSource([] { return 3u * 600000u; });
    StartManager();
    const std::string temp = m_folder.File("paced.Velmo");
    const auto start = std::chrono::steady_clock::now();
    Enqueue(MakeJob("/home/bo/paced.iso", "v1", package.size(), temp));
    ASSERT_EQ(WaitFinal(0), kCompleted);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(ReadFile(temp) == package);
    // The replies carry the blocks in Base64: more bytes than the package.
    EXPECT_GE(took, std::chrono::milliseconds(package.size() * 1000 / 600000));
}

// A running download records its written blocks now and then, each record after its blocks,
// and records what it wrote when it stops short; a file that finishes leaves no record (it is
// recorded once placed). Its progress goes to the owner now and then too.
TEST_F(DownloadServerTest, BlocksAreRecordedInBatchesAndWhenADownloadStopsShort)
{
    const std::string package = RandomBytes(12 * 40960 + 77, 14);
    SeedPackage("/home/bo/batched", "v3", package);
    m_links.resumeRecordMs = 600000;
    m_links.progressCallMs = 600000;
    const std::string temp = m_folder.File("batched.Velmo");
    std::vector<std::string> onDiskAtRecord;
    m_links.storeRestoreJobs = [&](uint32_t, const std::u16string&, int32_t index,
                                   const CDownloadJob&) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_stored.push_back(index);
        onDiskAtRecord.push_back(ReadFile(temp));
        return 1;
    };
    StartManager();
    m_server->Server().Faults().SetBlockDelayMs(20);
    std::atomic<uint32_t> progressCalls{0};
    auto counting = [&](CDownloadJob job) {
        auto report = job.m_pDownloadCallBackFunc;
        job.m_pDownloadCallBackFunc = [&, report](CDownloadJob& j) {
            if (j.m_nStatus == DOWNLOAD_STATUS_RUNNING)
                ++progressCalls;
            return report(j);
        };
        return job;
    };
    const uint32_t id = Enqueue(counting(MakeJob("/home/bo/batched", "v3", package.size(), temp)));
    // Blocks go on being written unrecorded and unreported.
    for (int i = 0; i < 2000 && Written(id) < 4 * 40960; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_GE(Written(id), 4u * 40960);
    EXPECT_TRUE(Stored().empty());
    ASSERT_TRUE(m_manager->BreakDownloadJob(id));
    EXPECT_EQ(WaitFinal(0), (Final{DOWNLOAD_STATUS_STOPPED, kJobResultPaused, 1}));
    EXPECT_EQ(progressCalls.load(), 0u);

    // One record: the last block of the run written from block 0 (the other lane's block may
    // be missing after it), with every block up to it in the file.
    std::vector<int32_t> stored = Stored();
    ASSERT_EQ(stored.size(), 1u);
    const int32_t last = stored.front();
    ASSERT_GE(last, 0);
    ASSERT_LT(last, 12);
    {
        std::lock_guard<std::mutex> guard(m_lock);
        const size_t prefix = static_cast<size_t>(last + 1) * 40960;
        EXPECT_TRUE(onDiskAtRecord.front().substr(0, prefix) == package.substr(0, prefix));
    }

    // The resume fetches the rest and, finished, records nothing.
    ClearStored();
    m_server->Server().Faults().SetBlockDelayMs(0);
    CDownloadJob again = MakeJob("/home/bo/batched", "v3", package.size(), temp);
    again.m_nStoredBlockIndex = last;
    again.m_dwResumeFlag = 1;
    Enqueue(again);
    ASSERT_EQ(WaitFinal(1), kCompleted);
    EXPECT_TRUE(ReadFile(temp) == package);
    EXPECT_TRUE(Stored().empty());
}

} // namespace
