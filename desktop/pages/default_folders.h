#pragma once

#include <map>
#include <string>
#include <vector>

#include "catalogue/backup_folder_info.h"

namespace velmo::desktop
{

// A new folder GUID: "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", 38 characters.
std::u16string Util_NewGuidString();

// The user's Documents, Music, Pictures and Videos folders (as their desktop names them)
// mapped to "My Documents", "My Music", "My Pictures" and "My Videos".
std::map<std::u16string, std::u16string> BuildKnownFolderNames();

// The first-run selection: those four folders in that order, each checked, each path once;
// a folder that does not exist, or that the desktop turned off by pointing it at the home
// folder, is left out.
std::vector<CBackupFolderInfo> GetDefaultFolders();

} // namespace velmo::desktop
