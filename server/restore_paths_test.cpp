/*
 * Checks the path translation through its public functions, on text only and without creating
 * files. Tables of cases cover targets, refusals and walk roots, each traced by source and
 * destination so that a failure names its case. The other tests pin down the download name and the
 * exact edges of the length limits.
 */
#include "server/restore_paths.h"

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
        // The download name up to and including the dot before the hash, so the table needs no
        // hash values.
        std::string tempPrefix;
    };
    // The destinations "/r", "/r/" and "/r//" have to give the same result, and "/" must not
    // double the slash. Each refused row has one reason, such as a ".." in the source, a trailing
    // slash or a Windows path without a destination.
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
        // Drive-relative: the drive is a folder of its own, as for any Windows path.
        {u"C:x\\drive-relative.txt", u"/r", false, "/r/C/x/drive-relative.txt",
         "/r/C/x/drive-relative_txt."},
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
        // A refused case has an empty temp as well, so the substr below would start out of range.
        if (c.target.empty())
            continue;
        // rfind with position 0 can match only at the start, which makes this a "starts with"
        // test.
        EXPECT_EQ(ToUtf8(paths.temp).rfind(c.tempPrefix, 0), 0u) << ToUtf8(paths.temp);
        // 8 hex digits and the 6 characters of ".Velmo". The size counts UTF-16 units, which
        // equals the prefix's bytes because the names in the table are ASCII.
        EXPECT_EQ(paths.temp.size(), c.tempPrefix.size() + 8 + 6);
        EXPECT_EQ(ToUtf8(paths.temp).substr(paths.temp.size() - 6), ".Velmo");
    }
}

TEST(RestorePathsTest, TemporaryNamesDifferForNamesThatOnceClashed)
{
    // Without the hash both were "a_b_c.Velmo"-like; now each source has its own.
    EXPECT_NE(Util_RestoreTempName(u"/d/a_b.c"), Util_RestoreTempName(u"/d/a.b_c"));
    // The same source must give the same name on every call, otherwise a resumed batch would not
    // find its earlier download.
    EXPECT_EQ(Util_RestoreTempName(u"/d/a_b.c"), Util_RestoreTempName(u"/d/a_b.c"));
    // CRC-32 of "/d/report.txt", as zlib.crc32 computes it.
    EXPECT_EQ(ToUtf8(Util_RestoreTempName(u"/d/report.txt")), "report_txt.798f7c69.Velmo");
}

TEST(RestorePathsTest, RootsWhereTheWalksStart)
{
    // "/home/u/linked" and its "inner" both hold some files, so the longer must win, and the
    // trailing slash on "inner/" must not matter. "/home/u/link" is only a textual prefix of
    // "linked". The last two entries are not usable as roots and must be passed over.
    const std::vector<std::u16string> selected = {u"/home/u/linked", u"/home/u/linked/inner/",
                                                  u"/home/u/link", u"relative", u"/a/../home"};
    struct Case {
        std::u16string source;
        std::u16string destination;
        std::string root;
    };
    const std::vector<Case> cases = {
        {u"/home/u/linked/a/f.txt", u"", "/home/u/linked"},
        {u"/home/u/linked/f.txt", u"", "/home/u/linked"},
        {u"/home/u/linked/inner/f.txt", u"", "/home/u/linked/inner"},
        {u"/home/u/linkedx/f.txt", u"", "/"}, // a name that only starts like a selected one
        {u"/home/u/f.txt", u"", "/"},
        {u"/home/u/linked/f.txt", u"/r/", "/r"},
        {u"/home/u/linked/f.txt", u"/", "/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(ToUtf8(c.source) + " into '" + ToUtf8(c.destination) + "'");
        // One-folder restore is on, yet the expected root is "/r" and not "/r/_Velmo"; without a
        // destination the flag has no effect.
        const RestorePaths paths = Util_RestorePathsOf(c.source, c.destination, true, selected);
        ASSERT_TRUE(paths.Valid());
        EXPECT_EQ(ToUtf8(paths.root), c.root);
    }
}

TEST(RestorePathsTest, LinuxLimitsInBytes)
{
    const std::u16string ascii255(255, u'a');
    std::u16string twoByte(127, u'\u00e9'); // 254 bytes
    std::u16string threeByte;
    for (int i = 0; i < 85; ++i)
        threeByte += u"\u65e5"; // 255 bytes
    // All three names are within 255 bytes, though they have 255, 127 and 85 characters.
    for (const std::u16string& name : {ascii255, twoByte, threeByte}) {
        SCOPED_TRACE(ToUtf8(name).size());
        const RestorePaths paths = Util_RestorePathsOf(u"/d/" + name, u"", false);
        ASSERT_TRUE(paths.Valid());
        EXPECT_FALSE(Util_RestorePathTooLong(paths.target));
        // The download name stays short, whole characters only.
        const std::string temp = ToUtf8(paths.temp.substr(3));
        // The longest possible name is 79 bytes: 64 of stem, a dot, 8 digits and ".Velmo".
        EXPECT_LE(temp.size(), 100u) << temp;
        EXPECT_EQ(velmo::platform::ToUtf16(temp), paths.temp.substr(3));
    }
    EXPECT_TRUE(Util_RestorePathTooLong(u"/d/" + ascii255 + u"a"));
    // 255 + 2 = 257 bytes in only 86 UTF-16 units, so a limit counted in units would let this
    // pass.
    EXPECT_TRUE(Util_RestorePathTooLong(u"/d/" + threeByte + u"\u00e9"));
    // A whole path of 4095 bytes is fine; one more is not.
    std::u16string deep;
    // Each round adds 100 bytes, a slash and 99 letters, and the loop ends at 4000. The last name
    // then gets 4095 - 4000 - 1 = 94 letters, so no single name comes near 255.
    while (deep.size() < 4095 - 101)
        deep += u"/" + std::u16string(99, u'x');
    const std::u16string at4095 = deep + u"/" + std::u16string(4095 - deep.size() - 1, u'y');
    ASSERT_EQ(at4095.size(), 4095u);
    EXPECT_FALSE(Util_RestorePathTooLong(at4095));
    // The last name is now 95 bytes and still allowed; only the total of 4096 can trip the check.
    EXPECT_TRUE(Util_RestorePathTooLong(at4095 + u"z"));
}

} // namespace
