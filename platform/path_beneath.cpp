#include "platform/path_beneath.h"

#include <cerrno>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace velmo::platform
{
namespace
{

bool ValidComponent(const std::string& c)
{
    return !c.empty() && c != "." && c != "..";
}

// openat reports a link met with O_NOFOLLOW|O_DIRECTORY as ENOTDIR; callers need to tell a
// planted link from a plain file, so a link is reported as ELOOP.
void ReportLinkAsLoop(int dirFd, const std::string& name)
{
    int saved = errno;
    struct stat st {
    };
    if ((saved == ENOTDIR || saved == ELOOP) &&
        ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        errno = ELOOP;
        return;
    }
    errno = saved;
}

int OpenOneDir(int dirFd, const std::string& name, bool forReading)
{
    int flags = (forReading ? O_RDONLY : O_PATH) | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd;
    do {
        fd = ::openat(dirFd, name.c_str(), flags);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        ReportLinkAsLoop(dirFd, name);
    return fd;
}

void CloseKeepingErrno(int fd)
{
    int saved = errno;
    ::close(fd);
    errno = saved;
}

// Splits rel at '/'. False (EINVAL) when any component is empty, "." or "..", before
// anything is opened.
bool SplitComponents(const std::string& rel, std::vector<std::string>& out)
{
    size_t start = 0;
    for (;;) {
        size_t slash = rel.find('/', start);
        out.push_back(rel.substr(start, slash == std::string::npos ? slash : slash - start));
        if (!ValidComponent(out.back())) {
            errno = EINVAL;
            return false;
        }
        if (slash == std::string::npos)
            return true;
        start = slash + 1;
    }
}

// Opens each of the folders names[0, count) from the one before it, starting at baseFd.
// count 0 gives a duplicate of baseFd. The last folder is opened for reading when wanted.
int WalkFolders(int baseFd, const std::vector<std::string>& names, size_t count, bool readLast)
{
    if (baseFd < 0) {
        errno = EBADF;
        return -1;
    }
    if (count == 0)
        return ::fcntl(baseFd, F_DUPFD_CLOEXEC, 0);
    int cur = -1;
    for (size_t i = 0; i < count; ++i) {
        int next = OpenOneDir(cur < 0 ? baseFd : cur, names[i], readLast && i + 1 == count);
        if (cur >= 0)
            CloseKeepingErrno(cur);
        if (next < 0)
            return -1;
        cur = next;
    }
    return cur;
}

} // namespace

int OpenDirBeneath(int baseFd, const std::string& rel)
{
    std::vector<std::string> names;
    if (!rel.empty() && !SplitComponents(rel, names))
        return -1;
    return WalkFolders(baseFd, names, names.size(), true);
}

int OpenBeneathAtOnce(int baseFd, const std::string& rel, int flags)
{
    open_how how{};
    how.flags = static_cast<uint64_t>(flags & ~(O_CREAT | O_TMPFILE)) | O_NOFOLLOW | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_BENEATH;
    for (int attempt = 0; attempt < 3; ++attempt) {
        const long fd = ::syscall(SYS_openat2, baseFd, rel.c_str(), &how, sizeof how);
        if (fd >= 0)
            return static_cast<int>(fd);
        // A rename elsewhere during the lookup asks for another try.
        if (errno != EAGAIN && errno != EINTR)
            break;
    }
    return -1;
}

int OpenFileBeneath(int baseFd, const std::string& rel, int flags, mode_t mode)
{
    if (rel.empty()) {
        errno = EINVAL;
        return -1;
    }
    std::vector<std::string> names;
    if (!SplitComponents(rel, names))
        return -1;
    if (!(flags & (O_CREAT | O_PATH))) {
        // The usual case, a file that is there, in one call rather than one per component.
        const int fd = OpenBeneathAtOnce(baseFd, rel, flags);
        if (fd >= 0)
            return fd;
    }
    const std::string& last = names.back();
    int dir = WalkFolders(baseFd, names, names.size() - 1, false);
    if (dir < 0)
        return -1;
    int fd;
    do {
        fd = ::openat(dir, last.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0 && (flags & O_PATH)) {
        // O_PATH|O_NOFOLLOW opens a link itself instead of failing.
        struct stat st {
        };
        if (::fstat(fd, &st) != 0 || S_ISLNK(st.st_mode)) {
            ::close(fd);
            errno = ELOOP;
            fd = -1;
        }
    }
    if (fd < 0)
        ReportLinkAsLoop(dir, last);
    CloseKeepingErrno(dir);
    return fd;
}

int OpenDirFollowingTop(const std::string& abs)
{
    if (abs.empty()) {
        errno = ENOENT;
        return -1;
    }
    int fd;
    do {
        fd = ::open(abs.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

} // namespace velmo::platform
