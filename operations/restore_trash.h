#pragma once

#include <cstdint>
#include <functional>
#include <string>

// The home folder of a user id; empty when it has none. Empty function: the password database.
using TrashHomeLookup = std::function<std::string(uint32_t uid)>;

// Moves the regular file name of the open folder into its owner's trash, where desktop file
// managers look for it: the home trash "~owner/.local/share/Trash" when it lies on the mount
// the folder is reached through (a rename cannot leave a mount, not even for another mount of
// the same file system), else the trash at the top folder of that mount: an administrator's
// sticky ".Trash" with a folder of the owner's uid in it, else ".Trash-<uid>". Each has
// "files/" holding the file and "info/" its ".trashinfo" (original path, deletion time).
// Folders made on the way belong to the owner, mode 0700, and are removed again when the trash
// takes nothing; no link is followed, and a trash folder owned by anyone else, or one at a top
// folder that others may write in, is not used. originalPath is the file's absolute path as the
// user knows it; the file keeps that path's last name in the trash whatever its name in the
// folder now, with a short suffix when the trash holds that name already (a few names tried at
// most, one info written). True when the file is in the trash; false leaves it where it was,
// and why (when given) says which trashes were tried and why none took it.
bool Util_MoveToOwnersTrash(int folder, const std::string& name, const std::string& originalPath,
                            const TrashHomeLookup& homeOf, std::string* why = nullptr);

// Where placing a restored file can be stopped as a kill stops it: the new file durable beside
// the target, the old one exchanged out of its place, the old one's trash info written and the
// old one in the trash. A resume after any of them must lose nothing and do nothing twice.
enum class PlacingPoint { BeforeExchange, Exchanged, TrashInfoWritten, Placed };

// Called at each point; tests end the process there. Null (the service's) does nothing.
void Util_SetPlacingPointHook(void (*hook)(PlacingPoint));
void Util_ReachPlacingPoint(PlacingPoint point);
