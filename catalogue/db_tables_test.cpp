/*
 * Pins the stored form of the database rows. The writing tests fill an info struct, convert it to
 * a list and compare the serialized bytes with entries built by hand, so a changed key, width or
 * column order fails. The reading tests go the other way, partly from handmade blobs with short,
 * odd or missing values, and check both the struct and the cells.
 */
#include "catalogue/db_tables.h"

#include "catalogue/test_bytes.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace
{

using namespace testbytes;

Bytes U32(uint32_t v)
{
    return Le32(v);
}

Bytes Serialized(CPropertyBag& bag)
{
    EXPECT_TRUE(bag.Serialize());
    const uint8_t* blob = bag.GetBlob();
    // A missing blob becomes an empty result, so the caller's comparison fails instead of reading
    // through null.
    return blob ? Bytes(blob, blob + bag.GetTotalSize()) : Bytes();
}

CDBFileInfo SampleFile()
{
    // No field keeps its default, so a column dropped in either direction shows up in the
    // comparison.
    CDBFileInfo file;
    file.m_dwFileID = 7;
    // The two halves differ, which exposes swapped or truncated words: the stored bytes are
    // 2,0,0,0,1,0,0,0.
    file.m_ullTimeStamp = (uint64_t{1} << 32) | 2;
    file.m_strFolderKey = u"F1";
    file.m_strFullPath = u"C:\\docs\\a.txt";
    file.m_strZipPassword = u"pw";
    file.m_ullFileSize = 5000;
    file.m_ullLastModifyTime = 0x1122334455667788ull;
    file.m_strSignature = u"d41d8cd98f00b204e9800998ecf8427e";
    file.m_strVersionValue = u"3";
    file.m_ullAssetSize = 6000;
    return file;
}

TEST(DbTables, FilesRecordBytesInKeyOrder)
{
    CDBFileInfo file = SampleFile();
    CDBFileRecord row;
    row.SetInfo(&file);
    CPropertyBag list;
    ASSERT_TRUE(row.ConvertTo(list));

    Bytes expected;
    Entry(expected, u"FILEID", U32(7));
    Entry(expected, u"TIMESTAMP", {2, 0, 0, 0, 1, 0, 0, 0});
    Entry(expected, u"FOLDERTEMPID", Utf16(u"F1"));
    Entry(expected, u"FILEFULLPATH", Utf16(u"C:\\docs\\a.txt"));
    Entry(expected, u"ZIPPASSWORD", Utf16(u"pw"));
    Entry(expected, u"FILESIZE", Le64(5000));
    Entry(expected, u"LASTMODIFYTIME", Le64(0x1122334455667788ull));
    Entry(expected, u"FILESIGNATURE", Utf16(u"d41d8cd98f00b204e9800998ecf8427e"));
    Entry(expected, u"VERSIONVALUE", Utf16(u"3"));
    Entry(expected, u"ASSETSIZE", Le64(6000));
    EXPECT_EQ(Serialized(list), expected);

    CDBFileRecord back;
    ASSERT_TRUE(back.ConvertFrom(list));
    ASSERT_NE(back.GetInfo(), nullptr);
    // Compares all fields through the struct's defaulted operator==, so a field added later is
    // covered too.
    EXPECT_EQ(*back.GetInfo(), file);
    // The zip password sits in cell 7, not in the cell of its key position.
    EXPECT_EQ(GetTextCell(back, CDBFileRecord::kZipPassword), u"pw");
    // Index 4 is written as a number to pin the layout: the fifth key is the zip password, but the
    // fifth cell is the file size.
    EXPECT_EQ(back.GetAt(4), CByteBuffer(Le64(5000).data(), 8)); // file size
    // Taking the record moves ownership out, after which the row reports none.
    std::unique_ptr<CDBFileInfo> owned = back.TakeInfo();
    EXPECT_NE(owned, nullptr);
    EXPECT_EQ(back.GetInfo(), nullptr);
}

TEST(DbTables, AllBackupRecordWithEmptyPath)
{
    CDBBackUpFileInfo info;
    info.m_dwBackupFileID = 3;
    info.m_strZipPassword = u"zp";
    CDBBackUpFileRecord row;
    row.SetInfo(&info);
    CPropertyBag list;
    ASSERT_TRUE(row.ConvertTo(list));

    Bytes expected;
    Entry(expected, u"BACKUPFILEID", U32(3));
    // An empty text still gets an entry, with a value of no bytes; it is not left out of the
    // record.
    Entry(expected, u"FILEFULLPATH", {});
    Entry(expected, u"FILESIZE", Le64(0));
    Entry(expected, u"LASTMODIFYTIME", Le64(0));
    Entry(expected, u"FILESIGNATURE", {});
    Entry(expected, u"ZIPPASSWORD", Utf16(u"zp"));
    Entry(expected, u"VERSIONVALUE", {});
    Entry(expected, u"ASSETSIZE", Le64(0));
    EXPECT_EQ(Serialized(list), expected);

    CDBBackUpFileRecord back;
    back.Reset();
    ASSERT_TRUE(back.ConvertFrom(list));
    EXPECT_EQ(back.GetPath(), u"");
    EXPECT_EQ(back.GetInfo()->m_strZipPassword, u"zp");
    EXPECT_EQ(back.GetInfo()->m_dwBackupFileID, 3u);
}

TEST(DbTables, ReadingToleratesShortAndOddValues)
{
    Bytes blob;
    Entry(blob, u"BACKUPFILEID", {1, 2}); // too short for a u32: stays 0
    // The size comes before the path here, unlike the table order, as columns are found by key.
    Entry(blob, u"FILESIZE", Le64(9));
    Entry(blob, u"FILEFULLPATH", {'a', 0, 0, 0, 'b', 0, 'c'}); // embedded NUL, odd byte
    CPropertyBag list;
    ASSERT_TRUE(list.ParseBuffer(blob.data(), blob.size()));
    CDBBackUpFileRecord row;
    row.Reset();
    ASSERT_TRUE(row.ConvertFrom(list));
    EXPECT_EQ(row.GetInfo()->m_dwBackupFileID, 0u);
    EXPECT_EQ(row.GetInfo()->m_ullFileSize, 9u);
    EXPECT_EQ(row.GetInfo()->m_strFullPath, u"a");
    // The cell is filled from the already shortened text, so it agrees with the struct.
    EXPECT_EQ(row.GetPath(), u"a");
    EXPECT_EQ(row.GetInfo()->m_strSignature, u""); // missing key
}

TEST(DbTables, TimestampWithoutStatusFillsEveryCell)
{
    Bytes blob;
    Entry(blob, u"TIMESTAMPID", U32(4));
    Entry(blob, u"TIMESTAMP", Le64(1700000000));
    CPropertyBag list;
    ASSERT_TRUE(list.ParseBuffer(blob.data(), blob.size()));
    // No Reset beforehand: the conversion itself has to fill the cells of the three missing
    // columns.
    CTimeStampRecord row;
    ASSERT_TRUE(row.ConvertFrom(list));
    EXPECT_EQ(row.GetInfo()->m_dwStatus, 0u);
    EXPECT_EQ(row.GetInfo()->m_dwTimeStampID, 4u);
    CByteBuffer status = row.GetAt(CTimeStampRecord::kStatus);
    EXPECT_EQ(status, CByteBuffer(Bytes(4, 0).data(), 4));
    EXPECT_EQ(row.GetAt(CTimeStampRecord::kFileSize).GetLength(), 8u);

    // Works on a copy, so the row's record stays intact. The record's own Reset clears the id and
    // time stamp but keeps the file number.
    CDBTimeStampInfo point = *row.GetInfo();
    point.m_dwFileNumber = 12;
    point.Reset();
    EXPECT_EQ(point.m_dwTimeStampID, 0u);
    EXPECT_EQ(point.m_ullTimeStamp, 0u);
    EXPECT_EQ(point.m_dwFileNumber, 12u);
}

TEST(DbTables, ReusedListKeepsOneEntryPerKey)
{
    // The initializers follow the struct's order, where the status is last: id 9, stamp 900, 8
    // files, 800 bytes, status 1. In the record the status comes third.
    CDBTimeStampInfo first{1, 100, 2, 300, 0};
    CDBTimeStampInfo second{9, 900, 8, 800, 1};
    CTimeStampRecord row;
    CPropertyBag list;
    row.SetInfo(&first);
    ASSERT_TRUE(row.ConvertTo(list));
    row.SetInfo(&second);
    // The second conversion must overwrite the values in place; if it appended, the list would
    // hold ten entries instead of five.
    ASSERT_TRUE(row.ConvertTo(list));

    Bytes expected;
    Entry(expected, u"TIMESTAMPID", U32(9));
    Entry(expected, u"TIMESTAMP", Le64(900));
    Entry(expected, u"TIMESTAMPSTATUS", U32(1));
    Entry(expected, u"VELMOTIMESTAMPFILENUMBER", U32(8));
    Entry(expected, u"VELMOTIMESTAMPFILESIZE", Le64(800));
    EXPECT_EQ(Serialized(list), expected);
}

TEST(DbTables, FolderRecordAndRowsWithoutRecord)
{
    CDBFolderInfo folder{5, 77, u"k", u"/p", 3, 44};
    CDBFolderRecord row;
    CPropertyBag list;
    // A row without a record counts as success, so true alone does not prove that columns were
    // written.
    EXPECT_TRUE(row.ConvertTo(list)); // no record: nothing set
    EXPECT_EQ(list.GetCount(), 0u);
    row.SetInfo(&folder);
    ASSERT_TRUE(row.ConvertTo(list));
    Bytes expected;
    Entry(expected, u"FOLDERID", U32(5));
    Entry(expected, u"TIMESTAMP", Le64(77));
    Entry(expected, u"FOLDERTEMPID", Utf16(u"k"));
    Entry(expected, u"FOLDERPATH", Utf16(u"/p"));
    Entry(expected, u"FOLDERFILENUMBER", U32(3));
    Entry(expected, u"FOLDERFILESIZE", Le64(44));
    EXPECT_EQ(Serialized(list), expected);
}

TEST(DbTables, TableNames)
{
    // Braces, hyphen and mixed case check that the GUID is passed through unchanged.
    const std::u16string guid = u"{0A1B-c2}";
    EXPECT_EQ(TimestampTableName(guid), u"timestamp_{0A1B-c2}_table");
    EXPECT_EQ(FolderTableName(guid), u"folder_{0A1B-c2}_table");
    EXPECT_EQ(FilesTableName(guid), u"files_{0A1B-c2}_table");
    EXPECT_EQ(std::u16string(kAllBackupTableName), u"ALLBACKUP");
}

} // namespace
