/*
 * Keeps one POSIX descriptor and does positioned transfers on it. Open stores the descriptor in
 * m_fd only after the lock is held too, so a failed Open leaves the object closed and the other
 * calls then report failure. Reads and writes carry their own offset and do not move the file
 * position.
 */
#include "catalogue/local_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

bool LocalFile::Open(const std::string& path, Access access, Share share)
{
    Close();
    int flags = O_CLOEXEC | (access == Access::Read ? O_RDONLY : (O_RDWR | O_CREAT));
    int fd = ::open(path.c_str(), flags, 0600);
    if (fd < 0)
        return false;
    if (share != Share::DenyNone) {
        // With LOCK_NB a conflicting lock fails the open at once instead of waiting. Closing the
        // descriptor gives the lock back, so there is no unlock call.
        int op = (share == Share::Exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
        if (::flock(fd, op) != 0) {
            ::close(fd);
            return false;
        }
    }
    m_fd = fd;
    return true;
}

void LocalFile::Close()
{
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

int64_t LocalFile::ReadAt(uint64_t offset, void* buffer, size_t length)
{
    if (m_fd < 0)
        return -1;
    auto* out = static_cast<uint8_t*>(buffer);
    size_t done = 0;
    while (done < length) {
        // Resumes after a short count: if 1000 of 4096 bytes arrive, the next call asks for 3096
        // at offset + 1000.
        ssize_t n = ::pread(m_fd, out + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
    }
    return static_cast<int64_t>(done);
}

bool LocalFile::WriteAt(uint64_t offset, const void* data, size_t length)
{
    if (m_fd < 0)
        return false;
    const auto* in = static_cast<const uint8_t*>(data);
    size_t done = 0;
    while (done < length) {
        ssize_t n = ::pwrite(m_fd, in + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

bool LocalFile::Truncate(uint64_t length)
{
    return m_fd >= 0 && ::ftruncate(m_fd, static_cast<off_t>(length)) == 0;
}

bool LocalFile::Sync()
{
    return m_fd >= 0 && ::fsync(m_fd) == 0;
}

int64_t LocalFile::Length()
{
    struct stat st {
    };
    if (m_fd < 0 || ::fstat(m_fd, &st) != 0)
        return -1;
    return static_cast<int64_t>(st.st_size);
}
