// Uploads through the whole upload side (manager, engine, admin, task, the service's own HTTP
// client) against the loopback backup server, with the server's faults.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "catalogue/package_growth.h"
#include "foundation/own_namespace_test_support.h"
#include "foundation/sync.h"
#include "platform/utf16.h"
#include "server/counting_relay_test_util.h"
#include "server/login_test_server.h"
#include "server/socket_pacer.h"
#include "server/throttle_settings.h"
#include "server/transfer_manager.h"
#include "server/transfer_test_support.h"
#include "tools/farnet/delay_line.h"
#include "tools/farnet/packet_rules.h"

namespace
{

using signin_test::LoopbackHost;
using signin_test::LoopbackServer;
using signin_test::SharedCas;
using signin_test::TempFolder;
using transfer_test::Final;
using velmo::platform::ToUtf16;

constexpr char kEmail[] = "ann@example.com";
constexpr char kGuid[] = "5A3C1E2F-0B4D-4C6E-8F90-1A2B3C4D5E6F";
constexpr auto kBound = std::chrono::seconds(20);

struct StoredRecord {
    int32_t index;
    std::u16string version;
    uint32_t clientUploadId;
};

class UploadServerTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(SharedCas().ok) << "the test CA could not be made";
        auto account = signin_test::Account(kEmail, "right horse");
        account.quota = uint64_t{1} << 30;
        m_server = std::make_unique<LoopbackServer>(std::vector{account});
        ASSERT_TRUE(m_server->Started()) << m_server->Error();
        testserver::BackupStore& store = m_server->Server().Store();
        std::lock_guard<std::mutex> lock(store.Mutex());
        store.AddMachine(kGuid, kEmail, "desk");
        const testserver::Session& session = store.NewSession(kEmail, kGuid);
        m_session = {static_cast<uint32_t>(session.id), ToUtf16(session.secret), ToUtf16(kGuid)};
        // No pacing: the uploads go as fast as loopback takes them.
        SetSessionRateSource([] { return 0xFFFFFFFFu; });
    }

    void TearDown() override
    {
        m_manager.reset();
        SetSessionRateSource(nullptr);
    }

    TransferSettings Settings(const std::u16string& serverName)
    {
        TransferSettings settings;
        settings.serverName = serverName;
        settings.requestTimeOutMs = 10000;
        settings.connectTimeOutMs = 2000;
        settings.retryFirstPauseMs = 5;
        settings.retryMostPauseMs = 40;
        settings.noNetworkWaitMs = 20;
        settings.taskNoNetworkWaitMs = 20;
        settings.releasePauseMs = 20;
        settings.resumeSession = [this] { return m_session; };
        settings.networkConnected = [this] { return m_networkUp.load(); };
        settings.spaceTexts = [this](std::u16string& total, std::u16string& used) {
            total = m_totalSpace;
            used = u"0";
        };
        settings.uploadLinks.storeBackupJobs = [this](const CUploadJob& job, int32_t index, int32_t,
                                                      const std::u16string& version) {
            std::function<void(int32_t, const std::u16string&)> hook;
            {
                std::lock_guard<std::mutex> lock(m_storedLock);
                m_stored.push_back({index, version, job.m_dwClientUploadID});
                hook = m_onStored;
            }
            if (hook)
                hook(index, version);
            return 1;
        };
        return settings;
    }

    void StartManager(const std::u16string& serverName)
    {
        m_manager = std::make_unique<COnlineTransferManager>(Settings(serverName));
        m_manager->StartUp();
    }
    void StartManager() { StartManager(LoopbackHost(m_server->Server().HttpPort())); }

    // A package of random bytes and the job that sends it.
    CUploadJob MakeJob(const std::string& name, size_t size)
    {
        std::mt19937 random(static_cast<uint32_t>(size));
        std::string bytes(size, '\0');
        for (char& c : bytes)
            c = static_cast<char>(random());
        const std::string path = m_folder.File(name);
        std::ofstream(path, std::ios::binary).write(bytes.data(), bytes.size());
        m_packages[name] = bytes;

        CUploadJob job = transfer_test::PackageJob(ToUtf16(path), ToUtf16("/home/ann/" + name),
                                                   size, ToUtf16(kGuid));
        auto done = std::make_shared<std::promise<Final>>();
        m_finals.push_back(done->get_future());
        job.m_pUploadCallBackFunc = [done, this](CUploadJob& j) {
            if (transfer_test::IsFinal(j.m_nStatus)) {
                std::lock_guard<std::mutex> lock(m_storedLock);
                ++m_reports;
                done->set_value({j.m_nStatus, j.m_nResultKind, j.m_dwErrorCode});
            }
            return 1;
        };
        return job;
    }

    uint32_t Enqueue(CUploadJob job)
    {
        std::vector<CUploadJob> jobs{std::move(job)};
        EXPECT_EQ(m_manager->EnQueueMultiUploadJobs(jobs, 1), 1);
        return jobs[0].m_dwJobKey;
    }

    Final WaitFinal(size_t which = 0)
    {
        auto& future = m_finals.at(which);
        if (future.wait_for(kBound) != std::future_status::ready)
            return {};
        return future.get();
    }

    // The server's assembled package of name equals what was sent.
    bool StoredIdentical(const std::string& name)
    {
        testserver::BackupStore& store = m_server->Server().Store();
        std::string package;
        {
            std::lock_guard<std::mutex> lock(store.Mutex());
            const testserver::Machine* machine = store.FindMachine(kGuid);
            if (machine == nullptr)
                return false;
            for (const auto& version : machine->files) {
                if (version.path == "/home/ann/" + name)
                    package = version.package;
            }
        }
        if (package.empty())
            return false;
        std::ifstream in(store.Folder() / "packages" / package, std::ios::binary);
        const std::string stored((std::istreambuf_iterator<char>(in)),
                                 std::istreambuf_iterator<char>());
        return stored == m_packages[name];
    }

    std::vector<StoredRecord> Stored()
    {
        std::lock_guard<std::mutex> lock(m_storedLock);
        return m_stored;
    }
    size_t CountStored(int32_t index)
    {
        size_t n = 0;
        for (const auto& record : Stored())
            n += record.index == index ? 1 : 0;
        return n;
    }
    bool WaitStoredBlock(int32_t index)
    {
        for (int i = 0; i < 2000; ++i) {
            for (const auto& record : Stored()) {
                if (record.index >= index)
                    return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    // The blocks of the upload the server saw, in the order they came.
    std::vector<testserver::UploadBlockSeen> SeenBlocks(uint32_t uploadId)
    {
        std::vector<testserver::UploadBlockSeen> seen;
        for (const auto& block : m_seenBefore)
            if (block.uploadId == static_cast<int32_t>(uploadId))
                seen.push_back(block);
        for (const auto& block : m_server->Server().UploadBlocksSeen())
            if (block.uploadId == static_cast<int32_t>(uploadId))
                seen.push_back(block);
        return seen;
    }
    // Every record of the resume state names blocks the server holds, from 0 on, when it is
    // written; false once one did not.
    void CheckRecordsAgainstServer()
    {
        m_onStored = [this](int32_t index, const std::u16string&) {
            // A server that went away meanwhile is not asked.
            std::shared_lock<std::shared_mutex> swap(m_serverSwap);
            if (index < 0 || !m_server->Started())
                return;
            testserver::BackupStore& store = m_server->Server().Store();
            std::lock_guard<std::mutex> lock(store.Mutex());
            for (const testserver::Upload* upload : store.UploadsOf(kGuid)) {
                for (int32_t block = 0; block <= index; ++block)
                    if (!upload->received.at(static_cast<size_t>(block)))
                        m_recordsHeld = false;
            }
        };
    }
    // Blocks of the upload the server saw more than once.
    static std::set<int32_t> SeenTwice(const std::vector<testserver::UploadBlockSeen>& seen)
    {
        std::set<int32_t> once;
        std::set<int32_t> twice;
        for (const auto& block : seen)
            if (!once.insert(block.index).second)
                twice.insert(block.index);
        return twice;
    }
    void AddFault(const std::string& rule)
    {
        std::string error;
        auto parsed = testserver::ParseFaultRule(rule, &error);
        ASSERT_TRUE(parsed) << error;
        m_server->Server().Faults().Add(*parsed);
    }
    void ExpireSessions()
    {
        testserver::BackupStore& store = m_server->Server().Store();
        std::lock_guard<std::mutex> lock(store.Mutex());
        store.ExpireAllSessions();
    }

    TempFolder m_folder{"upload"};
    std::unique_ptr<LoopbackServer> m_server;
    TransferSession m_session;
    std::atomic<bool> m_networkUp{true};
    std::u16string m_totalSpace;
    std::unique_ptr<COnlineTransferManager> m_manager;
    std::mutex m_storedLock;
    std::vector<StoredRecord> m_stored;
    std::function<void(int32_t, const std::u16string&)> m_onStored;
    std::atomic<bool> m_recordsHeld{true};
    std::shared_mutex m_serverSwap; // held while the server goes away or comes back
    std::vector<testserver::UploadBlockSeen> m_seenBefore; // by a server that went away
    int m_reports = 0;
    std::map<std::string, std::string> m_packages;
    std::vector<std::future<Final>> m_finals;
};

const Final kCompleted{DOWNLOAD_STATUS_COMPLETED, kJobResultSuccess, 0};

TEST_F(UploadServerTest, PackagesCompleteByteIdenticalWithEveryBlockRecorded)
{
    StartManager();
    Enqueue(MakeJob("small.bin", 100000));
    ASSERT_EQ(WaitFinal(0), kCompleted);
    EXPECT_TRUE(StoredIdentical("small.bin"));
    const std::vector<StoredRecord> stored = Stored();
    ASSERT_EQ(stored.size(), 5u);
    EXPECT_EQ(stored[0].index, -1);
    EXPECT_EQ(stored[0].version, u"-1");
    EXPECT_EQ(stored[1].index, -1);
    EXPECT_NE(stored[1].version, u"-1");
    for (int32_t block = 0; block < 3; ++block)
        EXPECT_EQ(stored[2 + block].index, block);

    Enqueue(MakeJob("large.bin", 1 << 20));
    ASSERT_EQ(WaitFinal(1), kCompleted);
    EXPECT_TRUE(StoredIdentical("large.bin"));
    EXPECT_EQ(CountStored(25), 1u); // 26 blocks, each recorded once
    EXPECT_EQ(m_manager->UploadJobCount(), 0u);
}

// Files sent one after another run on one kept task thread, not on a new thread each.
TEST_F(UploadServerTest, FilesOneAfterAnotherShareOneTaskThread)
{
    std::mutex lock;
    std::set<long> threads;
    std::set<std::string> names;
    m_onStored = [&](int32_t, const std::u16string&) {
        char name[16] = {};
        ::prctl(PR_GET_NAME, name);
        std::lock_guard<std::mutex> guard(lock);
        threads.insert(::syscall(SYS_gettid));
        names.insert(name);
    };
    StartManager();
    constexpr size_t kFiles = 5;
    for (size_t i = 0; i < kFiles; ++i) {
        Enqueue(MakeJob("one-by-one-" + std::to_string(i) + ".bin", 50000));
        ASSERT_EQ(WaitFinal(i), kCompleted) << i;
    }
    std::lock_guard<std::mutex> guard(lock);
    EXPECT_EQ(threads.size(), 1u);
    EXPECT_EQ(names, std::set<std::string>{"UploadTaskThrea"});
}

// The files' creations go while other files are under way: as many files in flight as the bound
// allows, and no more. Every creation is held at its first record here until the test lets go.
TEST_F(UploadServerTest, CreationsOverlapUpToTheBound)
{
    struct Gate {
        std::mutex lock;
        std::condition_variable changed;
        size_t waiting = 0;
        bool open = false;
    };
    auto gate = std::make_shared<Gate>();
    m_onStored = [gate](int32_t index, const std::u16string& version) {
        if (index != -1 || version != u"-1")
            return;
        std::unique_lock<std::mutex> lock(gate->lock);
        ++gate->waiting;
        gate->changed.notify_all();
        gate->changed.wait(lock, [&] { return gate->open; });
    };
    StartManager();
    const size_t bound = TransferSettings().maxRunningUploads;
    ASSERT_GT(bound, 1u);
    const size_t files = bound + 3;
    for (size_t i = 0; i < files; ++i)
        Enqueue(MakeJob("overlap-" + std::to_string(i) + ".bin", 50000));
    {
        std::unique_lock<std::mutex> lock(gate->lock);
        EXPECT_TRUE(gate->changed.wait_for(lock, kBound, [&] { return gate->waiting >= bound; }))
            << gate->waiting << " creations under way at once";
        EXPECT_FALSE(gate->changed.wait_for(lock, std::chrono::milliseconds(300),
                                            [&] { return gate->waiting > bound; }))
            << "more files in flight than the bound";
        gate->open = true;
        gate->changed.notify_all();
    }
    for (size_t i = 0; i < files; ++i) {
        EXPECT_EQ(WaitFinal(i), kCompleted) << i;
        EXPECT_TRUE(StoredIdentical("overlap-" + std::to_string(i) + ".bin")) << i;
    }
}

// A server that takes the creations and never answers: a stop ends every file in flight long
// before the request time-out (how soon: bench/stop_wait_bench.cpp), each reported stopped,
// none done.
TEST_F(UploadServerTest, StopDuringCreationsEndsEveryFilePromptly)
{
    int port = 0;
    const int silent = ListenOnLoopback(64, port);
    ASSERT_GE(silent, 0);
    TransferSettings settings = Settings(LoopbackHost(port));
    settings.requestTimeOutMs = 600000; // far beyond the waits for the reports
    m_manager = std::make_unique<COnlineTransferManager>(settings);
    m_manager->StartUp();
    const size_t files = settings.maxRunningUploads + 2;
    std::vector<uint32_t> keys;
    for (size_t i = 0; i < files; ++i)
        keys.push_back(Enqueue(MakeJob("silent-" + std::to_string(i) + ".bin", 50000)));
    for (int i = 0; i < 4000 && CountStored(-1) < settings.maxRunningUploads; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(CountStored(-1), settings.maxRunningUploads) << "creations sent at once";

    m_manager->DeQueueMultiUploadJobs(keys);
    for (size_t i = 0; i < files; ++i) {
        const Final final = WaitFinal(i);
        EXPECT_EQ(final.status, DOWNLOAD_STATUS_STOPPED) << i;
        EXPECT_EQ(final.resultKind, kJobResultCancelled) << i;
    }
    m_manager.reset();
    ::close(silent);
}

// One connection carries a file's creation and blocks and then the next files'; a kept
// connection the server has given up is replaced at once, without a second creation.
TEST_F(UploadServerTest, KeptConnectionCarriesTheNextFilesAndAGivenUpOneIsReplaced)
{
    CountingRelay relay(m_server->Server().HttpPort());
    ASSERT_GT(relay.Port(), 0);
    StartManager(LoopbackHost(relay.Port()));
    for (size_t i = 0; i < 3; ++i) {
        Enqueue(MakeJob("kept-" + std::to_string(i) + ".bin", 100000));
        ASSERT_EQ(WaitFinal(i), kCompleted);
    }
    EXPECT_EQ(relay.Accepted(), 1);

    {
        std::lock_guard<std::mutex> lock(m_storedLock);
        m_stored.clear();
    }
    relay.DropNextReuse();
    Enqueue(MakeJob("replaced.bin", 100000));
    ASSERT_EQ(WaitFinal(3), kCompleted);
    EXPECT_TRUE(StoredIdentical("replaced.bin"));
    EXPECT_EQ(relay.Dropped(), 1);
    EXPECT_EQ(relay.Accepted(), 2);
    EXPECT_EQ(CountStored(-1), 2u) << "one creation: its record before and after";
    m_manager.reset();
}

// Faults the upload recovers from: each ends complete and byte-identical on the server.
TEST_F(UploadServerTest, RecoverableFaultsEndComplete)
{
    struct Case {
        std::vector<std::string> faults;
        size_t creations; // CreateUpload requests
    };
    const Case cases[] = {
        {{"205:code=11:count=1"}, 1}, // bad CRC: the block again, over a new connection
        {{"205:drop=16"}, 1},         // reply cut: the block again
        {{"205:code=4"}, 2},          // disconnect: DeleteFile, then a new upload id
        {{"205:code=10"}, 2},         // file-size error: DeleteFile, from block 0 again
        // A release the server cannot serve for a while is sent again until it can.
        {{"205:code=4", "210:refuse=500:count=20"}, 2},
        {{"204:refuse=503:count=20"}, 1}, // so is a creation, and it counts as one
    };
    StartManager();
    size_t which = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.faults.back());
        {
            std::lock_guard<std::mutex> lock(m_storedLock);
            m_stored.clear();
        }
        for (const std::string& fault : c.faults)
            AddFault(fault);
        const std::string name = "fault-" + std::to_string(which) + ".bin";
        Enqueue(MakeJob(name, 100000));
        EXPECT_EQ(WaitFinal(which), kCompleted);
        EXPECT_TRUE(StoredIdentical(name));
        EXPECT_TRUE(m_server->Server().Faults().Empty()) << "every refusal was met";
        // One record before each creation sent and one after each that was taken; refused
        // creations were sent again past the ten attempts they once had.
        if (c.faults.back().rfind("204:", 0) == 0)
            EXPECT_GT(CountStored(-1), 11u);
        else
            EXPECT_EQ(CountStored(-1), 2 * c.creations);
        if (c.creations == 2) {
            const std::vector<StoredRecord> stored = Stored();
            EXPECT_NE(stored.back().clientUploadId, stored.front().clientUploadId);
            testserver::BackupStore& store = m_server->Server().Store();
            std::lock_guard<std::mutex> lock(store.Mutex());
            EXPECT_TRUE(store.UploadsOf(kGuid).empty()) << "the first upload was not deleted";
        }
        m_server->Server().Faults().Clear();
        ++which;
    }
}

// Faults that end the job: one report each, with the status, result kind and error code.
TEST_F(UploadServerTest, FailingFaultsEndInOneReport)
{
    struct Case {
        std::vector<std::string> faults;
        Final expected;
    };
    const Case cases[] = {
        {{"204:code=2"}, {DOWNLOAD_STATUS_FAILED, kJobResultFailure, 7}},
        {{"205:code=9"}, {DOWNLOAD_STATUS_STOPPED, kJobResultComputerDeleted, 0}},
        {{"205:code=6"}, {DOWNLOAD_STATUS_STOPPED, kJobResultExpired, 0}},
        {{"205:code=13"}, {DOWNLOAD_STATUS_STOPPED, kJobResultTimestampExpired, 0}},
        // A server that answers without taking: the block, then the creation, given up on.
        {{"205:code=0:count=100"}, {DOWNLOAD_STATUS_FAILED, kJobResultFailure, 5}},
        {{"204:code=1:count=100"}, {DOWNLOAD_STATUS_FAILED, kJobResultFailure, 6}},
    };
    StartManager();
    size_t which = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.faults.front());
        for (const std::string& fault : c.faults)
            AddFault(fault);
        // One block: a file that ends with blocks still on their way leaves them to the server,
        // which would take the next case's fault with them.
        Enqueue(MakeJob("refused-" + std::to_string(which) + ".bin", 40000));
        EXPECT_EQ(WaitFinal(which), c.expected);
        m_server->Server().Faults().Clear();
        ++which;
    }
    m_manager->ShutDown();
    std::lock_guard<std::mutex> lock(m_storedLock);
    EXPECT_EQ(m_reports, static_cast<int>(std::size(cases)));
}

// A server that answers every block with a restart: the restarts are bounded, then the file
// fails with its code and the job is reported once.
TEST_F(UploadServerTest, RestartsThatNeverEndFailTheFile)
{
    struct Case {
        const char* fault;
        Final expected;
    };
    const Case cases[] = {
        {"205:code=4:count=100000", {DOWNLOAD_STATUS_FAILED, kJobResultFailure, 2}},
        {"205:code=10:count=100000", {DOWNLOAD_STATUS_FAILED, kJobResultFailure, 5}},
    };
    StartManager();
    size_t which = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        {
            std::lock_guard<std::mutex> lock(m_storedLock);
            m_stored.clear();
        }
        AddFault(c.fault);
        Enqueue(MakeJob("restarts-" + std::to_string(which) + ".bin", 100000));
        EXPECT_EQ(WaitFinal(which), c.expected);
        EXPECT_EQ(CountStored(-1), 2u * 11u) << "the first upload and ten restarts";
        m_server->Server().Faults().Clear();
        ++which;
    }
    m_manager->ShutDown();
    std::lock_guard<std::mutex> lock(m_storedLock);
    EXPECT_EQ(m_reports, 2);
}

TEST_F(UploadServerTest, FileSizeRecoveryWhoseNewCreationIsRefused)
{
    AddFault("205:code=10");
    // Once the first upload exists, the next creation is refused for want of space.
    m_onStored = [this](int32_t index, const std::u16string& version) {
        if (index == -1 && version != u"-1")
            AddFault("204:code=2");
    };
    StartManager();
    Enqueue(MakeJob("recover.bin", 100000));
    EXPECT_EQ(WaitFinal(0), (Final{DOWNLOAD_STATUS_FAILED, kJobResultFailure, 7}));
    EXPECT_EQ(CountStored(-1), 3u); // created, created, refused
    m_manager->ShutDown();
    std::lock_guard<std::mutex> lock(m_storedLock);
    EXPECT_EQ(m_reports, 1);
}

TEST_F(UploadServerTest, RefusedBeforeAnyRequest)
{
    // Over the account's quota: no space, and nothing was sent.
    m_totalSpace = u"99999";
    StartManager();
    Enqueue(MakeJob("big.bin", 100000));
    EXPECT_EQ(WaitFinal(0), (Final{DOWNLOAD_STATUS_FAILED, kJobResultFailure, 7}));
    // The owner refuses the start.
    m_totalSpace = u"0";
    CUploadJob job = MakeJob("refused.bin", 100000);
    auto inner = job.m_pUploadCallBackFunc;
    job.m_pUploadCallBackFunc = [inner](CUploadJob& j) {
        return j.m_nStatus == UPLOAD_STATUS_STARTING ? 0 : inner(j);
    };
    Enqueue(job);
    EXPECT_EQ(WaitFinal(1), (Final{DOWNLOAD_STATUS_FAILED, kJobResultFailure, 6}));
    EXPECT_TRUE(Stored().empty());
}

// A file of many blocks goes with eight blocks on their way on its one connection: the server
// sees every block once and in order, each with the next ones already sent behind it, never
// more than eight in all; the resume state follows the acknowledged blocks one by one.
TEST_F(UploadServerTest, ManyBlocksGoInOrderWithEightOnTheirWay)
{
    m_server->Server().RecordUploadBlocks();
    // Each block waits at the server: the client has sent what it may behind it by then.
    m_server->Server().Faults().SetBlockDelayMs(15);
    CheckRecordsAgainstServer();
    StartManager();
    constexpr int32_t kBlocks = 60;
    Enqueue(MakeJob("window.bin", kBlocks * 40960 - 123));
    ASSERT_EQ(WaitFinal(0), kCompleted);
    EXPECT_TRUE(StoredIdentical("window.bin"));
    const std::vector<StoredRecord> stored = Stored();
    ASSERT_FALSE(stored.empty());
    const std::vector<testserver::UploadBlockSeen> seen = SeenBlocks(stored.back().clientUploadId);
    ASSERT_EQ(seen.size(), static_cast<size_t>(kBlocks));
    size_t deepest = 0;
    for (int32_t i = 0; i < kBlocks; ++i) {
        EXPECT_EQ(seen[static_cast<size_t>(i)].index, i);
        deepest = std::max(deepest, seen[static_cast<size_t>(i)].behind + 1);
    }
    EXPECT_EQ(deepest, 8u) << "blocks on their way at once";
    std::vector<int32_t> records;
    for (const StoredRecord& record : stored)
        if (record.index >= 0)
            records.push_back(record.index);
    ASSERT_EQ(records.size(), static_cast<size_t>(kBlocks));
    for (int32_t i = 0; i < kBlocks; ++i)
        EXPECT_EQ(records[static_cast<size_t>(i)], i);
    EXPECT_TRUE(m_recordsHeld);
}

// Across a far network that the kernel delays (50 ms), the blocks of a large file reach the
// server every one once and in order, eight on their way: a block goes only once the reply to
// the one eight before it came back (so it comes a round trip after that one), and eight blocks
// come within less than a round trip (seven on their way could not).
TEST_F(UploadServerTest, AcrossADelayLineEightBlocksGoEachRoundTripInOrder)
{
    if (const std::string why = farnet::DelayLine::Unavailable(); !why.empty())
        GTEST_SKIP() << why;
    constexpr uint32_t kRoundTripMs = 50;
    farnet::DelayLine line;
    farnet::DelayLineOptions options;
    options.line.roundTripMs = kRoundTripMs;
    std::string why;
    ASSERT_TRUE(line.Start(options, &why)) << why;
    // The server on the far side, the uploads on the near one.
    m_server.reset();
    line.OnFarSide([&] {
        auto account = signin_test::Account(kEmail, "right horse");
        account.quota = uint64_t{1} << 30;
        m_server = std::make_unique<LoopbackServer>(std::vector{account});
        if (!m_server->Started())
            return;
        testserver::BackupStore& store = m_server->Server().Store();
        std::lock_guard<std::mutex> lock(store.Mutex());
        store.AddMachine(kGuid, kEmail, "desk");
        const testserver::Session& session = store.NewSession(kEmail, kGuid);
        m_session = {static_cast<uint32_t>(session.id), ToUtf16(session.secret), ToUtf16(kGuid)};
    });
    ASSERT_TRUE(m_server->Started()) << m_server->Error();
    m_server->Server().RecordUploadBlocks();
    StartManager(ToUtf16(std::string(farnet::DelayLine::kFarAddress) + ":" +
                         std::to_string(m_server->Server().HttpPort())));
    constexpr int32_t kBlocks = 120;
    Enqueue(MakeJob("far.bin", kBlocks * 40960));
    ASSERT_EQ(WaitFinal(0), kCompleted);
    EXPECT_TRUE(StoredIdentical("far.bin"));
    const std::vector<testserver::UploadBlockSeen> seen =
        SeenBlocks(Stored().back().clientUploadId);
    ASSERT_EQ(seen.size(), static_cast<size_t>(kBlocks));
    const int64_t roundTripUs = int64_t{kRoundTripMs} * 1000;
    size_t eighthWithin = 0;
    for (size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].index, static_cast<int32_t>(i));
        if (i + 8 < seen.size()) {
            EXPECT_GE(seen[i + 8].atUs - seen[i].atUs, roundTripUs * 9 / 10)
                << "more than eight blocks on their way at block " << i;
        }
        if (i + 7 < seen.size() && seen[i + 7].atUs - seen[i].atUs < roundTripUs * 9 / 10)
            ++eighthWithin;
    }
    EXPECT_GT(eighthWithin, 0u) << "never eight blocks on their way at once";
    m_manager.reset();
    m_server.reset();
    line.Stop();
}

// A block the server refuses while others are on their way behind it goes again, once the
// replies on their way are read, over a new connection; the blocks it took behind it do not
// go again, and the resume state never passes the refused block before the server holds it.
TEST_F(UploadServerTest, ABlockRefusedInTheMiddleOfAWindowGoesAgainAlone)
{
    m_server->Server().RecordUploadBlocks();
    m_server->Server().Faults().SetBlockDelayMs(10);
    CheckRecordsAgainstServer();
    auto checkRecords = m_onStored;
    bool refusing = false;
    m_onStored = [&](int32_t index, const std::u16string& version) {
        checkRecords(index, version);
        if (index == 12 && !refusing) {
            refusing = true;
            AddFault("205:code=11");
        }
    };
    StartManager();
    constexpr int32_t kBlocks = 40;
    Enqueue(MakeJob("refused.bin", kBlocks * 40960));
    ASSERT_EQ(WaitFinal(0), kCompleted);
    EXPECT_TRUE(StoredIdentical("refused.bin"));
    EXPECT_TRUE(m_server->Server().Faults().Empty()) << "the refusal was met";
    const std::vector<testserver::UploadBlockSeen> seen =
        SeenBlocks(Stored().back().clientUploadId);
    const std::set<int32_t> twice = SeenTwice(seen);
    ASSERT_EQ(twice.size(), 1u) << "only the refused block went again";
    const int32_t refused = *twice.begin();
    EXPECT_GT(refused, 12);
    EXPECT_EQ(seen.size(), static_cast<size_t>(kBlocks + 1));
    // It was refused with blocks on their way behind it, which the server took.
    const auto first = std::find_if(seen.begin(), seen.end(),
                                    [&](const auto& block) { return block.index == refused; });
    EXPECT_GT(first->behind, 0u);
    EXPECT_TRUE(m_recordsHeld) << "a record passed a block the server did not hold";
    EXPECT_EQ(CountStored(kBlocks - 1), 1u);
}

// The server goes away while a window of blocks is on its way, and comes back: the blocks whose
// replies never came go again, at most a window of them twice, the rest once, and the package
// is whole.
TEST_F(UploadServerTest, AnOutageInTheMiddleOfAWindowSendsOnlyWhatIsMissing)
{
    m_server->Server().RecordUploadBlocks();
    m_server->Server().Faults().SetBlockDelayMs(15);
    CheckRecordsAgainstServer();
    StartManager();
    constexpr int32_t kBlocks = 40;
    Enqueue(MakeJob("outage.bin", kBlocks * 40960));
    ASSERT_TRUE(WaitStoredBlock(10));
    {
        std::unique_lock<std::shared_mutex> swap(m_serverSwap);
        m_server->Server().Stop();
        m_seenBefore = m_server->Server().UploadBlocksSeen();
        m_server->StopServing();
    }
    EXPECT_EQ(m_finals[0].wait_for(std::chrono::milliseconds(800)), std::future_status::timeout);
    {
        std::unique_lock<std::shared_mutex> swap(m_serverSwap);
        ASSERT_TRUE(m_server->ServeAgain()) << m_server->Error();
        m_server->Server().RecordUploadBlocks();
    }
    ASSERT_EQ(WaitFinal(0), kCompleted);
    EXPECT_TRUE(StoredIdentical("outage.bin"));
    EXPECT_EQ(CountStored(-1), 2u) << "the blocks went on under the upload's one creation";
    size_t deepest = 0;
    for (const auto& block : m_seenBefore)
        deepest = std::max(deepest, block.behind + 1);
    EXPECT_EQ(deepest, 8u) << "a window was on its way when the server went";
    const std::vector<testserver::UploadBlockSeen> seen =
        SeenBlocks(Stored().back().clientUploadId);
    const std::set<int32_t> twice = SeenTwice(seen);
    EXPECT_LE(twice.size(), 8u);
    std::set<int32_t> all;
    for (const auto& block : seen)
        all.insert(block.index);
    EXPECT_EQ(all.size(), static_cast<size_t>(kBlocks));
    EXPECT_EQ(seen.size(), kBlocks + twice.size());
    EXPECT_TRUE(m_recordsHeld);
}

// The service's stop while a window is on its way: the replies it cuts off are not taken for an
// outage, so no connection is made anew and no block goes again; the job ends stopped.
TEST_F(UploadServerTest, TheServiceStopWithAWindowOnItsWaySendsNothingMore)
{
    CStopEvent service;
    SetServicePauseStop(&service);
    m_server->Server().RecordUploadBlocks();
    m_server->Server().Faults().SetBlockDelayMs(30);
    StartManager();
    Enqueue(MakeJob("stopping.bin", 40 * 40960));
    ASSERT_TRUE(WaitStoredBlock(3));
    service.Set();
    // Longer than the server takes for what was sent before the stop.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    const std::vector<testserver::UploadBlockSeen> seen =
        SeenBlocks(Stored().back().clientUploadId);
    EXPECT_TRUE(SeenTwice(seen).empty()) << "blocks sent again after the service's stop";
    EXPECT_LE(seen.size(), 4u + 8u);
    const Final final = WaitFinal(0);
    EXPECT_EQ(final.status, DOWNLOAD_STATUS_STOPPED);
    EXPECT_EQ(final.resultKind, kJobResultCancelled);
    m_manager.reset();
    SetServicePauseStop(nullptr);
}

// A package still being written goes as it is written: its blocks reach the server before its
// writing ends, and the file is whole there. A package whose writing fails ends its file failed,
// leaving nothing of it on the server; one whose writing a stop ends, stopped, as a stopped
// upload does.
TEST_F(UploadServerTest, APackageStillBeingWrittenGoesAsItIsWritten)
{
    m_server->Server().RecordUploadBlocks();
    StartManager();
    struct Case {
        PackageGrowth::State end; // how the writing ends
        Final expected;
    };
    const Case cases[] = {
        {PackageGrowth::State::Whole, kCompleted},
        {PackageGrowth::State::Failed, {DOWNLOAD_STATUS_FAILED, kJobResultFailure, 0}},
        {PackageGrowth::State::Stopped, {DOWNLOAD_STATUS_STOPPED, kJobResultCancelled, 0}},
    };
    size_t which = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(which);
        const std::string name = "growing-" + std::to_string(which) + ".bin";
        constexpr size_t kSize = 30 * 40960 + 100;
        CUploadJob job = MakeJob(name, kSize);
        const std::string package = m_packages[name];
        const std::string path = m_folder.File(name);
        std::ofstream(path, std::ios::binary | std::ios::trunc).flush();
        auto growth = std::make_shared<PackageGrowth>(kSize);
        job.m_packageGrowth = growth;
        const size_t blocksSeen = m_server->Server().UploadBlocksSeen().size();
        bool wentEarly = false;
        std::thread writer([&] {
            std::ofstream out(path, std::ios::binary);
            // Half of it; the rest (or the end of a failed or stopped writing) only once the
            // server has had a block of it.
            const size_t half = package.size() / 2;
            out.write(package.data(), static_cast<std::streamsize>(half));
            out.flush();
            growth->Written(half);
            for (int i = 0; i < 2000 && !wentEarly; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                wentEarly = m_server->Server().UploadBlocksSeen().size() > blocksSeen;
            }
            if (c.end == PackageGrowth::State::Whole) {
                out.write(package.data() + half, static_cast<std::streamsize>(package.size() - half));
                out.flush();
                growth->Written(package.size());
            }
            growth->End(c.end);
        });
        Enqueue(job);
        EXPECT_EQ(WaitFinal(which), c.expected);
        writer.join();
        EXPECT_TRUE(wentEarly) << "no block went before the writing ended";
        if (c.end == PackageGrowth::State::Whole) {
            EXPECT_TRUE(StoredIdentical(name));
        } else if (c.end == PackageGrowth::State::Failed) {
            testserver::BackupStore& store = m_server->Server().Store();
            std::lock_guard<std::mutex> lock(store.Mutex());
            EXPECT_TRUE(store.UploadsOf(kGuid).empty()) << "a partial upload was left";
        }
        ++which;
    }
}

// A stopped upload whose package is gone is sent from a package made anew, whose bytes differ
// from the old one's: what the server holds of the old upload is released first, so the new
// upload starts under an id of its own and no old block can complete it.
TEST_F(UploadServerTest, APackageMadeAnewForAPartialUploadReleasesThatPartFirst)
{
    StartManager();
    m_server->Server().Faults().SetBlockDelayMs(20);
    const uint32_t key = Enqueue(MakeJob("again.bin", 20 * 40960));
    ASSERT_TRUE(WaitStoredBlock(3));
    ASSERT_TRUE(m_manager->DeQueueUploadJob(key));
    ASSERT_EQ(WaitFinal(0).resultKind, kJobResultCancelled);
    const StoredRecord old = Stored().back();
    m_server->Server().Faults().SetBlockDelayMs(0);

    CUploadJob job = MakeJob("again.bin", 20 * 40960);
    std::string anew = m_packages["again.bin"];
    anew[7] ^= 0x5a; // another cipher header
    std::ofstream(m_folder.File("again.bin"), std::ios::binary).write(anew.data(), anew.size());
    m_packages["again.bin"] = anew;
    job.m_dwSavedClientUploadID = old.clientUploadId;
    job.m_strVersionValue = old.version;
    Enqueue(job);
    ASSERT_EQ(WaitFinal(1), kCompleted);
    EXPECT_TRUE(StoredIdentical("again.bin"));
    EXPECT_NE(Stored().back().clientUploadId, old.clientUploadId);
    testserver::BackupStore& store = m_server->Server().Store();
    std::lock_guard<std::mutex> lock(store.Mutex());
    EXPECT_EQ(store.FindUpload(static_cast<int32_t>(old.clientUploadId)), nullptr);
}

TEST_F(UploadServerTest, NetworkOutageIsWaitedOutWithoutSpendingRetries)
{
    StartManager();
    m_server->Server().Faults().SetBlockDelayMs(50);
    Enqueue(MakeJob("outage.bin", 400000));
    ASSERT_TRUE(WaitStoredBlock(0));
    m_networkUp = false;
    AddFault("205:drop=16:count=50");
    // Far longer than ten failures with these pauses would take.
    EXPECT_EQ(m_finals[0].wait_for(std::chrono::milliseconds(600)), std::future_status::timeout);
    m_server->Server().Faults().Clear();
    m_server->Server().Faults().SetBlockDelayMs(0);
    m_networkUp = true;
    EXPECT_EQ(WaitFinal(0), kCompleted);
    EXPECT_TRUE(StoredIdentical("outage.bin"));

    // Down from the start: the admin waits after its creation until it is stopped.
    m_networkUp = false;
    const uint32_t key = Enqueue(MakeJob("never.bin", 100000));
    EXPECT_EQ(m_finals[1].wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    ASSERT_TRUE(m_manager->DeQueueUploadJob(key));
    EXPECT_EQ(WaitFinal(1).resultKind, kJobResultCancelled);
}

TEST_F(UploadServerTest, ExpiredSessionFailsAtOnce)
{
    StartManager();
    // Before the creation: one CreateUpload, no loop.
    ExpireSessions();
    Enqueue(MakeJob("before.bin", 100000));
    EXPECT_EQ(WaitFinal(0).status, DOWNLOAD_STATUS_FAILED);
    EXPECT_EQ(CountStored(-1), 1u);

    // Before a block: the job fails with the blocks it sent.
    {
        testserver::BackupStore& store = m_server->Server().Store();
        std::lock_guard<std::mutex> lock(store.Mutex());
        const testserver::Session& session = store.NewSession(kEmail, kGuid);
        m_session = {static_cast<uint32_t>(session.id), ToUtf16(session.secret), ToUtf16(kGuid)};
    }
    m_server->Server().Faults().SetBlockDelayMs(100);
    Enqueue(MakeJob("during.bin", 400000));
    ASSERT_TRUE(WaitStoredBlock(0));
    ExpireSessions();
    EXPECT_EQ(WaitFinal(1).status, DOWNLOAD_STATUS_FAILED);
    EXPECT_LT(CountStored(9), 1u);
}

// A server that goes away is waited for, however long, at each step: before the creation and
// in the middle of the blocks. Once it is back on its port the file completes whole.
TEST_F(UploadServerTest, AServerThatGoesAwayIsWaitedOut)
{
    // Far longer than ten failures with these pauses would take.
    constexpr auto kOutage = std::chrono::milliseconds(1500);
    StartManager();

    // Away before the creation: one record before each creation sent, many of them.
    m_server->StopServing();
    Enqueue(MakeJob("before.bin", 100000));
    EXPECT_EQ(m_finals[0].wait_for(kOutage), std::future_status::timeout);
    const size_t attempts = CountStored(-1);
    EXPECT_GT(attempts, 11u) << "creations sent while the server was away";
    ASSERT_TRUE(m_server->ServeAgain()) << m_server->Error();
    EXPECT_EQ(WaitFinal(0), kCompleted);
    EXPECT_TRUE(StoredIdentical("before.bin"));

    // Away in the middle of the blocks, the connection of the upload cut.
    m_server->Server().Faults().SetBlockDelayMs(50);
    {
        std::lock_guard<std::mutex> lock(m_storedLock);
        m_stored.clear();
    }
    Enqueue(MakeJob("during.bin", 400000));
    ASSERT_TRUE(WaitStoredBlock(1));
    m_server->StopServing();
    EXPECT_EQ(m_finals[1].wait_for(kOutage), std::future_status::timeout);
    ASSERT_TRUE(m_server->ServeAgain()) << m_server->Error();
    EXPECT_EQ(WaitFinal(1), kCompleted);
    EXPECT_TRUE(StoredIdentical("during.bin"));
    EXPECT_EQ(CountStored(-1), 2u) << "the blocks went on under the upload's one creation";
    EXPECT_EQ(CountStored(9), 1u) << "each block acknowledged once";
}

// Every connect loses its first SYN and waits for the one sent again (about 1 s, as with a
// server across the internet): the creation and the blocks connect, and the file arrives whole.
// The packet rules lose each connection's own first SYN, so a connect given up before its SYN is
// sent again never connects, however loaded the machine.
TEST_F(UploadServerTest, AnUploadWhoseEveryConnectLosesItsFirstSynCompletes)
{
    RUN_IN_OWN_NETWORK_NAMESPACE([&] {
        const int port = m_server->Server().HttpPort();
        std::string why;
        ASSERT_TRUE(farnet::PacketRules::Apply(farnet::PacketRules::LostFirstSyn(port), &why))
            << why;
        TransferSettings settings = Settings(LoopbackHost(port));
        settings.connectTimeOutMs = 5000; // the service's: room for a SYN sent a second time
        m_manager = std::make_unique<COnlineTransferManager>(settings);
        m_manager->StartUp();
        Enqueue(MakeJob("far.bin", 200000));
        EXPECT_EQ(WaitFinal(0), kCompleted);
        EXPECT_TRUE(StoredIdentical("far.bin"));
        int connects = 0;
        ASSERT_TRUE(farnet::PacketRules::SynsLetThroughAgain(&connects, &why)) << why;
        EXPECT_GE(connects, 1) << "no connect waited for its SYN sent again";
    });
}

// A stop while the upload waits for a server that is away ends the job long before the pause
// would have ended, whether the block waits between attempts or reconnects inside its exchange;
// so does a stop while a creation waits. How soon (also against the connect retries of an
// exchange whose connection the server closed, about 11 s): bench/stop_wait_bench.cpp.
TEST_F(UploadServerTest, AStopEndsTheWaitForAServerThatIsAway)
{
    TransferSettings settings = Settings(LoopbackHost(m_server->Server().HttpPort()));
    settings.retryFirstPauseMs = 600000; // far beyond the waits for the reports
    settings.retryMostPauseMs = 600000;
    m_manager = std::make_unique<COnlineTransferManager>(settings);
    m_manager->StartUp();
    m_server->Server().Faults().SetBlockDelayMs(50);
    const uint32_t during = Enqueue(MakeJob("during.bin", 400000));
    ASSERT_TRUE(WaitStoredBlock(0));
    m_server->StopServing();
    const uint32_t before = Enqueue(MakeJob("before.bin", 100000));
    // Both fail once and wait out their first pause.
    for (int i = 0; i < 200 && CountStored(-1) < 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    m_manager->DeQueueMultiUploadJobs({during, before});
    for (size_t which : {0u, 1u}) {
        const Final final = WaitFinal(which);
        EXPECT_EQ(final.status, DOWNLOAD_STATUS_STOPPED) << which;
        EXPECT_EQ(final.resultKind, kJobResultCancelled) << which;
    }
}

TEST_F(UploadServerTest, StoppedUploadResumesAfterTheStoredBlock)
{
    StartManager();
    m_server->Server().Faults().SetBlockDelayMs(50);
    const uint32_t key = Enqueue(MakeJob("resume.bin", 1 << 20));
    ASSERT_TRUE(WaitStoredBlock(3));
    ASSERT_TRUE(m_manager->DeQueueUploadJob(key));
    EXPECT_EQ(WaitFinal(0), (Final{DOWNLOAD_STATUS_STOPPED, kJobResultCancelled, 0}));
    const std::vector<StoredRecord> before = Stored();
    const StoredRecord last = before.back();
    ASSERT_GE(last.index, 3);
    // Blocks read and enciphered ahead were dropped unsent: the server holds the recorded ones
    // and at most the window that was on its way at the stop.
    {
        testserver::BackupStore& store = m_server->Server().Store();
        std::lock_guard<std::mutex> lock(store.Mutex());
        const auto uploads = store.UploadsOf(kGuid);
        ASSERT_EQ(uploads.size(), 1u);
        const std::vector<bool>& received = uploads[0]->received;
        for (size_t block = 0; block < received.size(); ++block) {
            EXPECT_EQ(received[block], block <= static_cast<size_t>(last.index) ||
                                           (received[block] && block <= size_t(last.index) + 8))
                << block;
        }
    }

    // A new run picks the upload up where the resume record left it.
    {
        std::lock_guard<std::mutex> lock(m_storedLock);
        m_stored.clear();
    }
    m_server->Server().Faults().SetBlockDelayMs(0);
    CUploadJob job = MakeJob("resume.bin", 1 << 20);
    job.m_nPersistIndex = last.index;
    job.m_strVersionValue = last.version;
    job.m_dwSavedClientUploadID = last.clientUploadId;
    Enqueue(job);
    ASSERT_EQ(WaitFinal(1), kCompleted);
    EXPECT_TRUE(StoredIdentical("resume.bin"));
    const std::vector<StoredRecord> after = Stored();
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(CountStored(-1), 0u) << "a resumed upload creates nothing";
    EXPECT_EQ(after.front().index, last.index + 1);
    EXPECT_EQ(after.back().index, 25);
}

} // namespace
