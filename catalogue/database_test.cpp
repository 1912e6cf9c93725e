#include "catalogue/database.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "catalogue/database_test_support.h"
#include "catalogue/write_steps_test_support.h"
#include "foundation/sync.h"
#include "foundation/thread_lib_test_support.h"

#include <gtest/gtest.h>

namespace
{

using namespace dbtest;

constexpr char16_t kDatabaseMachine[] = u"6F9619FF-8B86-D011-B42D-00C04FC964FF";

DataBaseLinks TestLinks()
{
    DataBaseLinks links;
    links.localMachineGUID = [] { return std::u16string(kDatabaseMachine); };
    return links;
}

// What the scan sees for a path: signature, zip password, version; empty when unknown.
std::u16string Lookup(CDataBase& db, const std::u16string& path)
{
    std::u16string zip, signature, version;
    if (!db.GetBackUpFileInfo(path, zip, signature, version))
        return u"";
    return signature + u"|" + zip + u"|" + version;
}

std::u16string Expected(const std::u16string& signature)
{
    return signature + u"|zip-" + signature + u"|v-" + signature;
}

TEST(IsMachineGUID, AcceptsOnlyHexDashesAndBraces)
{
    struct Case {
        const char16_t* text;
        bool ok;
    } cases[] = {
        {u"6F9619FF-8B86-D011-B42D-00C04FC964FF", true},
        {u"{6f9619ff-8b86-d011-b42d-00c04fc964ff}", true},
        {u"0123456789abcdef", true},
        {u"", false},
        {u"{}", false},
        {u"---", false},
        {u"../../etc/passwd", false},
        {u"6F9619FF/8B86", false},
        {u"6F9619FF 8B86", false},
        {u"{6F9619FF-8B86", false},
        {u"6F9619FF-8B86}", false},
        {u"g0", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsMachineGUID(c.text), c.ok) << velmo::platform::ToUtf8(c.text);
    EXPECT_FALSE(IsMachineGUID(std::u16string(65, u'a')));
}

TEST(CDataBase, LifecycleStartTwiceShutDownAndStartAgain)
{
    DataFolder folder;
    {
        CDataBase never;
        EXPECT_EQ(never.ShutDown(), 1);
    }
    CDataBase db;
    db.SetLinks(TestLinks());
    EXPECT_EQ(db.StartUp(0), 1);
    EXPECT_EQ(db.StartUp(0), 0);
    // Start-up opens no table and creates no file: the catalogue is still empty.
    EXPECT_FALSE(fs::exists(folder.DBFiles()));
    EXPECT_EQ(db.ShutDown(), 1);
    EXPECT_EQ(db.StartUp(1), 1);
    EXPECT_EQ(db.ShutDown(), 1);
}

// Completed uploads queued during a run, and ones queued when no table is open, are all in
// the table after a shutdown and a new start; the same path backed up twice keeps one record.
TEST(CDataBase, QueuedUploadsAreFoundAfterShutDownAndRestart)
{
    DataFolder folder;
    {
        CDataBase db;
        db.SetLinks(TestLinks());
        ASSERT_EQ(db.StartUp(0), 1);
        // No table open yet: these wait in the queue.
        EXPECT_EQ(db.EnQueueBackUpFile(Upload(u"/home/a/early.txt", u"e1")), 1);
        ASSERT_EQ(db.LoadAllBackUpFilesDBDataFromDisk(), 1);
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(db.EnQueueBackUpFile(Upload(u"/home/a/f" + std::u16string(1, u'0' + i),
                                                  u"s" + std::u16string(1, u'0' + i))),
                      1);
        EXPECT_EQ(db.EnQueueBackUpFile(Upload(u"/home/a/f0", u"again")), 1);
        db.CloseAllBackUpFilesDB();
        // Between runs: the table is closed, the shutdown stores it.
        EXPECT_EQ(db.EnQueueBackUpFile(Upload(u"/home/a/late.txt", u"l1")), 1);
        db.ShutDown();
    }
    CDataBase db;
    db.SetLinks(TestLinks());
    ASSERT_EQ(db.StartUp(0), 1);
    ASSERT_EQ(db.LoadAllBackUpFilesDBDataFromDisk(), 1);
    EXPECT_EQ(Lookup(db, u"/home/a/early.txt"), Expected(u"e1"));
    EXPECT_EQ(Lookup(db, u"/home/a/late.txt"), Expected(u"l1"));
    EXPECT_EQ(Lookup(db, u"/home/a/f0"), Expected(u"again"));
    for (int i = 1; i < 5; ++i)
        EXPECT_EQ(Lookup(db, u"/home/a/f" + std::u16string(1, u'0' + i)),
                  Expected(u"s" + std::u16string(1, u'0' + i)));
    db.ShutDown();
    auto records = ReadTable(folder, kAllBackupTableName, kKeyBackupFileId);
    EXPECT_EQ(records.size(), 7u); // one record per path
}

// Whatever was queued before the flush is in the table file when it returns, with the table
// still open: the resume state counts on it before it marks those files finished.
TEST(CDataBase, FlushStoresEveryQueuedUploadInTheOpenTable)
{
    DataFolder folder;
    CDataBase db;
    db.SetLinks(TestLinks());
    ASSERT_EQ(db.StartUp(0), 1);
    db.FlushAllBackUpFilesDB(); // no table open: nothing to do, nothing lost
    EXPECT_EQ(db.EnQueueBackUpFile(Upload(u"/early", u"e")), 1);
    ASSERT_EQ(db.LoadAllBackUpFilesDBDataFromDisk(), 1);
    for (int i = 0; i < 50; ++i)
        ASSERT_EQ(db.EnQueueBackUpFile(Upload(u"/f" + velmo::platform::ToUtf16(std::to_string(i)),
                                              u"s")),
                  1);
    db.FlushAllBackUpFilesDB();
    EXPECT_EQ(ReadTable(folder, kAllBackupTableName, kKeyBackupFileId).size(), 51u);
    db.ShutDown();
}

// The table holds ids 1, 2 and 4 (the insert of 3 failed in an earlier run) and a second
// record for the path of id 1. Counting entries would hand out 4 again and lose the file.
TEST(CDataBase, KillWhileTheAllBackupTableIsMadeLeavesItUsable)
{
    DataFolder folder;
    ASSERT_TRUE(writesteps::KilledAtStep(kStepTableFileCreating, [] {
        CDataBase db;
        db.LoadAllBackUpFilesDBDataFromDisk();
    }));
    // The kill leaves no table or a whole one, never one too short for its header.
    const fs::path table = folder.TableFile(kAllBackupTableName);
    EXPECT_TRUE(!fs::exists(table) || fs::file_size(table) >= 1024) << fs::file_size(table);

    // The next start loads the table and records uploads again.
    CDataBase db;
    ASSERT_EQ(db.LoadAllBackUpFilesDBDataFromDisk(), 1);
    EXPECT_EQ(db.InsertOneFiletoAllBackUpFiles(Upload(u"/a", u"s")), kDbFileAdded);
    db.CloseAllBackUpFilesDB();
    ASSERT_EQ(db.LoadAllBackUpFilesDBDataFromDisk(), 1);
    EXPECT_EQ(Lookup(db, u"/a"), Expected(u"s"));
}

TEST(CDataBase, AllBackupTableTooShortForItsHeaderIsMadeAnew)
{
    for (size_t size : {size_t{0}, size_t{500}}) {
        SCOPED_TRACE(size);
        DataFolder folder;
        fs::create_directories(folder.DBFiles());
        const fs::path table = folder.TableFile(kAllBackupTableName);
        std::ofstream(table) << std::string(size, 'x');

        CDataBase db;
        ASSERT_EQ(db.LoadAllBackUpFilesDBDataFromDisk(), 1);
        EXPECT_EQ(fs::file_size(table), 1024u);
        EXPECT_NE(folder.Events().find("made anew"), std::string::npos) << folder.Events();
        EXPECT_EQ(db.InsertOneFiletoAllBackUpFiles(Upload(u"/a", u"s")), kDbFileAdded);
        db.CloseAllBackUpFilesDB();
        EXPECT_EQ(ReadTable(folder, kAllBackupTableName, kKeyBackupFileId).size(), 1u);
    }
}

TEST(CDataBase, NewIdsFollowTheLargestIdInUse)
{
    DataFolder folder;
    {
        auto table = OpenTable(folder, kAllBackupTableName);
        table->BeginRead(CWideString(kKeyBackupFileId));
        for (auto [id, path] :
             {std::pair<uint32_t, const char16_t*>{1, u"/a"}, {2, u"/b"}, {4, u"/d"}, {5, u"/a"}}) {
            CDBBackUpFileInfo info = Upload(path, u"old");
            info.m_dwBackupFileID = id;
            InsertBackUpRecord(*table, info);
        }
        table->Close(0);
    }
    CDataBase db;
    ASSERT_EQ(db.LoadAllBackUpFilesDBDataFromDisk(), 1);
    EXPECT_EQ(db.InsertOneFiletoAllBackUpFiles(Upload(u"/e", u"new")), kDbFileAdded);
    EXPECT_EQ(db.InsertOneFiletoAllBackUpFiles(Upload(u"/f", u"new")), kDbFileAdded);
    EXPECT_EQ(db.InsertOneFiletoAllBackUpFiles(Upload(u"/b", u"newer")), kDbFileReplaced);
    db.CloseAllBackUpFilesDB();

    auto records = ReadTable(folder, kAllBackupTableName, kKeyBackupFileId);
    std::map<uint32_t, std::u16string> paths;
    for (auto& [id, list] : records)
        list.GetText(CWideString(u"FILEFULLPATH"), paths[id]);
    std::map<uint32_t, std::u16string> expected = {{1, u"/a"}, {2, u"/b"}, {4, u"/d"},
                                                   {5, u"/a"}, {6, u"/e"}, {7, u"/f"}};
    EXPECT_EQ(paths, expected);

    // The header carries the next id, so a later run goes on after 7 even if 7 is deleted.
    CDataBase again;
    ASSERT_EQ(again.LoadAllBackUpFilesDBDataFromDisk(), 1);
    EXPECT_EQ(Lookup(again, u"/b"), Expected(u"newer"));
    EXPECT_EQ(Lookup(again, u"/a"), Expected(u"old")); // the first record of a path holds
    EXPECT_EQ(again.InsertOneFiletoAllBackUpFiles(Upload(u"/g", u"x")), kDbFileAdded);
    again.CloseAllBackUpFilesDB();
    EXPECT_EQ(ReadTable(folder, kAllBackupTableName, kKeyBackupFileId).count(8), 1u);
}

TEST(CDataBase, LookupsAreExactAndEmptyTheOutputs)
{
    DataFolder folder;
    CDataBase db;
    std::u16string zip = u"keep", signature = u"keep", version = u"keep";
    EXPECT_EQ(db.GetBackUpFileInfo(u"/x", zip, signature, version), 0);
    EXPECT_EQ(db.InsertOneFiletoAllBackUpFiles(Upload(u"/x", u"s")), kDbFileNotStored);
    ASSERT_EQ(db.LoadAllBackUpFilesDBDataFromDisk(), 1);
    EXPECT_EQ(fs::file_size(folder.TableFile(kAllBackupTableName)), 1024u);
    EXPECT_EQ(db.InsertOneFiletoAllBackUpFiles(Upload(u"/Home/File.txt", u"s")), kDbFileAdded);
    zip = signature = version = u"keep";
    EXPECT_EQ(db.GetBackUpFileInfo(u"/home/file.txt", zip, signature, version), 0);
    EXPECT_EQ(zip + signature + version, u"");
    EXPECT_EQ(Lookup(db, u"/Home/File.txt"), Expected(u"s"));
    db.CloseAllBackUpFilesDB();
    EXPECT_EQ(Lookup(db, u"/Home/File.txt"), u"");
}

TEST(CDataBase, EnqueueFailsVisiblyWhenNotRunning)
{
    DataFolder folder;
    CDataBase db;
    EXPECT_EQ(db.EnQueueBackUpFile(Upload(u"/never", u"s")), 0);
    EXPECT_NE(folder.Events().find("/never"), std::string::npos);
}

TEST(CBackUpFileWriterQueue, FullQueueMakesTheProducerWaitUntilRoomOrClose)
{
    CBackUpFileWriterQueue queue;
    auto item = std::make_unique<CDBBackUpFileInfo>();
    EXPECT_EQ(queue.EnQueue(item), 0); // not open
    ASSERT_NE(item, nullptr);
    ASSERT_TRUE(queue.Open(2));
    EXPECT_FALSE(queue.Open(2));
    for (int i = 0; i < 2; ++i) {
        auto more = std::make_unique<CDBBackUpFileInfo>();
        EXPECT_EQ(queue.EnQueue(more), 1);
    }
    EXPECT_EQ(queue.EnQueue(item), 0);
    ASSERT_NE(item, nullptr); // the caller keeps a refused item
    EXPECT_FALSE(queue.WaitForRoom(20));

    std::thread reader([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        queue.DeQueue();
    });
    EXPECT_TRUE(queue.WaitForRoom(10000));
    reader.join();
    EXPECT_EQ(queue.EnQueue(item), 1);

    std::thread closer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        queue.Close();
    });
    // Woken by the close: a waiter left to its bound would outlast the test's time-out.
    EXPECT_FALSE(queue.WaitForRoom(3600000));
    closer.join();
    // Closing keeps the items for the final drain.
    EXPECT_EQ(queue.Count(), 2u);
    EXPECT_NE(queue.DeQueue(), nullptr);
    EXPECT_EQ(queue.RemoveAll(), 1u);
}

// A full writer queue holds its producer until the writer makes room, however long that takes,
// and loses nothing: here the writer has no table for 11 s, then gets one.
TEST(CDataBase, FullWriterQueueHoldsTheProducerAndDropsNothing)
{
    DataFolder folder;
    const uint32_t full = CBackUpFileWriterQueue::kMaximum;
    auto pathOf = [](uint32_t i) { return u"/full/" + velmo::platform::ToUtf16(std::to_string(i)); };
    {
        CDataBase db;
        db.SetLinks(TestLinks());
        ASSERT_EQ(db.StartUp(0), 1);
        for (uint32_t i = 0; i < full; ++i)
            ASSERT_EQ(db.EnQueueBackUpFile(Upload(pathOf(i), u"s")), 1);
        std::atomic<int> result{-1};
        std::thread producer([&] { result = db.EnQueueBackUpFile(Upload(pathOf(full), u"s")); });
        std::this_thread::sleep_for(std::chrono::seconds(11));
        EXPECT_EQ(result.load(), -1) << "the producer gave up on a full queue";
        ASSERT_EQ(db.LoadAllBackUpFilesDBDataFromDisk(), 1);
        producer.join();
        EXPECT_EQ(result.load(), 1);
        db.ShutDown();
    }
    EXPECT_EQ(ReadTable(folder, kAllBackupTableName, kKeyBackupFileId).size(), full + 1u);
    EXPECT_EQ(folder.Events().find("/full/"), std::string::npos);
}

TEST(CDataBase, ClearAllDBFilesLeavesAnEmptyRunningDatabase)
{
    DataFolder folder;
    CDataBase db;
    std::atomic<int> forgotten{0};
    DataBaseLinks links = TestLinks();
    links.forgetPendingFileLists = [&] { ++forgotten; };
    db.SetLinks(links);
    ASSERT_EQ(db.StartUp(0), 1);
    ASSERT_EQ(db.LoadAllBackUpFilesDBDataFromDisk(), 1);
    ASSERT_EQ(db.InsertOneFiletoAllBackUpFiles(Upload(u"/x", u"s")), kDbFileAdded);
    fs::create_directories(folder.DBFiles() / "empty");
    EXPECT_EQ(db.ClearAllDBFiles(), 1);
    EXPECT_FALSE(fs::exists(folder.DBFiles()));
    EXPECT_EQ(forgotten.load(), 1);
    EXPECT_EQ(db.StartUp(0), 0); // running again
    ASSERT_EQ(db.LoadAllBackUpFilesDBDataFromDisk(), 1);
    EXPECT_EQ(Lookup(db, u"/x"), u"");
    EXPECT_EQ(fs::file_size(folder.TableFile(kAllBackupTableName)), 1024u);
    EXPECT_EQ(db.EnQueueBackUpFile(Upload(u"/y", u"t")), 1);
    db.ShutDown();
}

TEST(CDataBase, ReloadRequestLoadsTheMachineAndAsksForItsRestorePoints)
{
    DataFolder folder;
    CDataBase db;
    CEvent asked;
    std::u16string askedFor;
    uint32_t first = 1, count = 0;
    DataBaseLinks links = TestLinks();
    links.queryTimestampList = [&](const std::u16string& guid, uint32_t f, uint32_t c) {
        askedFor = guid;
        first = f;
        count = c;
        asked.Set();
    };
    db.SetLinks(links);
    ASSERT_EQ(db.StartUp(0), 1);
    {
        std::lock_guard<CECMutex> lock(db.GetCatalogueLock());
        db.GetCatalogue().InsertMachine(u"box", kDatabaseMachine);
    }
    EXPECT_EQ(db.RequestReloadMachine(kDatabaseMachine), 1);
    ASSERT_TRUE(asked.WaitFor(10000));
    EXPECT_EQ(askedFor, kDatabaseMachine);
    EXPECT_EQ(first, 0u);
    EXPECT_EQ(count, 0x7FFFFFFFu);
    EXPECT_TRUE(fs::exists(folder.TableFile(TimestampTableName(kDatabaseMachine))));
    EXPECT_TRUE(fs::exists(folder.TableFile(FilesTableName(kDatabaseMachine))));
    EXPECT_FALSE(fs::exists(folder.TableFile(FolderTableName(kDatabaseMachine))));
    db.ShutDown();
}

TEST(CDataBase, StartUpLeavesAReloadThreadThatOutlivedItsStopToEnd)
{
    DataFolder folder;
    CDataBase db;
    TestGate gate(false);
    DataBaseLinks links = TestLinks();
    links.queryTimestampList = [&](const std::u16string&, uint32_t, uint32_t) { gate.Pass(); };
    db.SetLinks(links);
    ASSERT_EQ(db.StartUp(0), 1);
    {
        std::lock_guard<CECMutex> lock(db.GetCatalogueLock());
        db.GetCatalogue().InsertMachine(u"box", kDatabaseMachine);
    }
    ASSERT_EQ(db.RequestReloadMachine(kDatabaseMachine), 1);
    const uint32_t held = gate.WaitHeld();
    ASSERT_NE(held, 0u);

    // The wipe's stop gives up on the held reload thread; starting again must not clear the
    // stop flag that thread still has to see.
    std::thread opener([&] {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        gate.Open();
    });
    EXPECT_EQ(db.ClearAllDBFiles(), 1);
    opener.join();
    EXPECT_TRUE(Eventually([&] { return !ThreadLib::FindThread(held); }));
    EXPECT_EQ(db.StartUp(0), 0); // running again
    db.ShutDown();
}

// Several upload threads queue while the scan looks files up and runs start and end; the
// writer thread serves them all. Meant to run under ThreadSanitizer as well.
TEST(CDataBase, WriterThreadServesConcurrentProducers)
{
    DataFolder folder;
    constexpr int kProducers = 4;
    constexpr int kPerProducer = 8;
    {
        CDataBase db;
        db.SetLinks(TestLinks());
        ASSERT_EQ(db.StartUp(0), 1);
        ASSERT_EQ(db.LoadAllBackUpFilesDBDataFromDisk(), 1);
        std::atomic<bool> done{false};
        std::thread scanner([&] {
            int round = 0;
            while (!done.load()) {
                Lookup(db, u"/p0/0");
                if (++round % 20 == 0) {
                    db.CloseAllBackUpFilesDB();
                    db.LoadAllBackUpFilesDBDataFromDisk();
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        std::vector<std::thread> producers;
        for (int p = 0; p < kProducers; ++p) {
            producers.emplace_back([&db, p] {
                for (int i = 0; i < kPerProducer; ++i) {
                    std::u16string path =
                        u"/p" + std::u16string(1, u'0' + p) + u"/" + std::u16string(1, u'0' + i);
                    EXPECT_EQ(db.EnQueueBackUpFile(Upload(path, path)), 1);
                }
            });
        }
        for (auto& t : producers)
            t.join();
        done = true;
        scanner.join();
        db.ShutDown();
    }
    auto records = ReadTable(folder, kAllBackupTableName, kKeyBackupFileId);
    EXPECT_EQ(records.size(), size_t{kProducers * kPerProducer});
}

} // namespace
