#include "catalogue/database.h"

#include "catalogue/database_test_support.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace
{

using namespace dbtest;

constexpr char16_t kMachine[] = u"6F9619FF-8B86-D011-B42D-00C04FC964FF";
constexpr char16_t kOther[] = u"{00000000-0000-0000-0000-0000000000AB}";

CDBTimeStampInfo Point(uint32_t id, uint64_t time, uint32_t files, uint32_t status = 1)
{
    CDBTimeStampInfo info;
    info.m_dwTimeStampID = id;
    info.m_ullTimeStamp = time;
    info.m_dwFileNumber = files;
    info.m_ullFileSize = files * 1000ull;
    info.m_dwStatus = status;
    return info;
}

CDBFileInfo File(uint32_t id, uint64_t time, const std::u16string& path)
{
    CDBFileInfo info;
    info.m_dwFileID = id;
    info.m_ullTimeStamp = time;
    info.m_strFolderKey = u"F1";
    info.m_strFullPath = path;
    info.m_strZipPassword = u"pw";
    info.m_ullFileSize = 10;
    info.m_strSignature = u"sig";
    info.m_strVersionValue = u"1";
    return info;
}

class LoaderTest : public ::testing::Test
{
  protected:
    void AddMachine(const std::u16string& guid)
    {
        std::lock_guard<CECMutex> lock(db.GetCatalogueLock());
        db.GetCatalogue().InsertMachine(u"box", guid);
    }

    // The catalogue of a machine as text: each restore point with its files, in order.
    std::string Snapshot(const std::u16string& guid)
    {
        std::vector<CDBTimeStampInfo> points;
        db.GetAllTimeStampsforOneMachine(guid, points);
        std::string text;
        for (const CDBTimeStampInfo& p : points) {
            text += std::to_string(p.m_ullTimeStamp) + "#" + std::to_string(p.m_dwTimeStampID) +
                    " n" + std::to_string(p.m_dwFileNumber) + " s" + std::to_string(p.m_dwStatus) +
                    ":";
            std::vector<CDBFileInfo> files;
            db.GetAllBackupFilesforTimeStamp(guid, p.m_ullTimeStamp, files);
            for (const CDBFileInfo& f : files)
                text += " " + std::to_string(f.m_dwFileID) + "=" +
                        velmo::platform::ToUtf8(f.m_strFullPath);
            text += "\n";
        }
        return text;
    }

    // Three restore points and five files, the last of which belongs to no restore point.
    void WriteFixture()
    {
        auto points = OpenTable(folder, TimestampTableName(kMachine));
        points->BeginRead(CWideString(kKeyTimestampId));
        InsertTimeStampRecord(*points, Point(1, 100, 2));
        InsertTimeStampRecord(*points, Point(2, 200, 2));
        InsertTimeStampRecord(*points, Point(3, 300, 0));
        points->Close(0);
        auto files = OpenTable(folder, FilesTableName(kMachine));
        files->BeginRead(CWideString(kKeyFileId));
        InsertFileRecord(*files, File(1, 100, u"/a"));
        InsertFileRecord(*files, File(2, 200, u"/b"));
        InsertFileRecord(*files, File(3, 100, u"/c"));
        InsertFileRecord(*files, File(4, 200, u"/d"));
        InsertFileRecord(*files, File(5, 999, u"/orphan"));
        files->Close(0);
    }

    DataFolder folder;
    CDataBase db;
};

TEST_F(LoaderTest, FixtureLoadsRestorePointsAndFilesOfKnownRestorePoints)
{
    WriteFixture();
    AddMachine(kMachine);
    EXPECT_EQ(db.ReloadMachineFromDB(kMachine, 0), 1);
    EXPECT_EQ(Snapshot(kMachine), "100#1 n2 s1: 1=/a 3=/c\n"
                                  "200#2 n2 s1: 2=/b 4=/d\n"
                                  "300#3 n0 s1:\n");
    // The orphaned record stays in the file and its id stays taken.
    EXPECT_EQ(db.GetTimeStampIdCounter(), 3u);
    EXPECT_EQ(db.GetFileIdCounter(), 5u);
    EXPECT_EQ(ReadTable(folder, FilesTableName(kMachine), kKeyFileId).size(), 5u);
}

// A page of a restore point's files is the slice of the list the whole copy would give.
TEST_F(LoaderTest, PagesOfFilesAreSlicesOfTheWholeList)
{
    WriteFixture();
    AddMachine(kMachine);
    ASSERT_EQ(db.ReloadMachineFromDB(kMachine, 0), 1);
    ASSERT_EQ(db.AddAllBackupFilesforOneTimeStamp(
                  kMachine, {File(0, 100, u"/e"), File(0, 100, u"/f"), File(0, 100, u"/g")}, 100,
                  0),
              kDbAddDone);
    struct Case {
        uint64_t timeStamp, first, count;
        std::string paths;
    };
    const Case cases[] = {
        {100, 0, 2, "/a /c"},         {100, 2, 2, "/e /f"}, {100, 4, 2, "/g"},
        {100, 0, 100, "/a /c /e /f /g"}, {100, 5, 2, ""},  {100, UINT64_MAX, 2, ""},
        {100, 1, 0, ""},              {100, 3, UINT64_MAX, "/f /g"},
        {300, 0, 10, ""},             {777, 0, 10, ""},
    };
    for (const Case& c : cases) {
        std::vector<CDBFileInfo> files = {File(9, 9, u"/stale")};
        db.GetBackupFilesPageforTimeStamp(kMachine, c.timeStamp, c.first, c.count, files);
        std::string paths;
        for (const CDBFileInfo& f : files)
            paths += (paths.empty() ? "" : " ") + velmo::platform::ToUtf8(f.m_strFullPath);
        EXPECT_EQ(paths, c.paths) << c.timeStamp << " from " << c.first << " count " << c.count;
    }
}

// Rows made before the database's locks are taken go to the table as the rows made under them
// would: each with the id it is given there.
TEST_F(LoaderTest, FileRowsMadeBeforehandAreStoredWithTheirIds)
{
    WriteFixture();
    AddMachine(kMachine);
    ASSERT_EQ(db.ReloadMachineFromDB(kMachine, 0), 1);
    const std::vector<CDBFileInfo> files = {File(0, 100, u"/e"), File(0, 100, u"/f")};
    std::vector<CPropertyBag> rows = CDataBase::FileRows(files);
    ASSERT_EQ(rows.size(), 2u);
    ASSERT_EQ(db.AddAllBackupFilesforOneTimeStamp(kMachine, files, 100, 0, &rows), kDbAddDone);
    EXPECT_EQ(Snapshot(kMachine), "100#1 n2 s1: 1=/a 3=/c 6=/e 7=/f\n"
                                  "200#2 n2 s1: 2=/b 4=/d\n"
                                  "300#3 n0 s1:\n");
    auto stored = ReadTable(folder, FilesTableName(kMachine), kKeyFileId);
    for (uint32_t id : {6u, 7u}) {
        ASSERT_EQ(stored.count(id), 1u) << id;
        CPropertyBag expected;
        CDBFileInfo info = File(id, 100, id == 6 ? u"/e" : u"/f");
        CDBFileRecord row;
        row.SetInfo(&info);
        ASSERT_TRUE(row.ConvertTo(expected));
        ASSERT_TRUE(expected.Serialize() && stored[id].Serialize());
        using Bytes = std::vector<uint8_t>;
        EXPECT_EQ(Bytes(stored[id].GetBlob(), stored[id].GetBlob() + stored[id].GetTotalSize()),
                  Bytes(expected.GetBlob(), expected.GetBlob() + expected.GetTotalSize()))
            << id;
    }
}

// What the server lists is appended to the open tables and the catalogue alike: reading the
// tables back gives the catalogue that the additions built.
TEST_F(LoaderTest, AdditionsFromServerListsKeepTablesAndCatalogueInAgreement)
{
    WriteFixture();
    AddMachine(kMachine);
    ASSERT_EQ(db.ReloadMachineFromDB(kMachine, 0), 1);

    std::vector<CDBTimeStampInfo> listed = {
        Point(0, 100, 2),     // listed again, same status: not written again
        Point(0, 400, 3),     // new
        Point(0, 500, 0),     // no files: skipped
        Point(0, 200, 5, 2)}; // new status: replaced in place, its files kept
    EXPECT_EQ(db.AddRemainingTimeStampforOneMachine(kMachine, listed), kDbAddDone);
    EXPECT_EQ(db.AddRemainingTimeStampforOneMachine(kMachine, {Point(0, 100, 2)}), kDbAddNothing);
    EXPECT_EQ(db.AddAllBackupFilesforOneTimeStamp(
                  kMachine, {File(0, 400, u"/new1"), File(0, 400, u"/new2")}, 400, 0),
              kDbAddDone);
    EXPECT_EQ(db.AddAllBackupFilesforOneTimeStamp(kMachine, {}, 400, 0), kDbAddNothing);

    const std::string built = Snapshot(kMachine);
    EXPECT_EQ(built, "100#1 n2 s1: 1=/a 3=/c\n"
                     "200#2 n5 s2: 2=/b 4=/d\n"
                     "300#3 n0 s1:\n"
                     "400#4 n3 s1: 6=/new1 7=/new2\n");
    EXPECT_EQ(ReadTable(folder, TimestampTableName(kMachine), kKeyTimestampId).size(), 4u);
    EXPECT_EQ(ReadTable(folder, FilesTableName(kMachine), kKeyFileId).size(), 7u);

    ASSERT_EQ(db.ReloadMachineFromDB(kMachine, 0), 1);
    EXPECT_EQ(Snapshot(kMachine), built);
    EXPECT_EQ(db.GetFileIdCounter(), 7u);

    // The files' events, written together, keep their lines and order: the count, then a pair
    // per file; an empty list writes its count alone.
    const std::string events = folder.Events();
    const std::string line = "Velmo Backup Service\tINFORMATION\t";
    const std::string perFile =
        line + "Get The db file of File UniqueID\n" + line + "Add Timestamp to db file\n";
    EXPECT_NE(events.find(line + "Add files count: 2\n" + perFile + perFile + line +
                          "Add files count: 0\n"),
              std::string::npos)
        << events;
}

TEST_F(LoaderTest, AdditionsForMachinesWhoseTablesAreNotOpenAreRefused)
{
    AddMachine(kMachine);
    AddMachine(kOther);
    // A machine without table files gets both, empty; its first restore point gets id 1.
    ASSERT_EQ(db.ReloadMachineFromDB(kMachine, 0), 1);
    EXPECT_EQ(fs::file_size(folder.TableFile(TimestampTableName(kMachine))), 1024u);
    EXPECT_EQ(fs::file_size(folder.TableFile(FilesTableName(kMachine))), 1024u);
    EXPECT_EQ(db.AddRemainingTimeStampforOneMachine(kMachine, {Point(0, 7, 1)}), kDbAddDone);
    EXPECT_EQ(Snapshot(kMachine), "7#1 n1 s1:\n");

    EXPECT_EQ(db.AddRemainingTimeStampforOneMachine(kOther, {Point(0, 8, 1)}), kDbAddRefused);
    EXPECT_EQ(db.AddRemainingTimeStampforOneMachine(u"ABC", {Point(0, 8, 1)}), kDbAddRefused);
    EXPECT_EQ(db.AddAllBackupFilesforOneTimeStamp(kOther, {File(0, 8, u"/x")}, 8, 0),
              kDbAddRefused);
    EXPECT_EQ(db.AddAllBackupFilesforOneTimeStamp(kMachine, {File(0, 9, u"/x")}, 9, 0),
              kDbAddRefused);
    EXPECT_EQ(Snapshot(kOther), "");
    EXPECT_FALSE(fs::exists(folder.TableFile(TimestampTableName(kOther))));
    EXPECT_EQ(ReadTable(folder, FilesTableName(kMachine), kKeyFileId).size(), 0u);
}

// A GUID from the server becomes part of a file name: anything but a GUID is refused before
// a file is named after it.
TEST_F(LoaderTest, MalformedMachineGUIDNamesNoFile)
{
    for (const char16_t* guid : {u"../../escape", u"a/b", u"", u"x y"}) {
        AddMachine(guid);
        EXPECT_EQ(db.ReloadMachineFromDB(guid, 0), 0);
        EXPECT_EQ(db.LoadTimestamDBDataFromDisk(guid, 0), 0);
        EXPECT_EQ(db.LoadFilesDBDataFromDisk(guid, 0), 0);
    }
    EXPECT_FALSE(fs::exists(folder.DBFiles()));
    EXPECT_FALSE(fs::exists(folder.Root().parent_path() / "escape_table.gdb"));
}

TEST_F(LoaderTest, ForceMovesTheOldTableAsideUnderTheLocalTime)
{
    WriteFixture();
    AddMachine(kMachine);
    DataBaseLinks links;
    links.now = [] { return int64_t{1704164645}; }; // 2024-01-02 03:04:05 UTC (TZ=UTC)
    db.SetLinks(links);
    ASSERT_EQ(db.LoadTimestamDBDataFromDisk(kMachine, 1), 1);
    EXPECT_TRUE(fs::exists(folder.DBFiles() / ("timestamp_" + velmo::platform::ToUtf8(kMachine) +
                                               "_table_20240102030405.gdb")));
    EXPECT_EQ(fs::file_size(folder.TableFile(TimestampTableName(kMachine))), 1024u);
    EXPECT_EQ(Snapshot(kMachine), "");
}

TEST_F(LoaderTest, PageQueriesAndLatestTimeStamp)
{
    AddMachine(kMachine);
    uint64_t latest = 99;
    db.GetLatestTimeStamp(kMachine, latest);
    EXPECT_EQ(latest, 0u);
    ASSERT_EQ(db.ReloadMachineFromDB(kMachine, 0), 1);
    const uint64_t high = 0x8000000000000000ull; // negative as a signed time
    ASSERT_EQ(
        db.AddRemainingTimeStampforOneMachine(kMachine, {Point(0, 50, 250), Point(0, high, 1)}),
        kDbAddDone);
    db.GetLatestTimeStamp(kMachine, latest);
    EXPECT_EQ(latest, 50u);

    for (uint32_t page : {1u, 2u, 3u, 4u})
        EXPECT_EQ(db.bExistTimestampWithMachine(kMachine, 50, page, 100), 0) << page;
    std::vector<CDBFileInfo> files;
    for (int i = 0; i < 200; ++i)
        files.push_back(File(0, 50, u"/f" + velmo::platform::ToUtf16(std::to_string(i))));
    ASSERT_EQ(db.AddAllBackupFilesforOneTimeStamp(kMachine, files, 50, 0), kDbAddDone);

    struct Case {
        uint32_t page, pageSize;
        int exists;
    } cases[] = {{1, 100, 1}, {2, 100, 1}, {3, 100, 1}, {4, 100, 0}, {1, 0, 0}};
    for (const Case& c : cases)
        EXPECT_EQ(db.bExistTimestampWithMachine(kMachine, 50, c.page, c.pageSize), c.exists)
            << c.page;
    EXPECT_EQ(db.bExistTimestampWithMachine(kMachine, 51, 1, 100), 0);
    EXPECT_EQ(db.GetTimeStampFileNumber(kMachine, 50), 250u);
    EXPECT_EQ(db.GetLoadedFileCount(kMachine, 50), 200u);
    EXPECT_EQ(db.GetLoadedFileCount(kOther, 50), 0u);

    std::vector<CDBTimeStampInfo> untouched = {Point(9, 9, 9)};
    db.GetAllTimeStampsforOneMachine(kOther, untouched);
    EXPECT_EQ(untouched.size(), 1u);
}

// The folder lists the server gave are kept per machine and restore point, and a reload of the
// machine's tables keeps them.
TEST_F(LoaderTest, ServerFolderListsOutliveAReload)
{
    AddMachine(kMachine);
    ASSERT_EQ(db.ReloadMachineFromDB(kMachine, 0), 1);
    auto folder = [](const char16_t* path) {
        CDBFolderInfo info;
        info.m_strFolderPath = path;
        return info;
    };
    EXPECT_EQ(db.AddAllFoldersforOneTimeStamp(kMachine, {folder(u"/a"), folder(u"/b")}, 7),
              kDbAddDone);
    EXPECT_EQ(db.AddAllFoldersforOneTimeStamp(kMachine, {folder(u"/c")}, 8), kDbAddDone);
    EXPECT_EQ(db.AddAllFoldersforOneTimeStamp(kMachine, {folder(u"/b2")}, 7), kDbAddDone);
    EXPECT_EQ(db.AddAllFoldersforOneTimeStamp(kOther, {folder(u"/other")}, 7), kDbAddDone);
    EXPECT_EQ(db.AddAllFoldersforOneTimeStamp(kOther, {}, 9), kDbAddNothing);
    ASSERT_EQ(db.ReloadMachineFromDB(kMachine, 0), 1);
    EXPECT_EQ(db.GetServerFolderPaths(kMachine), (std::vector<std::u16string>{u"/b2", u"/c"}));
    EXPECT_EQ(db.GetServerFolderPaths(kOther), (std::vector<std::u16string>{u"/other"}));
    EXPECT_TRUE(db.GetServerFolderPaths(u"{none}").empty());
}

// A listing of one computer's files goes on while another computer's tables were opened (its
// restore points asked for meanwhile): each page goes to the table of its own computer, under
// the ids that table has free, and back and forth again.
TEST_F(LoaderTest, FilesOfAComputerWhoseTablesAreNotOpenGoToItsOwnTable)
{
    WriteFixture();
    AddMachine(kMachine);
    AddMachine(kOther);
    ASSERT_EQ(db.ReloadMachineFromDB(kMachine, 0), 1);
    ASSERT_EQ(db.ReloadMachineFromDB(kOther, 0), 1);
    ASSERT_EQ(db.AddRemainingTimeStampforOneMachine(kOther, {Point(0, 8, 2)}), kDbAddDone);
    ASSERT_EQ(db.AddAllBackupFilesforOneTimeStamp(kOther, {File(0, 8, u"/x")}, 8, 0), kDbAddDone);

    EXPECT_EQ(db.AddAllBackupFilesforOneTimeStamp(
                  kMachine, {File(0, 100, u"/e"), File(0, 100, u"/f")}, 100, 0),
              kDbAddDone);
    EXPECT_EQ(db.AddAllBackupFilesforOneTimeStamp(kOther, {File(0, 8, u"/y")}, 8, 0), kDbAddDone);
    EXPECT_EQ(db.AddAllBackupFilesforOneTimeStamp(kMachine, {File(0, 200, u"/g")}, 200, 0),
              kDbAddDone);
    const std::string machine = Snapshot(kMachine);
    EXPECT_EQ(machine, "100#1 n2 s1: 1=/a 3=/c 6=/e 7=/f\n"
                       "200#2 n2 s1: 2=/b 4=/d 8=/g\n"
                       "300#3 n0 s1:\n");
    const std::string other = Snapshot(kOther);
    EXPECT_EQ(other, "8#1 n2 s1: 1=/x 2=/y\n");

    // Read back from the tables alone.
    ASSERT_EQ(db.ReloadMachineFromDB(kMachine, 0), 1);
    EXPECT_EQ(Snapshot(kMachine), machine);
    ASSERT_EQ(db.ReloadMachineFromDB(kOther, 0), 1);
    EXPECT_EQ(Snapshot(kOther), other);
    EXPECT_EQ(ReadTable(folder, FilesTableName(kMachine), kKeyFileId).size(), 8u);
}

// A reload of a computer's restore points while pages of one of them are stored (one desktop
// program lists the point's files, another the computer's restore points): every page is
// stored, before or after the reload, none into the moment between.
TEST_F(LoaderTest, PagesStoredWhileTheirComputerIsReloadedAreAllKept)
{
    WriteFixture();
    AddMachine(kMachine);
    ASSERT_EQ(db.ReloadMachineFromDB(kMachine, 0), 1);
    std::atomic<bool> stored{false};
    std::atomic<int> reloaded{0};
    std::thread reloads([&] {
        while (!stored) {
            db.ReloadMachineFromDB(kMachine, 0);
            ++reloaded;
        }
    });
    // Pages go on until many reloads ran among them.
    int pages = 0;
    int refused = 0;
    for (; pages < 200 || (reloaded.load() < 20 && pages < 4000); ++pages) {
        std::vector<CDBFileInfo> files;
        for (int i = 0; i < 5; ++i)
            files.push_back(
                File(0, 200, u"/p" + velmo::platform::ToUtf16(std::to_string(pages * 5 + i))));
        if (db.AddAllBackupFilesforOneTimeStamp(kMachine, files, 200, 0) != kDbAddDone)
            ++refused;
    }
    stored = true;
    reloads.join();
    EXPECT_EQ(refused, 0);
    ASSERT_EQ(db.ReloadMachineFromDB(kMachine, 0), 1);
    EXPECT_EQ(db.GetLoadedFileCount(kMachine, 200), 2u + 5u * static_cast<uint32_t>(pages));
}

// A listing that ended short leaves the restore point as if never listed: its files leave
// the catalogue and the files table, whichever machine's tables are open, and other points
// keep theirs.
TEST_F(LoaderTest, DroppedFilesLeaveCatalogueAndTableAlike)
{
    WriteFixture();
    AddMachine(kMachine);
    AddMachine(kOther);
    ASSERT_EQ(db.ReloadMachineFromDB(kMachine, 0), 1);
    ASSERT_EQ(db.AddRemainingTimeStampforOneMachine(kMachine, {Point(0, 400, 250)}), kDbAddDone);
    ASSERT_EQ(db.AddAllBackupFilesforOneTimeStamp(
                  kMachine, {File(0, 400, u"/p1"), File(0, 400, u"/p2")}, 400, 0),
              kDbAddDone);
    ASSERT_EQ(db.bExistTimestampWithMachine(kMachine, 400, 0, 100), 1);

    // Its own tables open.
    EXPECT_EQ(db.DropFilesforOneTimeStamp(kMachine, 400), 2u);
    EXPECT_EQ(db.GetLoadedFileCount(kMachine, 400), 0u);
    EXPECT_EQ(db.bExistTimestampWithMachine(kMachine, 400, 1, 100), 0);
    EXPECT_EQ(db.bExistTimestampWithMachine(kMachine, 400, 0, 100), 0);

    // Another machine's tables open: the file is read through for the point's records.
    ASSERT_EQ(db.ReloadMachineFromDB(kOther, 0), 1);
    EXPECT_EQ(db.DropFilesforOneTimeStamp(kMachine, 100), 2u);
    EXPECT_EQ(db.DropFilesforOneTimeStamp(kMachine, 12345), 0u);

    ASSERT_EQ(db.ReloadMachineFromDB(kMachine, 0), 1);
    EXPECT_EQ(Snapshot(kMachine), "100#1 n2 s1:\n"
                                  "200#2 n2 s1: 2=/b 4=/d\n"
                                  "300#3 n0 s1:\n"
                                  "400#4 n250 s1:\n");
    EXPECT_EQ(ReadTable(folder, FilesTableName(kMachine), kKeyFileId).size(), 3u)
        << "/b, /d and the orphan stay";
}

} // namespace
