#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>

// Whole-file rewrites that lose no update: the file is locked (flock on the file itself,
// retried when a concurrent writer replaced it meanwhile), read, edited, written to a temporary
// file in the same folder, flushed to disk and renamed over the original. The result is
// mode 0600.
namespace velmo::platform
{

// Reads a whole file. nullopt when it cannot be read or is larger than maxBytes; *missing
// tells a file that does not exist from one that cannot be read.
std::optional<std::string> ReadWholeFile(const std::string& path, std::size_t maxBytes,
                                         bool* missing = nullptr);

// Receives the current contents (empty for a missing file) and returns the new contents, or
// nullopt when nothing needs writing. Runs under the file's lock.
using FileEdit = std::function<std::optional<std::string>(const std::string& current)>;

// Writes contents to a temporary file in the same folder, flushes it and renames it over path
// (mode 0600), so path holds its old contents or all of the new ones, never a part. False, with
// a reason in *error (may be null), when it cannot; path is then unchanged. Takes no lock.
bool ReplaceFile(const std::string& path, const std::string& contents, std::string* error);

// False, with a reason in *error, when the file cannot be locked, read or replaced; the file
// is then unchanged. With createFolder a missing parent folder is created with mode 0700.
bool UpdateFileLocked(const std::string& path, std::size_t maxBytes, const FileEdit& edit,
                      bool createFolder, std::string* error);

// Replaces the whole file at once (temporary file in the same folder, flushed, renamed over the
// path) with the given mode; no lock, for files that only one writer makes. False, with a reason
// in *error, when it cannot be written; the old file then stays as it was.
bool WriteFileAtomically(const std::string& path, const std::string& contents, mode_t mode,
                         std::string* error);

// Renames from over to and flushes their folder, so the rename survives a crash. False, with a
// reason in *error (may be null), when the rename fails; both paths are then unchanged.
bool RenameDurably(const std::string& from, const std::string& to, std::string* error);

} // namespace velmo::platform
