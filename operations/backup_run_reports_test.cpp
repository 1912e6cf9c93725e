// The run's reports: folder information, the unchanged-file list and the done report, the
// last against the loopback backup server after a real sign-in.

#include "operations/backup_operation_manager.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <deque>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "catalogue/block_array.h"
#include "catalogue/history_manager.h"
#include "catalogue/persist_manager.h"
#include "foundation/thread_lib.h"
#include "operations/operations_test_support.h"
#include "operations/run_network.h"
#include "platform/utf16.h"
#include "server/login_manager.h"
#include "server/login_test_server.h"
#include "server/network_manager.h"
#include "server/protocol_access.h"
#include "server/protocol_ids.h"

using velmo::platform::ToUtf16;
using velmo::platform::ToUtf8;

namespace
{

constexpr uint64_t kBackupTime = 1767225600; // 2026-01-01 00:00:00 (TZ=UTC in tests)

// Element names and texts of a document, depth first, whitespace between elements ignored.
std::string Shape(const pugi::xml_node& node)
{
    std::string out;
    for (const pugi::xml_node& child : node.children()) {
        if (child.type() == pugi::node_element)
            out += "<" + std::string(child.name()) + ">" + Shape(child) + "</" + child.name() + ">";
        else if (child.type() == pugi::node_pcdata)
            out += child.value();
    }
    return out;
}

std::string ShapeOf(const std::string& text)
{
    pugi::xml_document document;
    const pugi::xml_parse_result parsed = document.load_string(text.c_str());
    EXPECT_TRUE(parsed) << parsed.description() << "\n" << text;
    return Shape(document);
}

// A document written as it is sent, read in reads of chunk bytes.
std::string ReadWhole(const UnchangedListSource& source, size_t chunk)
{
    std::string text;
    std::vector<uint8_t> buffer(chunk);
    const auto reader = source.Open();
    for (size_t n; (n = reader->Read(buffer.data(), chunk)) != 0;)
        text.append(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
    return text;
}

TEST(UnchangedList, TwoFilesGiveTheDocumentTheServerReads)
{
    // Markup characters and text outside ASCII (a surrogate pair among them) in the texts sent
    // as they are.
    const std::vector<CUnchangedFileEntry> files = {
        {u"C:\\a\\b.txt", u"3", u"F-1"},
        {u"/home/ann/\u00dcber \u00e4.txt", u"-1\u20ac", u"F<2>&\u00e9\U0001F600"},
    };
    std::string text;
    ASSERT_EQ(Util_BuildUnchangedListXml(files, kBackupTime, u"GUID-9", text), 1);
    // Written by hand; the paths' Base64 made with Python from the UTF-16LE bytes.
    const std::string expected =
        "<?xml version='1.0'?>\n"
        "<qvp version='1.0'>\n"
        " <BUS>\n"
        "  <BUSGUID>GUID-9</BUSGUID>\n"
        "  <backuptime>2026-01-01 00:00:00</backuptime>\n"
        "  <filelist>\n"
        "   <file>\n"
        "    <filefullpath>QwA6AC8AYQAvAGIALgB0AHgAdAA=</filefullpath>\n"
        "    <version-value>3</version-value>\n"
        "    <folder-id>F-1</folder-id>\n"
        "   </file>\n"
        "   <file>\n"
        "    "
        "<filefullpath>LwBoAG8AbQBlAC8AYQBuAG4ALwDcAGIAZQByACAA5AAuAHQAeAB0AA==</filefullpath>\n"
        "    <version-value>-1\xE2\x82\xAC</version-value>\n"
        "    <folder-id>F&lt;2&gt;&amp;\xC3\xA9\xF0\x9F\x98\x80</folder-id>\n"
        "   </file>\n"
        "  </filelist>\n"
        " </BUS>\n"
        "</qvp>\n";
    EXPECT_EQ(ShapeOf(text), ShapeOf(expected));
    // Byte for byte too, line ends included, written by hand.
    EXPECT_EQ(text, "<?xml version='1.0'?>\r\n<qvp version='1.0'>\r\n<BUS>\r\n"
                    "<BUSGUID>GUID-9</BUSGUID>\r\n<backuptime>2026-01-01 00:00:00</backuptime>\r\n"
                    "<filelist>\r\n<file>\r\n"
                    "<filefullpath>QwA6AC8AYQAvAGIALgB0AHgAdAA=</filefullpath>\r\n"
                    "<version-value>3</version-value>\r\n<folder-id>F-1</folder-id>\r\n"
                    "</file>\r\n<file>\r\n<filefullpath>"
                    "LwBoAG8AbQBlAC8AYQBuAG4ALwDcAGIAZQByACAA5AAuAHQAeAB0AA==</filefullpath>\r\n"
                    "<version-value>-1\xE2\x82\xAC</version-value>\r\n"
                    "<folder-id>F&lt;2&gt;&amp;\xC3\xA9\xF0\x9F\x98\x80</folder-id>\r\n"
                    "</file>\r\n</filelist>\r\n</BUS>\r\n</qvp>");
    // A list of many thousand files is held once at its size, not in a buffer grown by
    // doubling to up to twice that.
    EXPECT_EQ(text.capacity(), text.size());

    ASSERT_EQ(Util_BuildUnchangedListXml({}, kBackupTime, u"GUID-9", text), 1);
    EXPECT_EQ(text, "</qvp>");

    // A text sent as it is that no UTF-8 can carry makes no document; a path is sent as its
    // UTF-16 bytes, whatever they are.
    const std::u16string lone(1, u'\xD800');
    for (const auto& [entry, guid] : std::vector<std::pair<CUnchangedFileEntry, std::u16string>>{
             {{u"/a", u"1" + lone, u"F"}, u"G"},
             {{u"/a", u"1", lone}, u"G"},
             {{u"/a", u"1", u"F"}, lone}}) {
        EXPECT_EQ(Util_BuildUnchangedListXml({entry}, kBackupTime, guid, text), 0);
        EXPECT_TRUE(text.empty());
    }
    EXPECT_EQ(Util_BuildUnchangedListXml({{u"/a" + lone, u"1", u"F"}}, kBackupTime, u"G", text), 1);
    // Python: base64.b64encode("/a".encode("utf-16-le") + b"\x00\xd8")
    EXPECT_NE(text.find("<filefullpath>LwBhAADY</filefullpath>"), std::string::npos) << text;
}

// A list whose document spans many blocks: paths outside ASCII, one with a lone UTF-16 half,
// backslashes and one path longer than a block; markup and non-ASCII in the texts sent as they
// are.
UnchangedFileList ManyFiles()
{
    UnchangedFileList files;
    const std::u16string lone(1, u'\xDC00');
    for (int i = 0; i < 3000; ++i) {
        const std::u16string n = ToUtf16(std::to_string(i));
        std::u16string path = u"/home/ann/d\u00e9j\u00e0\\\U0001F600/" + n + u".txt";
        if (i == 1234)
            path += lone;
        if (i == 2000)
            path = u"/long/" + std::u16string(12000, u'\u4e2d');
        files.Add(path, u"v" + ToUtf16(std::to_string(i % 7)) + u"&\u20ac",
                  u"F<" + ToUtf16(std::to_string(i % 3)) + u">");
    }
    return files;
}

TEST(UnchangedList, TheDocumentWrittenAsItIsSentIsTheWholeOneInEveryBlock)
{
    std::string whole;
    ASSERT_EQ(Util_BuildUnchangedListXml(ManyFiles(), kBackupTime, u"GUID-9", whole), 1);
    // Python: base64 of "/home/ann/d\u00e9j\u00e0/\U0001F600/1234.txt\udc00" as UTF-16LE
    // (surrogatepass): the backslash sent as "/", the lone half as its own two bytes.
    ASSERT_NE(
        whole.find("<filefullpath>LwBoAG8AbQBlAC8AYQBuAG4ALwBkAOkAagDgAC8APdgA3i8AMQAyADMANAAu"
                   "AHQAeAB0AADc</filefullpath>"),
        std::string::npos);
    const UnchangedListStream source =
        Util_UnchangedListDocument(ManyFiles(), kBackupTime, u"GUID-9");
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(source->Size(), whole.size());
    for (size_t chunk : {size_t{1}, size_t{7}, size_t{10240}, whole.size() + 5})
        EXPECT_EQ(ReadWhole(*source, chunk), whole) << chunk;

    CBlockPayload streamed;
    CBlockPayload held;
    ASSERT_TRUE(streamed.SetSource(source));
    ASSERT_TRUE(held.SetText(std::make_shared<const std::string>(whole)));
    ASSERT_GT(held.GetBlockCount(), 50);
    EXPECT_EQ(streamed.GetLength(), held.GetLength());
    EXPECT_EQ(streamed.GetBlockCount(), held.GetBlockCount());
    EXPECT_EQ(streamed.GetLastBlockSize(), held.GetLastBlockSize());
    auto same = [&](std::int32_t i) {
        const auto a = streamed.GetBlock(i);
        const auto b = held.GetBlock(i);
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
    };
    // In order with each block asked twice, as a failed send does; then an earlier block, a
    // skipped one and the last (ending in the zero byte).
    for (std::int32_t i = 0; i < held.GetBlockCount(); ++i)
        EXPECT_TRUE(same(i) && same(i)) << i;
    const std::int32_t last = held.GetBlockCount() - 1;
    for (std::int32_t i : {3, 1, 9, last, 0})
        EXPECT_TRUE(same(i)) << i;
    EXPECT_EQ(streamed.GetBlock(last).back(), 0);
    EXPECT_TRUE(streamed.GetBlock(last + 1).empty());
    EXPECT_TRUE(streamed.GetData().empty());

    // What the whole build refuses, this refuses; the empty list is "</qvp>".
    EXPECT_EQ(Util_UnchangedListDocument({{u"/a", u"1", u"F"}}, kBackupTime,
                                         std::u16string(1, u'\xD800')),
              nullptr);
    const UnchangedListStream empty = Util_UnchangedListDocument({}, kBackupTime, u"G");
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(ReadWhole(*empty, 3), "</qvp>");
}

// The network manager's side of message 106, answering as told.
class FakeReportNetwork : public RunReportNetwork
{
  public:
    // A scripted refusal: like the network manager's, called back with 0 before it returns.
    static constexpr int32_t kRefused = -1;
    // A send that did not reach the server: 0, marked unreached.
    static constexpr int32_t kUnreached = -2;

    bool RequestUnchangedList(UnchangedListStream list, uint32_t timeLow,
                              std::function<int(CONAccessResults*)> completion,
                              uint32_t timeOutMs) override
    {
        int32_t code = answerCode;
        {
            std::lock_guard<std::mutex> guard(lock);
            if (!script.empty()) {
                code = script.front();
                script.pop_front();
            }
            documents.push_back(list != nullptr ? ReadWhole(*list, 4096) : std::string());
            lastXml = documents.back();
        }
        if (onRequest)
            onRequest();
        ++requests;
        lastTimeLow = timeLow;
        lastTimeOut = timeOutMs;
        if (refuse)
            return false;
        if (code == kRefused) {
            CONAccessResults results;
            completion(&results);
            return false;
        }
        if (hold) {
            held = completion;
            return true;
        }
        std::thread([completion, code] {
            CONAccessResults results;
            results.m_resultCode = code == kUnreached ? 0 : code;
            results.m_unreached = code == kUnreached;
            completion(&results);
        }).detach();
        return true;
    }

    std::atomic<int> requests{0};
    std::mutex lock;
    std::deque<int32_t> script; // the next requests' answers, before answerCode
    std::vector<std::string> documents;
    std::string lastXml;
    uint32_t lastTimeLow = 0;
    uint32_t lastTimeOut = 0;
    bool refuse = false;
    bool hold = false;
    int32_t answerCode = 1;
    std::function<int(CONAccessResults*)> held;
    std::function<void()> onRequest; // on the asking thread, before the answer
};

class RunReportsTest : public ::testing::Test
{
  protected:
    RunReportsTest() : persist(folder.Path(), folder.Path() + "/registry"), history(folder.Path())
    {
        links.persist = &persist;
        links.history = &history;
        links.network = &network;
        links.localMachineGUID = [] { return std::u16string(u"GUID-1"); };
        links.tickCount = [] { return 5000u; };
        manager = std::make_unique<CBackupOperationManager>(events, links);
        manager->SetRestorePointTime(kBackupTime);
        manager->SetStartTime(kBackupTime + 60);
    }

    void StoreStepOne()
    {
        std::lock_guard<CECMutex> guard(persist.GetPersistLock());
        persist.Values().BackupSteps = 1;
        persist.WriteBackupRegister();
    }

    uint32_t StoredSteps()
    {
        PersistManager reread(folder.Path(), folder.Path() + "/registry");
        reread.ReadStatusRegister();
        reread.ReadBackupRegister();
        return reread.Values().BackupSteps;
    }

    TempFolder folder;
    PersistManager persist;
    CHistoryManager history;
    FakeReportNetwork network;
    RecordingEvents events;
    BackupOperationLinks links;
    std::unique_ptr<CBackupOperationManager> manager;
    const std::vector<CUnchangedFileEntry> twoFiles = {{u"/a/b.txt", u"3", u"F-1"},
                                                       {u"/a/c.txt", u"4", u"F-1"}};
};

TEST_F(RunReportsTest, FolderInfoStoresStepOneAndInsertsTheSummaryRow)
{
    manager->SetBackupSchedule(1);
    manager->SetBackupFolderInfo();
    EXPECT_EQ(manager->GetBackupSteps(), 1);
    EXPECT_EQ(StoredSteps(), 1u);
    {
        std::lock_guard<CECMutex> guard(persist.GetPersistLock());
        EXPECT_EQ(persist.Values().TimeStamp, u"2026-01-01 00:00:00");
    }
    const auto row = history.FindSummaryData(u"2026-01-01 00:01:00");
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->m_dwSummaryID, 1u);
    EXPECT_EQ(row->m_dwKind, kRunKindScheduledBackup);
    EXPECT_EQ(row->m_strRunKey, u"2026-01-01 00:00:00");
    EXPECT_EQ(row->m_dwStatus, 0u);

    // A resumed run at step 2 keeps it in memory; the stored step is 1 until the list step.
    manager->SetBackupSteps(2);
    manager->SetStartTime(kBackupTime + 120);
    manager->SetBackupFolderInfo();
    EXPECT_EQ(manager->GetBackupSteps(), 2);
    const auto second = history.FindSummaryData(u"2026-01-01 00:02:00");
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->m_dwSummaryID, 2u);
}

TEST_F(RunReportsTest, ATakenListEndsAtStepTwoAndIsSentOnce)
{
    manager->SetBackupSteps(1);
    EXPECT_EQ(manager->UploadUnchangedList(twoFiles, kBackupTime), 1);
    EXPECT_EQ(manager->GetBackupSteps(), 2);
    EXPECT_EQ(StoredSteps(), 2u);
    EXPECT_EQ(network.requests.load(), 1);
    EXPECT_EQ(network.lastTimeLow, static_cast<uint32_t>(kBackupTime));
    EXPECT_EQ(network.lastTimeOut, 120000u);
    EXPECT_NE(network.lastXml.find("<BUSGUID>GUID-1</BUSGUID>"), std::string::npos);

    // At step 2, or with no file, nothing is sent.
    EXPECT_EQ(manager->UploadUnchangedList(twoFiles, kBackupTime), 1);
    manager->SetBackupSteps(1);
    EXPECT_EQ(manager->UploadUnchangedList({}, kBackupTime), 1);
    EXPECT_EQ(network.requests.load(), 1);
    EXPECT_EQ(manager->GetBackupSteps(), 2);
}

// A send that does not reach the server, however often, goes again, the same document each
// time, until the server takes the list; until then the step stays 1, in memory and stored.
TEST_F(RunReportsTest, AFailedSendGoesAgainUntilTheServerTakesTheList)
{
    BackupRunStages stages;
    stages.firstRetryMs = 1;
    stages.unchangedListMaxRetryMs = 4;
    manager->SetStages(stages);
    manager->SetBackupSteps(1);
    StoreStepOne();
    network.script.assign(17, FakeReportNetwork::kUnreached);
    network.answerCode = 1;
    using Steps = std::vector<std::pair<int32_t, uint32_t>>; // in memory, stored
    Steps steps;                                            // at each request
    network.onRequest = [&] { steps.emplace_back(manager->GetBackupSteps(), StoredSteps()); };
    EXPECT_EQ(manager->UploadUnchangedList(twoFiles, kBackupTime), 1);
    EXPECT_EQ(network.requests.load(), 18);
    EXPECT_EQ(steps, Steps(18, {1, 1u}));
    for (const std::string& document : network.documents)
        EXPECT_EQ(document, network.documents.front());
    EXPECT_EQ(manager->GetBackupSteps(), 2);
    EXPECT_EQ(StoredSteps(), 2u);
    EXPECT_TRUE(events.Specials().empty());
}

// A list the server refuses once (its place in the send lost to a block of an earlier one) is
// sent afresh from its first block, the same document, and taken.
TEST_F(RunReportsTest, AListRefusedOnceIsSentAfreshAndTaken)
{
    manager->SetBackupSteps(1);
    StoreStepOne();
    network.script.assign(1, 0);
    network.answerCode = 1;
    EXPECT_EQ(manager->UploadUnchangedList(twoFiles, kBackupTime), 1);
    ASSERT_EQ(network.requests.load(), 2);
    EXPECT_EQ(network.documents[1], network.documents[0]);
    EXPECT_EQ(StoredSteps(), 2u);
    EXPECT_TRUE(events.Take().empty()) << "no refusal told";
}

// A list the server refuses (it answers, but does not take it: a block result other than 2, a
// refusing HTTP status, a reply that cannot be deciphered, each block tried again within the
// send), also when sent afresh, is not sent again: the step becomes 2, as when it is taken, and
// the run ends incomplete, each selected folder with a failed row and an event-log line. So
// does a request the network manager does not take.
TEST_F(RunReportsTest, AListTheServerKeepsRefusingEndsTheRunIncomplete)
{
    BackupRunStages stages;
    stages.firstRetryMs = 1;
    manager->SetStages(stages);
    manager->SetBackupSteps(1);
    StoreStepOne();
    CBackupFolderInfo folder;
    folder.m_strFolderPath = u"/home/ann/";
    manager->SetFolderInfos({folder});
    network.answerCode = 0;
    // Sent from a thread of its own: a refusal sent again and again fails here instead of
    // hanging the test, and the stop ends those sends.
    std::future<int> sent = std::async(std::launch::async, [&] {
        return manager->UploadUnchangedList(twoFiles, kBackupTime);
    });
    const bool ended = sent.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    if (!ended)
        manager->ServiceStopping();
    ASSERT_TRUE(ended) << network.requests.load() << " sends of the refused list";
    EXPECT_EQ(sent.get(), 0);
    EXPECT_EQ(network.requests.load(), 2);
    EXPECT_EQ(manager->GetBackupSteps(), 2);
    EXPECT_EQ(StoredSteps(), 2u);
    std::vector<CHistoryFileData> rows;
    history.ReadDetailData(u"2026-01-01 00:01:00", 1, 0, rows);
    ASSERT_EQ(rows.size(), 1u) << "the summary row is made for the refusal";
    EXPECT_EQ(rows[0].m_strFolder, u"/home");
    EXPECT_EQ(rows[0].m_strFileName, u"ann");
    EXPECT_EQ(rows[0].m_dwResultCode, 1u);
    std::vector<std::string> records;
    for (const std::string& e : events.Take())
        if (e.rfind("record ", 0) == 0)
            records.push_back(e);
    EXPECT_EQ(records, std::vector<std::string>{
                           "record Not backed up: /home/ann: the server refused the list of "
                           "its unchanged files, so this restore point does not hold them"});
}

// The send ends with a failure while the run or the service is stopping, as when the network
// manager's stop refuses the message or breaks it off: the server did not take the list, so the
// step stays 1 and the resumed run sends it. A failure before the stop is not tried again once
// the stop comes, however long the pause.
TEST_F(RunReportsTest, AStopLeavesTheUnsentListToTheResumedRun)
{
    enum class When { Before, InThePause };
    struct Case {
        const char* name;
        When when;
        int32_t answer;
        std::function<void(CBackupOperationManager&)> stop;
    };
    const auto serviceStopping = [](CBackupOperationManager& m) { m.ServiceStopping(); };
    const Case cases[] = {
        {"the service stopping, the send broken off", When::Before, 0, serviceStopping},
        {"the service stopping, the message refused", When::Before, FakeReportNetwork::kRefused,
         serviceStopping},
        {"the service stopping in the pause", When::InThePause, FakeReportNetwork::kUnreached,
         serviceStopping},
        {"a pause or cancel in the pause", When::InThePause, FakeReportNetwork::kRefused,
         [](CBackupOperationManager& m) { m.SetStopFlag(true); }},
        {"the shut-down in the pause", When::InThePause, FakeReportNetwork::kUnreached,
         [](CBackupOperationManager& m) { m.ShutDownReports(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        manager = std::make_unique<CBackupOperationManager>(events, links);
        BackupRunStages stages;
        stages.firstRetryMs = 60000; // only the stop ends the pause
        manager->SetStages(stages);
        manager->SetBackupSteps(1);
        StoreStepOne();
        network.requests = 0;
        network.answerCode = c.answer;
        if (c.when == When::Before)
            c.stop(*manager);
        std::future<int> result = std::async(std::launch::async, [&] {
            return manager->UploadUnchangedList(twoFiles, kBackupTime);
        });
        if (c.when == When::InThePause) {
            for (int i = 0; i < 400 && network.requests.load() == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            std::this_thread::sleep_for(std::chrono::milliseconds(50)); // into the pause
            c.stop(*manager);
        }
        ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        EXPECT_EQ(result.get(), 0);
        EXPECT_EQ(network.requests.load(), 1);
        EXPECT_EQ(manager->GetBackupSteps(), 1);
        EXPECT_EQ(StoredSteps(), 1u);
    }
}

TEST_F(RunReportsTest, ComputerDeletedClearsTheHistoryAndRaisesCaseTwo)
{
    manager->SetBackupFolderInfo();
    ASSERT_TRUE(history.FindSummaryData(u"2026-01-01 00:01:00").has_value());
    network.answerCode = 3;
    manager->SetBackupSteps(1);
    EXPECT_EQ(manager->UploadUnchangedList(twoFiles, kBackupTime), 1);
    EXPECT_TRUE(manager->IsComputerDeleted());
    EXPECT_FALSE(history.FindSummaryData(u"2026-01-01 00:01:00").has_value());
    EXPECT_EQ(history.GetSummaryRecordCount(), 1u); // empty: the next id is 1
    EXPECT_EQ(events.Specials(), std::vector<std::string>{"special 2"});
}

TEST_F(RunReportsTest, AStopEndsTheWaitAndALateCompletionIsIgnored)
{
    network.hold = true;
    manager->SetBackupSteps(1);
    std::future<int> result = std::async(
        std::launch::async, [&] { return manager->UploadUnchangedList(twoFiles, kBackupTime); });
    for (int i = 0; i < 400 && network.requests.load() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    manager->SetStopFlag(true);
    ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(result.get(), 0);
    // The list was not sent: the resumed run sends it.
    EXPECT_EQ(manager->GetBackupSteps(), 1);
    EXPECT_LT(StoredSteps(), 2u);
    CONAccessResults late;
    late.m_resultCode = 3;
    network.held(&late);
    EXPECT_FALSE(manager->IsComputerDeleted());
    EXPECT_TRUE(events.Specials().empty());
}

// The done report against the loopback server.
class DoneReportTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(signin_test::SharedCas().ok) << "the test CA could not be made";
        server = std::make_unique<signin_test::LoopbackServer>(
            std::vector{signin_test::Account("ann@example.com", "right horse")});
        ASSERT_TRUE(server->Started()) << server->Error();
        LoginManagerSettings settings;
        settings.serverName = server->SharedHost();
        settings.computerName = u"pc-01";
        settings.installedVersion = u"1.0.0";
        settings.registryPath = folder.Path() + "/registry";
        settings.caFile = signin_test::SharedCas().serverCa;
        settings.retryPauseMs = 5;
        settings.proxySettings = [] { return CProxyInfo(); };
        login = std::make_unique<COnlineLoginManager>(std::move(settings), LoginManagerLinks{});
        login->Start();
        environment = std::make_unique<SignInProtocolEnvironment>(*login, u"");
        auto signedIn = std::make_shared<std::promise<int32_t>>();
        auto once = std::make_shared<std::once_flag>();
        std::future<int32_t> code = signedIn->get_future();
        ASSERT_EQ(login->UserSignIn(u"ann@example.com", u"right horse", 20000,
                                    [signedIn, once](const COLMResult& result) {
                                        std::call_once(*once, [&] {
                                            signedIn->set_value(result.m_nSignInCode);
                                        });
                                        return 0;
                                    }),
                  1);
        ASSERT_EQ(code.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        ASSERT_EQ(code.get(), OLM_CODE_SUCCESS);
        guid = environment->LocalMachineGuid();

        links.protocol = environment.get();
        links.serverName = [this] { return server->SharedHost(); };
        links.localMachineGUID = [this] { return guid; };
        manager = std::make_unique<CBackupOperationManager>(events, links);
        manager->SetRestorePointTime(kBackupTime);
    }
    void TearDown() override
    {
        manager.reset();
        if (login)
            login->ShutDown();
        environment.reset();
        login.reset();
        server.reset();
    }

    bool RestorePointDone(const std::string& time)
    {
        testserver::BackupStore& store = server->Server().Store();
        std::lock_guard<std::mutex> guard(store.Mutex());
        Machine* machine = store.FindMachine(ToUtf8(guid));
        if (machine == nullptr)
            return false;
        for (const RestorePoint& point : machine->restorePoints)
            if (point.backupTime == time)
                return point.done;
        return false;
    }

    using Machine = testserver::Machine;
    using RestorePoint = testserver::RestorePoint;

    TempFolder folder;
    std::unique_ptr<signin_test::LoopbackServer> server;
    std::unique_ptr<COnlineLoginManager> login;
    std::unique_ptr<SignInProtocolEnvironment> environment;
    RecordingEvents events;
    BackupOperationLinks links;
    std::unique_ptr<CBackupOperationManager> manager;
    std::u16string guid;
};

TEST_F(DoneReportTest, TheServerMarksTheRunsRestorePointDone)
{
    // An empty machine GUID is this machine's.
    EXPECT_EQ(manager->Util_UploadDoneBlock(static_cast<uint32_t>(login->GetSessionID()),
                                            login->GetSessionSecret(), 0, u"ignored", u""),
              1);
    EXPECT_TRUE(RestorePointDone("2026-01-01 00:00:00"));
}

TEST_F(DoneReportTest, TheRequestCarriesNoPathIsTestAndTheRunsTime)
{
    CUploadJob job = manager->Util_BuildDoneReportJob(7, u"secret", 0, u"");
    CBlockArrayFile noBlocks;
    COTMOutputPayload params;
    COnlineStorageAccessProtocol protocol(environment.get());
    ASSERT_TRUE(
        protocol.Util_EncodeParams_OTM(job, PROTOCOL_ID_BACKINGUPDONE, noBlocks, -1, params));
    const std::string text = ToUtf8(params.m_strText);
    EXPECT_NE(text.find("<filefullpath></filefullpath>"), std::string::npos) << text;
    EXPECT_NE(text.find("<is-test>1</is-test>"), std::string::npos) << text;
    EXPECT_NE(text.find("<backuptime>2026-01-01 00:00:00</backuptime>"), std::string::npos) << text;
    EXPECT_NE(text.find("<machine-guid>" + ToUtf8(guid) + "</machine-guid>"), std::string::npos);
}

TEST_F(DoneReportTest, AnUnknownComputerGivesNineAndAStopGivesZero)
{
    EXPECT_EQ(manager->Util_UploadDoneBlock(static_cast<uint32_t>(login->GetSessionID()),
                                            login->GetSessionSecret(), 0, u"",
                                            u"00000000-0000-0000-0000-000000000000"),
              kDoneReportComputerDeleted);
    manager->SetStopFlag(true);
    EXPECT_EQ(manager->Util_UploadDoneBlock(static_cast<uint32_t>(login->GetSessionID()),
                                            login->GetSessionSecret(), 0, u"", u""),
              0);
    EXPECT_FALSE(RestorePointDone("2026-01-01 00:00:00"));
}

TEST_F(DoneReportTest, TheUnchangedListReachesTheServerThroughTheNetworkManager)
{
    ThreadLib::Init();
    NetworkManagerSettings settings;
    settings.serverName = server->SharedHost();
    settings.unchangedListRetryPauseMs = 5;
    COnlineNetworkManager networkManager(*login, environment.get(), settings);
    ASSERT_EQ(networkManager.Start(COnlineNetworkManager::kIndexBuckets), 1);
    ManagerRunReportNetwork network(networkManager);
    PersistManager persist(folder.Path(), folder.Path() + "/registry-run");
    CHistoryManager history(folder.Path());
    links.network = &network;
    links.persist = &persist;
    links.history = &history;
    manager = std::make_unique<CBackupOperationManager>(events, links);
    std::string whole;
    ASSERT_EQ(Util_BuildUnchangedListXml(ManyFiles(), kBackupTime, guid, whole), 1);
    EXPECT_EQ(manager->UploadUnchangedList(ManyFiles(), kBackupTime), 1);
    EXPECT_EQ(manager->GetBackupSteps(), 2);
    {
        testserver::BackupStore& store = server->Server().Store();
        std::lock_guard<std::mutex> guard(store.Mutex());
        const Machine* machine = store.FindMachine(ToUtf8(guid));
        ASSERT_NE(machine, nullptr);
        ASSERT_EQ(machine->unchangedLists.size(), 1u);
        std::ifstream in(store.Folder() / "unchanged" / machine->unchangedLists.back(),
                         std::ios::binary);
        std::stringstream stored;
        stored << in.rdbuf();
        EXPECT_TRUE(stored.str() == whole) << stored.str().size() << " bytes, not " << whole.size();
    }
    manager.reset();
    networkManager.Stop();
}

// The service's stop as it comes: the service stopping, then the network manager's stop
// breaking off the list's send, which reports a failure. The server did not take the list: the
// step stays 1, and the resumed run (a new process: new managers, the stored step) sends it.
TEST_F(DoneReportTest, TheNetworkManagersStopLeavesTheListToTheResumedRun)
{
    ThreadLib::Init();
    NetworkManagerSettings settings;
    settings.serverName = server->SharedHost();
    settings.unchangedListRetryPauseMs = 5;
    auto networkManager = std::make_unique<COnlineNetworkManager>(*login, environment.get(), settings);
    ASSERT_EQ(networkManager->Start(COnlineNetworkManager::kIndexBuckets), 1);
    auto network = std::make_unique<ManagerRunReportNetwork>(*networkManager);
    PersistManager persist(folder.Path(), folder.Path() + "/registry-run");
    CHistoryManager history(folder.Path());
    links.network = network.get();
    links.persist = &persist;
    links.history = &history;
    manager = std::make_unique<CBackupOperationManager>(events, links);
    manager->SetBackupSteps(1);
    {
        std::lock_guard<CECMutex> guard(persist.GetPersistLock());
        persist.Values().BackupSteps = 1;
        persist.WriteBackupRegister();
    }
    const auto storedSteps = [&] {
        PersistManager reread(folder.Path(), folder.Path() + "/registry-run");
        reread.ReadStatusRegister();
        reread.ReadBackupRegister();
        return reread.Values().BackupSteps;
    };
    const auto listsHeld = [&] {
        testserver::BackupStore& store = server->Server().Store();
        std::lock_guard<std::mutex> guard(store.Mutex());
        const Machine* machine = store.FindMachine(ToUtf8(guid));
        return std::make_pair(machine != nullptr ? machine->unchangedLists.size() : 0u,
                              store.PendingLists().size());
    };

    // The send runs on this thread, which the thread table knows; the stop comes from another
    // once the server has taken a block.
    server->Server().Faults().SetListBlockDelayMs(20);
    bool began = false;
    std::thread stop([&] {
        for (int i = 0; i < 4000 && !began; ++i) {
            began = listsHeld().second != 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        manager->ServiceStopping();
        networkManager->Stop();
    });
    const int sent = manager->UploadUnchangedList(ManyFiles(), kBackupTime);
    stop.join();
    ASSERT_TRUE(began) << "the send never began";
    EXPECT_EQ(sent, 0);
    EXPECT_EQ(manager->GetBackupSteps(), 1);
    EXPECT_EQ(storedSteps(), 1u);
    EXPECT_EQ(listsHeld().first, 0u);
    manager.reset();
    network.reset();
    networkManager.reset();

    // A block on its way at the stop is still answered once the server's delay is over, into
    // the half-sent list. Let it land first: landing in the middle of the resumed send, it
    // would put a block out of turn into that send's list, which the server then refuses.
    server->Server().Faults().SetListBlockDelayMs(0);
    const auto receivedBlocks = [&] {
        testserver::BackupStore& store = server->Server().Store();
        std::lock_guard<std::mutex> guard(store.Mutex());
        int received = 0;
        for (const auto& [key, pending] : store.PendingLists())
            received += pending.nextIndex;
        return received;
    };
    int lastReceived = receivedBlocks();
    auto quietSince = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - quietSince < std::chrono::seconds(1)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (const int received = receivedBlocks(); received != lastReceived) {
            lastReceived = received;
            quietSince = std::chrono::steady_clock::now();
        }
    }
    COnlineNetworkManager resumedNetworkManager(*login, environment.get(), settings);
    ASSERT_EQ(resumedNetworkManager.Start(COnlineNetworkManager::kIndexBuckets), 1);
    ManagerRunReportNetwork resumedNetwork(resumedNetworkManager);
    links.network = &resumedNetwork;
    manager = std::make_unique<CBackupOperationManager>(events, links);
    manager->SetBackupSteps(static_cast<int32_t>(storedSteps()));
    EXPECT_EQ(manager->UploadUnchangedList(ManyFiles(), kBackupTime), 1);
    EXPECT_EQ(storedSteps(), 2u);
    EXPECT_EQ(listsHeld().first, 1u);
    manager.reset();
    resumedNetworkManager.Stop();
}

// A cancel report kept by an earlier start goes out under the session signed in now, for the
// restore point it names: the server drops that run's partial uploads, no other's.
TEST_F(DoneReportTest, AKeptCancelReportEndsItsRunsPartialUploadsOnTheServer)
{
    ThreadLib::Init();
    const auto openUploads = [&] {
        testserver::BackupStore& store = server->Server().Store();
        std::lock_guard<std::mutex> guard(store.Mutex());
        std::set<std::string> times;
        for (const testserver::Upload* upload : store.UploadsOf(ToUtf8(guid)))
            times.insert(upload->version.backupTime);
        return times;
    };
    {
        testserver::BackupStore& store = server->Server().Store();
        std::lock_guard<std::mutex> guard(store.Mutex());
        for (const char* time : {"2026-01-01 00:00:00", "2026-01-02 00:00:00"}) {
            testserver::FileVersion version;
            version.path = "/data/big.bin";
            version.backupTime = time;
            version.assetSize = 100000;
            store.NewUpload(ToUtf8(guid), version, 3);
        }
    }
    PersistManager persist(folder.Path(), folder.Path() + "/registry-run");
    persist.WriteCancelReports(u"2026-01-01 00:00:00|" + guid);
    links.persist = &persist;
    BackupRunStages stages;
    stages.loginSession = [this](uint32_t& sessionId, std::u16string& secret) {
        sessionId = static_cast<uint32_t>(login->GetSessionID());
        secret = login->GetSessionSecret();
    };
    manager = std::make_unique<CBackupOperationManager>(events, links, stages);
    ASSERT_EQ(manager->StartUp(), 1);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!persist.ReadCancelReports().empty() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(persist.ReadCancelReports().empty()) << "the report was not taken";
    EXPECT_EQ(openUploads(), std::set<std::string>{"2026-01-02 00:00:00"});
    manager.reset();
}

TEST_F(DoneReportTest, TheServerAcceptsTheCancelReport)
{
    EXPECT_EQ(manager->Util_UploadCancel(static_cast<uint32_t>(login->GetSessionID()),
                                         login->GetSessionSecret(), 0, u"2026-01-01 00:00:00", u""),
              1);
    EXPECT_EQ(manager->Util_UploadCancel(static_cast<uint32_t>(login->GetSessionID()),
                                         u"wrong secret", 0, u"2026-01-01 00:00:00", u""),
              0);
}

} // namespace
