/*
 * Keeps a second service off the same data folder by means of a file lock. The lock lives as long
 * as the descriptor in m_fd stays open, so Take stores it only once the lock is held, and Release
 * just closes it.
 */
#include "service/single_instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/locations.h"

SingleInstanceLock::Result SingleInstanceLock::Take(const std::string& dataFolder,
                                                    std::string* error)
{
    // A lock already held is given up first, so a Take that fails leaves none held.
    Release();
    const std::string path = velmo::platform::JoinPath(dataFolder, kFileName);
    // A link planted in place of the lock file must not make root open another file.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        *error = "cannot open " + path + ": " + std::strerror(errno);
        return Result::Failed;
    }
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR)
            continue;
        // Saved because close() may change errno.
        const int code = errno;
        ::close(fd);
        if (code == EWOULDBLOCK)
            return Result::HeldElsewhere;
        *error = "cannot lock " + path + ": " + std::strerror(code);
        return Result::Failed;
    }
    ::fchmod(fd, 0600);
    m_fd = fd;
    return Result::Taken;
}

// The file itself stays: if it were deleted, two processes could each lock a different file of the
// same name.
void SingleInstanceLock::Release()
{
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}
