/*
 * Wraps a POSIX file descriptor in a class with shared or exclusive locks, sequential and
 * positioned transfers, and adds helpers for paths and folder trees. Open sets the descriptor and
 * mode that the other methods check, and a failed Open ends in Close, so an object is either fully
 * open or fully reset. Transfers go through two loops that hide interruptions and short counts,
 * and a negative offset selects the file position instead of an explicit one. UTF-16 paths are
 * converted to UTF-8 and handed to the byte-string versions.
 */
#include "foundation/file_util.h"

#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/utf16.h"

namespace
{

constexpr mode_t kFileMode = 0600;

// Full transfers: retry on interruption and short counts. pread/pwrite when offset >= 0.
bool ReadFully(int fd, void* buffer, size_t n, int64_t offset, size_t* got)
{
    auto* out = static_cast<uint8_t*>(buffer);
    size_t done = 0;
    while (done < n) {
        const ssize_t r = offset >= 0 ? pread(fd, out + done, n - done, offset + done)
                                      : read(fd, out + done, n - done);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0) {
            *got = done;
            return false;
        }
        // End of file is not an error: the result is true with *got below n, and the caller
        // decides whether a short read will do.
        if (r == 0)
            break;
        done += static_cast<size_t>(r);
    }
    *got = done;
    return true;
}

bool WriteFully(int fd, const void* data, size_t n, int64_t offset)
{
    const auto* in = static_cast<const uint8_t*>(data);
    size_t done = 0;
    while (done < n) {
        const ssize_t r = offset >= 0 ? pwrite(fd, in + done, n - done, offset + done)
                                      : write(fd, in + done, n - done);
        if (r < 0 && errno == EINTR)
            continue;
        // A write that returns 0 counts as failure, as retrying it might never end.
        if (r <= 0)
            return false;
        done += static_cast<size_t>(r);
    }
    return true;
}

// Compares by subtraction so that offset + n cannot overflow. It also keeps the later cast to
// int64_t from going negative, which would make the transfer loops use the file position.
bool FitsOffset(uint64_t offset, size_t n)
{
    constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<off_t>::max());
    return offset <= kMax && n <= kMax - offset;
}

bool CanRead(int32_t mode)
{
    return mode == CSimpleFile::kModeRead || mode == CSimpleFile::kModeReadWrite;
}

// Takes an flock lock without waiting, so a conflicting holder makes the open fail at once. The
// lock is advisory: an opener that asks for DenyNone takes none and is not held back. It goes away
// when the descriptor is closed.
bool TakeShareLock(int fd, CSimpleFile::Share share)
{
    if (share == CSimpleFile::Share::DenyNone)
        return true;
    const int operation = (share == CSimpleFile::Share::Exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
    int result = 0;
    do {
        result = flock(fd, operation);
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

// A regular file, switched back to blocking reads and writes.
bool IsRegularBlocking(int fd)
{
    struct stat st {
    };
    // Checks the open descriptor rather than the path, so the file tested is the one that will be
    // used even if the path is replaced meanwhile.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    const int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

// Follows symbolic links, so a link to a folder counts as a folder.
bool IsDirectory(const std::string& path)
{
    struct stat st {
    };
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

CSimpleFile::~CSimpleFile()
{
    Close();
}

// Closes the file held before, opens relative to folderFd unless the path is absolute, then checks
// the file type, locks and positions in that order. A mode other than the three known ones is
// refused. Append and read-write create a missing file; read does not.
bool CSimpleFile::Open(int32_t mode, const std::string& path, Share share, Follow follow,
                       int folderFd)
{
    Close();
    m_strPath = path;
    m_nMode = mode;
    int flags = O_CLOEXEC;
    if (mode == kModeRead)
        flags |= O_RDONLY;
    else if (mode == kModeAppend)
        flags |= O_WRONLY | O_CREAT;
    else if (mode == kModeReadWrite)
        flags |= O_RDWR | O_CREAT;
    else {
        Close();
        return false;
    }
    // Non-blocking so a FIFO planted at the path cannot hold the open; cleared below.
    if (follow == Follow::RegularOnly)
        flags |= O_NOFOLLOW | O_NONBLOCK;
    do {
        m_fd = openat(folderFd, path.c_str(), flags, kFileMode);
    } while (m_fd < 0 && errno == EINTR);
    if (m_fd >= 0 && follow == Follow::RegularOnly && !IsRegularBlocking(m_fd)) {
        Close();
        return false;
    }
    // The lock comes before the seek, so the end of the file is looked up while the lock is held.
    // Append mode only starts there; O_APPEND is not set, so Seek and WriteAt can still reach
    // earlier bytes.
    if (m_fd < 0 || !TakeShareLock(m_fd, share) ||
        (mode == kModeAppend && lseek(m_fd, 0, SEEK_END) < 0)) {
        Close();
        return false;
    }
    return true;
}

bool CSimpleFile::Open(int32_t mode, std::u16string_view path, Share share, Follow follow)
{
    return Open(mode, velmo::platform::ToUtf8(path), share, follow);
}

// Can be called repeatedly and on a file that was never opened; it resets the state to that of no
// open file.
bool CSimpleFile::Close()
{
    if (m_fd >= 0)
        close(m_fd);
    m_fd = -1;
    m_strPath.clear();
    m_nMode = 0;
    m_dwTransferred = 0;
    m_bLastResult = false;
    return true;
}

// Reads from the file position. A short count at end of file is a success. After an error the
// return value is 0, while m_dwTransferred still holds the bytes that arrived before it.
uint32_t CSimpleFile::Read(uint32_t n, void* buffer)
{
    m_dwTransferred = 0;
    if (m_fd < 0 || !CanRead(m_nMode) || n == 0 || buffer == nullptr) {
        m_bLastResult = false;
        return 0;
    }
    size_t got = 0;
    m_bLastResult = ReadFully(m_fd, buffer, n, -1, &got);
    m_dwTransferred = static_cast<uint32_t>(got);
    return m_bLastResult ? m_dwTransferred : 0;
}

bool CSimpleFile::Write(const void* data, size_t n)
{
    if (m_fd < 0 || (data == nullptr && n != 0))
        return false;
    return WriteFully(m_fd, data, n, -1);
}

bool CSimpleFile::Seek(int64_t distance, SeekFrom from, uint64_t* newPosition)
{
    if (m_fd < 0)
        return false;
    const int whence = from == SeekFrom::Begin     ? SEEK_SET
                       : from == SeekFrom::Current ? SEEK_CUR
                                                   : SEEK_END;
    // A target before the start of the file makes lseek fail, and newPosition is then left as it
    // was.
    const off_t position = lseek(m_fd, static_cast<off_t>(distance), whence);
    if (position < 0)
        return false;
    if (newPosition != nullptr)
        *newPosition = static_cast<uint64_t>(position);
    return true;
}

// All or nothing: asking for 10 bytes where 6 remain returns false, though those 6 are already in
// the buffer. The file position does not move.
bool CSimpleFile::ReadAt(uint64_t offset, void* buffer, size_t n)
{
    if (m_fd < 0 || !CanRead(m_nMode) || buffer == nullptr || !FitsOffset(offset, n))
        return false;
    size_t got = 0;
    return ReadFully(m_fd, buffer, n, static_cast<int64_t>(offset), &got) && got == n;
}

// Accepts a short read at end of file, so 10 bytes asked with 6 left returns 6, and a start past
// the end returns 0. Only -1 means failure.
int64_t CSimpleFile::ReadAtMost(uint64_t offset, void* buffer, size_t n)
{
    if (m_fd < 0 || !CanRead(m_nMode) || (buffer == nullptr && n != 0) || !FitsOffset(offset, n))
        return -1;
    size_t got = 0;
    if (!ReadFully(m_fd, buffer, n, static_cast<int64_t>(offset), &got))
        return -1;
    return static_cast<int64_t>(got);
}

bool CSimpleFile::WriteAt(uint64_t offset, const void* data, size_t n)
{
    if (m_fd < 0 || (data == nullptr && n != 0) || !FitsOffset(offset, n))
        return false;
    return WriteFully(m_fd, data, n, static_cast<int64_t>(offset));
}

bool CSimpleFile::GetSize(uint64_t& size, bool* linked) const
{
    struct stat st {
    };
    if (m_fd < 0 || fstat(m_fd, &st) != 0)
        return false;
    size = static_cast<uint64_t>(st.st_size);
    // The link count drops to 0 when the file is deleted while still open, so this tells whether a
    // name for it remains.
    if (linked != nullptr)
        *linked = st.st_nlink > 0;
    return true;
}

bool CSimpleFile::Truncate(uint64_t size)
{
    if (m_fd < 0 || !FitsOffset(size, 0))
        return false;
    // A larger size extends the file with zeros; the file position stays where it was in either
    // case.
    return ftruncate(m_fd, static_cast<off_t>(size)) == 0;
}

bool CSimpleFile::Flush()
{
    return m_fd >= 0 && fsync(m_fd) == 0;
}

bool CSimpleFile::FlushData()
{
    // Unlike fsync, fdatasync may skip metadata such as timestamps that is not needed to read the
    // data back.
    return m_fd >= 0 && fdatasync(m_fd) == 0;
}

bool Util_PathExists(const std::string& path)
{
    struct stat st {
    };
    // lstat looks at the link itself, so a symbolic link with a missing target still exists here.
    return !path.empty() && lstat(path.c_str(), &st) == 0;
}

bool Util_PathExists(std::u16string_view path)
{
    return Util_PathExists(velmo::platform::ToUtf8(path));
}

// Creates the file when it is missing, since append mode does so, and otherwise cuts it to zero
// length while keeping the same file.
bool Util_EmptyFile(const std::string& path)
{
    CSimpleFile file;
    return file.Open(CSimpleFile::kModeAppend, path) &&
           file.Seek(0, CSimpleFile::SeekFrom::Begin) && file.Truncate(0);
}

bool Util_EmptyFile(std::u16string_view path)
{
    return Util_EmptyFile(velmo::platform::ToUtf8(path));
}

namespace
{

// mode 0 leaves the mode to mkdir and the umask; any other mode is set exactly.
bool CreateTree(const std::string& path, mode_t mode, mode_t parentMode)
{
    std::string folder = path;
    // Without this, the parent of "a/b/" would be "a/b", the same folder again.
    if (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    if (folder.empty())
        return false;
    if (IsDirectory(folder))
        return true;
    const std::string parent = Util_GetParentFolder(folder);
    // A relative path ends its walk at "" (the working folder) and an absolute one at "/".
    if (!parent.empty() && !CreateTree(parent, parentMode, parentMode))
        return false;
    // mkdir narrows the mode by the umask: under 077 a parent meant to be 0755 would become 0700,
    // hence the chmod after it.
    if (mkdir(folder.c_str(), mode != 0 ? mode : 0777) == 0)
        return mode == 0 || chmod(folder.c_str(), mode) == 0;
    // Another thread or process may have made it in the meantime.
    return errno == EEXIST && IsDirectory(folder);
}

} // namespace

bool Util_CreateDirectoryTree(const std::string& path, bool grant)
{
    // Only the folder asked for is private; parents made on the way stay passable, or a
    // sibling such as the update folder could never be reached by its group.
    return grant ? CreateTree(path, 0700, 0755) : CreateTree(path, 0, 0);
}

bool Util_CreateDirectoryTree(std::u16string_view path, bool grant)
{
    return Util_CreateDirectoryTree(velmo::platform::ToUtf8(path), grant);
}

// Purely textual: "a/b" gives "a", while both "a" and "/a" give an empty string.
std::string Util_GetParentFolder(std::string_view path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

std::u16string Util_GetParentFolder(std::u16string_view path)
{
    const size_t slash = path.rfind(u'/');
    return slash == std::u16string_view::npos ? std::u16string()
                                              : std::u16string(path.substr(0, slash));
}
