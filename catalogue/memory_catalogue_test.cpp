/*
 * Exercises the catalogue tables in memory, from the machine list down to folders and files. The
 * local GUID and computer name are passed in, so the results do not depend on the host. Besides
 * contents, the tests compare raw pointers to tell an entry updated in place from one replaced,
 * since callers rely on that difference. The last test runs writers and readers in parallel.
 */
#include "catalogue/memory_catalogue.h"

#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace
{

// Flattens the listing into (GUID, name) pairs for comparison. ReplaceMachines takes its pairs the
// other way round, as (name, GUID).
std::vector<std::pair<std::u16string, std::u16string>> Listed(CDBFileTableSetting& table,
                                                              const std::u16string& localGUID)
{
    // Four stale elements go in, so a listing that only appended would show up in the comparison.
    std::vector<CMachineInfo> out(4); // emptied first
    const size_t n = table.GetAllMachineInfo(out, localGUID, u"HOST");
    EXPECT_EQ(n, out.size());
    std::vector<std::pair<std::u16string, std::u16string>> pairs;
    for (const auto& m : out)
        pairs.emplace_back(m.m_strMachineGUID, m.m_strMachineName);
    return pairs;
}

// The time stamp is the map key and the status decides between keeping and replacing, so these two
// steer InsertTimeStamp. The file number only serves to show whose record is stored.
CDBTimeStampInfo StampPoint(uint64_t timeStamp, uint32_t status, uint32_t fileNumber = 0)
{
    CDBTimeStampInfo info;
    info.m_dwTimeStampID = 1;
    info.m_ullTimeStamp = timeStamp;
    info.m_dwStatus = status;
    info.m_dwFileNumber = fileNumber;
    return info;
}

CDBFileInfo FileIn(uint64_t timeStamp, const std::u16string& path)
{
    CDBFileInfo file;
    file.m_ullTimeStamp = timeStamp;
    file.m_strFullPath = path;
    return file;
}

TEST(MachineTable, ListsTheLocalMachineFirstAndOnlyOnce)
{
    CDBFileTableSetting table;
    using List = std::vector<std::pair<std::u16string, std::u16string>>;
    // An empty table still gives one element, with the computer name as passed in.
    EXPECT_EQ((List{{u"L", u"HOST"}}), Listed(table, u"L"));

    table.InsertMachine(u"other-b", u"b");
    table.InsertMachine(u"stored name", u"L");
    table.InsertMachine(u"other-A", u"A");
    table.InsertMachine(u"other-l", u"l"); // differs from the local GUID only in case
    table.InsertMachine(u"nobody", u"");   // refused
    // Five insertions, of which the one with the empty GUID adds nothing.
    EXPECT_EQ(4u, table.GetMachineCount());
    // GUIDs sort by code unit, so capitals come before small letters: A (0x41), b (0x62), l
    // (0x6C). L would fall between A and b, but is the local machine here and moves to the front
    // with its stored name.
    EXPECT_EQ(
        (List{{u"L", u"stored name"}, {u"A", u"other-A"}, {u"b", u"other-b"}, {u"l", u"other-l"}}),
        Listed(table, u"L"));

    // The local machine is listed even when the table does not hold it.
    EXPECT_EQ((List{{u"Z", u"HOST"},
                    {u"A", u"other-A"},
                    {u"L", u"stored name"},
                    {u"b", u"other-b"},
                    {u"l", u"other-l"}}),
              Listed(table, u"Z"));

    table.Clear();
    EXPECT_EQ(nullptr, table.FindMachine(u"A"));
    EXPECT_EQ(0u, table.GetMachineCount());
}

TEST(MachineTable, InsertingAKnownGuidReplacesTheMachineAndItsRestorePoints)
{
    CDBFileTableSetting table;
    table.InsertMachine(u"old", u"G");
    CMachineDBTable* machine = table.FindMachine(u"G");
    ASSERT_NE(nullptr, machine);
    EXPECT_EQ(u"timestamp_G_table", machine->GetTimestampTableName());
    EXPECT_EQ(u"folder_G_table", machine->GetFolderTableName());
    EXPECT_EQ(u"files_G_table", machine->GetFilesTableName());
    // Gives the old entry a restore point, so that the empty list after the second insertion
    // proves it was replaced and not merely renamed.
    machine->InsertTimeStamp(StampPoint(1, 0));

    table.InsertMachine(u"new", u"G");
    // Looked up again because the insertion destroyed the entry the old pointer led to.
    machine = table.FindMachine(u"G");
    ASSERT_NE(nullptr, machine);
    EXPECT_EQ(u"new", machine->GetMachineName());
    EXPECT_TRUE(machine->GetTimeStampValues().empty());
    EXPECT_EQ(nullptr, table.FindMachine(u"g"));
}

// The machine list asked for again: a machine listed again keeps its restore points and files
// (under a new name too); one listed no more goes; of a GUID listed twice the last name counts.
TEST(MachineTable, ListingTheMachinesAgainKeepsTheRestorePointsOfThoseStillListed)
{
    CDBFileTableSetting table;
    // All four start alike except for the GUID, which is also in the file's path, so restore
    // points handed to the wrong machine would be noticed below.
    for (const char16_t* guid : {u"KEPT", u"RENAMED", u"TWICE", u"GONE"}) {
        table.InsertMachine(u"name", guid);
        CMachineDBTable* machine = table.FindMachine(guid);
        ASSERT_NE(nullptr, machine);
        machine->InsertTimeStamp(StampPoint(7, 0, 1));
        machine->FindTimeStamp(7)->AddFile(FileIn(7, std::u16string(u"/") + guid));
    }
    CMachineDBTable* kept = table.FindMachine(u"KEPT");
    CTimestampDBTable* keptPoint = kept->FindTimeStamp(7);

    // The pairs cover the different ways through the loop: same name, new name, a GUID repeated in
    // the list, one unknown to the table, and an empty one. GONE is left out and must disappear.
    table.ReplaceMachines({{u"name", u"KEPT"},
                           {u"new name", u"RENAMED"},
                           {u"first", u"TWICE"},
                           {u"last", u"TWICE"},
                           {u"fresh", u"NEW"},
                           {u"nobody", u""}});
    using List = std::vector<std::pair<std::u16string, std::u16string>>;
    EXPECT_EQ((List{{u"L", u"HOST"},
                    {u"KEPT", u"name"},
                    {u"NEW", u"fresh"},
                    {u"RENAMED", u"new name"},
                    {u"TWICE", u"last"}}),
              Listed(table, u"L"));
    EXPECT_EQ(kept, table.FindMachine(u"KEPT")) << "the same entry, found by a listing under way";
    EXPECT_EQ(keptPoint, kept->FindTimeStamp(7));
    for (const char16_t* guid : {u"KEPT", u"RENAMED", u"TWICE"}) {
        CMachineDBTable* machine = table.FindMachine(guid);
        ASSERT_NE(nullptr, machine);
        // For TWICE the restore point has moved two times by now, from the original entry to the
        // one named first and then to the one named last.
        CTimestampDBTable* point = machine->FindTimeStamp(7);
        ASSERT_NE(nullptr, point);
        std::vector<CDBFileInfo> files;
        point->CopyFiles(files);
        ASSERT_EQ(1u, files.size());
        EXPECT_EQ(std::u16string(u"/") + guid, files[0].m_strFullPath);
    }
    EXPECT_TRUE(table.FindMachine(u"NEW")->GetTimeStampValues().empty());
    EXPECT_EQ(nullptr, table.FindMachine(u"GONE"));
}

TEST(RestorePoints, InsertKeepsOrReplacesByStatus)
{
    CMachineDBTable machine(u"m", u"G");
    // The top bit is set, so a signed comparison would sort this value before 10 and 20. The
    // return values 1, 2 and 3 are the counts after each insertion.
    EXPECT_EQ(1u, machine.InsertTimeStamp(StampPoint(0x8000000000000000ull, 0)));
    EXPECT_EQ(2u, machine.InsertTimeStamp(StampPoint(20, 0, 5)));
    EXPECT_EQ(3u, machine.InsertTimeStamp(StampPoint(10, 0)));
    EXPECT_EQ((std::vector<uint64_t>{10, 20, 0x8000000000000000ull}), machine.GetTimeStampValues());

    CTimestampDBTable* point = machine.FindTimeStamp(20);
    ASSERT_NE(nullptr, point);
    // A file and a folder are loaded so that keeping the entry and replacing it give visibly
    // different results below.
    point->AddFile(FileIn(20, u"/a"));
    CDBFolderInfo folder;
    folder.m_strFolderKey = u"k";
    point->AddFolder(folder);

    // Same status: the loaded entry stays, new numbers are not taken over.
    EXPECT_EQ(0u, machine.InsertTimeStamp(StampPoint(20, 0, 99)));
    ASSERT_EQ(point, machine.FindTimeStamp(20));
    EXPECT_EQ(5u, point->GetTimeStampInfo().m_dwFileNumber);
    EXPECT_EQ(1u, point->GetFileCount());

    // Another status: a fresh entry without folders or files.
    EXPECT_EQ(0u, machine.InsertTimeStamp(StampPoint(20, 1, 99)));
    // The replacement destroyed the object point led to, so it must be fetched again before use.
    point = machine.FindTimeStamp(20);
    ASSERT_NE(nullptr, point);
    EXPECT_EQ(99u, point->GetTimeStampInfo().m_dwFileNumber);
    EXPECT_EQ(0u, point->GetFileCount());
    EXPECT_EQ(nullptr, point->FindFolder(u"k"));

    // Seven elements go in and three must come out, so old contents are dropped.
    std::vector<CDBTimeStampInfo> all(7);
    EXPECT_EQ(3u, machine.GetAllTimeStampInfo(all));
    EXPECT_EQ(10u, all[0].m_ullTimeStamp);
    // Position 1 is time stamp 20, second in ascending order, now with its replaced status.
    EXPECT_EQ(1u, all[1].m_dwStatus);

    machine.ClearTimeStamps();
    EXPECT_TRUE(machine.GetTimeStampValues().empty());
}

TEST(RestorePoints, AddFolderUpdatesAKnownKeyInPlace)
{
    CTimestampDBTable point;
    CDBFolderInfo folder;
    folder.m_strFolderKey = u"K";
    folder.m_strFolderPath = u"/one";
    point.AddFolder(folder);
    CFolderDBTable* entry = point.FindFolder(u"K");
    ASSERT_NE(nullptr, entry);

    folder.m_strFolderPath = u"/two";
    folder.m_dwFileNumber = 4;
    // The same key with a new path and one file: the count stays at 1 folder, and the pointer
    // taken before shows the new record.
    point.Insert({FileIn(0, u"/two/f")}, folder);
    EXPECT_EQ(1u, point.GetFolderCount());
    EXPECT_EQ(entry, point.FindFolder(u"K"));
    EXPECT_EQ(u"/two", entry->GetFolderInfo().m_strFolderPath);
    EXPECT_EQ(1u, entry->GetFileCount());
    // AddFolder hands over an empty file list, so the one file just stored goes while the folder
    // stays.
    point.AddFolder(folder);
    EXPECT_EQ(0u, entry->GetFileCount());
    EXPECT_EQ(nullptr, point.FindFolder(u"k"));

    point.AddFile(FileIn(0, u"/x"));
    // Despite its name, the call empties the restore point's own file list too.
    point.ClearFolders();
    EXPECT_EQ(0u, point.GetFolderCount());
    EXPECT_EQ(0u, point.GetFileCount());
}

// Writers and readers on all four levels at once; run under ThreadSanitizer. As in the
// service, whoever clears or replaces entries and whoever uses a found entry hold one outer
// lock; the plain readers and the per-entry writers rely on the entries' own locks.
TEST(CatalogueConcurrency, ReadersAndWritersOnEveryLevel)
{
    CDBFileTableSetting table;
    std::mutex catalogueLock;
    // A machine that nobody clears, so its restore point may be used without the outer lock.
    CMachineDBTable fixed(u"fixed", u"F");
    fixed.InsertTimeStamp(StampPoint(1, 0));
    CTimestampDBTable* point = fixed.FindTimeStamp(1);

    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        for (int k = 0; k < 300; ++k) {
            point->AddFile(FileIn(1, u"/f"));
            CDBFolderInfo folder;
            // Only five keys, a to e, come round, so after the first five rounds AddFolder updates
            // existing folders while the other threads run.
            folder.m_strFolderKey = std::u16string(1, static_cast<char16_t>(u'a' + k % 5));
            point->AddFolder(folder);
        }
    });
    threads.emplace_back([&] {
        for (int k = 0; k < 300; ++k) {
            std::lock_guard<std::mutex> hold(catalogueLock);
            const std::u16string guid = k % 2 ? u"M1" : u"M2";
            // Each round replaces the machine of its GUID, freeing the old one with its restore
            // points. That is why the outer lock is held from here through the last use of machine
            // and p.
            table.InsertMachine(u"name", guid);
            if (CMachineDBTable* machine = table.FindMachine(guid)) {
                machine->InsertTimeStamp(StampPoint(k, k % 3));
                if (CTimestampDBTable* p = machine->FindTimeStamp(k))
                    p->AddFolder(CDBFolderInfo{});
            }
            // True at k = 49, 99 and so on up to 299, so the table is cleared six times, the last
            // time in the final round.
            if (k % 50 == 49)
                table.Clear();
        }
        // Ends the reader's loop; without it the join below would wait forever.
        stop = true;
    });
    threads.emplace_back([&] {
        std::vector<CMachineInfo> machines;
        std::vector<CDBFileInfo> files;
        while (!stop) {
            // Needs no outer lock: the names and GUIDs are copied while the table's own lock keeps
            // the machines alive.
            table.GetAllMachineInfo(machines, u"F", u"HOST");
            point->CopyFiles(files);
            // Here a found pointer is used after FindMachine has released its lock, so the outer
            // lock must keep the writer from freeing the machine meanwhile.
            std::lock_guard<std::mutex> hold(catalogueLock);
            if (CMachineDBTable* m = table.FindMachine(u"M1")) {
                std::vector<CDBTimeStampInfo> points;
                m->GetAllTimeStampInfo(points);
                m->GetTimeStampValues();
            }
        }
    });
    for (auto& t : threads)
        t.join();
    // Read after all threads have joined. One file was added in each of 300 rounds, so a smaller
    // number would mean that an addition was lost.
    EXPECT_EQ(300u, point->GetFileCount());
}

} // namespace
