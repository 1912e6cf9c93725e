#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Linux's limits, in bytes of the UTF-8 name: a name of 255, a whole path of 4095 (PATH_MAX
// less its terminating zero). Folders are reached one name at a time, so depth is no limit.
inline constexpr size_t kRestoreNameMaxBytes = 255;
inline constexpr size_t kRestorePathMaxBytes = 4095;

// Where one restored file goes. Empty texts when the file cannot be restored safely.
struct RestorePaths {
    // Where every walk to the file starts: the destination folder, or, for a file going back,
    // the selected folder it was backed up from ("/" when none is known). Links in the root as
    // named are followed; nothing below it is.
    std::u16string root;
    std::u16string folder; // its folder, no trailing "/"
    std::u16string target; // folder + "/" + file name
    std::u16string temp;   // folder + "/" + download name
    bool Valid() const { return !target.empty(); }
};

// The download name of a source file: the file name and extension (cut to a few dozen bytes),
// 8 hex digits of a hash of the whole source path and ".Velmo" ("report_txt.1a2b3c4d.Velmo"):
// files of one folder never share one, a resumed batch finds its own, and it stays far below
// the name limit whatever the file's name.
std::u16string Util_RestoreTempName(std::u16string_view sourcePath);

// The one translation of a server path into a local one, used by the restore's planning, its
// downloads and its placing. Source paths split at "/" and "\". Without destination the file
// goes back to its source, which only a POSIX path can name; its root is the longest of the
// selected folders that holds it. With a destination, a Windows-shaped path "C:\a\b\f" (or
// the drive-relative "C:a\b\f") becomes "<destination>/C/a/b/f" and a POSIX one
// "<destination>/home/u/f"; under one-folder restore "_Velmo" is put after the destination.
// A path with an empty, "." or ".." component, or a relative destination, gives no paths.
RestorePaths Util_RestorePathsOf(std::u16string_view sourcePath, std::u16string_view destination,
                                 bool oneFolder,
                                 const std::vector<std::u16string>& selectedFolders = {});

// "<destination>/_Velmo" (the staging folder of a one-folder restore), no trailing "/".
std::u16string Util_OneFolderRoot(std::u16string_view destination);

// True when the path has a name over kRestoreNameMaxBytes or is over kRestorePathMaxBytes.
bool Util_RestorePathTooLong(std::u16string_view path);

// The part of path below root, without a leading "/" ("" for root itself), as UTF-8. False
// when path is not root or below it.
bool Util_PathBelowRoot(std::u16string_view root, std::u16string_view path, std::string& relative);
