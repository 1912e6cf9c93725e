#pragma once

#include <string>
#include <string_view>

// Where one restored file goes. Empty texts when the file cannot be restored safely.
struct RestorePaths {
    std::u16string folder; // its folder, no trailing "/"
    std::u16string target; // folder + "/" + file name
    std::u16string temp;   // folder + "/" + download name
    bool Valid() const { return !target.empty(); }
};

// The download name of a source file: file name, "_", the extension without its dot, ".", 8 hex
// digits of a hash of the whole source path and ".Velmo" ("report_txt.1a2b3c4d.Velmo"), so
// files of one folder never share one and a resumed batch finds its own.
std::u16string Util_RestoreTempName(std::u16string_view sourcePath);

// Source paths split at "/" and "\". Without destination the file goes back to its source,
// which only a POSIX path can name. With a destination, a Windows-shaped path "C:\a\b\f"
// becomes "<destination>/C/a/b/f" and a POSIX one "<destination>/home/u/f"; under one-folder
// restore "_Velmo" is put after the destination. A path with an empty, "." or ".." component,
// or a relative destination, gives no paths.
RestorePaths Util_RestorePathsOf(std::u16string_view sourcePath, std::u16string_view destination,
                                 bool oneFolder);

// "<destination>/_Velmo" (the staging folder of a one-folder restore), no trailing "/".
std::u16string Util_OneFolderRoot(std::u16string_view destination);
