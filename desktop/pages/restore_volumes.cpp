/*
 * Traces files back to the removable media they lay on and finds which of those media are not
 * mounted now. MissingVolumes sends each path through VolumeOfPath, a plain string match, and asks
 * the given test, by default IsMountPoint, once per distinct volume. IsMountPoint and FreeBytesAt
 * ask the system each time, and nothing is kept between calls.
 */
#include "desktop/pages/restore_volumes.h"

#include <sys/stat.h>

#include <algorithm>

#include <QtCore/QStorageInfo>
#include <QtCore/QString>

namespace velmo::desktop
{

namespace
{

std::string Local(const std::u16string& path)
{
    return QString::fromStdU16String(path).toStdString();
}

} // namespace

std::u16string VolumeOfPath(std::u16string_view path, std::u16string_view user)
{
    std::vector<std::u16string> roots{u"/mnt/"};
    if (!user.empty()) {
        roots.push_back(u"/media/" + std::u16string(user) + u"/");
        roots.push_back(u"/run/media/" + std::u16string(user) + u"/");
    }
    for (const std::u16string& root : roots) {
        if (!path.starts_with(root))
            continue;
        const size_t end = path.find(u'/', root.size());
        // With no further slash, end is npos and the count stays huge, which substr cuts to what
        // is left: "/mnt/usb" and "/mnt/usb/a" both give "usb".
        const std::u16string_view name = path.substr(root.size(), end - root.size());
        if (name.empty() || name == u"." || name == u"..")
            return {};
        return std::u16string(path.substr(0, root.size() + name.size()));
    }
    return {};
}

bool IsMountPoint(const std::u16string& folder)
{
    struct stat self {
    };
    struct stat parent {
    };
    const std::string local = Local(folder);
    // lstat does not follow a link, so a symbolic link to a mounted folder is no mount point
    // itself. A folder that cannot be read counts as not mounted.
    if (::lstat(local.c_str(), &self) != 0 || !S_ISDIR(self.st_mode) ||
        ::stat((local + "/..").c_str(), &parent) != 0)
        return false;
    // Another device below, or the root of its own (a bind mount of the root shares both).
    return self.st_dev != parent.st_dev || self.st_ino == parent.st_ino;
}

std::vector<std::u16string>
MissingVolumes(const std::vector<std::u16string>& paths, std::u16string_view user,
               const std::function<bool(const std::u16string&)>& mounted)
{
    std::vector<std::u16string> missing;
    std::vector<std::u16string> present;
    for (const std::u16string& path : paths) {
        const std::u16string volume = VolumeOfPath(path, user);
        if (volume.empty() || std::ranges::find(missing, volume) != missing.end() ||
            std::ranges::find(present, volume) != present.end())
            continue;
        (mounted(volume) ? present : missing).push_back(volume);
    }
    return missing;
}

std::optional<uint64_t> FreeBytesAt(const std::u16string& folder)
{
    const QStorageInfo storage(QString::fromStdU16String(folder));
    // The sign is tested before the cast below, which would turn -1 into a huge amount of free
    // space.
    if (!storage.isValid() || !storage.isReady() || storage.bytesAvailable() < 0)
        return std::nullopt;
    return static_cast<uint64_t>(storage.bytesAvailable());
}

} // namespace velmo::desktop
