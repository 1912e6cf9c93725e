#pragma once

#include <string>

// Moves the name from of fromFolder to to of toFolder (one file system) without ever replacing
// what is at to: renameat2 with RENAME_NOREPLACE; where the file system refuses rename flags
// (FUSE file systems such as bindfs or sshfs answer EINVAL), a hard link under the new name,
// which fails as the rename would where the name is taken, and then the old name's removal;
// where it has no hard links either (FAT), a plain rename once the new name was seen free, the
// only move such a file system offers. 0, or the errno: EEXIST when to is taken, and nothing
// moved.
int Util_MoveNoReplace(int fromFolder, const std::string& from, int toFolder,
                       const std::string& to);
