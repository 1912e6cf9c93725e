/*
 * Checks both directions of the transfer body against literal bytes: COTMOutputPayload writes a
 * request and COTMInputPayload splits a reply. A body is one text line ended by a line feed, then
 * the XML as UTF-8, then the data. In that line doff gives the XML's length and dl the data's,
 * both in bytes.
 */
#include "server/transfer_payload.h"

#include <string>

#include <gtest/gtest.h>

namespace
{

std::vector<std::uint8_t> Bytes(std::string_view text)
{
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

std::string AsString(const CBinaryBlock& block)
{
    // The size is passed along, so zero bytes inside the block don't end the string early.
    return std::string(reinterpret_cast<const char*>(block.Data()), block.Size());
}

TEST(RequestBody, FirstLineXmlAndData)
{
    COTMOutputPayload plain;
    plain.m_strText = u"<a>caf\u00e9</a>";
    const auto body = plain.Serialize();
    ASSERT_TRUE(body);
    // With no data set, the first line carries no fields, but its line break is still written
    // ahead of the XML.
    EXPECT_EQ(AsString(*body), "\r\n<a>caf\xC3\xA9</a>");

    COTMOutputPayload upload;
    // The text is 700 UTF-16 units but 701 bytes once encoded, so a doff counted in characters
    // would show up here as 700.
    upload.m_strText = std::u16string(699, u'x') + u"\u00e9"; // 699 + 2 UTF-8 bytes
    upload.SetData(std::vector<std::uint8_t>(40960, 0x5A));
    const auto withData = upload.Serialize();
    ASSERT_TRUE(withData);
    const std::string text = AsString(*withData);
    const std::string firstLine = "doff=701&dl=40960\r\n";
    ASSERT_EQ(text.size(), firstLine.size() + 701 + 40960);
    EXPECT_EQ(text.substr(0, firstLine.size()), firstLine);
    EXPECT_EQ(text.substr(firstLine.size() + 699, 2), "\xC3\xA9");
    EXPECT_EQ(text.back(), 'Z');

    // A kept buffer holding a longer earlier body ends with the new body's bytes alone.
    std::vector<std::uint8_t> kept(withData->Bytes().begin(), withData->Bytes().end());
    ASSERT_TRUE(plain.SerializeInto(kept));
    EXPECT_EQ(std::string(kept.begin(), kept.end()), "\r\n<a>caf\xC3\xA9</a>");
}

TEST(ReplyBody, SplitsWellFormedReplies)
{
    struct Case {
        std::string body;
        std::string xml;
        std::string data;
    } cases[] = {
        {"DL=3&DOFF=10\r\n<x>12345/>abcJUNK", "<x>12345/>", "abc"},
        {"  doff=4&dl=0  \r\n<a/>", "<a/>", ""},
        {"=5&doff=4&junk&&dl=1\n<a/>!", "<a/>", "!"},
        {"doff=1&doff=2\n<a", "<a", ""},      // a later field wins
        {"doff=&dl=1\n0", "", "0"},           // an empty number is 0
        {"dl=2\nab", "", "ab"},               // no doff: no XML
        {"doff=2\n\xC3\xA9", "\xC3\xA9", ""}, // XML is UTF-8
    };
    // Bytes beyond doff + dl are ignored: the first case uses 10 + 3 bytes and leaves "JUNK"
    // unread.
    for (const Case& c : cases) {
        const COTMInputPayload payload(Bytes(c.body));
        SCOPED_TRACE(c.body);
        ASSERT_TRUE(payload.IsWellFormed());
        // m_strText holds UTF-16, so the two UTF-8 bytes of the last case become one unit; the
        // other cases are ASCII, where both counts agree.
        EXPECT_EQ(payload.m_strText.size(), c.xml == "\xC3\xA9" ? 1u : c.xml.size());
        EXPECT_EQ(AsString(payload.m_data), c.data);
    }
}

TEST(ReplyBody, RefusesLengthsThatDoNotFit)
{
    // Ten bytes follow the line feed in most cases, so doff=11 is one too many, and 5 + 6 = 11
    // fails although each length would fit alone. The rest are negative, not a number or too large
    // to hold.
    const std::string bad[] = {
        "doff=10&dl=0<no line feed>",      "doff=11&dl=0\n0123456789", "doff=5&dl=6\n0123456789",
        "doff=-1&dl=0\n0123456789",        "doff=0&dl=-3\n0123456789", "doff=abc\n0123456789",
        "doff=99999999999999999999999\n0", "doff=-&dl=1\n0",
    };
    for (const std::string& body : bad) {
        const COTMInputPayload payload(Bytes(body));
        EXPECT_FALSE(payload.IsWellFormed()) << body;
        // A refused reply leaves both parts empty, so no half-split content can be read from it.
        EXPECT_TRUE(payload.m_strText.empty());
        EXPECT_TRUE(payload.m_data.Empty());
    }
}

} // namespace
