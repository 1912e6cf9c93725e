/*
 * Checks the rendered files as text and, where systemd-analyze is installed, lets systemd judge
 * the unit. The text tests compare single lines or blocks and write nothing to disk. The last test
 * stores a unit in a temporary folder and runs two commands on it, judging them by the exit status
 * and output that RunCommand returns.
 */
#include "service/system_files.h"

#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace {

// Finds the first line that begins with the key. The newline is part of the search, so a key in
// the middle of a line does not match, nor does one on the very first line.
std::string Line(const std::string& text, const std::string& key)
{
    const std::size_t at = text.find("\n" + key);
    // In "[A]\nExec=x\n" the match is at 3 and the next newline at 10, so substr(4, 6) gives
    // "Exec=x". Without a closing newline the length becomes huge and substr stops at the end of
    // the text.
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
    // The whole text must be refused, not just the part after the newline.
    EXPECT_FALSE(RenderUnitFile("/opt/a\nExecStartPre=/bin/evil"));
    EXPECT_FALSE(RenderActivationFile("/opt/a\nUser=nobody"));
}

TEST(SystemFilesTest, PolicyLetsRootOwnAndRootAndVelmoCall)
{
    const std::string policy = PolicyFileText();
    // The raw strings include line breaks and indentation, so even a change of layout in the
    // policy text makes these checks fail.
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

// A command's exit status and everything it printed.
std::pair<int, std::string> RunCommand(const std::string& command)
{
    std::string output;
    // The shell runs the command, and standard error is joined to the pipe so that complaints are
    // captured too.
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr)
        return {-1, output};
    char buffer[4096];
    for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        output.append(buffer, got);
    const int status = ::pclose(pipe);
    // The status is -1 when the command did not exit by itself, the same value as for a pipe that
    // could not be opened.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

// The unit as installed passes systemd's own checks, orders itself after the network, and keeps
// the service's exposure rating at 5.0 or below.
TEST(SystemFilesTest, TheUnitIsVerifiedAndRated)
{
    // The shell's "command -v" exits with a nonzero status when the tool is not on the PATH.
    if (RunCommand("command -v systemd-analyze").first != 0)
        GTEST_SKIP() << "systemd-analyze is not installed";
    char pattern[] = "/tmp/velmo-unit-XXXXXX";
    const std::string folder = ::mkdtemp(pattern);
    const std::string path = folder + "/velmo.service";
    // The program must exist, because verify also checks that the ExecStart command can be
    // executed.
    const std::optional<std::string> unit = RenderUnitFile("/bin/true");
    ASSERT_TRUE(unit);
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the tools read it.
    std::ofstream(path) << *unit;
    EXPECT_NE(unit->find("\nWants=network-online.target\n"), std::string::npos);
    EXPECT_NE(unit->find("\nAfter=network-online.target\n"), std::string::npos);

    const auto [verified, complaints] = RunCommand("systemd-analyze verify --man=no '" + path + "'");
    EXPECT_EQ(verified, 0) << complaints;
    // Warnings may be printed although the exit status is 0, so the output has to be empty as
    // well.
    EXPECT_EQ(complaints, "");

    // Read by hand: std::regex gives g++ 12 a false "may be used uninitialized" at -O2 with the
    // sanitizers.
    const auto [rated, rating] = RunCommand("systemd-analyze security --offline=yes '" + path + "'");
    const std::string label = "Overall exposure level for velmo.service: ";
    const size_t level = rating.find(label);
    ASSERT_NE(level, std::string::npos) << rating;
    // std::stod throws on text that does not begin with a number, so the digit is asserted first.
    // It then stops at the first character after the number and ignores the rest of the report.
    ASSERT_TRUE(std::isdigit(static_cast<unsigned char>(rating[level + label.size()]))) << rating;
    EXPECT_LE(std::stod(rating.substr(level + label.size())), 5.0) << rating;
    std::filesystem::remove_all(folder);
}

} // namespace
