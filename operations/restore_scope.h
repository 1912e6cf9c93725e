#pragma once

#include <string>
#include <string_view>
#include <vector>

// Whether a file restored to its former place lies beneath one of the folders that its
// computer's backup selection names: the file's path continues a folder's path component by
// component. Paths split at "/" and "\"; repeated and trailing separators do not count. A path
// with a "." or ".." component lies beneath nothing.
bool Util_BeneathBackedUpFolder(std::u16string_view sourcePath,
                                const std::vector<std::u16string>& folders);
