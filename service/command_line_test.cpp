/*
 * Checks the parser with a table of argument lists, each run through a freshly built argv with a
 * program name in front and a null at the end. The rows cover both prefixes, mixed case, near
 * misses and arguments after the first.
 */
#include "service/command_line.h"

#include <gtest/gtest.h>

namespace {

TEST(CommandLineTest, OnlyTheFirstArgumentCountsWithEitherPrefixAndAnyCase)
{
    const struct {
        std::vector<const char*> arguments;
        CommandOption option;
    } cases[] = {
        {{}, CommandOption::Service},
        {{"service"}, CommandOption::Service},
        {{""}, CommandOption::Service},
        {{"-debug"}, CommandOption::Debug},
        {{"/DEBUG"}, CommandOption::Debug},
        {{"-version"}, CommandOption::Version},
        {{"/Version", "-start"}, CommandOption::Version},
        {{"-start"}, CommandOption::Start},
        {{"-STOP"}, CommandOption::Stop},
        {{"/unregserver"}, CommandOption::UnregServer},
        {{"-RegServer"}, CommandOption::RegServer},
        {{"-Service"}, CommandOption::Invalid},
        {{"-"}, CommandOption::Invalid},
        {{"--version"}, CommandOption::Invalid},
        {{"-versions"}, CommandOption::Invalid},
        {{"anything", "-version"}, CommandOption::Service},
    };
    for (const auto& c : cases) {
        std::vector<const char*> argv{"VelmoService"};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        // The closing null mirrors what main receives and is left out of argc, so the empty row
        // passes argc 1 and returns before argv[1] is read.
        argv.push_back(nullptr);
        EXPECT_EQ(ParseCommandLine(static_cast<int>(argv.size() - 1), argv.data()), c.option)
            << (c.arguments.empty() ? "(none)" : c.arguments[0]);
    }
}

} // namespace
