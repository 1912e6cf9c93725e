/*
 * Checks how CNetTransport reads HTTP replies from a socket: the number a header yields, the
 * cookie it leaves, bodies of known length or in chunks, and the pause that holds a download to
 * its rate. Except for pacing, a test scripts the whole reply on a fresh connection, ends the
 * peer's side, and then calls the reading function on the same thread. A reply that is cut off
 * therefore meets the end of the stream instead of a silent peer. Pacing is checked without a
 * connection or a real wait, through a pacer that only records.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/http_test_util.h"
#include "server/http_transport.h"
#include "server/socket_test_util.h"
#include "server/throttle_settings.h"

namespace
{

// A connected record whose peer has sent the given bytes and closed its side.
struct ScriptedReply : ConnectedPair {
    // The base opens both sockets before this body runs. All bytes are written before the code
    // under test starts to read, so a scripted reply must fit in the socket buffers; the longest
    // here is 25,000 bytes.
    explicit ScriptedReply(const std::string& bytes)
    {
        WriteAll(peer, bytes);
        ::shutdown(peer, SHUT_WR);
    }
};

// Copies by range, so zero bytes survive and an empty vector gives an empty string.
std::string Text(const std::vector<uint8_t>& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

TEST(HttpReplyReader, HeaderResults)
{
    // With its field name this makes a header line of more than 5,000 characters, which must be
    // refused with -13.
    const std::string longLine(5000, 'x');
    std::string manyLines = "HTTP/1.1 200 OK\r\n";
    // A line here has only 11 characters before its line break, and all 150 come to 1,950 bytes.
    // The refusal of this header thus cannot come from a single long line.
    for (int i = 0; i < 150; ++i)
        manyLines += "X-Filler: 1\r\n";
    struct Case {
        std::string reply;
        // From 1 up this is the body length to read. 0 stands for no body and also for a header
        // that never ends; negative values tell chunked replies and the kinds of refusal apart.
        int32_t result;
    };
    // Several rows differ in one detail. Chunked gives -9 whether it stands before or after
    // Content-Length, a 302 counts as a redirect only with a Location, and an attachment is
    // refused with 200 but not with 201. A length of 40000000 would fit an int32_t and is still
    // refused, so the limit on it is lower than the type's.
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 5},
        {"HTTP/1.1 200 OK\r\nCONTENT-length:  7 \r\n\r\n", 7},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 9\r\n\r\n", -9},
        {"HTTP/1.1 200 OK\r\nContent-Length: 9\r\nTransfer-Encoding: chunked\r\n\r\n", -9},
        {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n", 0},
        {"HTTP/1.1 302 Found\r\nLocation: http://elsewhere/\r\nContent-Length: 3\r\n\r\n", -7},
        {"HTTP/1.1 302 Found\r\nContent-Length: 3\r\n\r\n", 3},
        {"HTTP/1.1 200 OK\r\nContent-Disposition: attachment; filename=\"a.zip\"\r\n"
         "Content-Length: 4\r\n\r\n",
         -8},
        {"HTTP/1.1 201 Created\r\nContent-Disposition: attachment; filename=\"a.zip\"\r\n"
         "Content-Length: 4\r\n\r\n",
         4},
        {"HTTP/1.1 200 OK\r\nX-Original-Content-Length: 99\r\nContent-Length: 2\r\n\r\n", 2},
        {"HTTP/1.1 204 No Content\r\n\r\n", 0},
        {"HTTP/1.1 401 Unauthorized\r\n\r\n", -3},
        {"HTTP/1.1 404 Not Found\r\n\r\n", -4},
        {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", -5},
        {"HTTP/1.1 403 Forbidden\r\n\r\n", -10},
        {"HTTP/1.1 417 Expectation Failed\r\n\r\n", -10},
        {"HTTP/1.1 500 Internal Server Error (was 200)\r\n\r\n", -11},
        {"HTTP/1.1 304 Not Modified\r\n\r\n", -12},
        {"HTTP/1.1 418 I'm a teapot\r\n\r\n", -1},
        {"SSH-2.0-OpenSSH_9.2\r\n\r\n", -1},
        {"HTTP/1.1 200 OK\r\nContent-Length: 12abc\r\n\r\n", -13},
        {"HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\n", -13},
        {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\n", -13},
        {"HTTP/1.1 200 OK\r\nContent-Length: 40000000\r\n\r\n", -13},
        {"HTTP/1.1 200 OK\r\nX-Long: " + longLine + "\r\n\r\n", -13},
        {manyLines + "\r\n", -13},
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n", 0}, // the header never ends
        {"", 0},
    };
    for (const Case& c : cases) {
        // A new connection for each row keeps unread bytes, such as the "hello" of the first, out
        // of the next row's header.
        ScriptedReply reply(c.reply);
        std::u16string cookie;
        EXPECT_EQ(CNetTransport::Util_ReadAndParseHTTPResponseHeader(cookie, nullptr, reply.socket,
                                                                     ReplyLimit(5000), u""),
                  c.result)
            << c.reply.substr(0, 80);
    }
}

TEST(HttpReplyReader, Cookies)
{
    struct Case {
        std::string fields;
        std::u16string cookie;
    };
    // The row with a zero byte gives its length because a plain literal would end there: 15
    // characters before the zero, then the zero, "c" and the line break make 19.
    const Case cases[] = {
        {"Set-Cookie: a=b; path=/\r\n", u"a=b"},
        {"set-cookie:   SID=123\r\n", u"SID=123"},
        {"X-Set-Cookie: c=d\r\n", u"kept"},
        {"", u"kept"},
        {"Set-Cookie: first=1\r\nSet-Cookie: second=2; HttpOnly\r\n", u"second=2"},
        // A value with a control byte could never go back: not taken.
        {"Set-Cookie: a=b\rX-Evil: 1\r\n", u"kept"},
        {"Set-Cookie: a=b\nc\r\n", u"kept"},
        {std::string("Set-Cookie: a=b\0c\r\n", 19), u"kept"},
        {"Set-Cookie: a=\x7f\r\n", u"kept"},
        {"Set-Cookie: a=b\r; path=/\r\n", u"kept"},
        {"Set-Cookie: a=b; x=\x01\r\n", u"a=b"}, // only the value counts
        // Bytes of 0x80 and above: one character per byte.
        {"Set-Cookie: s=\xc3\xa9\xff\r\n", u"s=\u00c3\u00a9\u00ff"},
    };
    for (const Case& c : cases) {
        ScriptedReply reply("HTTP/1.1 200 OK\r\n" + c.fields + "Content-Length: 1\r\n\r\nx");
        // Starting from a non-empty value tells a cookie left alone from one that was cleared.
        std::u16string cookie = u"kept";
        // The result stays 1, the Content-Length, in the rows with an unusable cookie too: such a
        // cookie is passed over and does not fail the reply.
        EXPECT_EQ(CNetTransport::Util_ReadAndParseHTTPResponseHeader(cookie, nullptr, reply.socket,
                                                                     ReplyLimit(5000), u""),
                  1);
        EXPECT_EQ(cookie, c.cookie) << c.fields;
    }
}

// Within one header the last Set-Cookie wins, but across the replies of a job the first stored
// cookie stays. The first two blocks share one admin, so their order matters.
TEST(HttpReplyReader, KeepCookieStoresTheJobsFirstCookie)
{
    FakeUploadAdmin admin;
    {
        ScriptedReply reply("HTTP/1.1 200 OK\r\nSet-Cookie: s=1\r\nContent-Length: 0\r\n\r\n");
        EXPECT_EQ(CNetTransport::Util_KeepCookie(reply.socket, &admin, ReplyLimit(5000), u""), 0);
        EXPECT_EQ(admin.cookie, u"s=1");
    }
    {
        ScriptedReply reply("HTTP/1.1 200 OK\r\nSet-Cookie: s=2\r\nContent-Length: 0\r\n\r\n");
        CNetTransport::Util_KeepCookie(reply.socket, &admin, ReplyLimit(5000), u"");
        EXPECT_EQ(admin.cookie, u"s=1");
    }
    {
        // The stop flag is set before the call, so the result is 0 instead of the announced 5, and
        // the cookie is not stored.
        FakeUploadAdmin stopped;
        stopped.stop = true;
        ScriptedReply reply("HTTP/1.1 200 OK\r\nSet-Cookie: s=3\r\nContent-Length: 5\r\n\r\n");
        EXPECT_EQ(CNetTransport::Util_KeepCookie(reply.socket, &stopped, ReplyLimit(5000), u""), 0);
        EXPECT_EQ(stopped.cookie, u"");
    }
}

TEST(HttpReplyReader, KnownLengthBody)
{
    {
        const std::string body(25000, 'b');
        ScriptedReply reply(body);
        EXPECT_EQ(Text(CNetTransport::Util_GetReplyContent(nullptr, reply.socket, body.size(),
                                                           ReplyLimit(5000))),
                  body);
    }
    {
        // A body cut short comes back as far as it arrived, here 5 of 100 bytes. The exchanges in
        // http_transport.cpp find this out by comparing the size with the announced length.
        ScriptedReply reply("short");
        EXPECT_EQ(
            Text(CNetTransport::Util_GetReplyContent(nullptr, reply.socket, 100, ReplyLimit(5000))),
            "short");
    }
    {
        ScriptedReply reply("abc");
        EXPECT_EQ(CNetTransport::Util_GetReplyText(reply.socket, 3, ReplyLimit(5000)), u"abc");
    }
    // A buffer kept from a longer reply holds exactly the next one (or what came of it).
    std::vector<uint8_t> kept(30000, 'z');
    // The buffer goes from 30,000 bytes to 20,000 and then to 3, though 20,000 are asked for both
    // times. A size left too large would show old 'z' or 'n' bytes at the end.
    for (const std::string& body : {std::string(20000, 'n'), std::string("cut")}) {
        ScriptedReply reply(body);
        CNetTransport::Util_GetReplyContentInto(nullptr, reply.socket, 20000, ReplyLimit(5000),
                                                kept);
        EXPECT_EQ(Text(kept), body);
    }
}

TEST(HttpReplyReader, ChunkedBodies)
{
    const std::string alphabet = "abcdefghijklmnopqrstuvwxyz";
    const std::string big(10000, 'q');
    struct Case {
        std::string chunks;
        // A valid reply of zero length gives the same empty result as a refused one; the exchanges
        // treat both as NET_ERROR_REPLY_FAILURE.
        std::string body; // empty: refused
    };
    // Sizes are hexadecimal: 1a is 26, the length of the alphabet, and 2710 is 10,000. Unlike a
    // body of known length, a broken one loses the chunks already read, since no announced total
    // would show the caller that something is missing.
    const Case cases[] = {
        {"1a;name=value\r\n" + alphabet + "\r\n3\r\nxyz\r\n0\r\n\r\n", alphabet + "xyz"},
        {"2710 \r\n" + big + "\r\n0\r\n\r\n", big},
        {"0\r\n\r\n", ""},
        {"3\r\nabc\r\n0\r\nX-Sum: 1\r\nX-Other: 2\r\n\r\n", "abc"}, // a trailer
        {"3\r\nabc\r\n0\r\nX-Sum: 1\r\n", ""},                      // it never ends
        {"3\r\nabc\r\n0\r\n", ""},                                  // no empty line
        {"5\r\nabc", ""},                                           // ends inside a chunk
        {"3\r\nabc\r\n", ""},                                       // ends between chunks
        {"zz\r\nabc\r\n0\r\n\r\n", ""},                             // no size
        {"\r\n", ""},                                               // empty size line
        {"ffffffff\r\n", ""},                                       // past the cap
        {"123456789\r\n", ""},                                      // too many digits
        {"3\r\nabcdef\r\n0\r\n\r\n", ""},                           // data longer than its size
        {std::string(2000, '1') + "\r\n", ""},                      // size line past its cap
    };
    for (const Case& c : cases) {
        ScriptedReply reply(c.chunks);
        EXPECT_EQ(Text(CNetTransport::Util_GetReplyContentInChunkedMode(nullptr, reply.socket,
                                                                        ReplyLimit(5000))),
                  c.body)
            << c.chunks.substr(0, 40);
    }
    ScriptedReply text("2\r\nok\r\n0\r\n\r\n");
    EXPECT_EQ(CNetTransport::Util_GetReplyTextInChunkedMode(text.socket, ReplyLimit(5000)), u"ok");
}

// All six bytes are there to be read, so only the stop can make the body empty. The transfer
// exchange checks the stop flag before the size and so reports a stop, not a short reply.
TEST(HttpReplyReader, StoppedAdminEndsTheBody)
{
    FakeUploadAdmin admin;
    admin.stop = true;
    ScriptedReply reply("abcdef");
    EXPECT_TRUE(
        CNetTransport::Util_GetReplyContent(&admin, reply.socket, 6, ReplyLimit(5000)).empty());
}

// Notes the pauses asked for and returns at once, so the test takes no real time. The clock can
// stand still because the elapsed time is passed to Util_ThrottleReceive as an argument.
class RecordingPacer : public SocketPacer
{
  public:
    int64_t NowMs() override { return 0; }
    PauseEnd Pause(CTCPSocket*, int64_t ms) override
    {
        pauses.push_back(ms);
        return PauseEnd::TimedOut;
    }
    std::vector<int64_t> pauses;
};

TEST(HttpReplyReader, ReceivePacing)
{
    Util_ReadThrottleSettings("/nonexistent/Options.ini");
    // A session rate of 30720 gives a download rate of 10240 bytes per second.
    SetSessionRateSource([] { return uint32_t{30720}; });
    RecordingPacer pacer;
    // At 10240 bytes per second, 40960 bytes should take 4000 ms. They took 1500, so a pause of
    // 2500 ms makes up the rest.
    CNetTransport::Util_ThrottleReceive(1500, 40960, TransferDirection::Download, pacer);
    // 5000 ms is already longer than the 4000 due, so no second pause may be recorded, not even
    // one of zero.
    CNetTransport::Util_ThrottleReceive(5000, 40960, TransferDirection::Download, pacer);
    EXPECT_EQ(pacer.pauses, std::vector<int64_t>{2500});
    // The source is set through a free function and outlives this test; left in place, it would go
    // on giving its rate to later tests in the process.
    SetSessionRateSource(nullptr);
}

} // namespace
