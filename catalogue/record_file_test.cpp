/*
 * Checks CGGDBFile against table files whose bytes are put together by hand: a 1024-byte header,
 * then 2048-byte slots of a 16-byte head and up to 2032 payload bytes. Some tests drive the store
 * through Open, BeginRead, Insert, Update, Delete and Close and compare the file or the slot
 * offsets that result. Others write a prepared image first and read it through Scan, which
 * collects keys until the end-of-file code. The fixture gives each test its own directory, so that
 * they can share the table name T.
 */
#include "catalogue/record_file.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "catalogue/test_bytes.h"

#include <gtest/gtest.h>

namespace
{

namespace fs = std::filesystem;
using namespace testbytes;

constexpr uint32_t kHeader = 1024;
constexpr uint32_t kSlot = 2048;

// The header of a new table file, written out from the layout.
Bytes HeaderBytes(const std::u16string& name, uint32_t nextId = 1,
                  const std::u16string& signature = u"VELMO")
{
    // Little-endian layout: major version at byte 0, minor at 4, next record ID at 8, 16 zero
    // bytes from 12, list length at 28 and the list itself from 32. Tests that damage a header
    // patch it at these offsets.
    Bytes list;
    Entry(list, u"DBName", Utf16(name));
    Entry(list, u"Signature", Utf16(signature));
    Bytes out = Le32(3);
    Append(out, Le32(0));
    Append(out, Le32(nextId));
    Append(out, Bytes(16, 0));
    Append(out, Le32(static_cast<uint32_t>(list.size())));
    Append(out, list);
    out.resize(kHeader, 0);
    return out;
}

// One slot: head {used, length, first, next}, payload, zero padding.
Bytes SlotBytes(uint32_t used, uint32_t first, uint32_t next, const Bytes& payload,
                uint32_t length = UINT32_MAX)
{
    // With length left at UINT32_MAX the head states the payload's true size; another value lets a
    // test write a head that disagrees with its payload. The final resize would cut a payload
    // above 2032 bytes without a word.
    Bytes out = Le32(used);
    Append(out, Le32(length == UINT32_MAX ? static_cast<uint32_t>(payload.size()) : length));
    Append(out, Le32(first));
    Append(out, Le32(next));
    Append(out, payload);
    out.resize(kSlot, 0);
    return out;
}

// A record whose serialized exchange list is exactly size bytes: "ID" = key, "DATA" = filler.
Bytes RecordBytes(uint32_t key, size_t size, uint8_t fill = 0x5A)
{
    // The 16 is what the "DATA" entry takes besides its value. A size smaller than the "ID" entry
    // plus 16 would wrap the unsigned subtraction and ask for a huge filler.
    Bytes out;
    Entry(out, u"ID", Le32(key));
    Entry(out, u"DATA", Bytes(size - out.size() - 16, fill));
    return out;
}

CPropertyBag Bag(const Bytes& bytes)
{
    // EXPECT rather than ASSERT, because gtest's ASSERT macros only compile in functions returning
    // void. After a failed parse the bag is still returned and the test goes on.
    CPropertyBag bag;
    EXPECT_TRUE(bag.ParseBuffer(bytes.data(), bytes.size()));
    return bag;
}

// Absolute file offset of slot k, the form used both by the next field in a slot head and by
// FindOffset: SlotAt(0) is 1024 and SlotAt(3) is 7168.
uint32_t SlotAt(uint32_t k)
{
    return kHeader + k * kSlot;
}

class RecordFileTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // Process id and test name keep test processes that run at the same time apart. Since
        // process ids are reused, a directory left by an earlier run is removed before the new one
        // is made.
        m_dir = fs::temp_directory_path() /
                ("velmo_gdb_" + std::to_string(::getpid()) + "_" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
    }
    void TearDown() override { fs::remove_all(m_dir); }

    std::u16string Folder() const { return fs::path(m_dir).u16string(); }
    std::string PathOf(const std::string& table) const
    {
        return (m_dir / (table + ".gdb")).string();
    }
    Bytes FileBytes(const std::string& table) const
    {
        // Reads through a stream of its own, so a test that calls this while the store is open
        // sees only what the store has already handed to the file.
        std::ifstream in(PathOf(table), std::ios::binary);
        return Bytes((std::istreambuf_iterator<char>(in)), {});
    }
    void WriteFile(const std::string& table, const Bytes& bytes) const
    {
        std::ofstream out(PathOf(table), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    int OpenTable(CGGDBFile& store, const std::u16string& name, int* created = nullptr)
    {
        return store.Open(created, 3, 0, 1, kHeader, kSlot, Folder(), name, u"VELMO");
    }
    // Opens and scans the table; the keys of the records found, in file order.
    std::vector<uint32_t> Scan(CGGDBFile& store, const std::u16string& name)
    {
        EXPECT_EQ(OpenTable(store, name), kDbFileOk);
        EXPECT_EQ(store.BeginRead(u"ID"), kDbFileOk);
        std::vector<uint32_t> keys;
        CPropertyBag record;
        // The guard turns a scan that keeps returning records into a test failure instead of a
        // hang. It also means that a table scanned here has to hold fewer than 1000 readable
        // records.
        for (int guard = 0; guard < 1000; ++guard) {
            int rc = store.ReadNext(record);
            if (rc != kDbFileOk) {
                EXPECT_EQ(rc, ERR_DBFILE_ENDOFFILE);
                return keys;
            }
            uint32_t key = 0;
            EXPECT_TRUE(record.GetU32(u"ID", key));
            keys.push_back(key);
        }
        ADD_FAILURE() << "the scan does not end";
        return keys;
    }

    fs::path m_dir;
};

TEST_F(RecordFileTest, NewTableHeaderBytes)
{
    CGGDBFile store;
    int created = -1;
    ASSERT_EQ(OpenTable(store, u"ALLBACKUP", &created), kDbFileOk);
    EXPECT_EQ(created, 1);
    // Open itself writes the header of a new table, and no slot yet: the file is exactly 1024
    // bytes long before anything is inserted.
    EXPECT_EQ(FileBytes("ALLBACKUP"), HeaderBytes(u"ALLBACKUP"));
    EXPECT_EQ(OpenTable(store, u"ALLBACKUP"), kDbFileNotClosed);

    ASSERT_EQ(store.BeginRead(u"ID"), kDbFileOk);
    CPropertyBag record;
    EXPECT_EQ(store.ReadNext(record), ERR_DBFILE_ENDOFFILE);
    CPropertyBag small = Bag(RecordBytes(1, 100));
    EXPECT_EQ(store.Insert(1, small), kDbFileOk);
    // The bag still carries "ID" 1, yet this insert succeeds and is found under 2: the index goes
    // by the key argument, not by the field in the bag.
    EXPECT_EQ(store.Insert(2, small), kDbFileOk);
    EXPECT_EQ(store.FindOffset(1), SlotAt(0));
    EXPECT_EQ(store.FindOffset(2), SlotAt(1));
    EXPECT_EQ(store.Close(0), kDbFileOk);

    CGGDBFile again;
    ASSERT_EQ(OpenTable(again, u"ALLBACKUP", &created), kDbFileOk);
    EXPECT_EQ(created, 0);
}

TEST_F(RecordFileTest, ChainedRecordBytesDeleteAndReuse)
{
    CGGDBFile store;
    ASSERT_EQ(OpenTable(store, u"T"), kDbFileOk);
    ASSERT_EQ(store.BeginRead(u"ID"), kDbFileOk);
    // 5000 bytes fill two slots of 2032 and leave 936 for a third, so the record becomes a chain
    // of three.
    Bytes record = RecordBytes(5, 5000);
    CPropertyBag bag = Bag(record);
    ASSERT_EQ(store.Insert(5, bag), kDbFileOk);

    Bytes expected = HeaderBytes(u"T");
    // Only the head of the chain has first set to 1. Each next holds the file offset of the
    // following slot, and 0 ends the chain.
    Append(expected, SlotBytes(1, 1, SlotAt(1), Bytes(record.begin(), record.begin() + 2032)));
    Append(expected,
           SlotBytes(1, 0, SlotAt(2), Bytes(record.begin() + 2032, record.begin() + 4064)));
    Append(expected, SlotBytes(1, 0, 0, Bytes(record.begin() + 4064, record.end())));
    ASSERT_EQ(FileBytes("T"), expected);

    // Deleting zeroes every slot of the chain and frees them last-first.
    ASSERT_EQ(store.Delete(5), kDbFileOk);
    // Delete leaves the header alone and does not shorten the file: 1024 + 3 x 2048 = 7168 bytes
    // remain, with zeroes in the slots.
    Bytes deleted = HeaderBytes(u"T");
    deleted.resize(kHeader + 3 * kSlot, 0);
    EXPECT_EQ(FileBytes("T"), deleted);
    EXPECT_EQ(store.GetFreeSlots(), (std::vector<uint32_t>{SlotAt(2), SlotAt(1), SlotAt(0)}));
    EXPECT_EQ(store.Delete(5), kDbFileKeyUnknown);

    // A one-slot record takes the chain's last slot; a long one then takes the rest first.
    CPropertyBag small = Bag(RecordBytes(6, 40));
    ASSERT_EQ(store.Insert(6, small), kDbFileOk);
    EXPECT_EQ(store.FindOffset(6), SlotAt(2));
    CPropertyBag seven = Bag(RecordBytes(7, 5000));
    // Record 7 needs three slots but only SlotAt(1) and SlotAt(0) are free, in that order. It
    // starts in slot 1, goes on in slot 0 and gets its third slot by growing the file to four.
    ASSERT_EQ(store.Insert(7, seven), kDbFileOk);
    EXPECT_EQ(store.FindOffset(7), SlotAt(1));
    EXPECT_EQ(FileBytes("T").size(), kHeader + 4 * kSlot);
    store.Close(0);

    CGGDBFile reread;
    // File order follows the first slots. Slot 0 is now a continuation of record 7 and yields no
    // key of its own, so 7 comes from slot 1 and 6 from slot 2.
    EXPECT_EQ(Scan(reread, u"T"), (std::vector<uint32_t>{7, 6}));
    EXPECT_EQ(reread.GetSlotCount(), 4u);
}

TEST_F(RecordFileTest, SlotBoundaries)
{
    CGGDBFile store;
    ASSERT_EQ(OpenTable(store, u"T"), kDbFileOk);
    ASSERT_EQ(store.BeginRead(u"ID"), kDbFileOk);
    // 2032 bytes just fill one slot, while 2033 spill a single byte into a second, which makes
    // three slots for the two records.
    Bytes exact = RecordBytes(1, 2032), over = RecordBytes(2, 2033, 0x77);
    CPropertyBag a = Bag(exact), b = Bag(over);
    ASSERT_EQ(store.Insert(1, a), kDbFileOk);
    ASSERT_EQ(store.Insert(2, b), kDbFileOk);
    Bytes file = FileBytes("T");
    ASSERT_EQ(file.size(), kHeader + 3 * kSlot);
    Bytes secondSlot(file.begin() + SlotAt(1), file.begin() + SlotAt(2));
    EXPECT_EQ(secondSlot, SlotBytes(1, 1, SlotAt(2), Bytes(over.begin(), over.begin() + 2032)));
    store.Close(0);

    CGGDBFile reread;
    ASSERT_EQ(OpenTable(reread, u"T"), kDbFileOk);
    ASSERT_EQ(reread.BeginRead(u"ID"), kDbFileOk);
    CPropertyBag record;
    ASSERT_EQ(reread.ReadNext(record), kDbFileOk);
    ASSERT_EQ(reread.ReadNext(record), kDbFileOk);
    ASSERT_TRUE(record.Serialize());
    // Comparing the whole list proves that the one spilled byte was joined on again, and that
    // nothing of the first record stayed in the reused bag.
    EXPECT_EQ(Bytes(record.GetBlob(), record.GetBlob() + record.GetTotalSize()), over);
    EXPECT_EQ(reread.ReadNext(record), ERR_DBFILE_ENDOFFILE);
}

TEST_F(RecordFileTest, ScanRebuildsFreeListAndSlotCount)
{
    // Slots: 0 record 1, 1 record 2 (two slots: 1 and 2), 3 free, 4 record 3.
    Bytes file = HeaderBytes(u"T");
    // 3000 bytes split into 2032 in slot 1 and 968 in slot 2.
    Bytes longRecord = RecordBytes(2, 3000);
    Append(file, SlotBytes(1, 1, 0, RecordBytes(1, 50)));
    Append(file, SlotBytes(1, 1, SlotAt(2), Bytes(longRecord.begin(), longRecord.begin() + 2032)));
    Append(file, SlotBytes(1, 0, 0, Bytes(longRecord.begin() + 2032, longRecord.end())));
    Append(file, Bytes(kSlot, 0));
    Append(file, SlotBytes(1, 1, 0, RecordBytes(3, 50)));
    WriteFile("T", file);

    CGGDBFile store;
    EXPECT_EQ(Scan(store, u"T"), (std::vector<uint32_t>{1, 2, 3}));
    // The count takes in continuation and free slots too, so it gives the place where the file
    // would grow next.
    EXPECT_EQ(store.GetSlotCount(), 5u);
    EXPECT_EQ(store.GetFreeSlots(), (std::vector<uint32_t>{SlotAt(3)}));

    CPropertyBag small = Bag(RecordBytes(9, 60));
    ASSERT_EQ(store.Insert(9, small), kDbFileOk);
    EXPECT_EQ(store.FindOffset(9), SlotAt(3));
    EXPECT_EQ(FileBytes("T").size(), file.size());

    // Replacing a one-slot record by a one-slot record keeps its slot.
    CPropertyBag replacement = Bag(RecordBytes(1, 70));
    EXPECT_EQ(store.Update(1, replacement), kDbFileOk);
    EXPECT_EQ(store.FindOffset(1), SlotAt(0));
    // Replacing the two-slot record puts the new one in the old chain's last slot.
    EXPECT_EQ(store.Update(2, replacement), kDbFileOk);
    // Slot 3 went to record 9, so the free list was empty before this update. The old chain is
    // freed last-first, which puts slot 2 ahead of slot 1, and the one-slot replacement takes slot
    // 2.
    EXPECT_EQ(store.FindOffset(2), SlotAt(2));

    EXPECT_EQ(store.Insert(3, small), kDbFileKeyExists);
    EXPECT_EQ(store.Update(77, small), kDbFileKeyUnknown);
    // An unknown key has to be refused before anything is written, hence the comparison of the
    // whole file.
    Bytes before = FileBytes("T");
    EXPECT_EQ(store.Delete(77), kDbFileKeyUnknown);
    EXPECT_EQ(FileBytes("T"), before);
}

TEST_F(RecordFileTest, DamagedRecordsAreSkippedAndTheRestLoads)
{
    // Key 42 sits behind the damaged slots in each case, so finding it shows that the scan got
    // past them.
    const Bytes good = RecordBytes(42, 64);
    const Bytes longRecord = RecordBytes(7, 3000);
    const Bytes firstPiece(longRecord.begin(), longRecord.begin() + 2032);
    const Bytes secondPiece(longRecord.begin() + 2032, longRecord.end());
    Bytes noKey;
    Entry(noKey, u"OTHER", Le32(1));
    Bytes shortKey;
    Entry(shortKey, u"ID", {1, 2});

    struct Case {
        const char* name;
        std::vector<Bytes> slots; // slot 0.. ; the good record follows them
        std::vector<uint32_t> keys;
    };
    // A chain that breaks costs only its own record: where record 7 points at the first slot of
    // record 8, 7 is dropped and 8 still loads. Of two chains sharing a continuation one survives.
    // In the repeated key case both slots are sound, and 42 must still come out once; which of the
    // two is kept is not checked.
    const std::vector<Case> cases = {
        {"chain points at itself", {SlotBytes(1, 1, SlotAt(0), firstPiece)}, {42}},
        {"chain loops back to its first slot",
         {SlotBytes(1, 1, SlotAt(1), firstPiece), SlotBytes(1, 0, SlotAt(0), secondPiece)},
         {42}},
        {"chain loops between continuations",
         {SlotBytes(1, 1, SlotAt(1), firstPiece), SlotBytes(1, 0, SlotAt(2), secondPiece),
          SlotBytes(1, 0, SlotAt(1), secondPiece)},
         {42}},
        {"next points past the end", {SlotBytes(1, 1, SlotAt(40), firstPiece)}, {42}},
        {"next points into the header", {SlotBytes(1, 1, 16, firstPiece)}, {42}},
        {"next points between slots", {SlotBytes(1, 1, SlotAt(1) + 8, firstPiece)}, {42}},
        {"next points at a free slot",
         {SlotBytes(1, 1, SlotAt(1), firstPiece), Bytes(kSlot, 0)},
         {42}},
        {"next points at another record's first slot",
         {SlotBytes(1, 1, SlotAt(1), firstPiece), SlotBytes(1, 1, 0, RecordBytes(8, 40))},
         {8, 42}},
        {"two chains share a continuation",
         {SlotBytes(1, 1, SlotAt(2), firstPiece), SlotBytes(1, 1, SlotAt(2), firstPiece),
          SlotBytes(1, 0, 0, secondPiece)},
         {7, 42}},
        {"length above the slot capacity", {SlotBytes(1, 1, 0, RecordBytes(3, 40), 2033)}, {42}},
        {"payload that does not parse", {SlotBytes(1, 1, 0, Bytes{1, 2, 3})}, {42}},
        {"record without the key field", {SlotBytes(1, 1, 0, noKey)}, {42}},
        {"key shorter than 4 bytes", {SlotBytes(1, 1, 0, shortKey)}, {42}},
        {"repeated key", {SlotBytes(1, 1, 0, RecordBytes(42, 90))}, {42}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes file = HeaderBytes(u"T");
        for (const Bytes& slot : c.slots)
            Append(file, slot);
        Append(file, SlotBytes(1, 1, 0, good));
        WriteFile("T", file);
        CGGDBFile store;
        EXPECT_EQ(Scan(store, u"T"), c.keys);
        EXPECT_EQ(store.GetRecordCount(), c.keys.size());
        // Slots of a rejected record still count. Were they left out, the count would no longer
        // match the file's length, and new slots could land on old ones.
        EXPECT_EQ(store.GetSlotCount(), c.slots.size() + 1);
        EXPECT_EQ(FileBytes("T"), file); // the scan writes nothing
    }
}

TEST_F(RecordFileTest, CraftedChainsAreWalkedOnce)
{
    // An 8 MB table: 2048 first slots all pointing into one chain of 2047 continuation slots
    // whose end points back at a first slot, then one sound record. Walking the failed chain
    // again from every first slot would read millions of slot heads.
    constexpr uint32_t kFirsts = 2048;
    // 2048 first slots, 2047 continuations and the sound record make 4096 slots, which at 2048
    // bytes each is the 8 MB.
    constexpr uint32_t kChain = 2047;
    const Bytes piece(2032, 0x33);
    Bytes file = HeaderBytes(u"T");
    file.reserve(SlotAt(kFirsts + kChain + 1));
    for (uint32_t k = 0; k < kFirsts; ++k)
        Append(file, SlotBytes(1, 1, SlotAt(kFirsts), piece));
    // The last continuation points at slot 0, a used first slot, so the chain is invalid from
    // whichever first slot it is entered.
    for (uint32_t k = kFirsts; k < kFirsts + kChain; ++k)
        Append(file, SlotBytes(1, 0, k + 1 < kFirsts + kChain ? SlotAt(k + 1) : SlotAt(0), piece));
    Append(file, SlotBytes(1, 1, 0, RecordBytes(42, 64)));
    WriteFile("T", file);

    CGGDBFile store;
    EXPECT_EQ(Scan(store, u"T"), std::vector<uint32_t>{42});
    EXPECT_EQ(store.GetSlotCount(), kFirsts + kChain + 1);
    // Each slot's head once in file order and the chain once, from the first slot that reaches
    // it; walking it again from every first slot would take kFirsts x kChain reads.
    EXPECT_LE(store.GetSlotHeadReads(), 2 * uint64_t{kFirsts + kChain + 1});
}

TEST_F(RecordFileTest, TruncatedFilesEndTheScanCleanly)
{
    const Bytes record = RecordBytes(1, 400);
    Bytes full = HeaderBytes(u"T");
    Append(full, SlotBytes(1, 1, 0, RecordBytes(5, 40)));
    Append(full, SlotBytes(1, 1, 0, record));
    struct Case {
        size_t cut; // bytes of the second slot kept
        std::vector<uint32_t> keys;
        uint32_t slots;
    };
    // The second slot counts as soon as its 16-byte head is whole, and its record loads once the
    // payload is whole too: 16 + 400 = 416 bytes. The zero padding after that may be missing.
    const Case cases[] = {
        {0, {5}, 1},      // ends at a slot boundary
        {10, {5}, 1},     // half a head
        {16, {5}, 2},     // head only: the payload lies past the end
        {200, {5}, 2},    // payload cut short
        {416, {5, 1}, 2}, // payload complete, padding missing
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cut);
        WriteFile("T", Bytes(full.begin(), full.begin() + SlotAt(1) + c.cut));
        CGGDBFile store;
        EXPECT_EQ(Scan(store, u"T"), c.keys);
        EXPECT_EQ(store.GetSlotCount(), c.slots);
    }
}

TEST_F(RecordFileTest, OpenRefusesOtherFilesWithoutTouchingThem)
{
    struct Case {
        const char* name;
        Bytes file;
        int result;
    };
    Bytes badList = HeaderBytes(u"T");
    // In 32-bit arithmetic this length plus the 32 bytes before the list wraps round to 16, so a
    // bounds check on such a sum would let it pass.
    Bytes hugeL = Le32(0xFFFFFFF0);
    std::copy(hugeL.begin(), hugeL.end(), badList.begin() + 28);
    Bytes otherVersion = HeaderBytes(u"T");
    // Byte 4 is the low byte of the minor version, so the file now reads as 3.1.
    otherVersion[4] = 1;
    const Case cases[] = {
        {"empty file reads as version 0.0", {}, kDbFileBadVersion},
        {"other minor version", otherVersion, kDbFileBadVersion},
        {"other table", HeaderBytes(u"ALLBACKUP"), kDbFileBadName},
        {"other signature", HeaderBytes(u"T", 1, u"OTHER"), kDbFileBadName},
        {"name differs in case", HeaderBytes(u"t"), kDbFileBadName},
        {"list length past the header", badList, kDbFileBadName},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile("T", c.file);
        CGGDBFile store;
        EXPECT_EQ(OpenTable(store, u"T"), c.result);
        // A refusal has to leave the store closed and the file as it was, even when the file is
        // empty: an existing empty file is not taken for a new table.
        EXPECT_EQ(store.GetState(), CGGDBFile::kStateClosed);
        EXPECT_EQ(FileBytes("T"), c.file);
    }
}

TEST_F(RecordFileTest, NamesAndHeadersThatCannotBeStored)
{
    CGGDBFile store;
    for (const char16_t* name : {u"../escape", u"a/b", u"..", u""})
        EXPECT_EQ(OpenTable(store, name), kDbFileCannotOpen);
    // This is where "../escape" would have landed if the name had been joined to the folder
    // unchecked.
    EXPECT_FALSE(fs::exists(m_dir.parent_path() / "escape.gdb"));

    // A list that does not fit a 64-byte header is refused, not written over slot 0.
    EXPECT_EQ(store.Open(nullptr, 3, 0, 1, 64, kSlot, Folder(), u"LONGTABLENAME", u"VELMO"),
              kDbFileHeaderTooLarge);
    EXPECT_FALSE(fs::exists(PathOf("LONGTABLENAME")));
    EXPECT_EQ(store.GetState(), CGGDBFile::kStateClosed);
}

TEST_F(RecordFileTest, CloseRewritesTheHeaderUnlessSkipped)
{
    CGGDBFile store;
    ASSERT_EQ(OpenTable(store, u"T"), kDbFileOk);
    store.GetHeader()->m_dwNextRecordID = 9;
    EXPECT_EQ(store.Close(1), kDbFileOk);
    // A nonzero argument to Close skips the header, so the 9 set in memory is lost and the file
    // keeps 1.
    EXPECT_EQ(FileBytes("T"), HeaderBytes(u"T", 1));

    ASSERT_EQ(OpenTable(store, u"T"), kDbFileOk);
    // Open reads the header afresh from the file; the value changed before the last Close does not
    // linger in the reused store.
    EXPECT_EQ(store.GetHeader()->m_dwNextRecordID, 1u);
    store.GetHeader()->m_dwNextRecordID = 9;
    EXPECT_EQ(store.Close(0), kDbFileOk);
    EXPECT_EQ(FileBytes("T"), HeaderBytes(u"T", 9));
    EXPECT_EQ(store.Close(0), kDbFileOk); // closed: nothing happens
}

} // namespace
