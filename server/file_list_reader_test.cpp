// The file-list document reader, over documents written by hand.

#include "server/file_list_reader.h"

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace
{

class FileListReaderTest : public ::testing::Test
{
  protected:
    // The expected time is a count of seconds in UTC, so the zone is pinned before each test. The
    // tzset call makes the C library take up the new TZ value.
    void SetUp() override
    {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
};

// One file element with the given children, in the given order.
std::u16string Document(const std::u16string& files)
{
    // The argument is placed as it stands inside file-list, so it holds whole file elements: none,
    // one or several.
    return u"<?xml version='1.0'?>\r\n<files>\r\n<file-list>\r\n" + files +
           u"</file-list>\r\n</files>\r\n";
}

// Children stand in the order the reader looks for them. The values also cover escaped characters
// (&amp; and &lt;), a non-ASCII letter and a size above 4294967295, which would not fit in 32
// bits.
const std::u16string kWholeFile =
    u"<file>\r\n"
    u"<version-value>7</version-value>\r\n"
    u"<filefullpath>/home/ann/R&amp;D/caf\u00e9.txt</filefullpath>\r\n"
    u"<folder>F1</folder>\r\n"
    u"<lastmodifytime>2026-01-02 03:04:05</lastmodifytime>\r\n"
    u"<backupfilesize>5000000000</backupfilesize>\r\n"
    u"<assetsize>4096</assetsize>\r\n"
    u"<signature>d41d8cd98f00b204e9800998ecf8427e</signature>\r\n"
    u"<zip-passwd>p&lt;w</zip-passwd>\r\n"
    u"</file>\r\n";

TEST_F(FileListReaderTest, ReadsEveryFieldOfEveryFileInOrder)
{
    std::vector<std::unique_ptr<CFileItem>> items;
    ASSERT_TRUE(Util_ParseFileListXml(
        Document(kWholeFile + u"<file><filefullpath>/b</filefullpath></file>"), items));
    // Stops the test here on a wrong count, since items[0] and items[1] are used below.
    ASSERT_EQ(items.size(), 2u);
    const CFileItem& file = *items[0];
    EXPECT_EQ(file.m_strVersionValue, u"7");
    EXPECT_EQ(file.m_strFileFullPath, u"\\home\\ann\\R&D\\caf\u00e9.txt");
    EXPECT_EQ(file.m_strFolderId, u"F1");
    // 2026-01-02 00:00:00 UTC is 1767312000; adding 03:04:05, which is 11045 seconds, gives
    // 1767323045.
    EXPECT_EQ(file.m_lastModifyTime, 1767323045u);
    EXPECT_EQ(file.m_backupFileSize, 5000000000u);
    EXPECT_EQ(file.m_assetSize, 4096u);
    EXPECT_EQ(file.m_strSignature, u"d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(file.m_strZipPassword, u"p<w");
    EXPECT_EQ(items[1]->m_strFileFullPath, u"\\b");
}

TEST_F(FileListReaderTest, DocumentsAndWhatTheyGive)
{
    // The path, time, size and signature describe the first file only, and are not compared when
    // the expected count is 0.
    struct Case {
        const char* what;
        std::u16string text;
        bool result;
        size_t files;
        std::u16string path;
        uint64_t time;
        uint64_t size;
        std::u16string signature;
    };
    // In the first case the signature precedes the path. The reader matches the path, then the
    // size, and looks for a signature only after that, so the field stays empty while the size is
    // 9.
    const std::vector<Case> cases = {
        {"children out of order keep only those found in order",
         Document(u"<file><signature>S</signature><filefullpath>/a</filefullpath>"
                  u"<backupfilesize>9</backupfilesize></file>"),
         true, 1, u"\\a", 0, 9, u""},
        {"an empty path is one backslash", Document(u"<file><filefullpath></filefullpath></file>"),
         true, 1, u"\\", 0, 0, u""},
        {"a file-list without files", Document(u""), true, 0, u"", 0, 0, u""},
        {"a month of 13 is no time",
         Document(u"<file><lastmodifytime>2026-13-01 00:00:00</lastmodifytime>"
                  u"<backupfilesize>1</backupfilesize></file>"),
         true, 1, u"", 0, 1, u""},
        {"a time of words is no time",
         Document(u"<file><lastmodifytime>yesterday</lastmodifytime></file>"), true, 1, u"", 0, 0,
         u""},
        {"a size past 64 bits is 0",
         Document(u"<file><backupfilesize>99999999999999999999999</backupfilesize></file>"), true,
         1, u"", 0, 0, u""},
        {"the largest size is kept",
         Document(u"<file><backupfilesize>18446744073709551615</backupfilesize></file>"), true, 1,
         u"", 0, 18446744073709551615u, u""},
        {"a negative size is 0", Document(u"<file><backupfilesize>-5</backupfilesize></file>"),
         true, 1, u"", 0, 0, u""},
        {"no file-list", u"<files><other/></files>", false, 0, u"", 0, 0, u""},
        {"another root", u"<qvp><file-list><file/></file-list></qvp>", false, 0, u"", 0, 0, u""},
        {"not XML", u"<files><file-list>", false, 0, u"", 0, 0, u""},
        {"empty text", u"", false, 0, u"", 0, 0, u""},
    };
    for (const Case& c : cases) {
        // A fresh list for each case, because the reader appends and earlier files would upset the
        // count.
        std::vector<std::unique_ptr<CFileItem>> items;
        EXPECT_EQ(Util_ParseFileListXml(c.text, items), c.result) << c.what;
        // A wrong count ends the whole test, leaving later cases unrun, but it keeps items[0] from
        // being read in an empty list.
        ASSERT_EQ(items.size(), c.files) << c.what;
        if (c.files == 0)
            continue;
        EXPECT_EQ(items[0]->m_strFileFullPath, c.path) << c.what;
        EXPECT_EQ(items[0]->m_lastModifyTime, c.time) << c.what;
        EXPECT_EQ(items[0]->m_backupFileSize, c.size) << c.what;
        EXPECT_EQ(items[0]->m_strSignature, c.signature) << c.what;
    }
}

TEST_F(FileListReaderTest, AppendsToWhatTheListHolds)
{
    std::vector<std::unique_ptr<CFileItem>> items;
    // One blank record is already in the list, so reading a single file must bring the size to 2;
    // a reader that cleared the list first would give 1.
    items.push_back(std::make_unique<CFileItem>());
    ASSERT_TRUE(Util_ParseFileListXml(Document(kWholeFile), items));
    EXPECT_EQ(items.size(), 2u);
}

} // namespace
