/*
 * Checks the string at its edges: no buffer, a null source, an embedded NUL, and a join with
 * itself. Contents are mostly compared through ToU16String, which covers the full length, so units
 * behind a NUL count as well.
 */
#include "foundation/wide_string.h"

#include <gtest/gtest.h>

namespace
{

TEST(WideString, NullAndNeverAssignedReadAsEmpty)
{
    CWideString never;
    EXPECT_EQ(never.GetBuffer(), nullptr);
    EXPECT_EQ(never.GetLength(), 0u);

    CWideString fromNull(static_cast<const char16_t*>(nullptr));
    // Unlike a string never assigned, one made from null owns a buffer that holds just the NUL.
    ASSERT_NE(fromNull.GetBuffer(), nullptr);
    EXPECT_EQ(fromNull.GetBuffer()[0], u'\0');
    EXPECT_EQ(fromNull.GetLength(), 0u);

    CWideString s;
    // The count of 5 is dropped along with the null pointer, and the call still succeeds.
    EXPECT_TRUE(s.SetString(nullptr, 5));
    EXPECT_EQ(s.GetLength(), 0u);

    // Joins and compares on a string that was never assigned treat it as "".
    EXPECT_EQ((never + u"ab").ToU16String(), u"ab");
    EXPECT_EQ((CWideString(u"ab") + never).ToU16String(), u"ab");
    EXPECT_EQ((never + u'\\').ToU16String(), u"\\");
    EXPECT_EQ(never.Compare(CWideString(u"")), 0);
    EXPECT_EQ(CWideString(u"").Compare(never), 0);
    EXPECT_EQ(never.Compare(CWideString(u"a")), 1);
    CWideString grown;
    grown += u"x";
    grown += nullptr;
    EXPECT_EQ(grown.ToU16String(), u"x");
}

TEST(WideString, EmbeddedNulKeepsLengthButEndsTheText)
{
    const char16_t units[] = {u'a', u'\0', u'b'};
    CWideString s(units, 3);
    EXPECT_EQ(s.GetLength(), 3u);
    EXPECT_EQ(s.ToU16String(), std::u16string(units, 3));
    EXPECT_EQ(s.GetBuffer()[3], u'\0');
    // Equal although the lengths are 3 and 1, because the comparison ends at the first NUL.
    EXPECT_EQ(s.Compare(CWideString(u"a")), 0);
    // A join reads the left side up to its first NUL.
    CWideString joined = s + u"c";
    EXPECT_EQ(joined.ToU16String(), u"ac");
    EXPECT_EQ(joined.GetLength(), 2u);
}

TEST(WideString, CompareGivesOnlyEqualOrNot)
{
    // A text and its prefix give 1 in both orders, where an ordering comparison would change sign.
    struct Case {
        const char16_t* a;
        const char16_t* b;
        int expected;
    } cases[] = {
        {u"abc", u"abd", 1}, {u"abc", u"abc", 0}, {u"ab", u"abc", 1},
        {u"abc", u"ab", 1},  {u"", u"", 0},       {u"Abc", u"abc", 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CWideString(c.a).Compare(CWideString(c.b)), c.expected)
            << std::u16string(c.a).size() << " vs " << std::u16string(c.b).size();
}

TEST(WideString, JoinsAndCopies)
{
    CWideString folder(u"/data");
    EXPECT_EQ((folder + u'/').ToU16String(), u"/data/");
    EXPECT_EQ((folder + CWideString(u"/x")).ToU16String(), u"/data/x");

    CWideString self(u"ab");
    // Both sides lie in the buffer being replaced, so this fails if it is released before the
    // copy.
    self += self;
    EXPECT_EQ(self.ToU16String(), u"abab");
    EXPECT_EQ(self.GetLength(), 4u);

    CWideString copy = self;
    copy += u"!";
    EXPECT_EQ(self.ToU16String(), u"abab");
    EXPECT_EQ(copy.ToU16String(), u"abab!");

    // The explicit count of 3 keeps the q; without it the text would end after the p.
    const std::u16string withNul(u"p\0q", 3);
    EXPECT_EQ(CWideString(withNul).ToU16String(), withNul);
}

} // namespace
