#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "server/restore_folder.h"

// The home folder of a user id; empty when it has none. Empty function: the password database.
using TrashHomeLookup = std::function<std::string(uint32_t uid)>;

// Where a file went in a trash: the trash's folders, its name there and that of its info.
struct TrashedFile {
    OwnedFd files;
    OwnedFd info;
    std::string name;
    std::string infoName;
    std::string path; // its path in the trash, as the user finds it
};

// Moves the regular file or symbolic link name of the open folder into its owner's trash, where
// desktop file managers look for it: the home trash "~owner/.local/share/Trash" when it lies on
// the mount the folder is reached through (a rename cannot leave a mount, not even for another
// mount of the same file system), else the trash at the top folder of that mount: an
// administrator's sticky ".Trash" with a folder of the owner's uid in it, else ".Trash-<uid>".
// Each has "files/" holding the file and "info/" its ".trashinfo" (original path, deletion
// time). Folders made on the way belong to the owner, mode 0700, and are removed again when the
// trash takes nothing; no link is followed, and a trash folder owned by anyone else, or one at a
// top folder that others may write in, is not used. originalPath is the file's absolute path as
// the user knows it; the file keeps that path's last name in the trash whatever its name in the
// folder now, with a short suffix when the trash holds that name already (a few names tried at
// most, one info written). Every move is one that never replaces a file (Util_MoveNoReplace: on
// a file system that refuses rename flags, a hard link and the old name's removal). True when
// the file is in the trash, and where (when given) gets where it went; false leaves it where it
// was, and why (when given) says which trashes were tried and why none took it.
bool Util_MoveToOwnersTrash(int folder, const std::string& name, const std::string& originalPath,
                            const TrashHomeLookup& homeOf, std::string* why = nullptr,
                            TrashedFile* where = nullptr);

// Moves a file back from the trash to name of the open folder, never over another file, and
// removes its info. False when it could not: the file then stays in the trash with its info.
bool Util_TakeBackFromTrash(TrashedFile& trashed, int folder, const std::string& name);

// Whether fchown's error says the file system takes no owner (ENOSYS, EOPNOTSUPP; root gets
// EPERM only there): a file then keeps the owner the file system gives it.
bool Util_FileSystemRefusesOwners(int error);

// Where placing a restored file can be stopped as a kill stops it: the new file durable beside
// the target, the old one exchanged out of its place, the old one's trash info written and the
// old one in the trash. A resume after any of them must lose nothing and do nothing twice.
enum class PlacingPoint { BeforeExchange, Exchanged, TrashInfoWritten, Placed };

// Called at each point; tests end the process there. Null (the service's) does nothing.
void Util_SetPlacingPointHook(void (*hook)(PlacingPoint));
void Util_ReachPlacingPoint(PlacingPoint point);
