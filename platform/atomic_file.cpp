/*
 * Replaces files as a whole and edits them under a lock. An edit locks the file now at the path,
 * reads it through that same descriptor, hands the text to the callback and, if new text comes
 * back, writes it to a temporary file that is renamed over the path. The lock sits on the open
 * file, not on its name, so it has to be held until the rename is done. The reading and writing
 * helpers leave the cause of a failure in errno, which UpdateFileLocked and WriteFileAtomically
 * turn into the message.
 */
#include "platform/atomic_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace velmo::platform
{
namespace
{

// Owns one descriptor and closes it on every way out of a scope; -1 means it holds none. Copying
// is deleted because two owners would close the same number twice, and the second close could hit
// a file opened meanwhile.
class FileDescriptor
{
  public:
    explicit FileDescriptor(int fd = -1) : m_fd(fd) {}
    ~FileDescriptor() { Reset(); }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int Get() const { return m_fd; }
    void Reset(int fd = -1)
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = fd;
    }
    int Release()
    {
        int fd = m_fd;
        m_fd = -1;
        return fd;
    }

  private:
    int m_fd;
};

void SetError(std::string* error, const std::string& what, const std::string& path, int code)
{
    if (error != nullptr)
        *error = what + " " + path + ": " + std::strerror(code);
}

// Works on the text alone: "a/b" gives "a", "/a" gives "/" and "a" gives ".". Both "/" and "." are
// their own parent, which ends the recursion in CreateFolders.
std::string ParentFolder(const std::string& path)
{
    auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

bool CreateFolders(const std::string& folder)
{
    struct stat st {
    };
    if (::stat(folder.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode);
    std::string parent = ParentFolder(folder);
    if (parent != folder && !CreateFolders(parent))
        return false;
    // Another process may make the folder between the stat above and this call, so EEXIST counts
    // as success.
    return ::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST;
}

std::optional<std::string> ReadDescriptor(int fd, std::size_t maxBytes)
{
    std::string data;
    char chunk[65536];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::nullopt;
        }
        if (n == 0)
            return data;
        // Tested before appending: with a limit of 10, a file of 10 bytes passes and one of 11
        // fails with EFBIG, which a caller can report like a failed read.
        if (data.size() + static_cast<std::size_t>(n) > maxBytes) {
            errno = EFBIG;
            return std::nullopt;
        }
        data.append(chunk, static_cast<std::size_t>(n));
    }
}

bool WriteAll(int fd, const std::string& data)
{
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Opens and locks the file that is at the path now: a writer that renamed a new file over the
// one we locked has already finished, so we lock again.
int LockCurrentFile(const std::string& path, std::string* error)
{
    for (;;) {
        // O_CREAT makes a missing file as an empty one, so there is something to lock and the edit
        // gets empty text. Each new round closes this descriptor, which drops its lock.
        FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600));
        if (fd.Get() < 0) {
            SetError(error, "cannot open", path, errno);
            return -1;
        }
        while (::flock(fd.Get(), LOCK_EX) != 0) {
            if (errno != EINTR) {
                SetError(error, "cannot lock", path, errno);
                return -1;
            }
        }
        struct stat locked {
        };
        struct stat current {
        };
        if (::fstat(fd.Get(), &locked) != 0) {
            SetError(error, "cannot examine", path, errno);
            return -1;
        }
        if (::stat(path.c_str(), &current) == 0 && current.st_dev == locked.st_dev &&
            current.st_ino == locked.st_ino)
            return fd.Release();
    }
}

} // namespace

bool WriteFileAtomically(const std::string& path, const std::string& contents, mode_t mode,
                         std::string* error)
{
    std::string pattern = path + ".XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    FileDescriptor fd(::mkostemp(name.data(), O_CLOEXEC));
    if (fd.Get() < 0) {
        SetError(error, "cannot create a temporary file for", path, errno);
        return false;
    }
    const std::string temp(name.data());
    // fchmod sets the mode whatever the umask is. The flush comes before the rename, or a crash
    // could leave the path naming a file whose contents had not reached the disk.
    bool written =
        ::fchmod(fd.Get(), mode) == 0 && WriteAll(fd.Get(), contents) && ::fsync(fd.Get()) == 0;
    // Saved now because close and unlink below may overwrite errno.
    int code = errno;
    if (::close(fd.Release()) != 0 && written) {
        written = false;
        code = errno;
    }
    if (!written || !RenameDurably(temp, path, nullptr)) {
        if (written)
            code = errno;
        ::unlink(temp.c_str());
        SetError(error, "cannot write", path, code);
        return false;
    }
    return true;
}

bool RenameDurably(const std::string& from, const std::string& to, std::string* error)
{
    if (::rename(from.c_str(), to.c_str()) != 0) {
        SetError(error, "cannot rename over", to, errno);
        return false;
    }
    // The rename itself must reach the disk too.
    FileDescriptor folder(::open(ParentFolder(to).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.Get() >= 0)
        ::fsync(folder.Get());
    return true;
}

std::optional<std::string> ReadWholeFile(const std::string& path, std::size_t maxBytes,
                                         bool* missing)
{
    if (missing != nullptr)
        *missing = false;
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.Get() < 0) {
        if (missing != nullptr)
            *missing = errno == ENOENT;
        return std::nullopt;
    }
    return ReadDescriptor(fd.Get(), maxBytes);
}

bool UpdateFileLocked(const std::string& path, std::size_t maxBytes, const FileEdit& edit,
                      bool createFolder, std::string* error)
{
    if (createFolder && !CreateFolders(ParentFolder(path))) {
        SetError(error, "cannot create the folder of", path, errno);
        return false;
    }
    FileDescriptor locked(LockCurrentFile(path, error));
    if (locked.Get() < 0)
        return false;
    auto current = ReadDescriptor(locked.Get(), maxBytes);
    if (!current) {
        SetError(error, "cannot read", path, errno);
        return false;
    }
    auto replacement = edit(*current);
    if (!replacement)
        return true;
    // Runs while the lock is still held, so a waiter gets it only after the rename, finds another
    // file at the path and locks that one.
    return ReplaceFile(path, *replacement, error);
}

bool ReplaceFile(const std::string& path, const std::string& contents, std::string* error)
{
    return WriteFileAtomically(path, contents, 0600, error);
}

} // namespace velmo::platform
