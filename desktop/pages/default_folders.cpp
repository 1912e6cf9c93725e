/*
 * Turns the desktop's four standard user folders into backup records and into a map from path to
 * display name. Both builders walk the same table and get each path from one helper, whose empty
 * result means the folder is skipped. The records carry a new GUID each, while the map lets other
 * code rename a folder by its path.
 */
#include "desktop/pages/default_folders.h"

#include <algorithm>
#include <utility>

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QStandardPaths>

#include "platform/config_utils.h"

namespace velmo::desktop
{

namespace
{

// The order matters: the default records follow it, and when two entries share one path the
// earlier entry gives the name.
const std::pair<QStandardPaths::StandardLocation, const char16_t*> kKnownFolders[] = {
    {QStandardPaths::DocumentsLocation, u"My Documents"},
    {QStandardPaths::MusicLocation, u"My Music"},
    {QStandardPaths::PicturesLocation, u"My Pictures"},
    {QStandardPaths::MoviesLocation, u"My Videos"},
};

// The folder's path as the desktop configures it, or empty when it is turned off (the XDG
// user-folder rule: a folder set to the home folder is not used) or does not exist.
std::u16string KnownFolderPath(QStandardPaths::StandardLocation location)
{
    // Both sides are cleaned, so a configured path with a trailing slash, such as "/home/u/",
    // still matches the home folder.
    const QString path = QDir::cleanPath(QStandardPaths::writableLocation(location));
    if (path.isEmpty() || path == QDir::cleanPath(QDir::homePath()) || !QFileInfo(path).isDir())
        return {};
    return path.toStdU16String();
}

} // namespace

std::u16string Util_NewGuidString()
{
    return u"{" + Util_CreateGuidString() + u"}";
}

std::map<std::u16string, std::u16string> BuildKnownFolderNames()
{
    std::map<std::u16string, std::u16string> names;
    for (const auto& [location, name] : kKnownFolders)
        if (std::u16string path = KnownFolderPath(location); !path.empty())
            names.emplace(std::move(path), name);
    return names;
}

std::vector<CBackupFolderInfo> GetDefaultFolders()
{
    std::vector<CBackupFolderInfo> folders;
    for (const auto& [location, name] : kKnownFolders) {
        const std::u16string path = KnownFolderPath(location);
        if (path.empty() || std::ranges::any_of(folders, [&](const CBackupFolderInfo& folder) {
                return folder.m_strFolderPath == path;
            }))
            continue;
        CBackupFolderInfo folder;
        folder.m_strName = name;
        folder.m_strFolderPath = path;
        folder.m_strGUID = Util_NewGuidString();
        folder.m_dwCheckFlag = 2;
        folders.push_back(std::move(folder));
    }
    return folders;
}

} // namespace velmo::desktop
