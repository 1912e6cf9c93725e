// The update package download against the loopback backup server's "updates/" folder.

#include "server/update_download.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/utf16.h"
#include "server/login_test_server.h"
#include "server/protocol_access.h"
#include "server/throttle_settings.h"

namespace
{

namespace fs = std::filesystem;
using signin_test::LoopbackHost;
using signin_test::LoopbackServer;
using signin_test::SharedCas;
using signin_test::TempFolder;
using velmo::platform::ToUtf16;

constexpr char kEmail[] = "cy@example.com";
constexpr char kGuid[] = "1C2D3E4F-5A6B-4C7D-8E9F-A0B1C2D3E4F5";
constexpr char kUrl[] = "http://127.0.0.1/updates/VelmoSetup.bin";

// Supplies the package URL and the machine GUID to the protocol encoder; the remaining answers are
// empty or zero.
class UrlEnvironment : public ProtocolEnvironment
{
  public:
    std::int32_t CurrentSessionId() override { return 0; }
    std::u16string LocalMachineGuid() override { return ToUtf16(kGuid); }
    std::u16string UpdatePackageUrl() override { return ToUtf16(kUrl); }
    std::u16string ReadTotalSpace() override { return u""; }
    void StoreUsedSpace(const std::u16string&) override {}
    std::u16string DefaultErrorDescription() override { return u""; }
};

// Returns the permission bits without the file type. A missing path gives 0, which matches neither
// of the modes the tests expect.
mode_t ModeOf(const std::string& path)
{
    struct stat st {
    };
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// A file that cannot be opened reads as an empty string, so the comparison with the offered bytes
// fails.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class UpdateDownloadTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(SharedCas().ok);
        auto account = signin_test::Account(kEmail, "pw");
        account.update.url = kUrl;
        m_server = std::make_unique<LoopbackServer>(std::vector{account});
        ASSERT_TRUE(m_server->Started()) << m_server->Error();
        testserver::BackupStore& store = m_server->Server().Store();
        // The store stays locked while the machine and the session are added and until the
        // session's values are copied, because session is a reference into the store.
        std::lock_guard<std::mutex> lock(store.Mutex());
        store.AddMachine(kGuid, kEmail, "desk");
        const testserver::Session& session = store.NewSession(kEmail, kGuid);
        m_session = {static_cast<uint32_t>(session.id), ToUtf16(session.secret), u"uid-1"};
        // The source is global to the process, so TearDown has to take it away again.
        SetSessionRateSource([] { return 0xFFFFFFFFu; });
    }
    void TearDown() override
    {
        // The manager goes first: its destructor waits for the download thread, so no download is
        // running when the rate source is removed.
        m_manager.reset();
        SetSessionRateSource(nullptr);
    }

    // The server offers a package of size random bytes.
    std::string OfferPackage(size_t size)
    {
        // The size is the seed, so a given size gives the same bytes in every run and a failure
        // can be repeated.
        std::mt19937 random(static_cast<uint32_t>(size));
        std::string bytes(size, '\0');
        for (char& c : bytes)
            c = static_cast<char>(random());
        const fs::path updates = m_server->Server().Store().Folder() / "updates";
        fs::create_directories(updates);
        // The temporary stream is closed at the end of this statement, so the package is
        // completely written before a test starts a download.
        std::ofstream(updates / "VelmoSetup.bin", std::ios::binary) << bytes;
        m_offer.url = ToUtf16(kUrl);
        m_offer.fileSize = static_cast<int32_t>(size);
        m_offer.filePath = (m_updates / "VelmoSetup.bin").string();
        return bytes;
    }

    void Make(const std::u16string& server)
    {
        UpdateDownloadLinks links;
        // The offer is read when SetDownloadJob calls this, not when the manager is made. A test
        // can therefore change m_offer and ask again with the same manager.
        links.updateOffer = [this] { return m_offer; };
        links.localMachineGuid = [] { return ToUtf16(kGuid); };
        links.signedInSession = [this] { return m_session; };
        links.serverName = server;
        links.protocolEnvironment = &m_environment;
        links.updateFolder = m_updates.string();
        links.requestTimeOutMs = 10000;
        links.connectTimeOutMs = 2000;
        // Short waits keep the failure tests quick. The number of connection attempts stays at its
        // default of 4, which a test below relies on.
        links.reconnectPauseMs = 5;
        // A test may call this several times; the assignment destroys the former manager, which
        // waits for its thread.
        m_manager = std::make_unique<CDownloadFileManager>(std::move(links));
    }
    void Make() { Make(LoopbackHost(m_server->Server().HttpPort())); }

    // Polls for at least 20 seconds, 4000 times 5 ms, before giving up. StartUp leaves the
    // finished state before it returns 1, so a call after it does not mistake the end of the
    // previous download for this one.
    bool WaitFinished()
    {
        for (int i = 0; i < 4000; ++i) {
            if (m_manager->GetState() == kUpdateFinished)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    int32_t Status()
    {
        UpdateDownloadStatus status;
        m_manager->GetDownloadStatus(status);
        return status.status;
    }

    TempFolder m_folder{"update"};
    // Built from m_folder, so it must be declared after it.
    fs::path m_updates = m_folder.Path() / "VelmoUpdate";
    std::unique_ptr<LoopbackServer> m_server;
    TransferSession m_session;
    UpdateOffer m_offer;
    UrlEnvironment m_environment;
    std::unique_ptr<CDownloadFileManager> m_manager;
};

TEST_F(UpdateDownloadTest, PackagesArriveWholeAndReadableByTheGroup)
{
    // Both sizes use the same package path, so the second download has to replace the 40960 bytes
    // of the first with its own 100000.
    for (size_t size : {size_t{40960}, size_t{100000}}) {
        SCOPED_TRACE(size);
        const std::string bytes = OfferPackage(size);
        Make();
        m_manager->SetDownloadJob(u"2.0.0");
        ASSERT_EQ(m_manager->StartUp(), 1);
        ASSERT_TRUE(WaitFinished());
        EXPECT_EQ(Status(), DOWNLOAD_STATUS_COMPLETED);
        // Compared inside EXPECT_TRUE, so a mismatch does not print the binary content of both
        // strings.
        EXPECT_TRUE(ReadFile(m_offer.filePath) == bytes);
        EXPECT_EQ(ModeOf(m_updates.string()), 0750u);
        EXPECT_EQ(ModeOf(m_offer.filePath), 0640u);
        UpdateDownloadStatus status;
        status.stopped = 7; // not named by a completed download: left as it was
        m_manager->GetDownloadStatus(status);
        EXPECT_EQ(status.path, ToUtf16(m_offer.filePath));
        EXPECT_EQ(status.fileCount, 1u);
        EXPECT_EQ(status.totalSize, size);
        EXPECT_EQ(status.doneBytes, size);
        EXPECT_EQ(status.inProgress, 1u);
        EXPECT_EQ(status.completed, 1u);
        EXPECT_EQ(status.stopped, 7u);
        EXPECT_EQ(status.failed, 0u);
    }
}

TEST_F(UpdateDownloadTest, ASecondStartIsDeclinedAndACancelEndsTheDownload)
{
    OfferPackage(300000);
    Make();
    // The delay keeps the download running while the second request and the second start are
    // tried. Without it the package could be complete before the cancel.
    m_server->Server().Faults().SetBlockDelayMs(100);
    m_manager->SetDownloadJob(u"2.0.0");
    ASSERT_EQ(m_manager->StartUp(), 1);
    EXPECT_EQ(m_manager->GetState(), kUpdateDownloading);
    m_manager->SetDownloadJob(u"9.9.9"); // declined: the running job stays
    EXPECT_EQ(m_manager->StartUp(), 0);
    // Lets the download get under way, so the cancel meets a running exchange and not just the
    // start of the thread.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    m_manager->SetCancelFlag();
    ASSERT_TRUE(WaitFinished());
    UpdateDownloadStatus status;
    m_manager->GetDownloadStatus(status);
    EXPECT_EQ(status.status, DOWNLOAD_STATUS_STOPPED);
    EXPECT_EQ(status.stopped, 1u);
    EXPECT_LT(status.doneBytes, 300000u);

    // Once finished, a new request is taken again.
    m_server->Server().Faults().SetBlockDelayMs(0);
    // The cancel flag is still set from before; this download completes only because StartUp
    // clears it.
    m_manager->SetDownloadJob(u"2.0.0");
    ASSERT_EQ(m_manager->StartUp(), 1);
    ASSERT_TRUE(WaitFinished());
    EXPECT_EQ(Status(), DOWNLOAD_STATUS_COMPLETED);
}

TEST_F(UpdateDownloadTest, FailuresEndFinishedWithTheirStatus)
{
    // A refused port: four attempts, then "could not connect again".
    OfferPackage(1000);
    Make(LoopbackHost(signin_test::UnusedPort()));
    m_manager->SetDownloadJob(u"2.0.0");
    ASSERT_EQ(m_manager->StartUp(), 1);
    ASSERT_TRUE(WaitFinished());
    EXPECT_EQ(Status(), UPDATE_STATUS_RECONNECT_FAILED);
    // One connect of four attempts and no reconnect, since the download ends when the first
    // connect fails.
    EXPECT_EQ(m_manager->ConnectAttempts(), 4u);

    // A package path that cannot be opened: finished, failed, and a new start is possible.
    fs::create_directories(m_updates);
    m_offer.filePath = (m_updates / "taken").string();
    // A directory stands where the package file should go, so opening the file fails before any
    // connection is tried.
    fs::create_directory(m_offer.filePath);
    Make();
    m_manager->SetDownloadJob(u"2.0.0");
    ASSERT_EQ(m_manager->StartUp(), 1);
    ASSERT_TRUE(WaitFinished());
    UpdateDownloadStatus status;
    m_manager->GetDownloadStatus(status);
    EXPECT_EQ(status.status, DOWNLOAD_STATUS_FAILED);
    EXPECT_EQ(status.failed, 1u);
    // No new SetDownloadJob is needed: the failed job is still held, and the finished state allows
    // another start.
    EXPECT_EQ(m_manager->StartUp(), 1);
    ASSERT_TRUE(WaitFinished());

    // The server answers "computer deleted".
    OfferPackage(1000);
    std::string error;
    // The answer has to end the download at once through the default branch of its switch, not
    // through the retries for unknown failures.
    m_server->Server().Faults().Add(*testserver::ParseFaultRule("212:code=9", &error));
    Make();
    m_manager->SetDownloadJob(u"2.0.0");
    ASSERT_EQ(m_manager->StartUp(), 1);
    ASSERT_TRUE(WaitFinished());
    EXPECT_EQ(Status(), DOWNLOAD_STATUS_FAILED);
}

TEST_F(UpdateDownloadTest, NoOfferNoStart)
{
    Make();
    EXPECT_EQ(m_manager->StartUp(), 0) << "no job";
    // Only the size is missing now, and further down only the path, so each refusal has a single
    // cause.
    m_offer.fileSize = 0;
    m_offer.filePath = (m_updates / "x.bin").string();
    m_manager->SetDownloadJob(u"2.0.0");
    EXPECT_EQ(m_manager->StartUp(), 0) << "no size";
    m_offer.fileSize = 10;
    m_offer.filePath.clear();
    m_manager->SetDownloadJob(u"2.0.0");
    EXPECT_EQ(m_manager->StartUp(), 0) << "no path";
    // A refused start returns before it writes the state, so three refusals leave it idle.
    EXPECT_EQ(m_manager->GetState(), kUpdateIdle);
}

} // namespace
