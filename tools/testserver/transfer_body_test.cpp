#include "tools/testserver/transfer_body.h"

#include <gtest/gtest.h>

namespace testserver
{
namespace
{

using namespace std::string_literals;

TEST(TransferBody, RequestWithoutDataIsLineEndThenXml)
{
    // Zero bytes after the XML are the cipher's padding. The parts are views into the body.
    const std::string plain = "\r\n<qvp/>\0\0\0"s;
    const auto body = ParseTransferBody(plain);
    ASSERT_TRUE(body);
    EXPECT_EQ(body->xml, "<qvp/>");
    EXPECT_EQ(body->data, "");
}

TEST(TransferBody, RequestWithDataIsSplitByItsLengths)
{
    const std::string plain = "doff=6&dl=4\r\n<qvp/>\x01\x02\0\x03\0\0\0\0\0"s;
    const auto body = ParseTransferBody(plain);
    ASSERT_TRUE(body);
    EXPECT_EQ(body->xml, "<qvp/>");
    EXPECT_EQ(body->data, "\x01\x02\0\x03"s); // a zero inside the data is data
    const std::string other = " DL=1&DOFF=2 \r\nabc"s;
    const auto swapped = ParseTransferBody(other);
    ASSERT_TRUE(swapped);
    EXPECT_EQ(swapped->xml, "ab");
    EXPECT_EQ(swapped->data, "c");
}

TEST(TransferBody, RefusesFramingThatDoesNotFit)
{
    for (const std::string& bad :
         {"no line feed"s, "doff=10&dl=0\r\nshort"s, "doff=2&dl=9\r\nabc"s, "doff=-1&dl=0\r\nabc"s,
          "doff=2\r\nabc"s, "doff=2&dl=1&junk\r\nabc"s})
        EXPECT_FALSE(ParseTransferBody(bad)) << bad;
}

TEST(TransferBody, ReplyAlwaysStatesBothLengths)
{
    EXPECT_EQ(BuildTransferBody("<a/>", ""), "doff=4&dl=0\r\n<a/>");
    EXPECT_EQ(BuildTransferBody("<a/>", "\0\1"s), "doff=4&dl=2\r\n<a/>\0\1"s);
    EXPECT_EQ(WrapInTransferBody("<a/>", ""), "doff=4&dl=0\r\n<a/>");
    EXPECT_EQ(WrapInTransferBody("<a/>", "\0\1"s), "doff=4&dl=2\r\n<a/>\0\1"s);
    // A document longer than the short-string buffer, with and without room reserved.
    const std::string xml(100, 'x');
    std::string roomy = xml;
    roomy.reserve(400);
    EXPECT_EQ(WrapInTransferBody(std::string(xml), "d"), "doff=100&dl=1\r\n" + xml + "d");
    EXPECT_EQ(WrapInTransferBody(std::move(roomy), ""), "doff=100&dl=0\r\n" + xml);
}

} // namespace
} // namespace testserver
