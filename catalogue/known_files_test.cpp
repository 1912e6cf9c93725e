#include "catalogue/known_files.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

using Fields = KnownFileIndex::Fields;

uint64_t SameHash(std::string_view)
{
    return 0x1234567800000007ull;
}

std::u16string PathOf(int i)
{
    const std::string text = "/home/u/d" + std::to_string(i % 7) + "/f" + std::to_string(i);
    return std::u16string(text.begin(), text.end());
}

Fields Read(const KnownFileIndex& index, std::u16string_view path)
{
    Fields out;
    EXPECT_TRUE(index.Get(path, out));
    return out;
}

// Every value reads back as it was given, whichever form keeps it.
TEST(KnownFileIndexTest, EveryValueReadsBackExactly)
{
    const std::vector<Fields> cases = {
        {u"pw", u"0123456789abcdef0123456789abcdef", u"-1"},
        {u"pw", u"0123456789ABCDEF0123456789ABCDEF", u"12345"},
        {u"", u"00000000000000000000000000000000", u"0"},
        {u"other", u"0123456789abcdef0123456789ABCDEF", u"9223372036854775807"}, // mixed case
        {u"pw", u"", u""},
        {u"pw", u"0123456789abcdef", u"-9223372036854775808"},            // short
        {u"pw", u"0123456789abcdeg0123456789abcdef", u"007"},             // not hex; not canonical
        {u"pw", u"0123456789abcdef0123456789abcdef00", u"-0"},            // long
        {u"p\u00e9", u"x", u"+1"},
        {u"pw", u"0123456789abcdef0123456789abcdef", u"99999999999999999999"}, // past 64 bits
        {u"pw", u"0123456789abcdef0123456789abcdef", u"1\u0661"},          // a non-ASCII digit
        {u"pw", u"\uff10123456789abcdef0123456789abcdef", u" 1"},
    };
    KnownFileIndex index;
    for (size_t i = 0; i < cases.size(); ++i)
        ASSERT_TRUE(index.Add(PathOf(static_cast<int>(i)), static_cast<uint32_t>(i + 1), cases[i]));
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        const Fields got = Read(index, PathOf(static_cast<int>(i)));
        EXPECT_EQ(got.zipPassword, cases[i].zipPassword);
        EXPECT_EQ(got.signature, cases[i].signature);
        EXPECT_EQ(got.versionValue, cases[i].versionValue);
        EXPECT_EQ(index.FindId(PathOf(static_cast<int>(i))), i + 1);
    }
}

// A path added again keeps its first entry; a replacement changes the fields, not the id, and
// an odd value replaced by a compact one (or the reverse) reads back as the new one.
TEST(KnownFileIndexTest, TheFirstEntryHoldsAndAReplacementKeepsTheId)
{
    KnownFileIndex index;
    ASSERT_TRUE(index.Add(u"/a", 7, {u"one", u"odd", u"v1"}));
    EXPECT_FALSE(index.Add(u"/a", 8, {u"two", u"", u"1"}));
    EXPECT_EQ(Read(index, u"/a").zipPassword, u"one");
    EXPECT_EQ(index.Size(), 1u);

    ASSERT_TRUE(index.Replace(u"/a", {u"two", u"0123456789abcdef0123456789abcdef", u"2"}));
    Fields got = Read(index, u"/a");
    EXPECT_EQ(got.zipPassword, u"two");
    EXPECT_EQ(got.signature, u"0123456789abcdef0123456789abcdef");
    EXPECT_EQ(got.versionValue, u"2");
    EXPECT_EQ(index.FindId(u"/a"), 7u);

    ASSERT_TRUE(index.Replace(u"/a", {u"two", u"odd again", u"v3"}));
    got = Read(index, u"/a");
    EXPECT_EQ(got.signature, u"odd again");
    EXPECT_EQ(got.versionValue, u"v3");

    EXPECT_FALSE(index.Replace(u"/b", {}));
    Fields untouched{u"keep", u"keep", u"keep"};
    EXPECT_FALSE(index.Get(u"/b", untouched));
    EXPECT_EQ(untouched.zipPassword, u"keep");
    EXPECT_FALSE(index.FindId(u"/b").has_value());
}

// Paths that differ only where a conversion to text would lose something (a lone surrogate
// against its replacement character, a pair against the two halves apart) stay apart, as do
// paths whose hashes are all the same.
TEST(KnownFileIndexTest, PathsStayApartWhateverTheirHashesAndUnits)
{
    const std::vector<std::u16string> paths = {
        u"/x/\xD800",        u"/x/\xFFFD",           u"/x/\xDC00\xD800", u"/x/\xD83D\xDE00",
        std::u16string(u"/x/\0", 4), u"/x/",         u"/x/\u00e9",       u"/x/e\u0301",
        u"/x/a",             u"/X/a",                std::u16string(700000, u'\u4e00'),
        std::u16string(700000, u'\u4e00') + u"!",
    };
    for (KnownFileIndex::PathHash hash : {KnownFileIndex::PathHash{nullptr}, &SameHash}) {
        KnownFileIndex index(hash);
        for (size_t i = 0; i < paths.size(); ++i)
            ASSERT_TRUE(index.Add(paths[i], static_cast<uint32_t>(i + 1), {u"", u"", u""}))
                << i;
        for (size_t i = 0; i < paths.size(); ++i)
            EXPECT_EQ(index.FindId(paths[i]), i + 1) << i;
        EXPECT_FALSE(index.FindId(u"/x/b").has_value());
        EXPECT_FALSE(index.FindId(u"/x/\xD801").has_value());
    }
}

// Many entries: across the growth of the slots, the entry chunks and the path chunks; cleared,
// the index is empty and takes paths again.
TEST(KnownFileIndexTest, ManyPathsAcrossGrowthAndAClear)
{
    constexpr int kCount = 20000;
    KnownFileIndex index;
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < kCount; ++i)
            ASSERT_TRUE(index.Add(PathOf(i), static_cast<uint32_t>(i + 1),
                                  {i % 3 == 0 ? u"a" : u"b", u"", std::u16string(1, u'0' + i % 10)}));
        EXPECT_EQ(index.Size(), static_cast<size_t>(kCount));
        for (int i = 0; i < kCount; i += 97) {
            EXPECT_EQ(index.FindId(PathOf(i)), static_cast<uint32_t>(i + 1));
            const Fields got = Read(index, PathOf(i));
            EXPECT_EQ(got.zipPassword, i % 3 == 0 ? u"a" : u"b");
            EXPECT_EQ(got.versionValue, std::u16string(1, u'0' + i % 10));
        }
        EXPECT_FALSE(index.FindId(PathOf(kCount)).has_value());
        index.Clear();
        EXPECT_EQ(index.Size(), 0u);
        EXPECT_FALSE(index.FindId(PathOf(0)).has_value());
    }
}

} // namespace
