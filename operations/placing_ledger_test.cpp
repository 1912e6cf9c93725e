#include "operations/placing_ledger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "operations/operations_test_support.h"
#include "platform/utf16.h"

namespace
{

namespace fs = std::filesystem;

PlacingLedger::Entry EntryOf(uint64_t inode, const std::u16string& target)
{
    PlacingLedger::Entry entry;
    entry.file = {42, inode};
    entry.root = u"/home/u";
    entry.caller = 1000;
    entry.targetPath = target;
    return entry;
}

// What one run records another reads after a stop, the last record of a target counting; a
// record cut short by the stop is left out, the ones before it kept. Done forgets a target, and
// Clear every one with the file.
TEST(PlacingLedgerTest, RecordsOutliveAStopAndTheLastOfATargetCounts)
{
    TempFolder folder;
    const std::string path = folder.Path() + "/ledger";
    {
        PlacingLedger ledger(path);
        ASSERT_TRUE(ledger.Record(EntryOf(7, u"/home/u/a.txt")));
        ASSERT_TRUE(ledger.Record(EntryOf(8, u"/home/u/b \u00e9.txt")));
        ASSERT_TRUE(ledger.Record(EntryOf(9, u"/home/u/a.txt")));
        ASSERT_TRUE(ledger.Record(EntryOf(10, u"/home/u/c.txt")));
        ASSERT_TRUE(ledger.Sync());
    }
    fs::resize_file(path, fs::file_size(path) - 3);
    PlacingLedger again(path);
    EXPECT_EQ(again.OwnFileOf(u"/home/u/a.txt"), (PlacingFileId{42, 9}));
    EXPECT_EQ(again.OwnFileOf(u"/home/u/b \u00e9.txt"), (PlacingFileId{42, 8}));
    EXPECT_EQ(again.OwnFileOf(u"/home/u/c.txt"), std::nullopt);
    const std::vector<PlacingLedger::Entry> entries = again.Entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].root, u"/home/u");
    EXPECT_EQ(entries[0].caller, 1000u);

    again.Done(u"/home/u/a.txt");
    EXPECT_EQ(again.OwnFileOf(u"/home/u/a.txt"), std::nullopt);
    again.Clear();
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(again.Entries().empty());
    ASSERT_TRUE(again.Record(EntryOf(11, u"/home/u/d.txt")));
    EXPECT_EQ(PlacingLedger(path).OwnFileOf(u"/home/u/d.txt"), (PlacingFileId{42, 11}));
}

// A long restore's ledger is written anew once it grows large, with only the files still on
// their way: it stays small, and a file on its way is read back from it.
TEST(PlacingLedgerTest, ALongRunsLedgerStaysSmall)
{
    TempFolder folder;
    const std::string path = folder.Path() + "/ledger";
    PlacingLedger ledger(path);
    const std::u16string held = u"/home/u/still on its way.txt";
    ASSERT_TRUE(ledger.Record(EntryOf(1, held)));
    for (uint64_t i = 0; i < 20000; ++i) {
        const std::u16string target = u"/home/u/file " + velmo::platform::ToUtf16(std::to_string(i));
        ASSERT_TRUE(ledger.Record(EntryOf(i + 2, target)));
        ledger.Done(target);
    }
    ASSERT_TRUE(ledger.Sync());
    EXPECT_LT(fs::file_size(path), PlacingLedger::kRewriteFrom);
    PlacingLedger again(path);
    EXPECT_LT(again.Entries().size(), 20000u);
    EXPECT_EQ(again.OwnFileOf(held), (PlacingFileId{42, 1}));
}

} // namespace
