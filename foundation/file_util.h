#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <fcntl.h>

// A file descriptor wrapper. Paths are POSIX paths, UTF-8 or UTF-16 (converted at the call).
// Files it creates get mode 0600: they hold the user's catalogue and state.
class CSimpleFile
{
  public:
    // Read access only, positioned at the start. A missing file is an error, never created.
    static constexpr int32_t kModeRead = 1;
    // Write access, created when missing, positioned at the end.
    static constexpr int32_t kModeAppend = 3;
    // Read and write access, created when missing, positioned at the start; content kept.
    static constexpr int32_t kModeReadWrite = 4;

    enum class SeekFrom { Begin = 0, Current = 1, End = 2 };

    // Advisory lock (flock) taken at open, standing in for share modes. DenyWrite holders
    // share with each other; Exclusive shuts out every other locking opener. The lock never
    // waits: a held conflicting lock makes Open fail. Openers that take no lock are not held off.
    enum class Share { DenyNone, DenyWrite, Exclusive };

    // What the last component of the path may be. RegularOnly opens it without following a
    // symbolic link and fails for anything but a regular file (a link, folder, device or FIFO),
    // before a byte of it is touched: for files the service writes into users' folders.
    enum class Follow { Links, RegularOnly };

    CSimpleFile() = default;
    CSimpleFile(const CSimpleFile&) = delete;
    CSimpleFile& operator=(const CSimpleFile&) = delete;
    ~CSimpleFile();

    // Closes an open file first, then opens path in the mode and takes the share lock. False
    // (closed) on failure, an unknown mode or a lock held against this one. A relative path is
    // taken in the folder open as folderFd (AT_FDCWD: the working folder).
    bool Open(int32_t mode, const std::string& path, Share share = Share::DenyNone,
              Follow follow = Follow::Links, int folderFd = AT_FDCWD);
    bool Open(int32_t mode, std::u16string_view path, Share share = Share::DenyNone,
              Follow follow = Follow::Links);
    // Closes when open; empties the path and zeroes mode and counters. Always true.
    bool Close();

    // Only in read or read-write mode: reads up to n bytes at the position. The bytes read; 0 on
    // failure or at the end of the file.
    uint32_t Read(uint32_t n, void* buffer);
    // Writes all n bytes at the position. False when not open or not all could be written.
    bool Write(const void* data, size_t n);
    // Moves the position. False when closed or the move fails; newPosition gets the result.
    bool Seek(int64_t distance, SeekFrom from, uint64_t* newPosition = nullptr);

    // Whole-block access at an offset, independent of the position. ReadAt is true only when
    // all n bytes were read (read or read-write mode); WriteAt only when all n were written.
    bool ReadAt(uint64_t offset, void* buffer, size_t n);
    bool WriteAt(uint64_t offset, const void* data, size_t n);
    // Like ReadAt, but a read that reaches the end of the file is no failure: the count read
    // (less than n only at the end, 0 at or past it); -1 on an error, when closed or when the
    // mode cannot read.
    int64_t ReadAtMost(uint64_t offset, void* buffer, size_t n);
    // Current size of the open file. False when closed. linked, when given, is set to whether
    // a name still leads to the file (false once every name of it was removed).
    bool GetSize(uint64_t& size, bool* linked = nullptr) const;
    // Cuts the file to the given size. False when closed or the call fails.
    bool Truncate(uint64_t size);
    // Pushes written data to the disk. False when closed or the call fails.
    bool Flush();
    // Pushes written data, and the metadata needed to read it back, to the disk.
    bool FlushData();

    bool IsOpen() const { return m_fd >= 0; }
    int32_t GetMode() const { return m_nMode; }
    const std::string& GetPath() const { return m_strPath; }
    // Bytes moved by the last Read, and whether it succeeded.
    uint32_t GetTransferred() const { return m_dwTransferred; }
    bool GetLastResult() const { return m_bLastResult; }

  private:
    int m_fd = -1;
    int32_t m_nMode = 0;
    uint32_t m_dwTransferred = 0;
    bool m_bLastResult = false;
    std::string m_strPath;
};

// True when a file, folder or link of that name exists.
bool Util_PathExists(const std::string& path);
bool Util_PathExists(std::u16string_view path);

// Opens (creating when missing, mode 0600) and truncates the file to zero length.
bool Util_EmptyFile(const std::string& path);
bool Util_EmptyFile(std::u16string_view path);

// Creates the folder and every missing parent; one trailing "/" is ignored and existing folders
// are left as they are. With the grant flag the folder asked for gets mode 0700 (the client
// data folder and what it holds belong to the service alone) and parents the call creates get
// 0755; without it, the usual 0777 less the umask. True when the folder exists as a folder afterwards; an empty path gives false.
bool Util_CreateDirectoryTree(const std::string& path, bool grant);
bool Util_CreateDirectoryTree(std::u16string_view path, bool grant);

// The text before the last "/"; empty when there is none.
std::string Util_GetParentFolder(std::string_view path);
std::u16string Util_GetParentFolder(std::u16string_view path);
