/*
 * Writes small ini files, loads them through Util_ReadProxySettings and compares the shared record
 * afterwards. Since each load replaces the process-wide settings, the last test ends by loading an
 * empty file, which brings back the defaults.
 */
#include "server/proxy_settings.h"

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace
{

CProxyInfo Load(const std::string& text)
{
    // The process id in the name keeps test processes that run at the same time apart.
    std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("proxy_" + std::to_string(::getpid()) + ".ini");
    // The temporary stream is destroyed at the end of this statement, so the text is written out
    // before the load.
    std::ofstream(path) << text;
    EXPECT_EQ(Util_ReadProxySettings(path.string()), 1);
    std::filesystem::remove(path);
    return CurrentProxySettings();
}

TEST(ProxySettings, ReadsTheAdvancedSection)
{
    CProxyInfo none = Load("");
    EXPECT_EQ(none.enabled, 0);
    EXPECT_EQ(none.loginFlag, 0);
    EXPECT_EQ(none.port, 80);
    EXPECT_EQ(none.address, u"");
    EXPECT_EQ(none.userName, u"");

    // The section name differs in case from the one looked up, "TURE" counts as on because it is
    // not "FALSE", and the Password value keeps its own "=".
    CProxyInfo set = Load("[advanced]\n"
                          "EnableProxy=TURE\n"
                          "ProxyLoginFlag=FALSE\n"
                          "ProxyAddress=proxy.example\n"
                          "ProxyPort=3128\n"
                          "UserName=alice\n"
                          "Password=s3cret=\n"
                          "Domain =CORP\n");
    EXPECT_EQ(set.enabled, 1);
    EXPECT_EQ(set.loginFlag, 0);
    EXPECT_EQ(set.address, u"proxy.example");
    EXPECT_EQ(set.port, 3128);
    EXPECT_EQ(set.userName, u"alice");
    EXPECT_EQ(set.password, u"s3cret=");
    EXPECT_EQ(set.domain, u"CORP");
}

TEST(ProxySettings, FlagAndPortRules)
{
    struct Case {
        std::string lines;
        int32_t enabled;
        int32_t port;
        std::u16string domain;
    };
    // Only the exact text "FALSE" turns the proxy off. A port that is not a number gives 0, not
    // the default 80.
    const Case cases[] = {
        {"EnableProxy=false\n", 1, 80, u""},
        {"EnableProxy=\n", 1, 80, u""},
        {"EnableProxy=FALSE\n", 0, 80, u""},
        {"ProxyPort=abc\n", 0, 0, u""},
    };
    for (const Case& c : cases) {
        CProxyInfo proxy = Load("[Advanced]\n" + c.lines);
        EXPECT_EQ(proxy.enabled, c.enabled) << c.lines;
        EXPECT_EQ(proxy.port, c.port) << c.lines;
        EXPECT_EQ(proxy.domain, c.domain) << c.lines;
    }
    Load("");
}

} // namespace
