// Packages go up through the upload engine and come back through the download engine, both
// against the loopback backup server, and must come back byte-identical.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "platform/utf16.h"
#include "server/download_engine.h"
#include "server/login_test_server.h"
#include "server/throttle_settings.h"
#include "server/transfer_manager.h"
#include "server/transfer_test_support.h"

namespace
{

using signin_test::LoopbackHost;
using signin_test::LoopbackServer;
using signin_test::SharedCas;
using signin_test::TempFolder;
using transfer_test::Final;
using velmo::platform::ToUtf16;
namespace fs = std::filesystem;

constexpr char kEmail[] = "ed@example.com";
constexpr char kGuid[] = "2E3F4A5B-6C7D-4E8F-9A0B-1C2D3E4F5A6B";
// The longest wait for one transfer. It has to outlast the request timeout and the retries set in
// SetUp, so that a transfer slowed by an injected fault is not taken for a hung one.
constexpr auto kBound = std::chrono::seconds(20);
const Final kCompleted{DOWNLOAD_STATUS_COMPLETED, kJobResultSuccess, 0};

// A file that is missing or cannot be opened gives an empty string and no error, so a lost
// download shows up as a mismatch in the caller's byte comparison.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Outcome {
    Final final;
    std::u16string version;
};

// Gives each test its own loopback server with one account and machine, and a transfer manager
// whose hooks write into the fixture's members from engine threads.
class RoundTripTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(SharedCas().ok);
        auto account = signin_test::Account(kEmail, "pw");
        account.quota = uint64_t{1} << 30;
        m_server = std::make_unique<LoopbackServer>(std::vector{account});
        ASSERT_TRUE(m_server->Started()) << m_server->Error();
        testserver::BackupStore& store = m_server->Server().Store();
        {
            // Server threads use the same store, so its lock is held while the machine and session
            // are made and the session's values are copied out. The block ends before any transfer
            // starts.
            std::lock_guard<std::mutex> lock(store.Mutex());
            store.AddMachine(kGuid, kEmail, "desk");
            const testserver::Session& session = store.NewSession(kEmail, kGuid);
            m_session = {static_cast<uint32_t>(session.id), ToUtf16(session.secret),
                         ToUtf16(kGuid)};
        }
        // This source is set through a free function and outlives the fixture, so TearDown has to
        // put it back to null.
        SetSessionRateSource([] { return 0xFFFFFFFFu; });

        TransferSettings settings;
        settings.serverName = LoopbackHost(m_server->Server().HttpPort());
        settings.requestTimeOutMs = 10000;
        settings.connectTimeOutMs = 2000;
        // Retry pauses run from 2 to 20 ms, so an upload that meets an injected fault can try
        // again many times within kBound.
        settings.retryFirstPauseMs = 2;
        settings.retryMostPauseMs = 20;
        settings.releasePauseMs = 5;
        settings.resumeSession = [this] { return m_session; };
        settings.uploadLinks.storeBackupJobs = [this](const CUploadJob& job, int32_t index, int32_t,
                                                      const std::u16string& version) {
            // The index, version and upload id come from one call and are stored under one lock,
            // so a resume never mixes values of two records.
            std::lock_guard<std::mutex> lock(m_lock);
            m_lastIndex = index;
            m_lastVersion = version;
            m_lastUploadId = job.m_dwClientUploadID;
            return 1;
        };
        // The links stay empty, so downloads here record nothing for a resume and no follower
        // unpacks a package while it arrives. Each worker gets its own copy.
        RestoreDownloadLinks links;
        settings.makeDownloadWorker = [links] { return std::make_unique<CDownloadAdmin>(links); };
        m_manager = std::make_unique<COnlineTransferManager>(std::move(settings));
        m_manager->StartUp();
    }
    void TearDown() override
    {
        // The manager must go before the fixture's members do. Its hooks use m_lock and the m_last
        // fields, which are declared after m_manager and would therefore be destroyed before it.
        m_manager.reset();
        SetSessionRateSource(nullptr);
    }

    // Writes the package, queues its upload and returns at once; the future is fulfilled by the
    // job's final callback. The defaults of the last three parameters make a fresh upload, while a
    // resume passes the values that storeBackupJobs recorded.
    std::future<Outcome> Upload(const std::string& name, const std::string& bytes,
                                uint64_t originalSize, uint32_t* key = nullptr,
                                int32_t persistIndex = -3, const std::u16string& version = u"-1",
                                uint32_t savedUploadId = 0)
    {
        const std::string path = m_folder.File(name);
        // The stream is a temporary, closed at the end of this statement, so the whole package is
        // on the disk before the job is queued.
        std::ofstream(path, std::ios::binary) << bytes;
        CUploadJob job;
        job.m_strPackagePath = ToUtf16(path);
        job.m_strFilePath = ToUtf16("/home/ed/" + name);
        job.m_strSignature = u"0cc175b9c0f1b6a831c399e269772661";
        job.m_strZipPassword = u"zp";
        job.m_strFolderID = u"1";
        job.m_strBackupSetGUID = ToUtf16(kGuid);
        job.m_strMachineGUID = ToUtf16(kGuid);
        job.m_ullLastModifyTime = 1767225000;
        job.m_ullBackupTime = 1767225600;
        job.SetFileSize(originalSize);
        // The package's size, which differs from the original file's size set above:
        // compressed.zip has 3072 bytes here against 1048576 there.
        job.m_dwAssetSize = static_cast<uint32_t>(bytes.size());
        job.m_strVersionValue = version;
        job.m_nPersistIndex = persistIndex;
        job.m_dwSavedClientUploadID = savedUploadId;
        // A promise cannot be copied but a std::function must be, hence the shared pointer. It
        // also keeps the promise alive after Upload has returned.
        auto done = std::make_shared<std::promise<Outcome>>();
        job.m_pUploadCallBackFunc = [done](CUploadJob& j) {
            // The callback also runs for states that are not final, and a second set_value would
            // throw, so just a final status fulfils the promise.
            if (transfer_test::IsFinal(j.m_nStatus))
                done->set_value(
                    {{j.m_nStatus, j.m_nResultKind, j.m_dwErrorCode}, j.m_strVersionValue});
            return 1;
        };
        std::vector<CUploadJob> jobs{job};
        EXPECT_EQ(m_manager->EnQueueMultiUploadJobs(jobs, 1), 1);
        // The key is read from the vector's element because the manager fills it in there; the
        // local job was copied before that.
        if (key != nullptr)
            *key = jobs[0].m_dwJobKey;
        return done->get_future();
    }

    static Outcome Wait(std::future<Outcome>& future)
    {
        // On a timeout the caller gets a default Outcome, which fails its comparison, instead of
        // blocking in get. A future can be read once.
        if (future.wait_for(kBound) != std::future_status::ready)
            return {};
        return future.get();
    }

    // received: the package as it came, from memory or from its temporary file.
    Final Download(const std::string& name, const std::u16string& version, size_t packageSize,
                   uint64_t originalSize, const std::string& temp, std::string& received,
                   bool& inMemory)
    {
        CDownloadJob job;
        job.m_strSourcePath = ToUtf16("/home/ed/" + name);
        job.m_strRequestVersionValue = version;
        job.m_strMachineGUID = ToUtf16(kGuid);
        job.m_strBackupSetGUID = ToUtf16(kGuid);
        job.m_dwFileSize = static_cast<uint32_t>(packageSize);
        job.m_dwFileSizeAsSent = static_cast<uint32_t>(originalSize);
        job.m_strTempPath = ToUtf16(temp); // back in place: anywhere below "/"
        auto done = std::make_shared<std::promise<Final>>();
        auto package = std::make_shared<std::shared_ptr<const std::vector<uint8_t>>>();
        job.m_pDownloadCallBackFunc = [done, package](CDownloadJob& j) {
            if (transfer_test::IsFinal(j.m_nStatus)) {
                *package = j.m_package;
                // The package pointer is stored before the promise is fulfilled, so the waiting
                // thread sees it after get. Holding that pointer keeps the bytes alive once the
                // job is gone.
                done->set_value({j.m_nStatus, j.m_nResultKind, j.m_dwErrorCode});
            }
            return 1;
        };
        EXPECT_EQ(m_manager->EnQueueMultiDownloadJobs(job, 0), 1);
        auto future = done->get_future();
        if (future.wait_for(kBound) != std::future_status::ready)
            return {};
        const Final final = future.get();
        inMemory = *package != nullptr;
        received = inMemory ? std::string((*package)->begin(), (*package)->end()) : ReadFile(temp);
        return final;
    }

    void AddFault(const std::string& rule)
    {
        std::string error;
        auto parsed = testserver::ParseFaultRule(rule, &error);
        ASSERT_TRUE(parsed) << error;
        m_server->Server().Faults().Add(*parsed);
    }

    // Returns the size recorded for the first version with this path, 0 when there is none. The
    // machine lookup is dereferenced unchecked and relies on SetUp having added kGuid.
    uint64_t ServerOriginalSize(const std::string& name)
    {
        testserver::BackupStore& store = m_server->Server().Store();
        std::lock_guard<std::mutex> lock(store.Mutex());
        for (const auto& version : store.FindMachine(kGuid)->files) {
            if (version.path == "/home/ed/" + name)
                return version.backupFileSize;
        }
        return 0;
    }

    TempFolder m_folder{"round-trip"};
    std::unique_ptr<LoopbackServer> m_server;
    TransferSession m_session;
    std::unique_ptr<COnlineTransferManager> m_manager;
    std::mutex m_lock;
    int32_t m_lastIndex = -10;
    std::u16string m_lastVersion;
    uint32_t m_lastUploadId = 0;
};

// The same seed gives the same bytes on every run. They include zeros and line ends, which is why
// the files are opened in binary mode.
std::string RandomBytes(size_t size, uint32_t seed)
{
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = static_cast<char>(random());
    return bytes;
}

TEST_F(RoundTripTest, PackagesSurviveUploadAndDownloadByteIdentical)
{
    struct Package {
        std::string name;
        size_t size;
        uint64_t originalSize;
        const char* fault;
        std::string bytes;
        std::u16string version;
    };
    // In blocks of 40960 bytes, hundred.zip takes three (40960, 40960 and 18080), one-block.zip
    // fills exactly one, and the last two packages each fit in a partial one.
    std::vector<Package> packages = {
        {"hundred.zip", 100000, 100500, "205:code=11:count=1", {}, {}},
        {"one-block.zip", 40960, 41000, "205:drop=16", {}, {}},
        {"one-byte.zip", 1, 1, nullptr, {}, {}},
        // A compressed package far smaller than its file: blocks follow the package.
        {"compressed.zip", 3 * 1024, uint64_t{1} << 20, nullptr, {}, {}},
    };
    uint32_t seed = 10;
    for (Package& p : packages) {
        SCOPED_TRACE(p.name);
        if (p.fault != nullptr)
            AddFault(p.fault);
        // Each package gets its own seed, so one returned in place of another would not compare
        // equal.
        p.bytes = RandomBytes(p.size, seed++);
        auto future = Upload(p.name, p.bytes, p.originalSize);
        const Outcome outcome = Wait(future);
        ASSERT_EQ(outcome.final, kCompleted);
        p.version = outcome.version;
        EXPECT_EQ(ServerOriginalSize(p.name), p.originalSize);
        // Clears the rule so that it acts on its own package's upload and not on later ones or the
        // downloads.
        m_server->Server().Faults().Clear();
    }

    // A stop in the middle, and a new run that resumes after the stored block.
    Package resumed{"resumed.zip", 6 * 40960 + 77, 6 * 40960 + 99, nullptr, {}, {}};
    resumed.bytes = RandomBytes(resumed.size, seed++);
    // Slows the blocks down so that the stop below lands while some are still to come; the package
    // has six full blocks and one of 77 bytes.
    m_server->Server().Faults().SetBlockDelayMs(40);
    uint32_t key = 0;
    auto first = Upload(resumed.name, resumed.bytes, resumed.originalSize, &key);
    // Polls for up to about 10 seconds (2000 times 5 ms) until block 1 or a later one is recorded,
    // so the second run has blocks to skip.
    for (int i = 0; i < 2000; ++i) {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            if (m_lastIndex >= 1)
                break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(m_manager->DeQueueUploadJob(key));
    ASSERT_EQ(Wait(first).final.status, DOWNLOAD_STATUS_STOPPED);
    m_server->Server().Faults().SetBlockDelayMs(0);
    int32_t index = 0;
    std::u16string version;
    uint32_t uploadId = 0;
    {
        // Read again after the job has ended, since more blocks may have been recorded between the
        // poll and the stop.
        std::lock_guard<std::mutex> lock(m_lock);
        index = m_lastIndex;
        version = m_lastVersion;
        uploadId = m_lastUploadId;
    }
    ASSERT_GE(index, 1);
    auto second = Upload(resumed.name, resumed.bytes, resumed.originalSize, nullptr, index, version,
                         uploadId);
    const Outcome outcome = Wait(second);
    ASSERT_EQ(outcome.final, kCompleted);
    resumed.version = outcome.version;
    packages.push_back(resumed);

    // Back in both reply forms.
    httplib::Client control("127.0.0.1", m_server->Server().HttpPort());
    // The two forms make the download take its blocks once from the reply's data part and once
    // from the Base64 payload.
    for (const char* form : {"0", "1"}) {
        ASSERT_TRUE(control.Post((std::string("/control?blocks-in-data=") + form).c_str(), "",
                                 "text/plain"));
        for (const Package& p : packages) {
            SCOPED_TRACE(p.name + " blocks-in-data=" + form);
            // The form is part of the name, so a file left by the first pass cannot satisfy the
            // second pass's checks.
            const std::string temp = m_folder.File("back-" + std::string(form) + "-" + p.name);
            std::string received;
            bool inMemory = false;
            EXPECT_EQ(Download(p.name, p.version, p.size, p.originalSize, temp, received, inMemory),
                      kCompleted);
            // Compared as a plain bool, so a mismatch does not print two large binary strings.
            EXPECT_TRUE(received == p.bytes);
            // A package of one block comes in memory and is never made on the disk.
            EXPECT_EQ(inMemory, p.size <= kPackageInMemoryMost);
            EXPECT_EQ(fs::exists(temp), !inMemory);
        }
    }
}

} // namespace
