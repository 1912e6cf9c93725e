/*
 * Checks that the packed list gives back what was put in, and that the text conversion beneath it
 * loses nothing. File builds the sample entries, which the tests add to a list and compare with
 * what At and Copy return. The inputs sit at the edges of the packing: odd signatures, broken
 * surrogates, extreme numbers, very long paths and more distinct texts than are shared.
 */
#include "catalogue/point_file_list.h"

#include <gtest/gtest.h>

#include "catalogue/compact_text.h"

namespace
{

// The id also shifts the time stamp and the size, so entries with different ids differ in three
// numbers and a record read from the wrong place fails the comparison.
CDBFileInfo File(uint32_t id, std::u16string path, std::u16string signature)
{
    CDBFileInfo file;
    file.m_dwFileID = id;
    file.m_ullTimeStamp = 1765000000000ull + id;
    file.m_strFolderKey = u"{F-1}";
    file.m_strFullPath = std::move(path);
    file.m_strZipPassword = u"pass word";
    file.m_ullFileSize = 4096 + id;
    file.m_ullLastModifyTime = 133000000000000000ull;
    file.m_strSignature = std::move(signature);
    file.m_strVersionValue = u"1";
    file.m_ullAssetSize = 5000;
    return file;
}

TEST(CompactText, Utf8FormsAreTheStandardBytesAndLoneSurrogatesTheirThreeByteForms)
{
    struct Case {
        std::u16string text;
        std::string utf8;
    } cases[] = {
        {u"", ""},
        {u"a/b", "a/b"},
        {u"\u00e9", "\xC3\xA9"},
        {u"\u20ac", "\xE2\x82\xAC"},
        {u"\U0001F600", "\xF0\x9F\x98\x80"},
        {std::u16string(1, char16_t(0xD800)), "\xED\xA0\x80"},              // lone high
        {std::u16string(1, char16_t(0xDC00)) + u"x", "\xED\xB0\x80x"},       // lone low
        {std::u16string{char16_t(0xDBFF), u'a'}, "\xED\xAF\xBF" "a"},       // high, no low
        {std::u16string{char16_t(0xDC00), char16_t(0xD800)}, "\xED\xB0\x80\xED\xA0\x80"},
        {std::u16string(1, u'\0'), std::string(1, '\0')},
    };
    // Both directions are checked, because a path with a lone surrogate must come back as the same
    // single unit. The last case makes sure a zero character counts as content and does not end
    // the text.
    for (const Case& c : cases) {
        EXPECT_EQ(c.utf8, compact_text::Utf8Of(c.text));
        EXPECT_EQ(c.text, compact_text::Utf16Of(c.utf8));
    }
}

TEST(PointFileList, EveryValueReadsBackExactly)
{
    // The first two signatures differ only in letter case, which must survive the packing. The
    // later ones just miss the packable form: 31 digits, 33 digits, and 32 characters ending in g.
    std::vector<CDBFileInfo> files = {
        File(1, u"/home/a/notes.txt", u"0123456789abcdef0123456789abcdef"),
        File(2, u"/home/a/B.TXT", u"0123456789ABCDEF0123456789ABCDEF"),
        File(3, u"/home/a/mixed", u"0123456789abcdef0123456789ABCDEF"), // mixed case: whole
        File(4, u"/home/a/short", u"0123456789abcdef0123456789abcde"),
        File(5, u"/home/a/long", u"0123456789abcdef0123456789abcdef0"),
        File(6, u"/home/a/nothex", u"0123456789abcdef0123456789abcdeg"),
        File(7, u"", u""),
        File(8, u"/h\u00f6me/\u65e5\u672c/\U0001F600" + std::u16string(1, char16_t(0xDC01)),
             u"sig"),
    };
    files[6].m_strFolderKey.clear();
    files[6].m_strZipPassword.clear();
    files[6].m_strVersionValue.clear();
    files[6].m_dwFileID = 0;
    files[6].m_ullTimeStamp = 0;
    files[6].m_ullFileSize = 0;
    // The largest values need the longest variable-length encoding, and 1 << 63 has only its top
    // bit set, which a decoder that drops high bits would lose.
    files[7].m_dwFileID = UINT32_MAX;
    files[7].m_ullTimeStamp = UINT64_MAX;
    files[7].m_ullFileSize = UINT64_MAX;
    files[7].m_ullLastModifyTime = UINT64_MAX - 1;
    files[7].m_ullAssetSize = uint64_t{1} << 63;
    files[7].m_strVersionValue = u"007";
    files[7].m_strZipPassword = std::u16string(1, char16_t(0xD800));
    // A path longer than the largest chunk gets a chunk of its own; the next file goes on.
    files.push_back(File(9, std::u16string((1 << 20) + 7, u'p'), u""));
    files.push_back(File(10, u"/after/the/long/one", u"ffffffffffffffffffffffffffffffff"));

    PointFileList list;
    for (const CDBFileInfo& file : files)
        list.Add(file);
    ASSERT_EQ(files.size(), list.Size());
    // Reading starts only after everything was added, so this also shows that later additions
    // leave earlier records intact.
    for (size_t i = 0; i < files.size(); ++i)
        EXPECT_EQ(files[i], list.At(i)) << i;
}

TEST(PointFileList, CopiesPagesAndStopsAtTheEnd)
{
    PointFileList list;
    // Path lengths run from 0 to 39, so records differ in size and a place cannot be worked out
    // from the index alone.
    for (uint32_t i = 0; i < 2500; ++i)
        list.Add(File(i, u"/f/" + std::u16string(i % 40, u'x'), u""));
    // The starts cover a full page, a cut one, the last file, the position just past it and one
    // far beyond; a count of zero gives an empty page.
    struct Case {
        uint64_t first, count;
        size_t expected;
    } cases[] = {{0, 1000, 1000}, {2000, 1000, 500}, {2499, 5, 1}, {2500, 5, 0}, {9000, 1, 0},
                 {0, UINT64_MAX, 2500}, {1, 0, 0}};
    for (const Case& c : cases) {
        std::vector<CDBFileInfo> out(3); // emptied first
        EXPECT_EQ(c.expected, list.Copy(out, c.first, c.count));
        ASSERT_EQ(c.expected, out.size());
        for (size_t k = 0; k < out.size(); ++k)
            EXPECT_EQ(list.At(static_cast<size_t>(c.first) + k), out[k]);
    }
    EXPECT_EQ(File(1234, u"/f/" + std::u16string(1234 % 40, u'x'), u""), list.At(1234));
    // A cleared list must be usable again, with places counted from the start.
    list.Clear();
    EXPECT_EQ(0u, list.Size());
    list.Add(File(1, u"/again", u""));
    EXPECT_EQ(File(1, u"/again", u""), list.At(0));
}

TEST(PointFileList, TextsPastTheSharedOnesAreKeptInTheirRecords)
{
    // More distinct folder keys, passwords and versions than are shared: the later ones stay
    // in their records, and the shared ones still read back as theirs.
    PointFileList list;
    const uint32_t n = (1u << 16) + 300;
    // Distinct for each i: the character repeats every 5000, but the run of k grows by one then,
    // so 0 and 5000 share the character and have one and two k's.
    const auto key = [](uint32_t i) { return u"{K-" + std::u16string(1, char16_t(0x4E00 + i % 5000)) + u"}" + std::u16string(i / 5000 + 1, u'k'); };
    for (uint32_t i = 0; i < n; ++i) {
        CDBFileInfo file = File(i, u"/p", u"");
        file.m_strFolderKey = key(i);
        // The password of entry i equals the folder key of entry i + 7, so the same text turns up
        // in two different fields.
        file.m_strZipPassword = key(i + 7);
        file.m_strVersionValue = std::u16string(1, char16_t(i % 3 == 0 ? u'1' : u'2'));
        list.Add(file);
    }
    // The picks include both sides of 1 << 16, the first repeat of the character at 5000, and the
    // two ends.
    for (uint32_t i : {0u, 1u, 5000u, (1u << 15), (1u << 16) - 1, (1u << 16), n - 1}) {
        const CDBFileInfo file = list.At(i);
        EXPECT_EQ(key(i), file.m_strFolderKey) << i;
        EXPECT_EQ(key(i + 7), file.m_strZipPassword) << i;
        EXPECT_EQ(std::u16string(1, char16_t(i % 3 == 0 ? u'1' : u'2')), file.m_strVersionValue);
    }
}

} // namespace
