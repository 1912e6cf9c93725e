/*
 * Tries three ways of moving a name, strongest first, and goes on to the next only when the error
 * says the file system lacks the current one. Any other error, EEXIST included, is returned at
 * once.
 */
#include "operations/no_replace_move.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace
{

bool FlagsRefused(int error)
{
    return error == EINVAL || error == ENOSYS;
}

bool LinksRefused(int error)
{
    return error == EPERM || error == ENOSYS || error == EOPNOTSUPP;
}

} // namespace

int Util_MoveNoReplace(int fromFolder, const std::string& from, int toFolder,
                       const std::string& to)
{
    if (renameat2(fromFolder, from.c_str(), toFolder, to.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    if (!FlagsRefused(errno))
        return errno;
    if (linkat(fromFolder, from.c_str(), toFolder, to.c_str(), 0) == 0) {
        if (unlinkat(fromFolder, from.c_str(), 0) == 0)
            return 0;
        // Not moved after all: one name, as before.
        const int error = errno;
        // errno is saved first because this call may overwrite it.
        unlinkat(toFolder, to.c_str(), 0);
        return error;
    }
    if (!LinksRefused(errno))
        return errno;
    struct stat held {
    };
    // Not following links makes a dangling link at the new name count as taken.
    if (fstatat(toFolder, to.c_str(), &held, AT_SYMLINK_NOFOLLOW) == 0)
        return EEXIST;
    if (errno != ENOENT)
        return errno;
    return renameat(fromFolder, from.c_str(), toFolder, to.c_str()) == 0 ? 0 : errno;
}
