#pragma once

#include <string>
#include <vector>

namespace farnet
{

// Runs an administration program (looked for in the system's program folders, which a test's
// PATH may leave out) with input on its standard input, and waits for it. True when it ran and
// exited with 0, with what it wrote in output; otherwise false, with what it wrote (or why it
// could not run) in error.
bool RunSystemCommand(const std::string& program, const std::vector<std::string>& arguments,
                      const std::string& input, std::string* error, std::string* output = nullptr);

} // namespace farnet
