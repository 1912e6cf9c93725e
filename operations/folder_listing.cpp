/*
 * Lists one folder through a descriptor opened below its top folder, sorting entries into files to
 * take and entries left out. The directory's own entry type settles what it can, and the status of
 * the rest decides. Only a folder that cannot be opened gives false; a stop or a read error gives
 * true with what was gathered so far, so the caller must look at readError as well.
 */
#include "operations/folder_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "operations/file_access.h"
#include "platform/utf16.h"

bool EnumerateFolderFiles(const std::u16string& topFolder, const std::u16string& folderPath,
                          uint64_t restorePointTime, const std::function<bool()>& stop,
                          FolderListing& listing)
{
    const int fd =
        OpenFolderBelowTop(velmo::platform::ToUtf8(topFolder), velmo::platform::ToUtf8(folderPath));
    if (fd < 0) {
        listing.openError = errno;
        return false;
    }
    // On success the stream owns fd and closedir closes it; only on failure is fd closed here.
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        listing.openError = errno;
        ::close(fd);
        return false;
    }
    std::u16string prefix = folderPath;
    // The root folder "/" already ends in a slash, so its files become "/name" and not "//name".
    if (prefix.empty() || prefix.back() != u'/')
        prefix += u'/';
    while (!(stop && stop())) {
        // readdir returns null both at the end and on an error; only an errno cleared beforehand
        // tells them apart.
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            // ENOENT: the folder itself was removed meanwhile, and nothing is left to take.
            if (errno != 0 && errno != ENOENT)
                listing.readError = errno;
            break;
        }
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        const bool wellFormed = velmo::platform::IsWellFormedUtf8(name);
        // A folder is listed on its own, from the subfolder map, which only a name in UTF-8
        // can enter; one that cannot is named here, in its parent's listing.
        if (entry->d_type == DT_DIR && !wellFormed) {
            listing.leftOut.push_back({velmo::platform::ToUtf16Shown(name), true, 0, 0});
            continue;
        }
        // Some file systems report no entry type, so DT_UNKNOWN goes on to the status check.
        if (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN)
            continue;
        struct stat info {
        };
        // Looked up from the open directory, so renaming the folder meanwhile does not matter. A
        // link gives its own status, not its target's, and so fails the regular-file test below.
        if (::fstatat(::dirfd(dir), name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) // gone since it was read: nothing is left out
                listing.leftOut.push_back({velmo::platform::ToUtf16Shown(name), false, 0, errno});
            continue;
        }
        // Reached when the entry type did not already show a folder, as with DT_UNKNOWN.
        if (!wellFormed && S_ISDIR(info.st_mode)) {
            listing.leftOut.push_back({velmo::platform::ToUtf16Shown(name), true, 0, 0});
            continue;
        }
        if (!S_ISREG(info.st_mode))
            continue;
        if (!wellFormed) {
            listing.leftOut.push_back({velmo::platform::ToUtf16Shown(name), false,
                                       static_cast<uint64_t>(info.st_size), 0});
            continue;
        }
        CBackupFileInfoItem item;
        item.m_strFullPath = prefix + velmo::platform::ToUtf16(name);
        // Whole seconds only; the nanoseconds of the file's time are dropped.
        item.m_ullLastModifyTime = RunTimeFromUtc(static_cast<int64_t>(info.st_mtim.tv_sec));
        item.m_ullFileSize = static_cast<uint64_t>(info.st_size);
        item.m_ullRunTimestamp = restorePointTime;
        listing.files.push_back(std::move(item));
    }
    ::closedir(dir);
    return true;
}
