#include "operations/placing_ledger.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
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

// The lines a ledger gives the event log.
struct ToldLines {
    std::vector<std::string> lines;
    PlacingLedger::Report Report()
    {
        return [this](const std::string& line) { lines.push_back(line); };
    }
};

void AppendToLedger(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::app) << bytes;
}

std::string LedgerBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What one run records another reads after a stop, the last record of a target counting, a
// written record with the file's size and time. A target marked done stays done after the stop.
// Clear forgets every one with the file.
TEST(PlacingLedgerTest, RecordsOutliveAStopAndTheLastOfATargetCounts)
{
    TempFolder folder;
    const std::string path = folder.Path() + "/ledger";
    PlacingLedger::Entry written = EntryOf(9, u"/home/u/a.txt");
    written.written = PlacingFileState{123, 1700000000, 5};
    {
        PlacingLedger ledger(path);
        ASSERT_TRUE(ledger.Record(EntryOf(7, u"/home/u/a.txt")));
        ASSERT_TRUE(ledger.Record(EntryOf(8, u"/home/u/b \u00e9.txt")));
        ASSERT_TRUE(ledger.Record(written));
        ASSERT_TRUE(ledger.Record(EntryOf(10, u"/home/u/c.txt")));
        ledger.Done(u"/home/u/c.txt");
        ASSERT_TRUE(ledger.Sync());
    }
    ToldLines told;
    PlacingLedger again(path, told.Report());
    EXPECT_TRUE(told.lines.empty());
    EXPECT_EQ(again.OwnFileOf(u"/home/u/a.txt"), (PlacingFileId{42, 9}));
    EXPECT_EQ(again.RecordOf(u"/home/u/a.txt")->written, written.written);
    EXPECT_EQ(again.OwnFileOf(u"/home/u/b \u00e9.txt"), (PlacingFileId{42, 8}));
    EXPECT_FALSE(again.RecordOf(u"/home/u/b \u00e9.txt")->written);
    EXPECT_EQ(again.OwnFileOf(u"/home/u/c.txt"), std::nullopt);
    const std::vector<PlacingLedger::Entry> entries = again.Entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].root, u"/home/u");
    EXPECT_EQ(entries[0].caller, 1000u);

    again.Done(u"/home/u/a.txt");
    EXPECT_EQ(again.OwnFileOf(u"/home/u/a.txt"), std::nullopt);
    EXPECT_EQ(PlacingLedger(path).OwnFileOf(u"/home/u/a.txt"), std::nullopt);
    again.Clear();
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(again.Entries().empty());
    ASSERT_TRUE(again.Record(EntryOf(11, u"/home/u/d.txt")));
    EXPECT_EQ(PlacingLedger(path).OwnFileOf(u"/home/u/d.txt"), (PlacingFileId{42, 11}));
}

// The file's bytes, made by hand (Python's struct and zlib): the mark, a made record, a written
// one and a done one, each its body's length and CRC-32, then the body.
TEST(PlacingLedgerTest, TheFileHoldsItsRecordsByteForByte)
{
    TempFolder folder;
    const std::string path = folder.Path() + "/ledger";
    PlacingLedger::Entry entry;
    entry.file = {1, 2};
    entry.caller = 3;
    entry.root = u"/r";
    entry.targetPath = u"/r/a";
    {
        PlacingLedger ledger(path);
        ASSERT_TRUE(ledger.Record(entry));
        entry.written = PlacingFileState{5, 1700000000, 7};
        ASSERT_TRUE(ledger.Record(entry));
        ledger.Done(u"/r/a");
    }
    const std::string expected =
        std::string("VelmoPL2") +
        std::string("\x29\x00\x00\x00\xe8\x34\xe8\x2d\x01\x01\x00\x00\x00\x00\x00\x00\x00\x02\x00"
                    "\x00\x00\x00\x00\x00\x00\x03\x00\x00\x00\x02\x00\x00\x00\x04\x00\x00\x00\x2f"
                    "\x00\x72\x00\x2f\x00\x72\x00\x2f\x00\x61\x00",
                    49) +
        std::string("\x3d\x00\x00\x00\xde\x04\x17\xd8\x02\x01\x00\x00\x00\x00\x00\x00\x00\x02\x00"
                    "\x00\x00\x00\x00\x00\x00\x03\x00\x00\x00\x02\x00\x00\x00\x04\x00\x00\x00\x05"
                    "\x00\x00\x00\x00\x00\x00\x00\x00\xf1\x53\x65\x00\x00\x00\x00\x07\x00\x00\x00"
                    "\x2f\x00\x72\x00\x2f\x00\x72\x00\x2f\x00\x61\x00",
                    69) +
        std::string("\x0d\x00\x00\x00\x8d\x28\xb3\x53\x03\x04\x00\x00\x00\x2f\x00\x72\x00\x2f\x00"
                    "\x61\x00",
                    21);
    EXPECT_EQ(LedgerBytes(path), expected);
}

// A load that meets damage keeps the records before it, cuts the file back to them before
// anything is appended (a record appended after damage would never be read), and tells the
// event log once, naming the file and what was dropped. An earlier version's file, whose records
// carry no done marks, is dropped whole.
TEST(PlacingLedgerTest, ADamagedLedgerIsCutBackToItsLastWholeRecordAndSaysSo)
{
    // An earlier version's record of /r/a, made by hand as above.
    const std::string earlierForm(
        "\x28\x00\x00\x00\x52\x19\x9e\x42\x01\x00\x00\x00\x00\x00\x00\x00\x02\x00\x00\x00\x00\x00"
        "\x00\x00\x03\x00\x00\x00\x02\x00\x00\x00\x04\x00\x00\x00\x2f\x00\x72\x00\x2f\x00\x72\x00"
        "\x2f\x00\x61\x00",
        48);
    const struct {
        const char* what;
        std::function<void(const std::string& path, size_t firstEnd, size_t secondEnd)> damage;
        size_t keptRecords; // of the three written
    } cases[] = {
        {"a record cut short by a stop",
         [](const std::string& path, size_t, size_t) {
             fs::resize_file(path, fs::file_size(path) - 3);
         },
         2},
        {"garbage after the last record",
         [](const std::string& path, size_t, size_t) {
             AppendToLedger(path, std::string(37, '\x5a'));
         },
         3},
        {"half a record after the last",
         [](const std::string& path, size_t firstEnd, size_t) {
             AppendToLedger(path, LedgerBytes(path).substr(8, (firstEnd - 8) / 2));
         },
         3},
        // Its lengths still fit: only its checksum tells.
        {"a flipped byte in the middle record's text",
         [](const std::string& path, size_t, size_t secondEnd) {
             std::string text = LedgerBytes(path);
             text[secondEnd - 3] ^= 0x20;
             std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
         },
         1},
        {"an earlier version's file",
         [&](const std::string& path, size_t, size_t) {
             std::ofstream(path, std::ios::binary | std::ios::trunc) << earlierForm << earlierForm;
         },
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder folder;
        const std::string path = folder.Path() + "/ledger";
        const std::vector<std::u16string> targets{u"/home/u/one.txt", u"/home/u/two.txt",
                                                  u"/home/u/three.txt"};
        size_t ends[3] = {};
        {
            PlacingLedger ledger(path);
            for (size_t i = 0; i < targets.size(); ++i) {
                ASSERT_TRUE(ledger.Record(EntryOf(i + 1, targets[i])));
                ends[i] = fs::file_size(path);
            }
        }
        c.damage(path, ends[0], ends[1]);
        const size_t kept = c.keptRecords == 0 ? 0 : ends[c.keptRecords - 1];
        const std::string dropped = std::to_string(fs::file_size(path) - kept) + " bytes";
        ToldLines told;
        {
            PlacingLedger ledger(path, told.Report());
            for (size_t i = 0; i < targets.size(); ++i)
                EXPECT_EQ(ledger.OwnFileOf(targets[i]).has_value(), i < c.keptRecords) << i;
            EXPECT_EQ(fs::file_size(path), kept);
            ASSERT_EQ(told.lines.size(), 1u);
            EXPECT_NE(told.lines[0].find(path), std::string::npos) << told.lines[0];
            EXPECT_NE(told.lines[0].find(dropped), std::string::npos) << told.lines[0];
            ASSERT_TRUE(ledger.Record(EntryOf(9, u"/home/u/after.txt")));
        }
        // What is recorded after the load is read back, and nothing is damaged now.
        ToldLines later;
        PlacingLedger again(path, later.Report());
        EXPECT_TRUE(later.lines.empty());
        EXPECT_EQ(again.OwnFileOf(u"/home/u/after.txt"), (PlacingFileId{42, 9}));
        EXPECT_EQ(again.Entries().size(), c.keptRecords + 1);
    }
}

// A write cut short (here at the file size limit, as a full disk cuts it) is undone: the file is
// cut back to where the record began, the record fails with the file's name and the system's
// reason, and the records after it are read back. A done mark the disk refused goes with the
// next record.
TEST(PlacingLedgerTest, AWriteCutShortIsUndoneAndFailsOnlyItsRecord)
{
    TempFolder folder;
    const std::string path = folder.Path() + "/ledger";
    PlacingLedger ledger(path);
    ASSERT_TRUE(ledger.Record(EntryOf(1, u"/home/u/one.txt")));
    ASSERT_TRUE(ledger.Record(EntryOf(2, u"/home/u/two.txt")));
    const uint64_t before = fs::file_size(path);

    struct rlimit limit {
    };
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &limit), 0);
    const struct rlimit unlimited = limit;
    limit.rlim_cur = before + 10;
    const auto previous = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    std::string why;
    const bool recorded = ledger.Record(EntryOf(3, u"/home/u/three.txt"), &why);
    ledger.Done(u"/home/u/one.txt");
    const uint64_t cutBack = fs::file_size(path);
    setrlimit(RLIMIT_FSIZE, &unlimited);
    signal(SIGXFSZ, previous);

    EXPECT_FALSE(recorded);
    EXPECT_NE(why.find(path), std::string::npos) << why;
    EXPECT_NE(why.find(std::strerror(EFBIG)), std::string::npos) << why;
    EXPECT_EQ(cutBack, before);
    EXPECT_EQ(ledger.OwnFileOf(u"/home/u/three.txt"), std::nullopt);
    ASSERT_TRUE(ledger.Record(EntryOf(4, u"/home/u/four.txt")));

    ToldLines told;
    PlacingLedger again(path, told.Report());
    EXPECT_TRUE(told.lines.empty());
    EXPECT_EQ(again.OwnFileOf(u"/home/u/one.txt"), std::nullopt);
    EXPECT_EQ(again.OwnFileOf(u"/home/u/two.txt"), (PlacingFileId{42, 2}));
    EXPECT_EQ(again.OwnFileOf(u"/home/u/three.txt"), std::nullopt);
    EXPECT_EQ(again.OwnFileOf(u"/home/u/four.txt"), (PlacingFileId{42, 4}));
}

// A folder at the ledger's name: the load says so, and every record refused names the file and
// why.
TEST(PlacingLedgerTest, AFolderAtItsNameIsToldWithTheFilesName)
{
    TempFolder folder;
    const std::string path = folder.Path() + "/ledger";
    fs::create_directories(path + "/inside");
    ToldLines told;
    PlacingLedger ledger(path, told.Report());
    ASSERT_EQ(told.lines.size(), 1u);
    EXPECT_NE(told.lines[0].find(path + ", cannot be read: a folder stands at its name"),
              std::string::npos)
        << told.lines[0];
    std::string why;
    EXPECT_FALSE(ledger.Record(EntryOf(1, u"/home/u/one.txt"), &why));
    EXPECT_NE(why.find(path), std::string::npos) << why;
    EXPECT_NE(why.find("a folder stands at its name"), std::string::npos) << why;
    EXPECT_TRUE(fs::is_directory(path + "/inside"));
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

// A rewrite that fails (no descriptor is left for its new file) is told once and tried again
// only once the file has grown as much again, not by every file after it; the records stay
// whole meanwhile.
TEST(PlacingLedgerTest, AFailedRewriteIsToldOnceAndNotTriedForEveryFile)
{
    TempFolder folder;
    const std::string path = folder.Path() + "/ledger";
    ToldLines told;
    PlacingLedger ledger(path, told.Report());
    const std::u16string held = u"/home/u/still on its way.txt";
    ASSERT_TRUE(ledger.Record(EntryOf(1, held)));
    uint64_t next = 2;
    const auto oneFile = [&] {
        const std::u16string target =
            u"/home/u/file " + velmo::platform::ToUtf16(std::to_string(next));
        ASSERT_TRUE(ledger.Record(EntryOf(next++, target)));
        ledger.Done(target);
    };
    while (fs::file_size(path) < PlacingLedger::kRewriteFrom - 4096)
        oneFile();

    // Every descriptor number from here on is refused: the appends use the ledger's own.
    struct rlimit limit {
    };
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    const struct rlimit before = limit;
    const int lowest = dup(0);
    ASSERT_GE(lowest, 0);
    close(lowest);
    limit.rlim_cur = static_cast<rlim_t>(lowest);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    for (int i = 0; i < 200; ++i)
        oneFile();
    setrlimit(RLIMIT_NOFILE, &before);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(told.lines.size(), 1u);
    EXPECT_NE(told.lines[0].find(path), std::string::npos) << told.lines[0];
    EXPECT_NE(told.lines[0].find(std::strerror(EMFILE)), std::string::npos) << told.lines[0];
    EXPECT_GE(fs::file_size(path), PlacingLedger::kRewriteFrom);

    // Descriptors back: the next files do not write it anew yet; once it has grown as much
    // again, it is.
    oneFile();
    EXPECT_GE(fs::file_size(path), PlacingLedger::kRewriteFrom);
    while (fs::file_size(path) >= PlacingLedger::kRewriteFrom)
        oneFile();
    EXPECT_GE(next, 2 * 1048576 / 200u);
    EXPECT_EQ(told.lines.size(), 1u);
    PlacingLedger again(path);
    EXPECT_EQ(again.Entries().size(), 1u);
    EXPECT_EQ(again.OwnFileOf(held), (PlacingFileId{42, 1}));
}

} // namespace
