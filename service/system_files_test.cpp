#include "service/system_files.h"

#include <gtest/gtest.h>

namespace {

std::string Line(const std::string& text, const std::string& key)
{
    const std::size_t at = text.find("\n" + key);
    return at == std::string::npos ? "" : text.substr(at + 1, text.find('\n', at + 1) - at - 1);
}

TEST(SystemFilesTest, TheProgramPathIsQuotedForEachFile)
{
    const struct {
        const char* program;
        const char* execStart;
        const char* exec;
    } cases[] = {
        {"/opt/velmo/VelmoService", R"(ExecStart="/opt/velmo/VelmoService")",
         R"(Exec="/opt/velmo/VelmoService")"},
        {"/opt/my velmo/VelmoService", R"(ExecStart="/opt/my velmo/VelmoService")",
         R"(Exec="/opt/my velmo/VelmoService")"},
        {R"(/opt/a"b\c/VelmoService)", R"(ExecStart="/opt/a\"b\\c/VelmoService")",
         R"(Exec="/opt/a\"b\\c/VelmoService")"},
        {"/opt/100%$HOME/VelmoService", R"(ExecStart="/opt/100%%$$HOME/VelmoService")",
         R"(Exec="/opt/100%\$HOME/VelmoService")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Line(*RenderUnitFile(c.program), "ExecStart="), c.execStart) << c.program;
        EXPECT_EQ(Line(*RenderActivationFile(c.program), "Exec="), c.exec) << c.program;
    }
    EXPECT_FALSE(RenderUnitFile("/opt/a\nExecStartPre=/bin/evil"));
    EXPECT_FALSE(RenderActivationFile("/opt/a\nUser=nobody"));
}

TEST(SystemFilesTest, PolicyLetsRootOwnAndRootAndVelmoCall)
{
    const std::string policy = PolicyFileText();
    EXPECT_NE(policy.find(R"(<policy user="root">
    <allow own="org.velmo.DataExchangeCenter"/>)"),
              std::string::npos);
    EXPECT_NE(policy.find(R"(<policy group="velmo">
    <allow send_destination="org.velmo.DataExchangeCenter"
           send_interface="org.velmo.IResult"/>)"),
              std::string::npos);
    EXPECT_NE(policy.find(R"(<policy context="default">
    <deny own="org.velmo.DataExchangeCenter"/>
    <deny send_destination="org.velmo.DataExchangeCenter"/>)"),
              std::string::npos);
}

} // namespace
