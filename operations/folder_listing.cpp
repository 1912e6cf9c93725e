#include "operations/folder_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "operations/file_access.h"
#include "platform/utf16.h"

bool EnumerateFolderFiles(const std::u16string& topFolder, const std::u16string& folderPath,
                          uint64_t restorePointTime, const std::function<bool()>& stop,
                          FolderListing& listing)
{
    const int fd =
        OpenFolderBelowTop(velmo::platform::ToUtf8(topFolder), velmo::platform::ToUtf8(folderPath));
    if (fd < 0)
        return false;
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        ::close(fd);
        return false;
    }
    std::u16string prefix = folderPath;
    if (prefix.empty() || prefix.back() != u'/')
        prefix += u'/';
    while (!(stop && stop())) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr)
            break;
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        if (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN)
            continue;
        struct stat info {
        };
        if (::fstatat(::dirfd(dir), name, &info, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(info.st_mode))
            continue;
        if (!velmo::platform::IsWellFormedUtf8(name)) {
            ++listing.unreadableNames;
            continue;
        }
        CBackupFileInfoItem item;
        item.m_strFullPath = prefix + velmo::platform::ToUtf16(name);
        item.m_ullLastModifyTime = RunTimeFromUtc(static_cast<int64_t>(info.st_mtim.tv_sec));
        item.m_ullFileSize = static_cast<uint64_t>(info.st_size);
        item.m_ullRunTimestamp = restorePointTime;
        listing.files.push_back(std::move(item));
    }
    ::closedir(dir);
    return true;
}
