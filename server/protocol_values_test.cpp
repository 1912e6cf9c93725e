/*
 * Checks the protocol name table and the value conversions against fixed inputs, with accepted and
 * refused forms side by side. The first test walks the id range to confirm that names lead back to
 * reply ids; the others cover path separators, lenient and strict numbers, and Base64. The tests
 * share no state, so their order does not matter.
 */
#include "server/protocol_values.h"

#include <gtest/gtest.h>

#include "server/protocol_ids.h"

// Tests run with TZ=UTC, so local time is UTC here.
namespace
{

TEST(ProtocolIds, NamesAndReverseLookup)
{
    EXPECT_EQ(GetProtocolName(216), u"RequestFileVersions");
    EXPECT_EQ(GetProtocolName(223), u"RequestFileVersions");
    EXPECT_EQ(GetProtocolName(222), u"RequestFileList");
    EXPECT_EQ(GetProtocolName(224), u"RequestFileList");
    EXPECT_EQ(GetProtocolName(210), u"DeleteFile");
    EXPECT_EQ(GetProtocolName(201), u"Login");
    EXPECT_EQ(GetProtocolName(225), u"QueryFileSignature");
    EXPECT_EQ(GetProtocolName(200), u"");
    EXPECT_EQ(GetProtocolName(226), u"");

    EXPECT_EQ(GetProtocolID(u"requestmachinelist"), 220u);
    EXPECT_EQ(GetProtocolID(u"REQUESTFILELIST"), 222u);
    EXPECT_EQ(GetProtocolID(u"requestfileversions"), 223u);
    EXPECT_EQ(GetProtocolID(u"DeleteFile"), 200u);
    EXPECT_EQ(GetProtocolID(u""), 200u);
    // The trailing blank counts: the lookup ignores case but does not trim.
    EXPECT_EQ(GetProtocolID(u"Login "), 200u);
    // Every name but the shared ones and DeleteFile leads back to its own id.
    for (std::uint32_t id = 201; id <= 225; ++id) {
        // 210 has a name but no reverse entry, so the lookup below would give 200.
        if (id == 210)
            continue;
        // For the shared names the id that comes back is the reply's: 216 gives 223 and 224 gives
        // 222.
        EXPECT_EQ(GetProtocolID(GetProtocolName(id)), ReplyIdOf(id)) << id;
    }
    EXPECT_EQ(BuildManagerQueryPath(kNetworkManagerPath, 7),
              "/client/networkmanager.php?qvp=1-1-0&sid=7");
}

TEST(PathForms, SeparatorsAndEmptyPath)
{
    EXPECT_EQ(Util_BackslashToSlash(u"\\\\server\\share\\a"), u"//server/share/a");
    EXPECT_EQ(Util_BackslashToSlash(u""), u"/");
    EXPECT_EQ(Util_SlashToBackslash(u"a/b/c.txt"), u"a\\b\\c.txt");
    EXPECT_EQ(Util_SlashToBackslash(u""), u"\\");
}

TEST(Numbers, AtoiRulesAndStrictReplyForms)
{
    EXPECT_EQ(Util_TextToInt(u" 42abc"), 42);
    EXPECT_EQ(Util_TextToInt(u"-7"), -7);
    EXPECT_EQ(Util_TextToInt(u"abc"), 0);
    // Clamped, where ParseReplyInt refuses a number that does not fit.
    EXPECT_EQ(Util_TextToInt(u"99999999999"), INT32_MAX);

    // Both ends of the 32-bit range are accepted; 2147483648, one past the upper end, is not. The
    // empty text gives 0, but a lone "-" is malformed.
    struct Case {
        std::u16string text;
        std::optional<std::int32_t> value;
    } cases[] = {
        {u"42", 42},
        {u" -7 ", -7},
        {u"+3", 3},
        {u"2147483647", INT32_MAX},
        {u"-2147483648", INT32_MIN},
        {u"2147483648", std::nullopt},
        {u"", 0},
        {u"42abc", std::nullopt},
        {u"abc", std::nullopt},
        {u"-", std::nullopt},
        {u"1 2", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ParseReplyInt(c.text), c.value) << std::string(c.text.begin(), c.text.end());

    EXPECT_EQ(ParseReplyU64(u"18446744073709551615"), UINT64_MAX);
    // One above UINT64_MAX: the last digit has to be refused, not wrapped to 0.
    EXPECT_EQ(ParseReplyU64(u"18446744073709551616"), std::nullopt);
    EXPECT_EQ(ParseReplyU64(u"-5"), std::nullopt);
}

TEST(Base64Fields, StrictDecoding)
{
    EXPECT_EQ(DecodeBase64Strict(std::u16string_view(u"YWJj")),
              (std::vector<std::uint8_t>{'a', 'b', 'c'}));
    EXPECT_EQ(DecodeBase64Strict(std::u16string_view(u"QQ==")), (std::vector<std::uint8_t>{'A'}));
    EXPECT_EQ(DecodeBase64Strict(std::u16string_view(u"")), std::vector<std::uint8_t>{});
    // In turn: length 3, a third "=", padding before the end, length 5, a character outside the
    // alphabet, and a character above 0x7F in a text whose length is right.
    const char16_t* bad[] = {u"QQ=", u"Q===", u"QQ==QUFB", u"YW Jj", u"YW*j", u"\u00e9AAA"};
    for (const char16_t* text : bad)
        EXPECT_EQ(DecodeBase64Strict(std::u16string_view(text)), std::nullopt);
}

} // namespace
