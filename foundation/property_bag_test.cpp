/*
 * Checks the property bag against byte blobs written out by hand, then against refused input,
 * edits, duplicates, growth and size limits. The golden blob is the common starting point: tests
 * parse it or build it through the setters, change the bag, and compare the serialized bytes with
 * an expected list. Two helpers carry this, one serializing a bag into a vector and one checking
 * the golden values through the getters. Byte comparison also covers what getters cannot show,
 * such as entry order, name spelling and shadowed duplicates.
 */
#include "foundation/property_bag.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace
{

using Blob = std::vector<uint8_t>;

// Written by hand from the blob layout: "Name" = text "Ab", "Size" = u32 0x01020304, "E" = empty.
// clang-format off
const Blob kGolden = {
    0x08, 0x00, 0x00, 0x00, 'N', 0, 'a', 0, 'm', 0, 'e', 0, 0x04, 0x00, 0x00, 0x00, 'A', 0, 'b', 0,
    0x08, 0x00, 0x00, 0x00, 'S', 0, 'i', 0, 'z', 0, 'e', 0, 0x04, 0x00, 0x00, 0x00, 4, 3, 2, 1,
    0x02, 0x00, 0x00, 0x00, 'E', 0, 0x00, 0x00, 0x00, 0x00,
};
// clang-format on

Blob Serialized(CPropertyBag& bag)
{
    EXPECT_TRUE(bag.Serialize());
    // A bag without entries serializes successfully but has no blob, so it maps to an empty vector
    // instead of a range built from null.
    if (!bag.GetBlob())
        return {};
    return Blob(bag.GetBlob(), bag.GetBlob() + bag.GetTotalSize());
}

void ExpectGoldenContent(const CPropertyBag& bag)
{
    std::u16string text;
    uint32_t number = 0;
    // Starts at a non-zero value, so that the 0 expected for "E" proves GetValue wrote it.
    uint32_t size = 99;
    EXPECT_TRUE(bag.GetText(u"Name", text));
    EXPECT_EQ(text, u"Ab");
    EXPECT_TRUE(bag.GetU32(u"Size", number));
    EXPECT_EQ(number, 0x01020304u);
    EXPECT_NE(bag.GetValue(u"E", size), nullptr); // present but empty
    EXPECT_EQ(size, 0u);
    // The three entries take 20 + 20 + 10 = 50 bytes.
    EXPECT_EQ(bag.GetTotalSize(), kGolden.size());
}

// Writer and reader are each held against the hand-written bytes; a round trip alone would miss a
// mistake that both share.
TEST(PropertyBag, WritesAndReadsTheHandWrittenBlob)
{
    CPropertyBag bag;
    EXPECT_TRUE(bag.SetText(u"Name", u"Ab"));
    EXPECT_TRUE(bag.SetU32(u"Size", 0x01020304u));
    // A null value is accepted because its size is 0.
    EXPECT_TRUE(bag.SetValue(u"E", 0, nullptr));
    EXPECT_EQ(Serialized(bag), kGolden);

    CPropertyBag parsed;
    ASSERT_TRUE(parsed.ParseBuffer(kGolden.data(), kGolden.size()));
    ExpectGoldenContent(parsed);
    uint32_t size = 7;
    EXPECT_EQ(parsed.GetValue(u"Missing", size), nullptr);
    EXPECT_EQ(size, 0u);
    // The parsed blob is still current, so Serialize keeps it and this compares the bag's copy of
    // the input.
    EXPECT_EQ(Serialized(parsed), kGolden);
}

TEST(PropertyBag, MalformedBlobsAreRefusedAndLeaveTheListAsItWas)
{
    // Puts good entries before the bad bytes, so the parser has already collected three entries
    // when it fails and must discard them.
    auto withTail = [](Blob tail) {
        Blob b = kGolden;
        b.insert(b.end(), tail.begin(), tail.end());
        return b;
    };
    // The wrapping cases would pass if the sums were done in 32 bits: 0xFFFFFFFF + 8 becomes 7,
    // which fits the 8 bytes given, and 2 + 0xFFFFFFFF + 8 becomes 9, which fits the 10. In the
    // case without room, two bytes are left after the name where the value length needs four.
    struct Case {
        const char* what;
        Blob blob;
    } cases[] = {
        {"3 bytes", {0x01, 0x00, 0x00}},
        {"name length past the end", {0x05, 0x00, 0x00, 0x00, 'A', 0}},
        {"name length that wraps", {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}},
        {"no room for the value length", {0x02, 0x00, 0x00, 0x00, 'A', 0, 0x00, 0x00}},
        {"value length past the end",
         {0x02, 0x00, 0x00, 0x00, 'A', 0, 0x05, 0x00, 0x00, 0x00, 1, 2}},
        {"value length that wraps", {0x02, 0x00, 0x00, 0x00, 'A', 0, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"1 stray byte", withTail({0})},
        {"2 stray bytes", withTail({0, 0})},
        {"3 stray bytes", withTail({0, 0, 0})},
        {"bad second entry", withTail({0x02, 0, 0, 0, 'A', 0, 0x09, 0, 0, 0})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CPropertyBag bag;
        ASSERT_TRUE(bag.ParseBuffer(kGolden.data(), kGolden.size()));
        EXPECT_TRUE(bag.SetU32(u"Added", 5)); // an entry outside the blob must survive too

        EXPECT_FALSE(bag.ParseBuffer(c.blob.data(), c.blob.size()));

        // The same bytes go through the overload that takes ownership, since its failure path must
        // also leave the caller's pointer alone.
        std::unique_ptr<uint8_t[]> owned(new uint8_t[c.blob.size()]);
        std::memcpy(owned.get(), c.blob.data(), c.blob.size());
        EXPECT_FALSE(bag.Parse(owned, c.blob.size()));
        EXPECT_NE(owned, nullptr); // still the caller's

        uint32_t added = 0;
        EXPECT_TRUE(bag.GetU32(u"Added", added));
        EXPECT_EQ(added, 5u);
        // The full list is the 50 golden bytes plus one entry of 10 name bytes, 4 value bytes and
        // 8 for the lengths, 72 in all.
        Blob expected = kGolden;
        const Blob addedEntry = {0x0A, 0,   0, 0,    'A', 0, 'd', 0, 'd', 0, 'e',
                                 0,    'd', 0, 0x04, 0,   0, 0,   5, 0,   0, 0};
        expected.insert(expected.end(), addedEntry.begin(), addedEntry.end());
        EXPECT_EQ(Serialized(bag), expected);
    }
}

TEST(PropertyBag, EmptyInputsAndSmallestEntries)
{
    CPropertyBag bag;
    ASSERT_TRUE(bag.ParseBuffer(kGolden.data(), kGolden.size()));
    // The bag holds three entries at this point, so success here means they were cleared, not that
    // the call did nothing.
    EXPECT_TRUE(bag.ParseBuffer(nullptr, 0));
    EXPECT_EQ(bag.GetTotalSize(), 0u);
    EXPECT_EQ(bag.GetCount(), 0u);
    EXPECT_TRUE(bag.Serialize());
    EXPECT_EQ(bag.GetTotalSize(), 0u);
    EXPECT_EQ(bag.GetBlob(), nullptr);

    // Empty name with empty value: 8 bytes. An odd name length is legal.
    const Blob tiny = {0, 0, 0, 0, 0, 0, 0, 0, 0x03, 0, 0, 0, 'A', 0, 'B', 0x01, 0, 0, 0, 0x7F};
    // The second entry has 3 name bytes and 1 value byte, so it takes 12 bytes and the blob 20.
    // The unpaired name byte plays no part in the lookup key but must come back unchanged when
    // serialized.
    ASSERT_TRUE(bag.ParseBuffer(tiny.data(), tiny.size()));
    EXPECT_EQ(bag.GetCount(), 2u);
    uint32_t size = 9;
    EXPECT_NE(bag.GetValue(u"", size), nullptr);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(Serialized(bag), tiny);
}

TEST(PropertyBag, ParseTakesTheBlobOver)
{
    std::unique_ptr<uint8_t[]> blob(new uint8_t[kGolden.size()]);
    std::memcpy(blob.get(), kGolden.data(), kGolden.size());
    // Taken before the call, because Parse leaves blob null; the equal address later shows that
    // the bytes were not copied.
    const uint8_t* raw = blob.get();
    CPropertyBag bag;
    ASSERT_TRUE(bag.Parse(blob, kGolden.size()));
    EXPECT_EQ(blob, nullptr);
    EXPECT_EQ(bag.GetBlob(), raw);
    EXPECT_EQ(bag.GetBlobSize(), kGolden.size());
    ExpectGoldenContent(bag);
}

TEST(PropertyBag, NamesMatchIgnoringAsciiCaseOnly)
{
    CPropertyBag bag;
    EXPECT_TRUE(bag.SetU32(u"FileCount", 1));
    // Both spellings fold to "filecount", so AddNew sees an existing name and refuses.
    EXPECT_FALSE(bag.AddNew(u"FILECOUNT", "x", 1));
    uint32_t value = 0;
    EXPECT_TRUE(bag.GetU32(u"filecount", value));
    EXPECT_FALSE(bag.GetU32(u"FileCoun", value)); // length must match too

    // The accented capital and its small form are different units outside A-Z, so they stay two
    // names.
    EXPECT_TRUE(bag.SetText(u"\u00c9t\u00e9", u"x"));
    std::u16string text;
    EXPECT_FALSE(bag.GetText(u"\u00e9t\u00e9", text)); // only A-Z fold

    CPropertyBag exact(true);
    EXPECT_TRUE(exact.SetU32(u"FileCount", 1));
    // Without folding, the two spellings are separate keys, and the all-lowercase one below
    // matches neither.
    EXPECT_TRUE(exact.AddNew(u"FILECOUNT", "x", 1));
    EXPECT_FALSE(exact.GetU32(u"filecount", value));
}

TEST(PropertyBag, ReplaceKeepsOrderAndTracksTheTotalSize)
{
    CPropertyBag bag;
    ASSERT_TRUE(bag.ParseBuffer(kGolden.data(), kGolden.size()));

    // Same size: rewritten in place inside the blob, name takes the given spelling.
    EXPECT_TRUE(bag.SetU32(u"SIZE", 0x0A0B0C0Du));
    // Other size: the total changes by the difference.
    EXPECT_TRUE(bag.SetText(u"name", u"Abcd"));
    // "Ab" is 4 bytes and "Abcd" 8, so the total goes from 50 to 54. The longer entry now has its
    // own block, yet it must still come first once packed, and the in-place change to "SIZE" must
    // be carried over from the old blob.
    EXPECT_EQ(bag.GetTotalSize(), kGolden.size() + 4);

    // clang-format off
    const Blob expected = {
        0x08, 0, 0, 0, 'n', 0, 'a', 0, 'm', 0, 'e', 0, 0x08, 0, 0, 0, 'A', 0, 'b', 0, 'c', 0, 'd', 0,
        0x08, 0, 0, 0, 'S', 0, 'I', 0, 'Z', 0, 'E', 0, 0x04, 0, 0, 0, 0x0D, 0x0C, 0x0B, 0x0A,
        0x02, 0, 0, 0, 'E', 0, 0, 0, 0, 0,
    };
    // clang-format on
    EXPECT_EQ(Serialized(bag), expected);
    // Replace does not add a missing name; SetValue does that.
    EXPECT_FALSE(bag.Replace(u"Missing", CByteBuffer()));
}

TEST(PropertyBag, DuplicateNamesReachOnlyTheFirst)
{
    const Blob twice = {2, 0, 0, 0, 'K', 0, 1, 0, 0, 0, 0x11, 2, 0, 0, 0, 'k', 0, 1, 0, 0, 0, 0x22};
    CPropertyBag bag;
    // "K" and "k" share one key, so both entries are kept but only the one holding 0x11 is
    // indexed.
    ASSERT_TRUE(bag.ParseBuffer(twice.data(), twice.size()));
    uint32_t size = 0;
    const uint8_t* value = bag.GetValue(u"k", size);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(*value, 0x11);
    const uint8_t replacement = 0x33;
    // The new value has the same size, so the entry is rewritten inside the blob: its name becomes
    // "k" and the second entry's 0x22 must stay.
    EXPECT_TRUE(bag.Replace(u"k", CByteBuffer(&replacement, 1)));
    const Blob expected = {2, 0, 0, 0, 'k', 0, 1, 0, 0, 0, 0x33,
                           2, 0, 0, 0, 'k', 0, 1, 0, 0, 0, 0x22};
    EXPECT_EQ(Serialized(bag), expected);
}

// Lists of thousands of entries (a page of a restore point's files): the list keeps its order
// and its lookups while its storage grows, also for entries added after a parse.
TEST(PropertyBag, ALongListKeepsOrderAndLookupsAsItGrows)
{
    // Names are unique because the letter gives i % 26 and the run of x gives i / 26: 0 is "Ax",
    // 25 is "Zx" and 26 is "Axx", each after the prefix.
    auto name = [](int i) {
        return u"FILEFULLPATH1_" + std::u16string(1, u'A' + i % 26) +
               std::u16string(i / 26 + 1, u'x');
    };
    constexpr int kCount = 3000;
    CPropertyBag bag;
    for (int i = 0; i < kCount; ++i)
        ASSERT_TRUE(bag.SetU32(name(i), static_cast<uint32_t>(i))) << i;
    // This is name 0 in lower case, so the refusal shows that the first entry is still found after
    // 3000 adds.
    EXPECT_FALSE(bag.AddNew(u"filefullpath1_a" + std::u16string(1, u'x'), "", 0));
    ASSERT_TRUE(bag.Serialize());
    const Blob blob(bag.GetBlob(), bag.GetBlob() + bag.GetTotalSize());

    CPropertyBag parsed;
    ASSERT_TRUE(parsed.ParseBuffer(blob.data(), blob.size()));
    // The new entries have blocks of their own while the first 3000 lie in the parsed blob, so the
    // next Serialize has to merge both kinds.
    for (int i = kCount; i < 2 * kCount; ++i)
        ASSERT_TRUE(parsed.SetU32(name(i), static_cast<uint32_t>(i))) << i;
    EXPECT_EQ(parsed.GetCount(), size_t{2 * kCount});
    ASSERT_TRUE(parsed.Serialize());
    // The entries stand in the order they were added.
    const uint8_t* at = parsed.GetBlob();
    // Walks the raw blob in step with i, so a missing, repeated or misplaced entry breaks the next
    // name comparison.
    for (int i = 0; i < 2 * kCount; ++i) {
        const std::u16string expected = name(i);
        const uint32_t nameBytes = LoadLE32(at);
        ASSERT_EQ(LoadUtf16LE(at + 4, nameBytes), expected) << i;
        ASSERT_EQ(LoadLE32(at + 8 + nameBytes), static_cast<uint32_t>(i)) << i;
        // Steps over two 4-byte length fields, the name and the 4-byte value: 12 bytes plus the
        // name.
        at += 12 + nameBytes;
        uint32_t value = 0;
        ASSERT_TRUE(parsed.GetU32(expected, value)) << i;
        EXPECT_EQ(value, static_cast<uint32_t>(i));
    }
}

TEST(PropertyBag, TypedGettersRefuseWrongSizes)
{
    CPropertyBag bag;
    EXPECT_TRUE(bag.SetU32(u"Four", 4));
    EXPECT_TRUE(bag.SetU64(u"Eight", 0x1122334455667788ull));
    EXPECT_TRUE(bag.SetValue(u"Odd", 3, "abc"));

    // Non-default starting values make it visible if a failing getter writes to its output.
    uint32_t u32 = 77;
    uint64_t u64 = 77;
    std::u16string text = u"keep";
    EXPECT_FALSE(bag.GetU32(u"Eight", u32));
    EXPECT_FALSE(bag.GetU32(u"Missing", u32));
    EXPECT_FALSE(bag.GetU64(u"Four", u64));
    EXPECT_FALSE(bag.GetText(u"Odd", text));
    EXPECT_EQ(u32, 77u);
    EXPECT_EQ(u64, 77u);
    EXPECT_EQ(text, u"keep");
    EXPECT_TRUE(bag.GetU64(u"Eight", u64));
    EXPECT_EQ(u64, 0x1122334455667788ull);
    EXPECT_TRUE(bag.GetText(u"Four", text)); // 4 bytes are a 2-unit text
    // The bytes 4, 0, 0, 0 read as the units 4 and 0. The explicit length keeps the trailing zero
    // unit, which would otherwise end the string.
    EXPECT_EQ(text, std::u16string(u"\u0004\u0000", 2));
}

// The middle case is one byte too large: V is 4294967272, the entry takes 4294967282, and
// 4294967281 bytes are free beside the 14 held.
TEST(PropertyBag, EntriesThatWouldWrapTheTotalSizeAreRefused)
{
    CPropertyBag bag;
    EXPECT_TRUE(bag.SetU32(u"A", 1)); // 2 + 4 + 8 = 14 bytes
    const uint8_t one = 0;            // never read: the sizes are refused first
    // The value size alone is still within the limit; the 10 bytes for the name and the length
    // fields push the entry over it.
    EXPECT_FALSE(bag.AddNew(u"B", &one, 0xFFFFFFFFull));
    // Fits 32 bits on its own (2 + V + 8), but not on top of the 14 bytes already held.
    EXPECT_FALSE(bag.AddNew(u"B", &one, 0xFFFFFFFFull - 10 - 13));
    // Cut to 32 bits this size would be 0, so it has to be refused before any narrowing.
    EXPECT_FALSE(bag.AddNew(u"B", &one, 0x100000000ull));
    EXPECT_EQ(bag.GetTotalSize(), 14u);
    EXPECT_EQ(bag.GetCount(), 1u);
}

} // namespace
