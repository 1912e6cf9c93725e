/*
 * Creates the folder with its parents, then opens the result once and does the owner check and the
 * mode change on that one descriptor, so replacing the path in between cannot redirect them. Each
 * failure puts its reason in *error and returns false.
 */
#include "service/data_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/file_util.h"

bool PrepareDataFolder(const std::string& folder, std::string* error)
{
    if (folder.empty()) {
        *error = "the data folder has no name";
        return false;
    }
    if (!Util_CreateDirectoryTree(folder, true)) {
        *error = "cannot create the data folder " + folder + ": " + std::strerror(errno);
        return false;
    }
    // Opened without following a final link, so the checks and the mode change apply to the
    // folder itself.
    std::string path = folder;
    // "/a/b/" becomes "/a/b", and "/" stays. With a trailing slash the system would resolve a
    // final link in spite of O_NOFOLLOW.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        *error = "the data folder " + folder + " is not a folder: " + std::strerror(errno);
        return false;
    }
    struct stat st {
    };
    // It turns true only in the last branch; each branch falls through to the close, so a failure
    // does not leak the descriptor.
    bool ready = false;
    if (::fstat(fd, &st) != 0) {
        *error = "cannot examine the data folder " + folder + ": " + std::strerror(errno);
    } else if (st.st_uid != ::geteuid()) {
        *error = "the data folder " + folder + " belongs to another user";
    } else if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
        *error = "cannot make the data folder " + folder + " private: " + std::strerror(errno);
    } else {
        ready = true;
    }
    ::close(fd);
    return ready;
}
