#pragma once

#include <string>

// What the restore manager's files (restore_manager*.cpp) share and nothing else uses.
namespace restore_manager_parts
{

// How long a stop waits for each of the manager's threads to end.
inline constexpr int kThreadJoinBoundMs = 10000;

// The last component and the folder before it, split at "/" or "\".
inline void SplitLast(const std::u16string& path, std::u16string& folder, std::u16string& name)
{
    const size_t slash = path.find_last_of(u"/\\");
    if (slash == std::u16string::npos) {
        folder.clear();
        name = path;
        return;
    }
    folder = path.substr(0, slash == 0 ? 1 : slash);
    name = path.substr(slash + 1);
}

} // namespace restore_manager_parts
