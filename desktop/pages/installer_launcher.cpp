/*
 * Works out the update folder's path and hands an installer lying in it to the desktop as a file
 * URL. Launch goes through Check first, and the opener is reached only once Check's tests pass.
 */
#include "desktop/pages/installer_launcher.h"

#include <climits>
#include <cstdlib>
#include <sys/stat.h>

#include <QtCore/QUrl>

#include "desktop/shell/seams.h"
#include "platform/locations.h"
#include "platform/utf16.h"

namespace velmo::desktop
{

std::string UpdateFolder()
{
    if (const char* folder = std::getenv("VELMO_UPDATE_DIR"); folder != nullptr && *folder != 0)
        return folder;
    std::string data = platform::DataDir();
    // Without this, "/data/velmo/" would yield "/data/velmo/VelmoUpdate", inside the data folder;
    // trimmed, it yields "/data/VelmoUpdate".
    while (data.size() > 1 && data.back() == '/')
        data.pop_back();
    const size_t slash = data.rfind('/');
    return (slash == std::string::npos ? std::string(".")
                                       : data.substr(0, slash == 0 ? 1 : slash)) +
           "/VelmoUpdate";
}

InstallerLauncher::Outcome UpdateFolderLauncher::Check(const std::u16string& path) const
{
    const std::string narrow = platform::ToUtf8(path);
    struct stat info {
    };
    // lstat describes a link itself, not its target, so a link fails the regular-file test below.
    // Any lstat failure counts as NotYet.
    if (narrow.empty() || lstat(narrow.c_str(), &info) != 0)
        return Outcome::NotYet;
    char resolvedFile[PATH_MAX], resolvedFolder[PATH_MAX];
    // Both sides are resolved, so an update folder itself reached through a link still matches.
    if (realpath(narrow.c_str(), resolvedFile) == nullptr ||
        realpath(m_folder.c_str(), resolvedFolder) == nullptr)
        return Outcome::Refused;
    const std::string file = resolvedFile, folder = resolvedFolder;
    // Directly in the folder: no link, no sub-folder, no way out through "..".
    const size_t slash = file.rfind('/');
    if (slash == std::string::npos || file.substr(0, slash) != folder)
        return Outcome::Refused;
    if (!S_ISREG(info.st_mode) || info.st_uid != m_owner || (info.st_mode & S_IWOTH) != 0)
        return Outcome::Refused;
    return Outcome::Opened;
}

InstallerLauncher::Outcome UpdateFolderLauncher::Launch(const std::u16string& path)
{
    // Opened from Check means only that the tests passed; nothing has been opened yet.
    const Outcome outcome = Check(path);
    if (outcome != Outcome::Opened)
        return outcome;
    const QUrl url = QUrl::fromLocalFile(QString::fromStdU16String(path));
    return m_opener.Open(url.toString().toStdU16String()) ? Outcome::Opened : Outcome::Refused;
}

} // namespace velmo::desktop
