/*
 * Checks the builders and readers that turn backup records into key lists and back. A builder test
 * fills records, has them written into a CPropertyBag and compares the serialized blob with bytes
 * laid out by hand, so key names, value widths and entry order all count. A reader test goes the
 * other way: hand-made bytes are parsed into a bag, and the bag into records. Since the expected
 * bytes do not come from a builder, a mistake shared by a builder and its reader still shows.
 * Further cases give the readers oversized counts, short values and missing keys.
 */
#include "catalogue/key_lists.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "catalogue/test_bytes.h"

namespace
{

using testbytes::Bytes;
using testbytes::Entry;
using testbytes::Le32;
using testbytes::Le64;
using testbytes::Utf16;

// Serialize has to run before the blob and its size are read, which is why the list is taken by
// non-const reference. A null blob becomes empty Bytes, because a byte range must not be built
// from a null pointer.
Bytes BlobOf(CPropertyBag& list)
{
    EXPECT_TRUE(list.Serialize());
    const uint8_t* blob = list.GetBlob();
    return blob == nullptr ? Bytes{} : Bytes(blob, blob + list.GetTotalSize());
}

// Uses EXPECT because gtest's ASSERT macros work only in functions that return void. After a
// failed parse the caller therefore goes on with the bag as it stands, and the test is still
// marked as failed.
CPropertyBag BagOf(const Bytes& blob)
{
    CPropertyBag list;
    EXPECT_TRUE(list.ParseBuffer(blob.data(), blob.size()));
    return list;
}

// Makes a file record whose values can be predicted from its path and size, so FileKeys can work
// out the same values without seeing the record.
std::unique_ptr<CRestoreBackupFileItem> File(const std::u16string& path, uint64_t size,
                                             const std::u16string& password)
{
    auto item = std::make_unique<CRestoreBackupFileItem>();
    item->m_strFullPath = path;
    item->m_ullFileSize = size;
    // One more than the file size, so a mix-up of the two sizes changes the bytes.
    item->m_ullAssetSize = size + 1;
    item->m_strLastModifyTime = u"2026-01-02 03:04:05";
    // Version and signature differ only in their prefix. For "/a1" they are "v/a1" and "s/a1", so
    // neither can stand in for the other unnoticed.
    item->m_strVersionValue = u"v" + path;
    item->m_strSignature = u"s" + path;
    item->m_strZipPassword = password;
    // This and the file ID get values other than zero although FileKeys has no key for them. If a
    // builder began to send either one, the blob comparison would fail.
    item->m_ullTimeStamp = 99; // not sent
    item->m_dwFileID = 7;      // not sent
    return item;
}

// The counterpart of File: appends the seven keys of one file in the order the builder must write
// them. The index joins the restore point's number and the file's number, so "3_2" is file 2 of
// point 3.
void FileKeys(Bytes& out, const std::string& index, const std::u16string& path, uint64_t size,
              const std::u16string& password)
{
    // Widening char by char is enough here, because the index holds only ASCII digits and an
    // underscore.
    const std::u16string i(index.begin(), index.end());
    Entry(out, u"FILEFULLPATH" + i, Utf16(path));
    Entry(out, u"LASTMODIFYTIME" + i, Utf16(u"2026-01-02 03:04:05"));
    Entry(out, u"VERSIONVALUE" + i, Utf16(u"v" + path));
    Entry(out, u"FILESIZE" + i, Le64(size));
    Entry(out, u"ASSETSIZE" + i, Le64(size + 1));
    Entry(out, u"FILESIGNATURE" + i, Utf16(u"s" + path));
    Entry(out, u"ZIPPASSWORD" + i, Utf16(password));
}

// Three points are numbered 3, 2, 1 from the head, and each point's files count down to 1 as well.
// Point a got /a1 and then /a2, so /a2 is written first as 3_2 and /a1 follows as 3_1.
TEST(TimestampFileList, NumbersRestorePointsFromTheHeadDownAndFilesFromTheLast)
{
    CRestoreBackupData a;
    a.m_ullTimeStamp = 0x1122334455667788ull;
    ASSERT_TRUE(a.AddFile(File(u"/a1", 10, u"pw")));
    ASSERT_TRUE(a.AddFile(File(u"/a2", 20, u""))); // an empty password is still a key
    CRestoreBackupData b;
    b.m_ullTimeStamp = 5;
    ASSERT_TRUE(b.AddFile(File(u"/b1", 30, u"x")));
    // A point without files must still send its time stamp and a file count of 0, otherwise the
    // numbering would have a hole at 1.
    CRestoreBackupData empty;
    empty.m_ullTimeStamp = 6;
    CPointerList points;
    points.AddTail(&a);
    points.AddTail(&b);
    points.AddTail(&empty);

    CPropertyBag list;
    // The expected bytes have no STALE entry, so the builder has to drop whatever the list held
    // before.
    list.SetU32(u"STALE", 1);
    EXPECT_EQ(1, Util_BuildTimestampFileList(points, list));

    Bytes want;
    Entry(want, u"BUSCOUNT", Le32(3));
    Entry(want, u"BUSTIMESTAMP3", Le64(0x1122334455667788ull));
    Entry(want, u"BUSFILECOUNT3", Le32(2));
    FileKeys(want, "3_2", u"/a2", 20, u"");
    FileKeys(want, "3_1", u"/a1", 10, u"pw");
    Entry(want, u"BUSTIMESTAMP2", Le64(5));
    Entry(want, u"BUSFILECOUNT2", Le32(1));
    FileKeys(want, "2_1", u"/b1", 30, u"x");
    Entry(want, u"BUSTIMESTAMP1", Le64(6));
    Entry(want, u"BUSFILECOUNT1", Le32(0));
    EXPECT_EQ(want, BlobOf(list));

    // The list is still full from the first build. With no points only BUSCOUNT 0 may remain,
    // unlike the machine list, where an empty array changes nothing.
    CPointerList none;
    Util_BuildTimestampFileList(none, list);
    Bytes onlyCount;
    Entry(onlyCount, u"BUSCOUNT", Le32(0));
    EXPECT_EQ(onlyCount, BlobOf(list));
}

// Callers can rely on both the exception type and its exact text, odd spelling included. An
// exception of another type is not caught here, and gtest then reports the test as failed.
TEST(TimestampFileList, AMissingRecordBecomesTheAgreedError)
{
    CPointerList points;
    points.AddTail(nullptr);
    CPropertyBag list;
    try {
        Util_BuildTimestampFileList(points, list);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ("exceptione!", e.what());
    }
}

// Each field holds its own position in the key table, apart from the two paths and the speed. Two
// fields of equal width that were swapped would therefore show up as wrong numbers.
TEST(ProgressList, WritesAllThirtyFiveKeysInTheirOrderAndWidths)
{
    CProgressBarData data;
    data.m_dwBackupStatus = 1;
    data.m_dwScanningStatus = 2;
    data.m_dwRestoreStatus = 3;
    data.m_dwScanningCount = 4;
    data.m_ullScanningSize = 5;
    data.m_dwScannedFileCount = 6;
    data.m_dwChangedFileCount = 7;
    data.m_ullBackupTotalSize = 8;
    data.m_ullBackupDoneSize = 9;
    data.m_strCurBackupFilePath = u"/up";
    data.m_ullCurBackupFileSize = 11;
    data.m_ullCurBackupFileDoneSize = 12;
    data.m_dwBackupFileCount = 13;
    data.m_dwBackupCompleteCount = 14;
    data.m_dwBackupStoppedCount = 15;
    data.m_dwBackupFailedCount = 16;
    data.m_ullRestoreTotalSize = 17;
    data.m_ullRestoreDoneSize = 18;
    data.m_ullRestoreCompressedSize = 19;
    data.m_strCurRestoreFilePath = u"/down";
    data.m_ullCurRestoreFileSize = 21;
    data.m_ullCurRestoreFileDoneSize = 22;
    data.m_dwRestoreCompleteCount = 23;
    data.m_dwRestoreStoppedCount = 24;
    data.m_dwRestoreFailedCount = 25;
    data.m_dwRestoreFileCount = 26;
    data.m_dwComputerDeletedFlag = 27;
    data.m_dwNoEnoughSpaceFlag = 28;
    data.m_dwNoPermissionToWriteFlag = 29;
    data.m_dwComputerExpiredFlag = 30;
    // Position 31, but with a bit set above the low 32. Cut to four bytes it would read as 1, so
    // this value proves that the full eight bytes are sent.
    data.m_ullCurrentSpeed = 0x100000001ull;
    data.m_ullRemainingTime = 32;
    data.m_ullBackupDoneZipSize = 33;
    data.m_ullCurBackupZipSize = 34;
    data.m_dwWaitingForServer = 35;

    // Key, width (4, 8, or 0 for a text), in the order the desktop program expects.
    const struct {
        const char16_t* key;
        int width;
    } table[] = {
        {u"CURRENTBACKUPSTATUS", 4},
        {u"CURRENTSCANNINGSTATUS", 4},
        {u"CURRENTRESTORESTATUS", 4},
        {u"TOTALSCANNINGCOUNT", 4},
        {u"TOTALSCANNINGSIZE", 8},
        {u"TOTALSCANCOUNT", 4},
        {u"FILECHANGECOUNT", 4},
        {u"TOTALBANCKUPFILESIZE", 8},
        {u"TOTALBANKUPDONEFILESIZE", 8},
        {u"CURBANKUPFILEPATH", 0},
        {u"CURBANKUPFILESIZE", 8},
        {u"CURBACKUPDONEFILESIZE", 8},
        {u"TOTALBACKUPFILECOUNT", 4},
        {u"TOTALBACKUPCOMPLETEFILECOUNT", 4},
        {u"TOTALBACKUPSTOPPEDFILECOUNT", 4},
        {u"TOTALBACKUPFAILEDFILECOUNT", 4},
        {u"TOTALRESTOREFILESIZE", 8},
        {u"TOTALRESTOREDONEFILESIZE", 8},
        {u"TOTALRESTORECOMPRESSFILESIZE", 8},
        {u"CURRESTOREFILEPATH", 0},
        {u"CURRESTOREFILESIZE", 8},
        {u"CURRESTOREFILEDONESIZE", 8},
        {u"RESTORECOMPLETEFILECOUNT", 4},
        {u"RESTORESTOPFILECOUNT", 4},
        {u"RESTOREFAILEDFILECOUNT", 4},
        {u"TOTALRESTOREFILECOUNT", 4},
        {u"DELETECOMPUTERFLAG", 4},
        {u"NOENOUGHSPACE", 4},
        {u"NOPERMISSIONTOWRITE", 4},
        {u"COMPUTEREXPIRED", 4},
        {u"CURRENTSPEED", 8},
        {u"REMAININGTIME", 8},
        {u"TOTALBACKUPDONEZIPFILESIZE", 8},
        {u"CURBACKUPZIPFILESIZE", 8},
        {u"WAITINGFORSERVER", 4},
    };
    // The loop counts rows from 1 and uses the row number as the expected value. Rows 10 and 20
    // are the texts and row 31 is the large speed. A key inserted into the table shifts every
    // later number, so the field values above must be renumbered with it.
    Bytes want;
    uint64_t value = 1;
    for (const auto& row : table) {
        if (row.width == 4)
            Entry(want, row.key, Le32(static_cast<uint32_t>(value)));
        else if (row.width == 8)
            Entry(want, row.key, Le64(value == 31 ? 0x100000001ull : value));
        else
            Entry(want, row.key, Utf16(value == 10 ? u"/up" : u"/down"));
        ++value;
    }
    CPropertyBag list;
    EXPECT_EQ(1, data.WriteToList(list));
    EXPECT_EQ(want, BlobOf(list));
}

// Unlike the restore points with files, these are numbered upwards from 1 in array order.
TEST(TimestampList, WritesEachRestorePointInArrayOrder)
{
    std::vector<CDBTimeStampInfo> points(2);
    // The initializer order is ID, time, file count, file size, status, while the list writes the
    // status third. The time has only its top bit set, which must come through all eight bytes
    // unchanged.
    points[0] = {1, 0x8000000000000000ull, 3, 4000, 0};
    points[1] = {2, 7, 0, 0, 1};
    CPropertyBag list;
    EXPECT_EQ(1, Util_BuildTimestampList(points, list));
    Bytes want;
    Entry(want, u"VELMOFILEDCOUNT", Le32(2));
    Entry(want, u"TIMESTAMPID1", Le32(1));
    Entry(want, u"TIMESTAMP1", Le64(0x8000000000000000ull));
    Entry(want, u"TIMESTAMPSTATUS1", Le32(0));
    Entry(want, u"VELMOTIMESTAMPFILENUMBER1", Le32(3));
    Entry(want, u"VELMOTIMESTAMPFILESIZE1", Le64(4000));
    Entry(want, u"TIMESTAMPID2", Le32(2));
    Entry(want, u"TIMESTAMP2", Le64(7));
    Entry(want, u"TIMESTAMPSTATUS2", Le32(1));
    Entry(want, u"VELMOTIMESTAMPFILENUMBER2", Le32(0));
    Entry(want, u"VELMOTIMESTAMPFILESIZE2", Le64(0));
    EXPECT_EQ(want, BlobOf(list));
}

// The versions are added as 1, 2, 3 and written as 3, 2, 1, each keeping the number of its place
// in the list. Sizes go out as two four-byte halves instead of one eight-byte value.
TEST(FileVersionList, WritesFromTheLastVersionAndSplitsSizes)
{
    CFileVersionQueryResult v[3];
    for (int k = 0; k < 3; ++k) {
        // Yields "1", "2" or "3". One character is enough only while there are fewer than ten
        // versions.
        const std::u16string n(1, static_cast<char16_t>(u'1' + k));
        // Has no key in the expected bytes, so the comparison fails if it is ever written.
        v[k].m_strBackupSetGUID = u"not sent";
        v[k].m_strFilePath = u"/f" + n;
        v[k].m_strVersionValue = u"ver" + n;
        v[k].m_strLastWriteTime = u"lw" + n;
        v[k].m_strBackupTime = u"bt" + n;
        v[k].m_strSignature = u"sig" + n;
        v[k].m_strZipPassword = u"zp" + n;
        v[k].m_ullFileSize = k;
        v[k].m_ullAssetSize = k;
    }
    // Needs more than 32 bits: 5000000000 is 1 * 4294967296 + 705032704, so the high half is 1 and
    // the low half 705032704. The asset size of this record stays 2.
    v[2].m_ullFileSize = 5000000000ull;
    CPointerList versions;
    for (auto& version : v)
        versions.AddTail(&version);

    CPropertyBag list;
    EXPECT_EQ(1, Util_BuildFileVersionList(versions, list));
    Bytes want;
    Entry(want, u"QUERYRESULTCOUNT", Le32(3));
    // k is the number in the key, while the records are indexed from 0. That is why the expected
    // small sizes are k - 1.
    for (int k = 3; k >= 1; --k) {
        const std::u16string n(1, static_cast<char16_t>(u'0' + k));
        Entry(want, u"BUSFILEPATH" + n, Utf16(u"/f" + n));
        Entry(want, u"BUSVERSION" + n, Utf16(u"ver" + n));
        Entry(want, u"FILELASTWRIETTIME" + n, Utf16(u"lw" + n));
        Entry(want, u"BUSBACKUPTIME" + n, Utf16(u"bt" + n));
        Entry(want, u"FILESIGNATURE" + n, Utf16(u"sig" + n));
        Entry(want, u"ZIPPASSWORD" + n, Utf16(u"zp" + n));
        Entry(want, u"BUSFILESIZELOW" + n, Le32(k == 3 ? 705032704u : uint32_t(k - 1)));
        Entry(want, u"BUSFILESIZEHIGH" + n, Le32(k == 3 ? 1u : 0u));
        Entry(want, u"BUSFILEASSERTSIZELOW" + n, Le32(uint32_t(k - 1)));
        Entry(want, u"BUSFILEASSERTSIZEHIGH" + n, Le32(0));
    }
    EXPECT_EQ(want, BlobOf(list));
}

// An empty array returns with the list untouched, and KEEP survives. A filled array replaces the
// contents, so KEEP is gone from the second blob.
TEST(MachineList, EmptyArrayLeavesTheListAsItWas)
{
    CPropertyBag list;
    list.SetU32(u"KEEP", 9);
    const Bytes before = BlobOf(list);
    Util_BuildMachineList({}, list);
    EXPECT_EQ(before, BlobOf(list));

    // The record gives the name first and the GUID second, but the list carries the GUID key
    // before the name key.
    Util_BuildMachineList({{u"Desk", u"{G1}"}}, list);
    Bytes want;
    Entry(want, u"VELMOFILEDCOUNT", Le32(1));
    Entry(want, u"VELMOMACHINEGUID1", Utf16(u"{G1}"));
    Entry(want, u"VELMOMACHINENAME1", Utf16(u"Desk"));
    EXPECT_EQ(want, BlobOf(list));
}

// A folder list as the desktop program sends it, built from the key layout.
Bytes HandMadeFolderList()
{
    // Folder 1 has two subfolders and no unchecked files, folder 2 the reverse, so both nested
    // lists are seen filled and empty. The entry order matters, because the builder must later
    // reproduce these bytes exactly.
    Bytes blob;
    Entry(blob, u"VELMOFOLDERCOUNT", Le32(2));
    Entry(blob, u"VELMOFOLDERNAME1", Utf16(u"Docs"));
    Entry(blob, u"VELMOFOLDERGUID1", Utf16(u"{A-1}"));
    Entry(blob, u"VELMOFOLDERPATH1", Utf16(u"/home/u/Docs"));
    Entry(blob, u"VELMOFOLDERCHECKFLAG1", Le32(2));
    Entry(blob, u"VELMOSUBFOLDERCOUNT1", Le32(2));
    Entry(blob, u"VELMOFOLDERFILEMONITORFLAG1", Le32(1));
    Entry(blob, u"VELMOFOLDERFILECOUNT1", Le32(12));
    // This is 2 to the power of 32, whose low four bytes are all zero. A size read or written with
    // only 32 bits would turn into 0.
    Entry(blob, u"VELMOFOLDERFILESIZE1", Le64(4294967296ull));
    // Nested entries are numbered folder first, then subfolder. They stand in path order here
    // because the records keep subfolders in a map sorted by path, and the builder would otherwise
    // write them back in another order.
    Entry(blob, u"VELMOSUBFOLDERPATH1_1", Utf16(u"/home/u/Docs/A"));
    Entry(blob, u"VELMOSUBFOLDERCHECKFLAG1_1", Le32(0));
    Entry(blob, u"VELMOSUBFOLDERPATH1_2", Utf16(u"/home/u/Docs/B"));
    Entry(blob, u"VELMOSUBFOLDERCHECKFLAG1_2", Le32(1));
    Entry(blob, u"VELMOFOLDERUNCHECKFILESCOUNT1", Le32(0));
    Entry(blob, u"VELMOFOLDERNAME2", Utf16(u"Pics"));
    // An empty text keeps its key; leaving it out would break the byte-for-byte comparison.
    Entry(blob, u"VELMOFOLDERGUID2", Utf16(u""));
    Entry(blob, u"VELMOFOLDERPATH2", Utf16(u"/p"));
    Entry(blob, u"VELMOFOLDERCHECKFLAG2", Le32(1));
    Entry(blob, u"VELMOSUBFOLDERCOUNT2", Le32(0));
    Entry(blob, u"VELMOFOLDERFILEMONITORFLAG2", Le32(0));
    Entry(blob, u"VELMOFOLDERFILECOUNT2", Le32(1));
    Entry(blob, u"VELMOFOLDERFILESIZE2", Le64(3));
    Entry(blob, u"VELMOFOLDERUNCHECKFILESCOUNT2", Le32(1));
    Entry(blob, u"VELMOFOLDERFILELIST2_1", Utf16(u"/p/x.jpg"));
    return blob;
}

// Reads the hand-made list, checks the records, then writes them back and expects the very same
// bytes. Together the two halves tie the reader and the builder to one layout.
TEST(FolderList, HandMadeListReadsIntoRecordsAndWritesBackIdentically)
{
    const Bytes blob = HandMadeFolderList();
    std::vector<CBackupFolderInfo> folders(5); // emptied by the reader
    Util_ParseFolderList(folders, BagOf(blob));

    ASSERT_EQ(2u, folders.size());
    CBackupFolderInfo docs;
    docs.m_strName = u"Docs";
    docs.m_strGUID = u"{A-1}";
    docs.m_strFolderPath = u"/home/u/Docs";
    docs.m_dwCheckFlag = 2;
    docs.m_dwAutoMonitorFlag = 1;
    docs.m_dwFileCount = 12;
    docs.m_ullFileSize = 4294967296ull;
    // Subfolder path mapped to its check flag.
    docs.m_subfolders = {{u"/home/u/Docs/A", 0}, {u"/home/u/Docs/B", 1}};
    EXPECT_EQ(docs, folders[0]);
    EXPECT_EQ(std::set<std::u16string>{u"/p/x.jpg"}, folders[1].m_unCheckFiles);
    EXPECT_TRUE(folders[1].m_subfolders.empty());

    // Both fields are changed after reading, yet the blob must still equal the original. The
    // filter rule therefore never travels in a folder list.
    folders[0].m_strFilterRule = u"not carried";
    folders[0].m_dwFilterRuleFlag = 3;
    CPropertyBag list;
    Util_BuildFolderList(folders, list);
    EXPECT_EQ(blob, BlobOf(list));
}

// A folder counts even when its keys are missing; its fields then stay empty. This differs from
// the machine and time stamp readers, which stop at the first incomplete entry.
TEST(FolderList, ReaderCopesWithListsThatAreNotComplete)
{
    struct Case {
        const char* what;
        Bytes blob;
        size_t folders;
        std::map<std::u16string, uint32_t> subfolders;
        std::u16string path;
    };
    // The same path comes twice, with flag 0 and then flag 1. One subfolder with flag 0 must
    // remain.
    Bytes repeated;
    Entry(repeated, u"VELMOFOLDERCOUNT", Le32(1));
    Entry(repeated, u"VELMOFOLDERPATH1", Utf16(u"/d"));
    Entry(repeated, u"VELMOSUBFOLDERCOUNT1", Le32(2));
    Entry(repeated, u"VELMOSUBFOLDERPATH1_1", Utf16(u"/d/a"));
    Entry(repeated, u"VELMOSUBFOLDERCHECKFLAG1_1", Le32(0));
    Entry(repeated, u"VELMOSUBFOLDERPATH1_2", Utf16(u"/d/a"));
    Entry(repeated, u"VELMOSUBFOLDERCHECKFLAG1_2", Le32(1));
    Bytes noCount;
    Entry(noCount, u"VELMOFOLDERPATH1", Utf16(u"/d"));
    // Both counts claim 4294967295 items, but the bag holds two entries, so two folders without
    // paths come out. Without that limit the reader would loop and allocate billions of times.
    Bytes forged;
    Entry(forged, u"VELMOFOLDERCOUNT", Le32(0xFFFFFFFF));
    Entry(forged, u"VELMOSUBFOLDERCOUNT1", Le32(0xFFFFFFFF));
    Bytes shortValues;
    Entry(shortValues, u"VELMOFOLDERCOUNT", Le32(1));
    // Nine bytes: "/d", a zero unit, then "x" and half a unit. The text must end at the zero, so
    // neither the tail nor the odd last byte may reach the path.
    Entry(shortValues, u"VELMOFOLDERPATH1", Bytes{'/', 0, 'd', 0, 0, 0, 'x', 0, 'y'});
    Entry(shortValues, u"VELMOSUBFOLDERCOUNT1", Bytes{1, 0});
    Bytes shortCount;
    Entry(shortCount, u"VELMOFOLDERCOUNT", Bytes{1, 0, 0});

    const Case cases[] = {
        {"a repeated subfolder path keeps its first flag", repeated, 1, {{u"/d/a", 0}}, u"/d"},
        {"no folder count gives no folders", noCount, 0, {}, u""},
        {"counts are cut to the entries present", forged, 2, {}, u""},
        {"a text ends at its first zero unit; a short number is missing",
         shortValues,
         1,
         {},
         u"/d"},
        {"a count shorter than four bytes is missing", shortCount, 0, {}, u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<CBackupFolderInfo> folders;
        Util_ParseFolderList(folders, BagOf(c.blob));
        ASSERT_EQ(c.folders, folders.size());
        // Subfolders and path are compared for the first folder only, and indexing an empty vector
        // would be undefined.
        if (c.folders != 0) {
            EXPECT_EQ(c.subfolders, folders[0].m_subfolders);
            EXPECT_EQ(c.path, folders[0].m_strFolderPath);
        }
    }
}

// The desktop's readers take lists built from the key layout by hand.
TEST(MachineList, ReaderTakesEveryWholeEntryAndStopsAtAGap)
{
    Bytes two;
    Entry(two, u"VELMOFILEDCOUNT", Le32(2));
    Entry(two, u"VELMOMACHINEGUID1", Utf16(u"{G1}"));
    Entry(two, u"VELMOMACHINENAME1", Utf16(u"Desk"));
    Entry(two, u"VELMOMACHINEGUID2", Utf16(u"{G2}"));
    Entry(two, u"VELMOMACHINENAME2", Utf16(u"Laptop"));
    Bytes forged;
    Entry(forged, u"VELMOFILEDCOUNT", Le32(0xFFFFFFFF));
    Entry(forged, u"VELMOMACHINEGUID1", Utf16(u"{G1}"));
    Entry(forged, u"VELMOMACHINENAME1", Utf16(u"Desk"));
    // Machine 2 has no name. Machine 3 is complete but comes after the gap, so only machine 1 may
    // be returned.
    Bytes gap;
    Entry(gap, u"VELMOFILEDCOUNT", Le32(3));
    Entry(gap, u"VELMOMACHINEGUID1", Utf16(u"{G1}"));
    Entry(gap, u"VELMOMACHINENAME1", Utf16(u"Desk"));
    Entry(gap, u"VELMOMACHINEGUID2", Utf16(u"{G2}"));
    Entry(gap, u"VELMOMACHINEGUID3", Utf16(u"{G3}"));
    Entry(gap, u"VELMOMACHINENAME3", Utf16(u"Third"));

    struct Case {
        const char* what;
        Bytes blob;
        std::vector<std::u16string> names;
    };
    const Case cases[] = {
        {"two machines in list order", two, {u"Desk", u"Laptop"}},
        {"a forged count is cut to the entries present", forged, {u"Desk"}},
        {"a missing name ends the list", gap, {u"Desk"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts with a leftover machine. Its name is in none of the expected lists, so the reader
        // has to empty the array first.
        std::vector<CMachineInfo> machines{{u"old", u"old"}};
        Util_ParseMachineList(BagOf(c.blob), machines);
        std::vector<std::u16string> names;
        for (const CMachineInfo& m : machines)
            names.push_back(m.m_strMachineName);
        EXPECT_EQ(c.names, names);
    }
    // The table compares names only; this second read checks that the GUIDs land in their own
    // field.
    std::vector<CMachineInfo> machines;
    Util_ParseMachineList(BagOf(two), machines);
    EXPECT_EQ(u"{G2}", machines.at(1).m_strMachineGUID);
}

TEST(TimestampList, ReaderTakesEveryWholeEntryAndStopsAtAGap)
{
    // Writes the five keys of one time stamp. File number and size are derived from ID and time,
    // which lets the checks below predict them: ID 7 gives 70 files. Without withSize the last key
    // is left out and the entry is incomplete.
    auto point = [](Bytes& out, int i, uint32_t id, uint64_t time, uint32_t status, bool withSize) {
        const std::string n = std::to_string(i);
        const std::u16string k(n.begin(), n.end());
        Entry(out, u"TIMESTAMPID" + k, Le32(id));
        Entry(out, u"TIMESTAMP" + k, Le64(time));
        Entry(out, u"TIMESTAMPSTATUS" + k, Le32(status));
        Entry(out, u"VELMOTIMESTAMPFILENUMBER" + k, Le32(id * 10));
        if (withSize)
            Entry(out, u"VELMOTIMESTAMPFILESIZE" + k, Le64(time + 1));
    };
    Bytes blob;
    Entry(blob, u"VELMOFILEDCOUNT", Le32(3));
    point(blob, 1, 7, 0x1122334455667788ull, 0, true);
    point(blob, 2, 8, 1700000000, 3, true);
    point(blob, 3, 9, 5, 0, false);

    // Begins with four blank records, so a result of two also shows that the old ones were
    // removed.
    std::vector<CDBTimeStampInfo> points(4);
    Util_ParseTimestampList(points, BagOf(blob));
    ASSERT_EQ(2u, points.size());
    EXPECT_EQ(7u, points[0].m_dwTimeStampID);
    EXPECT_EQ(0x1122334455667788ull, points[0].m_ullTimeStamp);
    EXPECT_EQ(70u, points[0].m_dwFileNumber);
    EXPECT_EQ(0x1122334455667789ull, points[0].m_ullFileSize);
    EXPECT_EQ(3u, points[1].m_dwStatus);

    Bytes forged;
    Entry(forged, u"VELMOFILEDCOUNT", Le32(0x7FFFFFFF));
    point(forged, 1, 1, 1, 0, true);
    // Reuses the vector that still holds two points. The count promises far more, but entry 2 is
    // missing, so exactly one point remains.
    Util_ParseTimestampList(points, BagOf(forged));
    EXPECT_EQ(1u, points.size());
}

// Mirrors the builder's numbering: point 2 becomes the first record and file 2_2 the head of its
// list, so reading restores the order in which the builder walked them.
TEST(TimestampFileList, ReaderTakesPointsAndFilesFromTheHighestNumberDown)
{
    Bytes blob;
    Entry(blob, u"BUSCOUNT", Le32(2));
    Entry(blob, u"BUSTIMESTAMP2", Le64(0x1122334455667788ull));
    Entry(blob, u"BUSFILECOUNT2", Le32(2));
    FileKeys(blob, "2_2", u"/a2", 20, u"");
    // 6442450944 bytes, beyond 32 bits, so a shortened file or asset size would be noticed.
    FileKeys(blob, "2_1", u"/a1", 6ull << 30, u"pw");
    Entry(blob, u"BUSTIMESTAMP1", Le64(5));
    Entry(blob, u"BUSFILECOUNT1", Le32(1));
    FileKeys(blob, "1_1", u"C:\\b1", 30, u"x");

    std::vector<std::unique_ptr<CRestoreBackupData>> points;
    Util_ParseTimestampFileList(BagOf(blob), points);
    ASSERT_EQ(2u, points.size());
    EXPECT_EQ(0x1122334455667788ull, points[0]->m_ullTimeStamp);
    ASSERT_EQ(2u, points[0]->Files().Count());
    // The same list type also carries restore points and versions, so the cast has to name the
    // record type that is really stored.
    const auto* first = static_cast<const CRestoreBackupFileItem*>(points[0]->Files().Head()->item);
    EXPECT_EQ(u"/a2", first->m_strFullPath);
    const auto* second =
        static_cast<const CRestoreBackupFileItem*>(points[0]->Files().Tail()->item);
    EXPECT_EQ(u"/a1", second->m_strFullPath);
    EXPECT_EQ(6ull << 30, second->m_ullFileSize);
    EXPECT_EQ((6ull << 30) + 1, second->m_ullAssetSize);
    EXPECT_EQ(u"pw", second->m_strZipPassword);
    EXPECT_EQ(u"s/a1", second->m_strSignature);
    EXPECT_EQ(u"v/a1", second->m_strVersionValue);
    EXPECT_EQ(u"2026-01-02 03:04:05", second->m_strLastModifyTime);
    EXPECT_EQ(5u, points[1]->m_ullTimeStamp);
}

// Because reading runs from the highest number down, an oversized count does harm differently than
// in the lists read upwards: the gap comes first and hides the real entries below it.
TEST(TimestampFileList, ReaderBoundsForgedCountsAndStopsAtAGap)
{
    // Ten entries in all, so the count is cut to 10. BUSTIMESTAMP10 does not exist, and reading
    // ends before point 1 is reached.
    Bytes forged;
    Entry(forged, u"BUSCOUNT", Le32(0xFFFFFFFF));
    Entry(forged, u"BUSTIMESTAMP1", Le64(1));
    Entry(forged, u"BUSFILECOUNT1", Le32(1));
    FileKeys(forged, "1_1", u"/f", 1, u"");
    // Here the file count is cut to 10 and file 1_10 is missing. The point itself was already
    // read, so it stays, with no files.
    Bytes forgedFiles;
    Entry(forgedFiles, u"BUSCOUNT", Le32(1));
    Entry(forgedFiles, u"BUSTIMESTAMP1", Le64(1));
    Entry(forgedFiles, u"BUSFILECOUNT1", Le32(0xFFFFFFFF));
    FileKeys(forgedFiles, "1_1", u"/f", 1, u"");
    // File 2_1 has only its path. Point 2 keeps file 2_2, and point 1 is not read at all although
    // its own keys are complete.
    Bytes gap;
    Entry(gap, u"BUSCOUNT", Le32(2));
    Entry(gap, u"BUSTIMESTAMP2", Le64(2));
    Entry(gap, u"BUSFILECOUNT2", Le32(2));
    FileKeys(gap, "2_2", u"/kept", 1, u"");
    Entry(gap, u"FILEFULLPATH2_1", Utf16(u"/cut"));
    Entry(gap, u"BUSTIMESTAMP1", Le64(1));
    Entry(gap, u"BUSFILECOUNT1", Le32(0));

    struct Case {
        const char* what;
        Bytes blob;
        size_t points;
        size_t filesOfFirst;
    };
    const Case cases[] = {
        // A count is cut to the entries present; reading from the top, the first number
        // past the real ones is missing and ends the list.
        {"a forged restore-point count", forged, 0, 0},
        {"a forged file count", forgedFiles, 1, 0},
        {"a file missing a key ends the reader after the files before it", gap, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const CPropertyBag list = BagOf(c.blob);
        std::vector<std::unique_ptr<CRestoreBackupData>> points;
        Util_ParseTimestampFileList(list, points);
        ASSERT_EQ(c.points, points.size());
        if (!points.empty()) {
            EXPECT_EQ(c.filesOfFirst, points[0]->Files().Count());
        }
    }
}

} // namespace
