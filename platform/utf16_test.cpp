#include "platform/utf16.h"

#include <gtest/gtest.h>

namespace velmo::platform {
namespace {

TEST(Utf16, ConvertsBothWaysAgainstKnownBytes)
{
    // "a", e-acute, euro sign, U+1F600 (a surrogate pair).
    const std::u16string wide = u"a\u00e9\u20ac\U0001F600";
    const std::string narrow = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
    EXPECT_EQ(ToUtf8(wide), narrow);
    EXPECT_EQ(ToUtf16(narrow), wide);
    EXPECT_TRUE(IsWellFormed(wide));
    EXPECT_TRUE(IsWellFormedUtf8(narrow));
}

TEST(Utf16, IllFormedInputBecomesReplacement)
{
    struct Case {
        std::string utf8;
        std::u16string expected;
    } cases[] = {
        {"\xC3", u"\uFFFD"},              // truncated sequence
        {"\xC0\xAF", u"\uFFFD"},          // overlong '/'
        {"\xED\xA0\x80", u"\uFFFD"},      // encoded surrogate
        {"\xFFx", u"\uFFFDx"},            // invalid lead byte
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ToUtf16(c.utf8), c.expected);
        EXPECT_FALSE(IsWellFormedUtf8(c.utf8));
    }
    const std::u16string lone = {u'x', char16_t(0xD800)};
    EXPECT_EQ(ToUtf8(lone), "x\xEF\xBF\xBD");
    EXPECT_FALSE(IsWellFormed(lone));
}

TEST(Utf16, ShownNameEscapesEachByteThatIsNotPartOfACharacter)
{
    const struct Case {
        std::string bytes;
        std::u16string shown;
    } cases[] = {
        {"caf\xE9.txt", u"caf\\xE9.txt"},              // Latin-1
        {"caf\xC3\xA9.txt", u"caf\u00e9.txt"},         // the same name in UTF-8
        {"\xC3", u"\\xC3"},                            // truncated at the end
        {"\xC3x", u"\\xC3x"},                          // truncated before a character
        {"\xC0\xAF", u"\\xC0\\xAF"},                   // overlong '/'
        {"\xED\xA0\x80", u"\\xED\\xA0\\x80"},          // encoded surrogate
        {"\xE2\x82\xE2\x82\xAC", u"\\xE2\\x82\u20ac"}, // a cut sequence, then a whole one
        {"\xF0\x9F\x98\x80\xFF", u"\U0001F600\\xFF"},  // a pair, then an invalid byte
        {"a\\xE9", u"a\\xE9"},                         // a name spelling the escape
        {"", u""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ToUtf16Shown(c.bytes), c.shown) << ToUtf8(c.shown);
}

TEST(Utf16, TailsStartOnACharacter)
{
    // U+1F600 is D83D DE00. Its length given: g++ 12 at -O2 takes the copy of the literal for an
    // overrun.
    const std::u16string faces(u"a\U0001F600\U0001F600", 5);
    struct Case {
        std::u16string text;
        size_t most;
        std::u16string tail;
    } cases[] = {
        {faces, 5, faces},                   // short enough
        {faces, 4, u"\U0001F600\U0001F600"}, // cut before a pair
        {faces, 3, u"\U0001F600"},           // cut inside a pair: one unit less
        {faces, 1, u""},                     // nothing but a low half left
        {u"x" + std::u16string(1, char16_t(0xDC00)) + u"y", 2,
         std::u16string(1, char16_t(0xDC00)) + u"y"}, // a lone low half is no pair to keep
    };
    for (const Case& c : cases)
        EXPECT_TRUE(TailOnCharacter(c.text, c.most) == c.tail) << c.most;
    // Nothing kept: nothing is read past the end, where the low half of a pair may follow.
    EXPECT_TRUE(TailOnCharacter(std::u16string_view(faces).substr(0, 2), 0).empty());
}

} // namespace
} // namespace velmo::platform
