/*
 * Checks the round trip through both functions and the inputs that unescaping must leave alone.
 */
#include "foundation/text_codec.h"

#include <gtest/gtest.h>

namespace
{

TEST(TextCodec, EscapeReplacesTheFiveCharactersAndUnescapeUndoesIt)
{
    // The accented letter shows that characters outside the five pass through unchanged.
    const std::u16string text = u"a&b<c>d\"e'f \u00e9";
    const std::u16string escaped = u"a&#038;b&#060;c&#062;d&#034;e&#039;f \u00e9";
    EXPECT_EQ(Util_XmlEscape(text), escaped);
    EXPECT_EQ(Util_XmlUnescape(escaped), text);
    EXPECT_EQ(Util_XmlEscape(u""), u"");
}

TEST(TextCodec, UnescapeKeepsWhatItDoesNotKnow)
{
    // Each pair is input, then expected output. "&#38;" is decoded without its leading zero
    // because the numeric value is compared.
    const std::pair<std::u16string, std::u16string> cases[] = {
        {u"a&#038", u"a&#038"},     // no ";" after "&#"
        {u"&#38;&#65;", u"&&#65;"}, // other references stay as they are
        {u"&#x26;&#;", u"&#x26;&#;"},     {u"&amp; &#060;", u"&amp; <"},
        {u"x&#0000038;", u"x&#0000038;"}, // too long to be one of ours
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(Util_XmlUnescape(in), out);
}

} // namespace
