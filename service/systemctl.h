#pragma once

#include <string>
#include <vector>

// One call of the service manager's tool (VELMO_SYSTEMCTL, else systemctl on the PATH).
struct SystemctlResult {
    bool launched = false; // false: the tool could not be run (error says why)
    int exitStatus = -1;   // its exit status; -1 when it ended by a signal
    int error = 0;         // errno of a failed launch
};

// systemctl's exit status for a unit it does not know.
inline constexpr int kSystemctlUnitNotFound = 5;

SystemctlResult RunSystemctl(const std::vector<std::string>& arguments);
// Any other tool the same way (program looked up on the PATH when it has no "/").
SystemctlResult RunTool(const std::string& program, const std::vector<std::string>& arguments);
