/*
 * Tests the packed restore list against plain entries and standard algorithms. One test compares
 * the UTF-8 based ordering with that of std::u16string, on which the sort relies. The others add
 * entries, read them back with At, and check what sorting, filtering and clearing leave behind.
 */
#include "catalogue/restore_entry_list.h"

#include <algorithm>

#include <gtest/gtest.h>

namespace
{

RestoreListEntry Entry(std::u16string path, uint64_t size, std::u16string signature = u"")
{
    RestoreListEntry entry;
    entry.sourcePath = std::move(path);
    entry.requestVersionValue = u"1765000000";
    entry.fileSize = size;
    entry.signature = std::move(signature);
    entry.zipPassword = u"zip pass";
    // The sum is made in 64 bits and then cut to 32, so a size of UINT32_MAX gives a package size
    // of 119.
    entry.packageSize = static_cast<uint32_t>(size + 120);
    return entry;
}

TEST(CompactText, Utf16LessFollowsTheCodeUnitsOrder)
{
    // U+FFFD and U+E000 come after a surrogate pair in UTF-16 but before it in UTF-8's bytes.
    const std::u16string texts[] = {
        u"",
        u"a",
        u"ab",
        u"a\uFFFD",
        u"a\uE000",
        u"a\U0001F600",
        u"a\U0001F600b",
        u"a\U00010000",
        u"a\u00e9",
        u"a\u07FF",
        u"a\u0800",
        std::u16string(u"a") + char16_t(0xD800),
        std::u16string(u"a") + char16_t(0xDFFF),
        std::u16string(u"a") + char16_t(0xDBFF) + u"z",
        u"b",
    };
    // Pairs every text with every other in both directions, and with itself, where neither may be
    // less.
    for (const std::u16string& x : texts)
        for (const std::u16string& y : texts) {
            EXPECT_EQ(x < y, compact_text::Utf16Less(compact_text::Utf8Of(x), compact_text::Utf8Of(y)))
                << compact_text::Utf8Of(x) << " vs " << compact_text::Utf8Of(y);
        }
}

TEST(RestoreEntryList, ReadsBackExactlyAndSortsAsTheTextsCompare)
{
    // The signatures cover lower, upper and mixed case hex and a text that is not hex. All must
    // come back letter for letter, so a packed form may not lose the case.
    std::vector<RestoreListEntry> given = {
        Entry(u"/r/b", 10, u"0123456789abcdef0123456789abcdef"),
        Entry(u"/r/\U0001F600", 11, u"0123456789ABCDEF0123456789ABCDEF"),
        Entry(u"/r/a", 12, u"not a signature"),
        Entry(u"/r/\uFFFD", 13),
        Entry(u"/r/b", 14), // a repeat: the first /r/b stays
        Entry(std::u16string(u"/r/") + char16_t(0xDC00), 15),
        Entry(u"/r/a/", UINT32_MAX, u"0123456789abcdef0123456789ABCDEF"),
        Entry(u"/r/6 GiB", (uint64_t{6} << 30) + 5), // a size past 32 bits stays whole
    };
    given[2].zipPassword.clear();
    // The leading zeros must survive, which they would not if the version were stored as a number.
    given[3].requestVersionValue = u"007";
    given[6].storedBlockIndex = 41;
    RestoreEntryList list;
    for (const RestoreListEntry& entry : given)
        list.Add(entry);
    ASSERT_EQ(given.size(), list.Size());
    for (size_t i = 0; i < given.size(); ++i)
        EXPECT_EQ(given[i], list.At(i)) << i;

    // The expected result comes from the same sort and unique on whole UTF-16 strings, so a
    // difference points at the packed comparison.
    std::vector<RestoreListEntry> expected = given;
    std::stable_sort(expected.begin(), expected.end(),
                     [](const auto& a, const auto& b) { return a.sourcePath < b.sourcePath; });
    expected.erase(std::unique(expected.begin(), expected.end(),
                               [](const auto& a, const auto& b) {
                                   return a.sourcePath == b.sourcePath;
                               }),
                   expected.end());
    list.SortByPathKeepingFirst();
    ASSERT_EQ(expected.size(), list.Size());
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(expected[i], list.At(i)) << i;
    // The two /r/b entries differ in size, 10 and 14; reading 10 shows that the one added first
    // was kept.
    EXPECT_EQ(10u, list.At(static_cast<size_t>(
                           std::find_if(expected.begin(), expected.end(),
                                        [](const auto& e) { return e.sourcePath == u"/r/b"; }) -
                           expected.begin()))
                       .fileSize);
}

TEST(RestoreEntryList, KeepsWhatTheTestKeepsWithItsStoredBlock)
{
    RestoreEntryList list;
    // The paths do not rise with i: 25 gives /k/zx and 26 gives /k/axx. If KeepIf reordered by
    // path, the check on rising sizes below would fail.
    for (uint32_t i = 0; i < 1000; ++i)
        list.Add(Entry(u"/k/" + std::u16string(1, char16_t(u'a' + i % 26)) + std::u16string(i / 26 + 1, u'x'), i));
    list.KeepIf([](RestoreListEntry& entry) {
        if (entry.fileSize % 3 == 0)
            return false;
        entry.storedBlockIndex = static_cast<int32_t>(entry.fileSize * 2);
        return true;
    });
    // Of the sizes 0 to 999, 334 are multiples of 3, which leaves 666.
    ASSERT_EQ(666u, list.Size());
    for (size_t i = 0; i < list.Size(); ++i) {
        const RestoreListEntry entry = list.At(i);
        EXPECT_NE(0u, entry.fileSize % 3);
        EXPECT_EQ(static_cast<int32_t>(entry.fileSize * 2), entry.storedBlockIndex);
        if (i > 0) { // the order they came in
            EXPECT_LT(list.At(i - 1).fileSize, entry.fileSize);
        }
    }
    list.Clear();
    EXPECT_TRUE(list.Empty());
}

} // namespace
