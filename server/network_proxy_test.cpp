// The network proxy: its queue and shut-down against a recording manager, and its callbacks
// filling the local database from the loopback test server across pages and machines.

#include "server/network_proxy.h"

#include <array>
#include <chrono>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "catalogue/database.h"
#include "catalogue/database_test_support.h"
#include "foundation/thread_lib.h"
#include "foundation/thread_lib_test_support.h"
#include "platform/utf16.h"
#include "server/network_test_support.h"
#include "tools/testserver/test_server.h"

namespace
{

using namespace std::chrono_literals;
using network_test::Outcomes;
using network_test::SignedInServer;
using velmo::platform::ToUtf16;
using velmo::platform::ToUtf8;

constexpr char kPointText[] = "2026-01-02 03:04:05";
constexpr uint64_t kPoint = 1767323045; // the same, TZ=UTC
constexpr char kEmptyPointText[] = "2026-01-01 00:00:00";
constexpr char kOtherGuid[] = "7f1c0c5e-0000-4000-8000-000000000002";

class FakeCounters : public NetworkRequestCounters
{
  public:
    void Raise(NetworkRequestKind kind) override
    {
        std::lock_guard<std::mutex> lock(m_lock);
        ++m_values[Index(kind)];
        ++m_raised[Index(kind)];
    }
    void Lower(NetworkRequestKind kind) override
    {
        std::lock_guard<std::mutex> lock(m_lock);
        ++m_lowered[Index(kind)];
        if (m_values[Index(kind)] > 0)
            --m_values[Index(kind)];
    }
    int Value(NetworkRequestKind kind)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_values[Index(kind)];
    }
    int Lowered(NetworkRequestKind kind)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_lowered[Index(kind)];
    }

  private:
    static size_t Index(NetworkRequestKind kind) { return static_cast<size_t>(kind); }
    std::mutex m_lock;
    std::array<int, 4> m_values{};
    std::array<int, 4> m_raised{};
    std::array<int, 4> m_lowered{};
};

// A network manager whose workers only record what they were sent and answer 0, after
// waiting while hold is set.
class RecordingManager : public COnlineNetworkManager
{
  public:
    explicit RecordingManager(COnlineLoginManager& login)
        : COnlineNetworkManager(login, nullptr, NetworkManagerSettings{})
    {
    }
    ~RecordingManager() override { Stop(); }

    std::vector<std::pair<uint32_t, std::u16string>> Sent()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_sent;
    }
    std::vector<std::int64_t> Pages()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_pages;
    }
    std::atomic<bool> hold{false};
    std::atomic<int> waiting{0};
    // File-list pages are taken, not refused: the test answers them, in any order.
    std::atomic<bool> keepFileLists{false};

    std::shared_ptr<NetworkCallbackOnce> Kept(std::int64_t page)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        auto found = m_kept.find(page);
        return found == m_kept.end() ? nullptr : found->second;
    }
    void RefuseKept()
    {
        std::map<std::int64_t, std::shared_ptr<NetworkCallbackOnce>> kept;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            kept.swap(m_kept);
        }
        for (auto& [page, once] : kept)
            once->Refuse();
    }

  protected:
    int Service_Handler(uint32_t requester, const ServiceRequest& request) override
    {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            const auto* first = request.Arg<std::u16string>(0);
            m_sent.emplace_back(request.command, first ? *first : u"");
            const auto* page = request.Arg<std::int64_t>(3);
            m_pages.push_back(request.command == MESSAGE_REQONEPAGEFILELIST && page ? *page : -1);
            const auto* once = request.Arg<std::shared_ptr<NetworkCallbackOnce>>(5);
            if (keepFileLists && request.command == MESSAGE_REQONEPAGEFILELIST && page && once) {
                m_kept[*page] = *once;
                ThreadMessage taken;
                taken.m_nValue = 1;
                ThreadLib::ReplyFor(&taken, requester, GetFrontDesk());
                return 1;
            }
        }
        ++waiting;
        while (hold && !ThreadLib::StopRequested())
            std::this_thread::sleep_for(1ms);
        --waiting;
        ThreadMessage answer;
        answer.m_nValue = 0;
        ThreadLib::ReplyFor(&answer, requester, GetFrontDesk());
        return 1;
    }

  private:
    std::mutex m_lock;
    std::vector<std::pair<uint32_t, std::u16string>> m_sent;
    std::vector<std::int64_t> m_pages; // the page of each one-page file list, else -1
    std::map<std::int64_t, std::shared_ptr<NetworkCallbackOnce>> m_kept;
};

class ProxyQueueTest : public ThreadTableTest
{
  protected:
    void SetUp() override
    {
        ThreadTableTest::SetUp();
        m_login =
            std::make_unique<COnlineLoginManager>(LoginManagerSettings{}, LoginManagerLinks{});
        m_manager = std::make_unique<RecordingManager>(*m_login);
        ASSERT_EQ(m_manager->Start(COnlineNetworkManager::kIndexBuckets), 1);
        NetworkProxyLinks links;
        links.counters = &m_counters;
        links.localMachineGUID = [] { return std::u16string(u"LOCAL"); };
        m_proxy = std::make_unique<CVELMOOnlineNetworkProxy>(*m_manager, links);
    }
    void TearDown() override
    {
        m_manager->hold = false;
        m_proxy->ShutDown();
        m_manager->RefuseKept();
        m_manager->Stop();
        m_proxy.reset();
        m_manager.reset();
        m_login.reset();
        ThreadTableTest::TearDown();
    }

    // The proxy stores into database, which knows the machine guid with the restore point
    // kPoint of that many files.
    void UseDatabaseWithPoint(CDataBase& database, const std::u16string& guid, uint32_t files)
    {
        {
            std::lock_guard<CECMutex> lock(database.GetCatalogueLock());
            database.GetCatalogue().InsertMachine(u"box", guid);
        }
        ASSERT_EQ(database.ReloadMachineFromDB(guid, 0), 1);
        CDBTimeStampInfo point;
        point.m_ullTimeStamp = kPoint;
        point.m_dwFileNumber = files;
        ASSERT_EQ(database.AddRemainingTimeStampforOneMachine(guid, {point}), kDbAddDone);
        NetworkProxyLinks links;
        links.database = &database;
        links.counters = &m_counters;
        m_proxy = std::make_unique<CVELMOOnlineNetworkProxy>(*m_manager, links);
    }

    FakeCounters m_counters;
    std::unique_ptr<COnlineLoginManager> m_login;
    std::unique_ptr<RecordingManager> m_manager;
    std::unique_ptr<CVELMOOnlineNetworkProxy> m_proxy;
};

TEST_F(ProxyQueueTest, RequestsQueuedBeforeTheThreadWakesGoOutOldestFirst)
{
    m_proxy->SetQueryTimestampListParam(u"FIRST", 0, 0x7FFFFFFF);
    m_proxy->SetQueryFileVersionParam(u"SECOND", u"/a", 0, 10);
    ASSERT_TRUE(m_proxy->SetQueryFileListParam(0, u"THIRD", kPoint, 100));
    ASSERT_EQ(m_proxy->StartUp(), 1);
    ASSERT_TRUE(Eventually([&] { return m_manager->Sent().size() == 3; }));
    const auto sent = m_manager->Sent();
    EXPECT_EQ(sent[0], std::make_pair(uint32_t{MESSAGE_REQTIMESTAMP}, std::u16string(u"FIRST")));
    EXPECT_EQ(sent[1], std::make_pair(uint32_t{MESSAGE_FILEVERSIONS}, std::u16string(u"SECOND")));
    EXPECT_EQ(sent[2],
              std::make_pair(uint32_t{MESSAGE_REQONEPAGEFILELIST}, std::u16string(u"THIRD")));
    // The refused file list settled its counter and may be asked for again.
    ASSERT_TRUE(Eventually([&] { return m_counters.Lowered(NetworkRequestKind::FileList) == 1; }));
    EXPECT_EQ(m_counters.Value(NetworkRequestKind::FileList), 0);
    EXPECT_FALSE(m_proxy->IsRestorePointRequested(u"THIRD", kPoint));
}

TEST_F(ProxyQueueTest, ShutDownWhileTheThreadWaitsForAWorkerReturnsInItsBound)
{
    m_manager->hold = true;
    ASSERT_EQ(m_proxy->StartUp(), 1);
    m_proxy->SetQueryMachineListParam();
    ASSERT_TRUE(Eventually([&] { return m_manager->waiting.load() == 1; }));
    m_proxy->SetQueryMachineListParam(); // stays queued

    // It returns while the worker is still held (how soon: bench/stop_wait_bench.cpp).
    auto shutDown = std::async(std::launch::async, [&] { return m_proxy->ShutDown(); });
    if (shutDown.wait_for(60s) != std::future_status::ready) {
        ADD_FAILURE() << "the shut-down waited for the held worker";
        m_manager->hold = false;
    }
    EXPECT_EQ(shutDown.get(), 1);

    // Nothing more is queued, and the scanner's requests are answered with 0 at once.
    EXPECT_FALSE(m_proxy->SetQueryFileListParam(0, u"G", kPoint, 100));
    Outcomes outcomes;
    m_proxy->SetQueryFileSignatureParam(u"G", u"/a", outcomes.Callback());
    std::vector<CBackupFolderInfo> folders(1);
    m_proxy->SetUploadBackupFolderParam(kPoint, folders, outcomes.Callback());
    ASSERT_EQ(outcomes.Count(), 2u);
    for (const auto& outcome : outcomes.All())
        EXPECT_EQ(outcome.code, RESULT_FAILURE);

    m_manager->hold = false;
    m_proxy.reset(); // waits for the thread, which sends nothing more
    EXPECT_EQ(m_manager->Sent().size(), 1u);
    EXPECT_EQ(m_counters.Lowered(NetworkRequestKind::MachineList), 2)
        << "the sent and the dropped request both settled";
    m_proxy = std::make_unique<CVELMOOnlineNetworkProxy>(*m_manager, NetworkProxyLinks{});
}

TEST_F(ProxyQueueTest, AFolderListWithoutFoldersIsAnsweredWithZeroAndNotSent)
{
    ASSERT_EQ(m_proxy->StartUp(), 1);
    Outcomes outcomes;
    m_proxy->SetUploadBackupFolderParam(kPoint, {}, outcomes.Callback());
    ASSERT_TRUE(outcomes.WaitFor(1));
    EXPECT_EQ(outcomes.All()[0].code, RESULT_FAILURE);
    EXPECT_TRUE(m_manager->Sent().empty());
}

// One page of a file list as the network manager hands it over: the page number the reply
// names, its total and how many files it held.
struct FilePage {
    CONAccessResults results;
    std::vector<std::unique_ptr<CFileItem>> files;

    FilePage(int32_t namedPage, int32_t total, size_t count)
    {
        results.m_resultCode = RESULT_SUCCESS;
        results.m_pageNumber = namedPage;
        results.m_total = total;
        for (size_t i = 0; i < count; ++i)
            files.push_back(std::make_unique<CFileItem>());
        results.m_pFileArray = &files;
    }
};

TEST_F(ProxyQueueTest, PagingFollowsThePageAskedAndEndsOnAnEmptyOrLastPage)
{
    const std::u16string guid = u"6F9619FF-8B86-D011-B42D-00C04FC964FF";
    dbtest::DataFolder folder;
    CDataBase database;
    UseDatabaseWithPoint(database, guid, 100000);
    ASSERT_EQ(m_proxy->StartUp(), 1);
    ASSERT_TRUE(m_proxy->SetQueryFileListParam(4, guid, kPoint, 100));
    ASSERT_TRUE(Eventually([&] { return m_counters.Lowered(NetworkRequestKind::FileList) == 1; }));
    // The refused request settled: raise the counter again as a listing in progress.
    m_counters.Raise(NetworkRequestKind::FileList);
    const int loweredBefore = 1;

    // A reply that names page 0 again still moves on to the pages after the one asked, a
    // bounded number of them ahead.
    FilePage repeated(0, 100000, 100);
    m_proxy->QueryFileListCallback(&repeated.results, 4, guid, kPoint);
    const size_t ahead = CVELMOOnlineNetworkProxy::kFileListPagesInFlight;
    ASSERT_TRUE(Eventually([&] { return m_manager->Pages().size() == 1 + ahead; }));
    for (size_t i = 0; i < ahead; ++i)
        EXPECT_EQ(m_manager->Pages()[1 + i], static_cast<std::int64_t>(5 + i));
    ASSERT_TRUE(Eventually([&] {
        return m_counters.Lowered(NetworkRequestKind::FileList) == loweredBefore + 1;
    })) << "the recording manager refused page 5";
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(m_counters.Lowered(NetworkRequestKind::FileList), loweredBefore + 1)
        << "the refused pages after 5 lowered the counter again";
    EXPECT_EQ(m_manager->Pages().size(), 1 + ahead);

    struct Case {
        const char* what;
        int32_t total;
        size_t files;
    } ends[] = {{"a page without files", 100000, 0},
                {"the last page", 600, 100},
                {"a negative total", -5, 100}};
    for (const Case& c : ends) {
        m_counters.Raise(NetworkRequestKind::FileList);
        const size_t sent = m_manager->Pages().size();
        const int lowered = m_counters.Lowered(NetworkRequestKind::FileList);
        FilePage page(5, c.total, c.files);
        m_proxy->QueryFileListCallback(&page.results, 5, guid, kPoint);
        EXPECT_EQ(m_counters.Lowered(NetworkRequestKind::FileList), lowered + 1) << c.what;
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(m_manager->Pages().size(), sent) << c.what << " asked for another page";
    }
    EXPECT_EQ(m_counters.Value(NetworkRequestKind::FileList), 0);
    m_proxy->ShutDown();
    m_proxy = std::make_unique<CVELMOOnlineNetworkProxy>(*m_manager, NetworkProxyLinks{});
}

// Pages go out ahead of the one stored next and their replies come in any order: the files are
// stored in page order, and a failed page ends the listing when its turn comes, once, whatever
// arrives after it.
TEST_F(ProxyQueueTest, PagesAskedAheadAreStoredInOrderAndAFailureEndsTheListingOnce)
{
    const std::u16string guid = u"6F9619FF-8B86-D011-B42D-00C04FC964FF";
    dbtest::DataFolder folder;
    CDataBase database;
    UseDatabaseWithPoint(database, guid, 650);
    m_manager->keepFileLists = true;
    ASSERT_EQ(m_proxy->StartUp(), 1);

    auto answer = [&](std::int64_t page, bool ok) {
        std::shared_ptr<NetworkCallbackOnce> once;
        EXPECT_TRUE(Eventually([&] { return (once = m_manager->Kept(page)) != nullptr; }))
            << "page " << page << " was not asked for";
        if (!once)
            return;
        if (!ok) {
            once->Refuse();
            return;
        }
        FilePage reply(static_cast<int32_t>(page), 650, 100);
        for (size_t i = 0; i < reply.files.size(); ++i)
            reply.files[i]->m_strFileFullPath =
                u"\\f" + ToUtf16(std::to_string(page * 100 + static_cast<std::int64_t>(i)));
        once->Report(reply.results);
    };
    auto loaded = [&] { return database.GetLoadedFileCount(guid, kPoint); };

    ASSERT_TRUE(m_proxy->SetQueryFileListParam(0, guid, kPoint, 100));
    answer(0, true);
    ASSERT_EQ(loaded(), 100u);
    answer(3, true);
    answer(2, true);
    EXPECT_EQ(loaded(), 100u) << "stored before page 1";
    answer(1, true);
    ASSERT_EQ(loaded(), 400u);
    std::vector<CDBFileInfo> files;
    database.GetAllBackupFilesforTimeStamp(guid, kPoint, files);
    ASSERT_EQ(files.size(), 400u);
    for (size_t i = 0; i < files.size(); ++i)
        ASSERT_EQ(files[i].m_strFullPath, u"\\f" + ToUtf16(std::to_string(i))) << i;
    // Pages 5 and 6 (the last of 650 files) are asked for now; 7 never is.
    ASSERT_TRUE(Eventually([&] { return m_manager->Kept(6) != nullptr; }));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(m_manager->Kept(7), nullptr);

    answer(5, false);
    EXPECT_EQ(loaded(), 400u);
    EXPECT_EQ(m_counters.Value(NetworkRequestKind::FileList), 1);
    answer(4, true); // stored, then page 5's failure ends the listing short
    EXPECT_EQ(loaded(), 0u);
    EXPECT_EQ(m_counters.Value(NetworkRequestKind::FileList), 0);
    EXPECT_TRUE(m_proxy->IsFileListFailed(guid, kPoint));
    answer(6, true);
    EXPECT_EQ(loaded(), 0u);
    EXPECT_EQ(m_counters.Lowered(NetworkRequestKind::FileList), 1);
}

// A page the database cannot store (its restore point went from the catalogue meanwhile) ends
// the listing as failed: the desktop program is told instead of waiting for files that never
// come.
TEST_F(ProxyQueueTest, APageTheDatabaseRefusesEndsTheListingAsFailed)
{
    const std::u16string guid = u"6F9619FF-8B86-D011-B42D-00C04FC964FF";
    dbtest::DataFolder folder;
    CDataBase database;
    UseDatabaseWithPoint(database, guid, 250);
    constexpr uint64_t kUnknown = kPoint + 60;
    ASSERT_TRUE(m_proxy->SetQueryFileListParam(0, guid, kUnknown, 100));
    FilePage first(0, 250, 100);
    m_proxy->QueryFileListCallback(&first.results, 0, guid, kUnknown);
    EXPECT_EQ(m_counters.Value(NetworkRequestKind::FileList), 0);
    EXPECT_TRUE(m_proxy->IsFileListFailed(guid, kUnknown));
    EXPECT_FALSE(m_proxy->IsRestorePointRequested(guid, kUnknown));
    EXPECT_EQ(database.GetLoadedFileCount(guid, kPoint), 0u);
    // The page still queued is dropped into this database: gone before it is.
    m_proxy = std::make_unique<CVELMOOnlineNetworkProxy>(*m_manager, NetworkProxyLinks{});
}

// Another computer's folder list is asked for once per restore point (again after a failed
// answer), never this computer's.
TEST_F(ProxyQueueTest, FolderListsAreAskedOncePerPointAndNeverForThisComputer)
{
    m_manager->hold = true;
    ASSERT_EQ(m_proxy->StartUp(), 1);
    m_proxy->SetQueryFolderListParam(u"LOCAL", kPoint);
    m_proxy->SetQueryFolderListParam(u"G", kPoint);
    m_proxy->SetQueryFolderListParam(u"G", kPoint);
    ASSERT_TRUE(Eventually([&] { return m_manager->waiting.load() == 1; }));
    std::this_thread::sleep_for(20ms);
    ASSERT_EQ(m_manager->Sent().size(), 1u);
    EXPECT_EQ(m_manager->Sent()[0],
              std::make_pair(uint32_t{MESSAGE_REQFOLDERLIST}, std::u16string(u"G")));

    m_manager->hold = false; // refused: nothing kept, so it may be asked again
    ASSERT_TRUE(Eventually([&] { return m_counters.Lowered(NetworkRequestKind::FolderList) == 1; }));
    m_proxy->SetQueryFolderListParam(u"G", kPoint);
    EXPECT_TRUE(Eventually([&] { return m_manager->Sent().size() == 2; }));
}

// Page 0 of 250 files arrives, page 1 fails (the manager's retries spent): the listing did not
// arrive whole, so the point reads as never asked for, also after a reload, and is marked failed
// until it is asked for again.
TEST_F(ProxyQueueTest, AListingThatEndsShortLeavesThePointAsIfNeverAsked)
{
    const std::u16string guid = u"6F9619FF-8B86-D011-B42D-00C04FC964FF";
    dbtest::DataFolder folder;
    CDataBase database;
    UseDatabaseWithPoint(database, guid, 250);
    // No proxy thread: the queued pages stay unsent and the test plays the replies.

    ASSERT_TRUE(m_proxy->SetQueryFileListParam(0, guid, kPoint, 100));
    FilePage first(0, 250, 100);
    for (size_t i = 0; i < first.files.size(); ++i)
        first.files[i]->m_strFileFullPath = u"\\f" + ToUtf16(std::to_string(i));
    m_proxy->QueryFileListCallback(&first.results, 0, guid, kPoint);
    ASSERT_EQ(database.GetLoadedFileCount(guid, kPoint), 100u);
    EXPECT_EQ(m_counters.Value(NetworkRequestKind::FileList), 1);
    EXPECT_FALSE(m_proxy->IsFileListFailed(guid, kPoint));

    CONAccessResults failed;
    failed.m_resultCode = RESULT_FAILURE;
    m_proxy->QueryFileListCallback(&failed, 1, guid, kPoint);
    EXPECT_EQ(m_counters.Value(NetworkRequestKind::FileList), 0);
    EXPECT_EQ(database.GetLoadedFileCount(guid, kPoint), 0u);
    EXPECT_EQ(database.bExistTimestampWithMachine(guid, kPoint, 1, 100), 0);
    EXPECT_FALSE(m_proxy->IsRestorePointRequested(guid, kPoint));
    EXPECT_TRUE(m_proxy->IsFileListFailed(guid, kPoint));
    ASSERT_EQ(database.ReloadMachineFromDB(guid, 0), 1);
    EXPECT_EQ(database.GetLoadedFileCount(guid, kPoint), 0u) << "the files table kept them";

    // Asked again, the listing starts afresh.
    ASSERT_TRUE(m_proxy->SetQueryFileListParam(0, guid, kPoint, 100));
    EXPECT_FALSE(m_proxy->IsFileListFailed(guid, kPoint));

    // A listing whose pages run out before its total, or whose first page is empty, is not
    // whole either; a deleted computer drops the files but is no failed listing.
    struct Case {
        const char* what;
        int32_t page, total;
        size_t files;
        int32_t code;
        bool failed;
    } cases[] = {{"pages run out", 1, 250, 0, RESULT_SUCCESS, true},
                 {"an empty first page", 0, 0, 0, RESULT_SUCCESS, true},
                 {"computer deleted", 1, 250, 0, RESULT_DELETE_COMPUTER, false}};
    for (const Case& c : cases) {
        m_proxy->QueryFileListCallback(&first.results, 0, guid, kPoint);
        ASSERT_EQ(database.GetLoadedFileCount(guid, kPoint), 100u) << c.what;
        FilePage last(c.page, c.total, c.files);
        last.results.m_resultCode = c.code;
        m_proxy->QueryFileListCallback(&last.results, c.page, guid, kPoint);
        EXPECT_EQ(database.GetLoadedFileCount(guid, kPoint), 0u) << c.what;
        EXPECT_EQ(m_proxy->IsFileListFailed(guid, kPoint), c.failed) << c.what;
        EXPECT_FALSE(m_proxy->IsRestorePointRequested(guid, kPoint)) << c.what;
        ASSERT_TRUE(m_proxy->SetQueryFileListParam(0, guid, kPoint, 100)) << c.what;
    }
    // The pages still queued are dropped into this database: gone before it is.
    m_proxy = std::make_unique<CVELMOOnlineNetworkProxy>(*m_manager, NetworkProxyLinks{});
}

// ---- against the test server ----

class ProxyServerTest : public ThreadTableTest
{
  protected:
    void SetUp() override
    {
        ThreadTableTest::SetUp();
        m_data = std::make_unique<dbtest::DataFolder>();
        std::string error;
        ASSERT_TRUE(m_session.Start(error)) << error;
        Seed();

        NetworkManagerSettings settings;
        settings.serverName = m_session.server->SharedHost();
        settings.firstRetryPauseMs = 1;
        settings.maxRetryPauseMs = 8;
        m_manager = std::make_unique<COnlineNetworkManager>(*m_session.login,
                                                            m_session.environment.get(), settings);
        ASSERT_EQ(m_manager->Start(COnlineNetworkManager::kIndexBuckets), 1);

        m_database = std::make_unique<CDataBase>();
        NetworkProxyLinks links;
        links.database = m_database.get();
        links.counters = &m_counters;
        links.localMachineGUID = [this] { return m_session.machineGuid; };
        m_proxy = std::make_unique<CVELMOOnlineNetworkProxy>(*m_manager, links);

        DataBaseLinks dbLinks;
        dbLinks.localMachineGUID = [this] { return m_session.machineGuid; };
        dbLinks.queryTimestampList = [this](const std::u16string& guid, uint32_t first,
                                            uint32_t count) {
            m_proxy->SetQueryTimestampListParam(guid, first, count);
        };
        dbLinks.forgetPendingFileLists = [this] { m_proxy->ForgetRequestedRestorePoints(); };
        m_database->SetLinks(dbLinks);
        ASSERT_EQ(m_database->StartUp(0), 1);
        ASSERT_EQ(m_proxy->StartUp(), 1);
    }
    void TearDown() override
    {
        if (m_proxy)
            m_proxy->ShutDown();
        if (m_manager)
            m_manager->Stop();
        if (m_database)
            m_database->ShutDown();
        m_proxy.reset();
        m_manager.reset();
        m_database.reset();
        m_data.reset();
        ThreadTableTest::TearDown();
    }

    // This machine: 250 files at one restore point and an empty one; another machine of the
    // account: 3 files at the same time and 2 at another.
    void Seed()
    {
        std::lock_guard<std::mutex> lock(m_session.Store().Mutex());
        testserver::BackupStore& store = m_session.Store();
        testserver::Machine* local = store.FindMachine(m_session.MachineGuidUtf8());
        ASSERT_NE(local, nullptr);
        testserver::Machine& other = store.AddMachine(kOtherGuid, network_test::kEmail, "Other");
        signin_test::SeedRestorePoint(store, *local, kPointText, 250, "/home/ann/");
        signin_test::SeedRestorePoint(store, *local, kEmptyPointText, 0, "");
        signin_test::SeedRestorePoint(store, other, kPointText, 3, "/home/other/");
        signin_test::SeedRestorePoint(store, other, "2026-02-01 00:00:00", 2, "/home/other/feb/");
    }

    // Lists the machines and loads one machine's restore points into the catalogue.
    void LoadMachines()
    {
        m_counters.Raise(NetworkRequestKind::MachineList);
        m_proxy->SetQueryMachineListParam();
        ASSERT_TRUE(
            Eventually([&] { return m_counters.Value(NetworkRequestKind::MachineList) == 0; }));
    }
    void LoadRestorePoints(const std::u16string& guid, size_t expected)
    {
        ASSERT_TRUE(Eventually([&] { return m_database->RequestReloadMachine(guid) == 1; }));
        ASSERT_TRUE(Eventually([&] {
            std::vector<CDBTimeStampInfo> points;
            m_database->GetAllTimeStampsforOneMachine(guid, points);
            return points.size() == expected;
        }));
    }
    bool FilesLoaded(const std::u16string& guid, uint64_t time, uint32_t count)
    {
        return Eventually([&] {
            return m_counters.Value(NetworkRequestKind::FileList) == 0 &&
                   m_database->GetLoadedFileCount(guid, time) == count;
        });
    }

    // Asks for a restore point's files; all of them come, each with the modify time given.
    void ListedWithModifyTime(const std::u16string& guid, uint64_t time, uint32_t count,
                              uint64_t modified)
    {
        ASSERT_TRUE(m_proxy->SetQueryFileListParam(0, guid, time, 100));
        ASSERT_TRUE(FilesLoaded(guid, time, count));
        std::vector<CDBFileInfo> files;
        m_database->GetAllBackupFilesforTimeStamp(guid, time, files);
        ASSERT_EQ(files.size(), count);
        for (const CDBFileInfo& file : files)
            EXPECT_EQ(file.m_ullLastModifyTime, modified);
    }

    SignedInServer m_session;
    std::unique_ptr<dbtest::DataFolder> m_data;
    FakeCounters m_counters;
    std::unique_ptr<COnlineNetworkManager> m_manager;
    std::unique_ptr<CDataBase> m_database;
    std::unique_ptr<CVELMOOnlineNetworkProxy> m_proxy;
};

TEST_F(ProxyServerTest, FileListsFillTheCatalogueAcrossPagesAndMachines)
{
    LoadMachines();
    {
        std::lock_guard<CECMutex> lock(m_database->GetCatalogueLock());
        EXPECT_EQ(m_database->GetCatalogue().GetMachineCount(), 2u);
    }
    // The empty restore point (backup number 0) is not stored.
    LoadRestorePoints(m_session.machineGuid, 1);

    ASSERT_TRUE(m_proxy->SetQueryFileListParam(0, m_session.machineGuid, kPoint, 100));
    EXPECT_FALSE(m_proxy->SetQueryFileListParam(0, m_session.machineGuid, kPoint, 100))
        << "asked for already";
    ASSERT_TRUE(FilesLoaded(m_session.machineGuid, kPoint, 250));
    EXPECT_EQ(m_counters.Lowered(NetworkRequestKind::FileList), 1) << "lowered once, at the end";
    std::vector<CDBFileInfo> files;
    m_database->GetAllBackupFilesforTimeStamp(m_session.machineGuid, kPoint, files);
    ASSERT_EQ(files.size(), 250u);
    EXPECT_EQ(files.back().m_strFullPath, u"\\home\\ann\\1249.txt");
    EXPECT_EQ(files.back().m_ullFileSize, 349u);
    EXPECT_EQ(m_database->GetFileListAnswerCode(), RESULT_SUCCESS);
    EXPECT_TRUE(m_proxy->IsRestorePointRequested(m_session.machineGuid, kPoint));

    // Another machine's restore point at the same time is listed too.
    const std::u16string other = ToUtf16(kOtherGuid);
    LoadRestorePoints(other, 2);
    ASSERT_TRUE(m_proxy->SetQueryFileListParam(0, other, kPoint, 100));
    ASSERT_TRUE(FilesLoaded(other, kPoint, 3));
    EXPECT_EQ(m_counters.Lowered(NetworkRequestKind::FileList), 2);
}

// The server keeps a restore point under the UTC wall-clock text it was sent; listed again
// after the zone changed (the catalogue reloaded from its files, as at a restart), it is the
// same point at the same moment, with its files, and its files are asked for under that text.
TEST_F(ProxyServerTest, ARestorePointListedUnderAnotherZoneIsStillOnePoint)
{
    struct Zone {
        explicit Zone(const char* name)
        {
            ::setenv("TZ", name, 1);
            ::tzset();
        }
        ~Zone()
        {
            ::setenv("TZ", "UTC", 1);
            ::tzset();
        }
    };
    const std::u16string other = ToUtf16(kOtherGuid);
    constexpr uint64_t kFebruary = 1769904000; // 2026-02-01 00:00:00 UTC
    constexpr uint64_t kModified = 1767175200; // 2025-12-31 10:00:00 UTC
    const auto listed = [&] { return m_counters.Lowered(NetworkRequestKind::RestorePointList); };
    int listings = 0;
    {
        Zone zone("America/Los_Angeles");
        LoadMachines();
        LoadRestorePoints(other, 2);
        ASSERT_TRUE(Eventually([&] { return listed() >= 1; }));
        listings = listed();
        ListedWithModifyTime(other, kPoint, 3, kModified);
    }
    Zone zone("Asia/Tokyo");
    LoadRestorePoints(other, 2);
    ASSERT_TRUE(Eventually([&] { return listed() > listings; })) << "listed by the server again";
    std::vector<CDBTimeStampInfo> points;
    m_database->GetAllTimeStampsforOneMachine(other, points);
    ASSERT_EQ(points.size(), 2u);
    EXPECT_EQ(points[0].m_ullTimeStamp, kPoint);
    EXPECT_EQ(points[1].m_ullTimeStamp, kFebruary);
    EXPECT_EQ(m_database->GetLoadedFileCount(other, kPoint), 3u) << "kept from the first zone";
    ListedWithModifyTime(other, kFebruary, 2, kModified);
}

// Whatever a second desktop program asks between a restore point's list and its files, the
// files come: the machine list again, another computer's restore points (whose tables are then
// the open ones), both. Each listing is in its own computer's table, under ids of its own.
TEST_F(ProxyServerTest, AListingIsWholeWhateverIsAskedBetweenThePointsAndTheFiles)
{
    const std::u16string local = m_session.machineGuid;
    const std::u16string other = ToUtf16(kOtherGuid);
    constexpr uint64_t kFebruary = 1769904000; // 2026-02-01 00:00:00 UTC
    // The points of a machine as the server lists them now, its tables opened for them.
    auto loadPoints = [&](const std::u16string& guid, size_t expected) {
        const int before = m_counters.Lowered(NetworkRequestKind::RestorePointList);
        LoadRestorePoints(guid, expected);
        ASSERT_TRUE(Eventually([&] {
            return m_counters.Lowered(NetworkRequestKind::RestorePointList) > before;
        }));
    };
    int listings = 0;
    auto list = [&](const std::u16string& guid, uint64_t time, uint32_t count) {
        ASSERT_TRUE(m_proxy->SetQueryFileListParam(0, guid, time, 100));
        ++listings;
        ASSERT_TRUE(Eventually(
            [&] { return m_counters.Lowered(NetworkRequestKind::FileList) == listings; }));
        EXPECT_FALSE(m_proxy->IsFileListFailed(guid, time));
        EXPECT_EQ(m_database->GetLoadedFileCount(guid, time), count);
    };
    // The machine's files as its own table holds them: how many, and whether their ids differ.
    auto stored = [&](const std::u16string& guid, std::vector<uint64_t> times) {
        EXPECT_EQ(m_database->ReloadMachineFromDB(guid, 0), 1);
        std::set<uint32_t> ids;
        size_t files = 0;
        for (uint64_t time : times) {
            std::vector<CDBFileInfo> loaded;
            m_database->GetAllBackupFilesforTimeStamp(guid, time, loaded);
            files += loaded.size();
            for (const CDBFileInfo& file : loaded)
                ids.insert(file.m_dwFileID);
        }
        return std::make_pair(files, ids.size());
    };

    struct Case {
        const char* what;
        bool otherPoints, machines;
    } cases[] = {{"the machine list again", false, true},
                 {"another computer's restore points", true, false},
                 {"both", true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LoadMachines();
        loadPoints(local, 1);
        if (c.otherPoints)
            loadPoints(other, 2);
        if (c.machines)
            LoadMachines();
        list(local, kPoint, 250);
        EXPECT_EQ(stored(local, {kPoint}), std::make_pair(size_t{250}, size_t{250}));
        // Listed afresh by the next case.
        m_database->DropFilesforOneTimeStamp(local, kPoint);
        m_proxy->ForgetRequestedRestorePoints();
    }

    // Listings of two computers one after the other, each going on in its own table.
    loadPoints(other, 2);
    list(other, kPoint, 3);
    list(local, kPoint, 250);
    list(other, kFebruary, 2);
    EXPECT_EQ(stored(other, {kPoint, kFebruary}), std::make_pair(size_t{5}, size_t{5}));
    EXPECT_EQ(stored(local, {kPoint}), std::make_pair(size_t{250}, size_t{250}));
}

TEST_F(ProxyServerTest, AnotherComputersFolderListIsKept)
{
    const std::u16string other = ToUtf16(kOtherGuid);
    {
        std::lock_guard<std::mutex> lock(m_session.Store().Mutex());
        testserver::Machine* machine = m_session.Store().FindMachine(kOtherGuid);
        ASSERT_NE(machine, nullptr);
        m_session.Store().PutFolderList(*machine, {kPointText, {{"7", "/home/other"}}});
    }
    m_proxy->SetQueryFolderListParam(other, kPoint);
    EXPECT_TRUE(Eventually([&] {
        return m_database->GetServerFolderPaths(other) ==
               std::vector<std::u16string>{u"/home/other"};
    }));
}

TEST_F(ProxyServerTest, ADeletedComputerSetsTheAnswerCodeAndMayBeAskedAgain)
{
    LoadMachines();
    LoadRestorePoints(m_session.machineGuid, 1);
    m_session.AddFault("224:code=9");
    ASSERT_TRUE(m_proxy->SetQueryFileListParam(0, m_session.machineGuid, kPoint, 100));
    ASSERT_TRUE(Eventually([&] { return m_database->GetFileListAnswerCode() == 3; }));
    ASSERT_TRUE(Eventually([&] { return m_counters.Lowered(NetworkRequestKind::FileList) == 1; }));
    EXPECT_EQ(m_counters.Value(NetworkRequestKind::FileList), 0);
    EXPECT_FALSE(m_proxy->IsRestorePointRequested(m_session.machineGuid, kPoint));

    // The listing ended short, so the same restore point can be asked for again.
    ASSERT_TRUE(m_proxy->SetQueryFileListParam(0, m_session.machineGuid, kPoint, 100));
    EXPECT_TRUE(FilesLoaded(m_session.machineGuid, kPoint, 250));
}

TEST_F(ProxyServerTest, VersionAnswersPopNewestFirst)
{
    auto blobHas = [](const CMessageData& data, const std::u16string& text) {
        const std::string bytes(data.lpData.begin(), data.lpData.end());
        const std::string wanted(reinterpret_cast<const char*>(text.data()), text.size() * 2);
        return bytes.find(wanted) != std::string::npos;
    };
    // One answer at a time, so which one is newer is known.
    m_proxy->SetQueryFileVersionParam(m_session.machineGuid, u"/home/ann/1000.txt", 0, 10);
    ASSERT_TRUE(Eventually([&] { return m_proxy->VersionResultCount() == 1; }));
    m_proxy->SetQueryFileVersionParam(m_session.machineGuid, u"/home/ann/1001.txt", 0, 10);
    ASSERT_TRUE(Eventually([&] { return m_proxy->VersionResultCount() == 2; }));

    bool drained = true;
    std::unique_ptr<CMessageData> newest = m_proxy->Util_PopVersionResult(&drained);
    ASSERT_NE(newest, nullptr);
    EXPECT_FALSE(drained);
    EXPECT_TRUE(blobHas(*newest, u"/home/ann/1001.txt"));
    EXPECT_EQ(newest->m_total, 1u);
    EXPECT_EQ(newest->m_resultCode, RESULT_SUCCESS);
    EXPECT_TRUE(blobHas(*newest, u"2026-01-02 03:04:05")) << "backup time as local time";

    std::unique_ptr<CMessageData> older = m_proxy->Util_PopVersionResult(&drained);
    ASSERT_NE(older, nullptr);
    EXPECT_TRUE(drained);
    EXPECT_TRUE(blobHas(*older, u"/home/ann/1000.txt"));
    EXPECT_EQ(m_proxy->Util_PopVersionResult(&drained), nullptr);

    // A version query answered with no versions pushes nothing.
    m_proxy->SetQueryFileVersionParam(m_session.machineGuid, u"/no/such/file", 0, 10);
    m_proxy->SetQueryFileVersionParam(m_session.machineGuid, u"/home/ann/1002.txt", 0, 10);
    ASSERT_TRUE(Eventually([&] { return m_proxy->VersionResultCount() >= 1; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(m_proxy->VersionResultCount(), 1u);
}

} // namespace
