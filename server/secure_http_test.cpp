/*
 * Checks CSecureHTTP at two levels. The first two tests call its static helpers with fixed values
 * and need no server. The others use a fixture that gives each test its own loopback server and
 * address; they vary the trusted CA, the proxy, the address or the cancel flag, then look at the
 * result of Post and at the reply text.
 */
#include "server/secure_http.h"

#include <gtest/gtest.h>

#include "server/login_test_server.h"

namespace
{

using signin_test::LoopbackServer;
using signin_test::SharedCas;

TEST(SecureHttpTest, AddressNamesPort443UnlessTheHostCarriesOne)
{
    struct Case {
        std::u16string host;
        std::u16string url;
    };
    // Only 8443 counts as a port here: 99999 lies above 65535, the highest TCP port.
    const Case cases[] = {
        {u"api.velmo.example", u"https://api.velmo.example:443/client/loginmanager.php"},
        {u"127.0.0.1:8443", u"https://127.0.0.1:8443/client/loginmanager.php"},
        // Not a port: the text stays part of the host and 443 is added.
        {u"host:", u"https://host::443/client/loginmanager.php"},
        {u"host:99999", u"https://host:99999:443/client/loginmanager.php"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CSecureHTTP::Util_BuildURL(c.host, u"/client/loginmanager.php"), c.url);
}

TEST(SecureHttpTest, TimeOutIsWholeSecondsButNeverNoLimit)
{
    EXPECT_EQ(CSecureHTTP::TimeoutSeconds(90000), 90);
    EXPECT_EQ(CSecureHTTP::TimeoutSeconds(1999), 1);
    // 999 ms and 0 ms would both round down to 0 seconds, so they are raised to 1.
    EXPECT_EQ(CSecureHTTP::TimeoutSeconds(999), 1);
    EXPECT_EQ(CSecureHTTP::TimeoutSeconds(0), 1);
}

class SecureHttpServerTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // A fatal failure here makes GoogleTest skip the test body, so no post runs without its
        // server.
        ASSERT_TRUE(SharedCas().ok) << "the test CA could not be made";
        ASSERT_TRUE(server.Started()) << server.Error();
        url = CSecureHTTP::Util_BuildURL(server.Host(), u"/client/loginmanager.php");
    }

    // A Login the server reads and refuses (unknown account): any reply shows the post arrived.
    const std::u16string request = u"<?xml version='1.0'?>\r\n<qvp version='1.0'>\r\n"
                                   u"<protocol-id>Login</protocol-id>\r\n<protocol-params>\r\n"
                                   u"<emailaddress>nobody@example.com</emailaddress>\r\n"
                                   u"</protocol-params>\r\n</qvp>\r\n";
    LoopbackServer server{{signin_test::Account("a@example.com", "pw")}};
    std::u16string url;
};

TEST_F(SecureHttpServerTest, PostsToTheServerTheTrustedCaVouchesFor)
{
    CSecureHTTP http(CProxyInfo(), SharedCas().serverCa);
    std::u16string reply;
    ASSERT_EQ(http.Post(url, request, reply, 10000), 0) << http.LastError();
    // The login is refused, yet Post gives 0: its result tells that a reply arrived, not what it
    // says.
    EXPECT_NE(reply.find(u"<action-result>2</action-result>"), std::u16string::npos);
}

TEST_F(SecureHttpServerTest, RefusesACertificateFromAnotherCaAndKeepsTheReply)
{
    // The server and address are those of the test above; only the trusted CA differs, so the
    // failure comes from the certificate check.
    CSecureHTTP http(CProxyInfo(), SharedCas().otherCa);
    std::u16string reply = u"unchanged";
    EXPECT_EQ(http.Post(url, request, reply, 10000), 1);
    EXPECT_EQ(reply, u"unchanged");
    EXPECT_FALSE(http.LastError().empty());
}

TEST_F(SecureHttpServerTest, ProxyIsUsedOnlyWhenItsFlagIsExactlyOne)
{
    // The proxy address leads nowhere: only a post that bypasses it can succeed.
    CProxyInfo proxy;
    proxy.address = u"127.0.0.1";
    proxy.port = signin_test::UnusedPort();
    proxy.userName = u"proxy-user";
    proxy.password = u"proxy-password";
    // The 2 shows that the flag is compared with 1, not taken as set when non-zero.
    for (int32_t flag : {0, 1, 2}) {
        proxy.enabled = flag;
        CSecureHTTP http(proxy, SharedCas().serverCa);
        std::u16string reply;
        EXPECT_EQ(http.Post(url, request, reply, 10000), flag == 1 ? 1 : 0) << "flag " << flag;
    }
}

TEST_F(SecureHttpServerTest, UnreachableServerAndCancelledPostFail)
{
    const std::u16string closed = CSecureHTTP::Util_BuildURL(
        signin_test::LoopbackHost(signin_test::UnusedPort()), u"/client/loginmanager.php");
    std::u16string reply;
    CSecureHTTP direct(CProxyInfo(), SharedCas().serverCa);
    EXPECT_EQ(direct.Post(closed, request, reply, 10000), 1);

    // Already true before the post starts; the server and CA work in the first test, which leaves
    // the cancel as the cause.
    std::atomic<bool> cancel{true};
    CSecureHTTP cancelled(CProxyInfo(), SharedCas().serverCa, &cancel);
    EXPECT_EQ(cancelled.Post(url, request, reply, 10000), 1);
    EXPECT_TRUE(reply.empty());
}

} // namespace
