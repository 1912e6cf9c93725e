/*
 * Compares paths as text, without touching the file system: a file lies beneath a folder when the
 * folder's components are a proper prefix of its own.
 */
#include "operations/restore_scope.h"

namespace
{

// The non-empty components; false when one is "." or "..".
bool Components(std::u16string_view path, std::vector<std::u16string_view>& parts)
{
    size_t start = 0;
    while (start < path.size()) {
        size_t end = path.find_first_of(u"/\\", start);
        if (end == std::u16string_view::npos)
            end = path.size();
        const std::u16string_view part = path.substr(start, end - start);
        if (part == u"." || part == u"..")
            return false;
        if (!part.empty())
            parts.push_back(part);
        // At the last component end is path.size(), so this steps past it and ends the loop.
        start = end + 1;
    }
    return true;
}

} // namespace

bool Util_BeneathBackedUpFolder(std::u16string_view sourcePath,
                                const std::vector<std::u16string>& folders)
{
    std::vector<std::u16string_view> file;
    if (!Components(sourcePath, file))
        return false;
    for (const std::u16string& folder : folders) {
        // Fresh for each folder, since Components appends and leaves earlier parts behind when it
        // fails.
        std::vector<std::u16string_view> named;
        // An empty entry names no folder, not the root.
        if (folder.empty() || !Components(folder, named) || named.size() >= file.size())
            continue;
        bool continues = true;
        // The size check above keeps file[i] in range; "/" has no components, so continues stays
        // true.
        for (size_t i = 0; i < named.size() && continues; ++i)
            continues = named[i] == file[i];
        if (continues)
            return true;
    }
    return false;
}
