#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Owning POSIX descriptor with positioned reads and writes, for the catalogue's block and
// record files. Every call reports failure by its result; nothing throws.
class LocalFile
{
  public:
    enum class Access { Read, ReadWrite };
    // Advisory lock taken at open, standing in for the share modes: readers share,
    // an exclusive writer shuts everyone else out.
    enum class Share { DenyWrite, Exclusive, DenyNone };

    LocalFile() = default;
    ~LocalFile() { Close(); }
    LocalFile(const LocalFile&) = delete;
    LocalFile& operator=(const LocalFile&) = delete;

    // Opens path; ReadWrite creates a missing file with mode 0600.
    bool Open(const std::string& path, Access access, Share share);
    void Close();
    bool IsOpen() const { return m_fd >= 0; }

    // Reads up to length bytes at offset; returns the count read (short at end of file),
    // or -1 on error.
    int64_t ReadAt(uint64_t offset, void* buffer, size_t length);
    // Writes all length bytes at offset.
    bool WriteAt(uint64_t offset, const void* data, size_t length);
    bool Truncate(uint64_t length);
    bool Sync();
    // Current length, or -1 on error.
    int64_t Length();

  private:
    int m_fd = -1;
};
