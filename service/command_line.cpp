/*
 * Turns the first argument into one command option by looking it up in a small table, ignoring the
 * rest of the line.
 */
#include "service/command_line.h"

#include <strings.h>

CommandOption ParseCommandLine(int argc, const char* const* argv)
{
    if (argc < 2 || argv[1] == nullptr || (argv[1][0] != '-' && argv[1][0] != '/'))
        return CommandOption::Service;
    // Skips just one prefix character, so "--version" is looked up as "-version" and ends as
    // Invalid.
    const char* name = argv[1] + 1;
    static constexpr struct {
        const char* name;
        CommandOption option;
    } kOptions[] = {
        {"debug", CommandOption::Debug},
        {"version", CommandOption::Version},
        {"start", CommandOption::Start},
        {"stop", CommandOption::Stop},
        {"UnregServer", CommandOption::UnregServer},
        {"RegServer", CommandOption::RegServer},
    };
    for (const auto& option : kOptions)
        if (::strcasecmp(name, option.name) == 0)
            return option.option;
    return CommandOption::Invalid;
}
