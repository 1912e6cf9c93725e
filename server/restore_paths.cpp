/*
 * Works out, from text alone, where a restored file is put and what its download is called
 * meanwhile. Util_RestorePathsOf strips the drive or leading slash from the source path, has
 * SplitSafe check and split the rest, rebuilds it below the destination and adds the name from
 * Util_RestoreTempName. A refusal is an empty RestorePaths, so Valid() has to be checked before
 * the fields are used. Paths are UTF-16 here, but the limits and the hash work on UTF-8 bytes.
 */
#include "server/restore_paths.h"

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
    // A single leading backslash is enough: "\a\f" into "/r" becomes "/r/a/f". "\\srv\f" passes
    // here too but is refused later, because only one backslash is stripped and the other leaves
    // an empty component.
    return (path.size() >= 2 && path[1] == u':' && IsDriveLetter(path[0])) ||
           (!path.empty() && path[0] == u'\\');
}

// Components split at "/" and "\"; false for an empty, "." or ".." one.
bool SplitSafe(std::u16string_view path, std::vector<std::u16string_view>& parts)
{
    // The views added to parts point into path, so its text must outlive them. On false, parts may
    // already hold the components before the bad one.
    size_t start = 0;
    // "<=" gives a trailing separator its empty last component: for "a/" start reaches 2, the
    // size, and that round refuses. An empty path fails the same way, so after true parts has at
    // least one entry.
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
    // "/" becomes "", so "/name" can be appended to the result without doubling the slash.
    while (!folder.empty() && (folder.back() == u'/' || folder.back() == u'\\'))
        folder.remove_suffix(1);
    return std::u16string(folder);
}

} // namespace

std::u16string Util_RestoreTempName(std::u16string_view sourcePath)
{
    // Enough of the name to recognise the file by; the hash keeps it apart from the others.
    constexpr size_t kStemMaxBytes = 64;
    const size_t slash = sourcePath.find_last_of(u"/\\");
    const std::u16string_view file =
        slash == std::u16string_view::npos ? sourcePath : sourcePath.substr(slash + 1);
    const size_t dot = file.rfind(u'.');
    // The last dot turns into "_": "archive.tar.gz" gives "archive.tar_gz", "README" gives
    // "README_" and ".profile" gives "_profile".
    std::u16string stem(dot == std::u16string_view::npos ? file : file.substr(0, dot));
    std::u16string_view ext = dot == std::u16string_view::npos ? u"" : file.substr(dot);
    while (!ext.empty() && ext.front() == u'.')
        ext.remove_prefix(1);
    stem += u"_";
    stem += ext;
    std::string stemBytes = velmo::platform::ToUtf8(stem);
    if (stemBytes.size() > kStemMaxBytes) {
        // Bytes of the form 10xxxxxx continue a character, so the cut moves back to a lead byte.
        // With three-byte characters, byte 64 is inside the 22nd one and the cut ends at 63.
        size_t cut = kStemMaxBytes;
        while (cut > 0 && (static_cast<unsigned char>(stemBytes[cut]) & 0xC0) == 0x80)
            --cut; // never inside a character
        stemBytes.resize(cut);
    }

    // Hashed from the whole path, not the shortened stem: "a_b.c" and "a.b_c" both have the stem
    // "a_b_c" and differ only by this part.
    const std::string bytes = velmo::platform::ToUtf8(sourcePath);
    const uLong hash = crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(bytes.data()),
                             static_cast<uInt>(bytes.size()));
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08lx", static_cast<unsigned long>(hash & 0xffffffffUL));
    return velmo::platform::ToUtf16(stemBytes + "." + hex + ".Velmo");
}

std::u16string Util_OneFolderRoot(std::u16string_view destination)
{
    return TrimTrailingSlashes(destination) + u"/_Velmo";
}

bool Util_RestorePathTooLong(std::u16string_view path)
{
    const std::string bytes = velmo::platform::ToUtf8(path);
    if (bytes.size() > kRestorePathMaxBytes)
        return true;
    size_t start = 0;
    while (start <= bytes.size()) {
        // Only "/" separates names in a local path; a backslash counts as part of a name. The
        // empty name before a leading "/" has length 0 and passes.
        size_t end = bytes.find('/', start);
        if (end == std::string::npos)
            end = bytes.size();
        if (end - start > kRestoreNameMaxBytes)
            return true;
        start = end + 1;
    }
    return false;
}

bool Util_PathBelowRoot(std::u16string_view root, std::u16string_view path, std::string& relative)
{
    // The root "/" trims to "", which every path starts with; the check for a following "/" then
    // still refuses relative paths. relative is written only on success.
    const std::u16string base = TrimTrailingSlashes(root);
    if (path.substr(0, base.size()) != base)
        return false;
    std::u16string_view rest = path.substr(base.size());
    if (!rest.empty()) {
        if (rest.front() != u'/')
            return false; // "/a/bc" is not below "/a/b"
        rest.remove_prefix(1);
    }
    relative = velmo::platform::ToUtf8(rest);
    return true;
}

RestorePaths Util_RestorePathsOf(std::u16string_view sourcePath, std::u16string_view destination,
                                 bool oneFolder, const std::vector<std::u16string>& selectedFolders)
{
    const bool windows = IsWindowsShaped(sourcePath);
    std::u16string_view rest = sourcePath;
    std::u16string folder;
    std::u16string root;
    if (destination.empty()) {
        if (windows || rest.empty() || rest.front() != u'/')
            return {};
        rest.remove_prefix(1);
    } else {
        if (destination.front() != u'/')
            return {};
        root = TrimTrailingSlashes(destination);
        // root stays the destination itself even under one-folder restore, so "_Velmo" is part of
        // what lies below the root.
        folder = oneFolder ? Util_OneFolderRoot(destination) : root;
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
    // The destination gets the same check as the source, so "/r/../x" is refused. An empty folder
    // is allowed: it means "/" or a restore in place. These views are not used again once folder
    // grows below.
    std::vector<std::u16string_view> folderParts;
    if (!SplitSafe(folder.empty() ? u"" : std::u16string_view(folder).substr(1), folderParts) &&
        !folder.empty())
        return {};
    // The last part is the file name and stays out of the folder. parts still points into
    // sourcePath, so changing folder does not disturb it.
    for (size_t i = 0; i + 1 < parts.size(); ++i)
        folder += u"/" + std::u16string(parts[i]);
    if (folder.empty())
        folder = u"/";
    if (destination.empty()) {
        // Back in place: the walk may start at the selected folder as the user named it.
        root = u"/";
        std::string unused;
        for (const std::u16string& selected : selectedFolders) {
            const std::u16string candidate = TrimTrailingSlashes(selected);
            std::vector<std::u16string_view> selectedParts;
            // The root "/" counts as length 0 here, so the longest match wins whatever the order
            // of the list. The file's folder is compared, not the file, so a selected entry that
            // is the file itself does not become the root.
            if (!candidate.empty() && candidate.front() == u'/' &&
                SplitSafe(std::u16string_view(candidate).substr(1), selectedParts) &&
                candidate.size() > TrimTrailingSlashes(root).size() &&
                Util_PathBelowRoot(candidate, folder, unused))
                root = candidate;
        }
    } else if (root.empty()) {
        root = u"/";
    }
    // In "/" the separator is left out, giving "/report.txt" and not "//report.txt".
    const std::u16string separator = folder == u"/" ? u"" : u"/";
    RestorePaths paths;
    paths.root = root;
    paths.folder = folder;
    paths.target = folder + separator + std::u16string(parts.back());
    paths.temp = folder + separator + Util_RestoreTempName(sourcePath);
    return paths;
}
