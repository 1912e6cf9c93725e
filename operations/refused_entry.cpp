/*
 * Builds the record of a file or folder that a backup run leaves out, and renders it for its two
 * readers. RefusedAt and RefusedForError fill a RefusedEntry; RefusedEntryRow and
 * RefusedEntryEventText then only read it, so the history row carries the code while the event log
 * carries the reason.
 */
#include "operations/refused_entry.h"

#include <cerrno>
#include <system_error>

#include "platform/utf16.h"

RefusedEntry RefusedAt(const std::u16string& path, uint64_t size)
{
    std::u16string trimmed = path;
    // The size check keeps a path of slashes alone as "/" instead of emptying it.
    while (trimmed.size() > 1 && trimmed.back() == u'/')
        trimmed.pop_back();
    RefusedEntry entry;
    entry.size = size;
    const size_t cut = trimmed.find_last_of(u'/');
    // The root or a bare name has no folder part: the whole text becomes the name and folder stays
    // empty.
    if (cut == std::u16string::npos || trimmed.size() == 1) {
        entry.name = std::move(trimmed);
        return entry;
    }
    // "/a" gives folder "/" and name "a"; "/a/b/" gives "/a" and "b".
    entry.folder = cut == 0 ? u"/" : trimmed.substr(0, cut);
    entry.name = trimmed.substr(cut + 1);
    return entry;
}

RefusedEntry RefusedForError(std::u16string folder, std::u16string name, uint64_t size,
                             const std::string& what, int error)
{
    RefusedEntry entry;
    entry.folder = std::move(folder);
    entry.name = std::move(name);
    entry.size = size;
    entry.resultCode = error == ENAMETOOLONG ? kRefusedResultPathTooLong : kRefusedResultFailure;
    entry.reason = what + ": " + std::generic_category().message(error);
    return entry;
}

CHistoryFileData RefusedEntryRow(const RefusedEntry& entry, std::u16string time, uint32_t kind)
{
    CHistoryFileData row;
    row.m_dwKind = kind;
    row.m_dwResultCode = entry.resultCode;
    row.m_strTime = std::move(time);
    row.m_strFileName = entry.name;
    row.m_strFolder = entry.folder;
    row.m_ullFileSize = entry.size;
    return row;
}

std::string RefusedEntryEventText(const RefusedEntry& entry)
{
    std::u16string path = entry.folder;
    // A folder of "/" already ends in the separator.
    if (!path.empty() && path.back() != u'/')
        path += u'/';
    path += entry.name;
    return "Not backed up: " + velmo::platform::ToUtf8(path) + ": " + entry.reason;
}
