/*
 * Opens files and folders beneath a top folder, tests files for locks, and converts run times and
 * digests. A path is first cut, as text, to its part below top; top is then opened as named and
 * that part is opened from top's descriptor. The path-based lock tests go through the same open
 * and end in one flock test on the descriptor. Failed opens leave their reason in errno for the
 * caller to read at once.
 */
#include "operations/file_access.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <vector>

#include "foundation/time_util.h"
#include "platform/path_beneath.h"

bool PathBelowTop(const std::string& top, const std::string& path, std::string& rel)
{
    // Both compared component by component, so "/a/b" is not below "/a/bc" and repeated or
    // trailing slashes do not matter.
    auto components = [](const std::string& text) {
        std::vector<std::string> parts;
        size_t start = 0;
        while (start <= text.size()) {
            size_t slash = text.find('/', start);
            if (slash == std::string::npos)
                slash = text.size();
            // Empty components are dropped: "/a//b/" gives "a" and "b".
            if (slash > start)
                parts.push_back(text.substr(start, slash - start));
            start = slash + 1;
        }
        return parts;
    };
    if (top.empty() || top[0] != '/' || path.empty() || path[0] != '/')
        return false;
    const std::vector<std::string> topParts = components(top);
    const std::vector<std::string> pathParts = components(path);
    if (pathParts.size() < topParts.size() ||
        !std::equal(topParts.begin(), topParts.end(), pathParts.begin()))
        return false;
    // rel is written only on success: top "/a/b" with path "/a/b//c/" gives "c", and a refused
    // path leaves the caller's text as it was.
    rel.clear();
    for (size_t i = topParts.size(); i < pathParts.size(); ++i) {
        if (!rel.empty())
            rel += '/';
        rel += pathParts[i];
    }
    return true;
}

int OpenFolderBelowTop(const std::string& top, const std::string& path)
{
    std::string rel;
    if (!PathBelowTop(top, path, rel)) {
        errno = EINVAL;
        return -1;
    }
    const int topFd = velmo::platform::OpenDirFollowingTop(top);
    if (topFd < 0)
        return -1;
    const int fd = velmo::platform::OpenDirBeneath(topFd, rel);
    // close may overwrite errno, so the reason of the open is kept across it.
    const int saved = errno;
    ::close(topFd);
    errno = saved;
    return fd;
}

int OpenRegularFileForRead(const std::string& path, const std::string& top)
{
    // Unlike OpenFolderBelowTop, which refuses an empty top with EINVAL, this takes it as "/".
    const std::string base = top.empty() ? "/" : top;
    std::string rel;
    if (!PathBelowTop(base, path, rel) || rel.empty()) {
        errno = EINVAL;
        return -1;
    }
    const int topFd = velmo::platform::OpenDirFollowingTop(base);
    if (topFd < 0)
        return -1;
    // Without O_NONBLOCK, opening a FIFO that has no writer would wait here and never reach the
    // type check below.
    const int fd = velmo::platform::OpenFileBeneath(topFd, rel, O_RDONLY | O_NONBLOCK);
    const int saved = errno;
    ::close(topFd);
    if (fd < 0) {
        errno = saved;
        return -1;
    }
    struct stat info {
    };
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        errno = ELOOP; // swapped for something else since it was listed, as a link is
        return -1;
    }
    return fd;
}

bool IsFileFreeToRead(const std::string& path, const std::string& top)
{
    return CheckFileFreeToRead(path, top) == 0;
}

int CheckFileFreeToRead(const std::string& path, const std::string& top)
{
    const int fd = OpenRegularFileForRead(path, top);
    if (fd < 0)
        return errno;
    const bool free = IsFreeToRead(fd);
    ::close(fd);
    // Any flock failure is reported as EWOULDBLOCK, whatever errno it set.
    return free ? 0 : EWOULDBLOCK;
}

bool IsFreeToRead(int fd)
{
    // flock locks belong to the open file, so a lock this process holds through a separate open
    // also counts as taken. The caller should hold no flock through fd itself, since the unlock
    // below would drop it.
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (free)
        ::flock(fd, LOCK_UN);
    return free;
}

uint64_t RunTimeFromUtc(int64_t utcSeconds)
{
    const int64_t local = Util_UtcToRunTime(utcSeconds);
    // A negative value cast to unsigned would become a huge time, so it is held at 0.
    return local < 0 ? 0 : static_cast<uint64_t>(local);
}

uint64_t CurrentRunTime()
{
    return RunTimeFromUtc(static_cast<int64_t>(std::time(nullptr)));
}

std::u16string Util_DigestText(const unsigned char* digest, unsigned length)
{
    static constexpr char16_t kHex[] = u"0123456789abcdef";
    std::u16string text;
    text.reserve(length * 2u);
    for (unsigned i = 0; i < length; ++i) {
        // High half first: the byte 0xa5 becomes "a5".
        text.push_back(kHex[digest[i] >> 4]);
        text.push_back(kHex[digest[i] & 0x0f]);
    }
    return text;
}
