/*
 * Runs source paths, destinations and the one-folder flag through the path builder and compares
 * the resulting texts. One test walks a table of accepted and refused paths; the other calls the
 * temporary-name function directly. The table checks only the form of the hash part, and the
 * second test pins its value for one path.
 */
#include "operations/restore_paths.h"

#include <gtest/gtest.h>

#include "platform/utf16.h"

namespace
{

using velmo::platform::ToUtf8;

TEST(RestorePathsTest, TargetAndTemporaryPaths)
{
    struct Case {
        std::u16string source;
        std::u16string destination;
        bool oneFolder;
        std::string target; // empty: refused
        // The temporary path up to and including the dot before the hash; not looked at in refused
        // rows.
        std::string tempPrefix;
    };
    const std::vector<Case> cases = {
        {u"/home/u/a/report.txt", u"", false, "/home/u/a/report.txt", "/home/u/a/report_txt."},
        {u"/home/u/a/report.txt", u"/r", false, "/r/home/u/a/report.txt",
         "/r/home/u/a/report_txt."},
        {u"/home/u/a/report.txt", u"/r/", false, "/r/home/u/a/report.txt",
         "/r/home/u/a/report_txt."},
        {u"/home/u/a/report.txt", u"/r//", false, "/r/home/u/a/report.txt",
         "/r/home/u/a/report_txt."},
        {u"C:\\Users\\Docs\\report.txt", u"/r", false, "/r/C/Users/Docs/report.txt",
         "/r/C/Users/Docs/report_txt."},
        {u"C:/Users/Docs/report.txt", u"/r/", false, "/r/C/Users/Docs/report.txt",
         "/r/C/Users/Docs/report_txt."},
        {u"C:\\Users\\report.txt", u"/r", true, "/r/_Velmo/C/Users/report.txt",
         "/r/_Velmo/C/Users/report_txt."},
        {u"/home/u/archive.tar.gz", u"/r", false, "/r/home/u/archive.tar.gz",
         "/r/home/u/archive.tar_gz."},
        {u"/home/u/README", u"", false, "/home/u/README", "/home/u/README_."},
        {u"/report.txt", u"", false, "/report.txt", "/report_txt."},
        {u"/report.txt", u"/", false, "/report.txt", "/report_txt."},
        // Refused.
        {u"C:\\Users\\report.txt", u"", false, "", ""},
        {u"/home/u/../etc/passwd", u"/r", false, "", ""},
        {u"/home/u/../etc/passwd", u"", false, "", ""},
        {u"/home//u/report.txt", u"/r", false, "", ""},
        {u"/home/u/./report.txt", u"/r", false, "", ""},
        {u"/home/u/", u"/r", false, "", ""},
        {u"C:\\a\\..\\report.txt", u"/r", false, "", ""},
        {u"home/u/report.txt", u"", false, "", ""},
        {u"/home/u/report.txt", u"relative", false, "", ""},
        {u"/home/u/report.txt", u"/r/../x", false, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(ToUtf8(c.source) + " into '" + ToUtf8(c.destination) + "'");
        const RestorePaths paths = Util_RestorePathsOf(c.source, c.destination, c.oneFolder);
        EXPECT_EQ(ToUtf8(paths.target), c.target);
        // A refused path has an empty temp, where size() - 6 below would wrap around and make
        // substr throw.
        if (c.target.empty())
            continue;
        // rfind from position 0 can match only at the start, so this is a prefix test.
        EXPECT_EQ(ToUtf8(paths.temp).rfind(c.tempPrefix, 0), 0u) << ToUtf8(paths.temp);
        // 8 hash digits and the 6 characters of ".Velmo": "/report_txt." has 12, so its path has
        // 26. UTF-16 units are compared with UTF-8 bytes here, which agree only while the rows
        // stay ASCII.
        EXPECT_EQ(paths.temp.size(), c.tempPrefix.size() + 8 + 6);
        EXPECT_EQ(ToUtf8(paths.temp).substr(paths.temp.size() - 6), ".Velmo");
    }
}

// Both "a_b.c" and "a.b_c" turn into "a_b_c" before the hash, so only the hash of the path can
// tell them apart.
TEST(RestorePathsTest, TemporaryNamesDifferForNamesThatOnceClashed)
{
    // Without the hash both were "a_b_c.Velmo"-like; now each source has its own.
    EXPECT_NE(Util_RestoreTempName(u"/d/a_b.c"), Util_RestoreTempName(u"/d/a.b_c"));
    // The name must depend on the path alone, or a resumed batch could not find its file.
    EXPECT_EQ(Util_RestoreTempName(u"/d/a_b.c"), Util_RestoreTempName(u"/d/a_b.c"));
    // CRC-32 of "/d/report.txt", as zlib.crc32 computes it.
    EXPECT_EQ(ToUtf8(Util_RestoreTempName(u"/d/report.txt")), "report_txt.798f7c69.Velmo");
}

} // namespace
