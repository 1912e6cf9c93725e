/*
 * Works out where a restored file goes: its folder, its final path and a temporary download path
 * beside it. Util_RestorePathsOf checks the source and destination, joins them into a folder, then
 * adds the source's own file name and the one from Util_RestoreTempName. Everything is pure string
 * work: no disk is touched, and a refused path comes back as an empty RestorePaths, which callers
 * must check for.
 */
#include "operations/restore_paths.h"

#include <zlib.h>

#include <cstdio>
#include <vector>

#include "platform/utf16.h"

namespace
{

bool IsDriveLetter(char16_t c)
{
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z');
}

bool IsWindowsShaped(std::u16string_view path)
{
    return (path.size() >= 2 && path[1] == u':' && IsDriveLetter(path[0])) ||
           (!path.empty() && path[0] == u'\\');
}

// Components split at "/" and "\"; false for an empty, "." or ".." one.
bool SplitSafe(std::u16string_view path, std::vector<std::u16string_view>& parts)
{
    // The <= lets a trailing slash yield an empty last part, so "a/" is refused, as is an empty
    // path; on success parts therefore holds at least one entry. The views point into path's text.
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find_first_of(u"/\\", start);
        if (end == std::u16string_view::npos)
            end = path.size();
        const std::u16string_view part = path.substr(start, end - start);
        if (part.empty() || part == u"." || part == u"..")
            return false;
        parts.push_back(part);
        start = end + 1;
    }
    return true;
}

std::u16string TrimTrailingSlashes(std::u16string_view folder)
{
    while (!folder.empty() && (folder.back() == u'/' || folder.back() == u'\\'))
        folder.remove_suffix(1);
    return std::u16string(folder);
}

} // namespace

std::u16string Util_RestoreTempName(std::u16string_view sourcePath)
{
    const size_t slash = sourcePath.find_last_of(u"/\\");
    const std::u16string_view file =
        slash == std::u16string_view::npos ? sourcePath : sourcePath.substr(slash + 1);
    const size_t dot = file.rfind(u'.');
    std::u16string name(dot == std::u16string_view::npos ? file : file.substr(0, dot));
    std::u16string_view ext = dot == std::u16string_view::npos ? u"" : file.substr(dot);
    while (!ext.empty() && ext.front() == u'.')
        ext.remove_prefix(1);

    // The CRC covers the whole source path, so equal file names from different folders normally
    // get different temporary names, while one source path gets the same name each time.
    // "/a/b.txt" gives "b_txt.", eight hex digits, then ".Velmo".
    const std::string bytes = velmo::platform::ToUtf8(sourcePath);
    const uLong hash = crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(bytes.data()),
                             static_cast<uInt>(bytes.size()));
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08lx", static_cast<unsigned long>(hash & 0xffffffffUL));
    return name + u"_" + std::u16string(ext) + u"." + velmo::platform::ToUtf16(hex) + u".Velmo";
}

std::u16string Util_OneFolderRoot(std::u16string_view destination)
{
    return TrimTrailingSlashes(destination) + u"/_Velmo";
}

RestorePaths Util_RestorePathsOf(std::u16string_view sourcePath, std::u16string_view destination,
                                 bool oneFolder)
{
    const bool windows = IsWindowsShaped(sourcePath);
    std::u16string_view rest = sourcePath;
    std::u16string folder;
    if (destination.empty()) {
        // Without a destination the file returns to its own place, which only an absolute "/" path
        // has here.
        if (windows || rest.empty() || rest.front() != u'/')
            return {};
        rest.remove_prefix(1);
    } else {
        if (destination.front() != u'/')
            return {};
        folder = oneFolder ? Util_OneFolderRoot(destination) : TrimTrailingSlashes(destination);
        // "C:\a\b.txt" restored to "/dest" lands at "/dest/C/a/b.txt", so equal paths on two
        // drives stay apart.
        if (windows && rest.size() >= 2 && rest[1] == u':') {
            folder += u"/";
            folder += rest[0]; // the drive letter without its colon
            rest.remove_prefix(2);
        }
        if (!rest.empty() && (rest.front() == u'/' || rest.front() == u'\\'))
            rest.remove_prefix(1);
    }
    std::vector<std::u16string_view> parts;
    if (!SplitSafe(rest, parts))
        return {};
    std::vector<std::u16string_view> folderParts;
    // A destination of "/" was trimmed to an empty folder, which SplitSafe refuses, hence the
    // exception.
    if (!SplitSafe(folder.empty() ? u"" : std::u16string_view(folder).substr(1), folderParts) &&
        !folder.empty())
        return {};
    for (size_t i = 0; i + 1 < parts.size(); ++i)
        folder += u"/" + std::u16string(parts[i]);
    // Only a file directly below the root gets here with no folder; the empty separator then
    // avoids "//name".
    if (folder.empty())
        folder = u"/";
    const std::u16string separator = folder == u"/" ? u"" : u"/";
    RestorePaths paths;
    paths.folder = folder;
    paths.target = folder + separator + std::u16string(parts.back());
    paths.temp = folder + separator + Util_RestoreTempName(sourcePath);
    return paths;
}
