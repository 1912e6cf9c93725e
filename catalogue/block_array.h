#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/file_util.h"

// Every file moves to and from the server in blocks of this many bytes; the last one is shorter.
inline constexpr uint32_t kTransferBlockSize = 40960;

// Status words of a block.
inline constexpr int32_t kBlockPending = 0;
inline constexpr int32_t kBlockInProgress = -1;
inline constexpr int32_t kBlockDone = 1;

// Per-block status list of one transferred file. A plain value: copies are deep.
class CBlockArray
{
  public:
    // Replaces the statuses by n pending words; false (and no statuses) for n == 0.
    bool Allocate(uint32_t n);
    // Takes cursor, count and statuses of other.
    void Copy(const CBlockArray& other);
    // Frees the statuses; the cursor stays.
    void RemoveAll();
    // Image for the status side file: u32 count, then count u32 words, little-endian.
    std::vector<uint8_t> Serialize() const;

    uint32_t GetDoneCount() const;
    // A pending or in-progress word becomes in progress; a done word stays done.
    void SetBlockInProgress(uint32_t index);
    void SetBlockDone(uint32_t index);
    void SetBlockStatus(uint32_t index, int32_t value);

    uint32_t GetCount() const { return static_cast<uint32_t>(m_statuses.size()); }
    // Status of block index; kBlockPending when index is out of range.
    int32_t GetStatus(uint32_t index) const;

    // Block index kept with the array; only Copy uses it.
    uint32_t GetCursor() const { return m_dwCursor; }
    void SetCursor(uint32_t cursor) { m_dwCursor = cursor; }

  private:
    uint32_t m_dwCursor = 0xFFFFFFFFu;
    std::vector<int32_t> m_statuses;
};

// A local file read (upload) or written (download) in blocks of kTransferBlockSize, handing out
// the next block that still has to move. All operations but SetBlockDone take the object's lock,
// so several workers of one job may share it. Callers that hold their own task lock take it
// before this one.
class CBlockArrayFile
{
  public:
    CBlockArrayFile();
    virtual ~CBlockArrayFile();
    CBlockArrayFile(const CBlockArrayFile&) = delete;
    CBlockArrayFile& operator=(const CBlockArrayFile&) = delete;

    // Opens path for reading (others may read, not write). Given statuses with at least one
    // word are taken as they are; otherwise every block starts pending. A file still being
    // written is given the size it will have (0: the file's own).
    bool Open(const std::string& path, const CBlockArray* statuses, uint64_t size = 0);

    // Opens path for writing, creating it when missing. dwFileSize 0 takes the file as it is;
    // otherwise without resume the file is set to that length; with resume an empty file is
    // set to it (and the given statuses are emptied), a file of exactly that length is kept,
    // and a file of any other length is refused. A relative path is taken in the folder open as
    // folderFd.
    bool Open(uint32_t dwFileSize, const std::string& path, int32_t resume, CBlockArray* statuses,
              int folderFd = AT_FDCWD);

    // Receives a download into buffer, whose size is the file's, in place of a file: nothing
    // reaches the disk, so SyncData is false and no resume record may name its blocks. Every
    // block starts pending. buffer must not be empty.
    bool OpenInMemory(std::shared_ptr<std::vector<uint8_t>> buffer);
    bool InMemory();
    // The bytes received in memory, given up (null when not held in memory); closes the file.
    std::shared_ptr<std::vector<uint8_t>> TakeMemory();

    void Close();

    // Next pending block from the cursor, marked in progress; -1 when none is left.
    int32_t GetNextPendingBlock();
    uint32_t GetBlockCount();
    uint32_t GetBlockSize(uint32_t index);
    // Bytes read into buffer (at most length); 0 on failure or when not open for reading.
    uint32_t ReadBlock(uint32_t index, uint8_t* buffer, uint32_t length);
    // Writes data as block index and marks the block done; with sync the bytes are on the disk
    // first, so that a record naming the block may follow.
    bool WriteBlock(uint32_t index, const uint8_t* data, uint32_t length, bool sync = true);
    // Brings the blocks written so far to the disk, so that a record naming them may follow.
    // False when not open for writing, held in memory, or the sync failed.
    bool SyncData();
    // Takes no lock: called by the thread that owns the block file.
    void SetBlockDone(uint32_t index);

    // The owner may rewind the cursor or skip ahead; -1 means nothing more to hand out.
    int32_t GetCursor();
    void SetCursor(int32_t cursor);

    // Length of the open data file in bytes (0 when closed).
    uint64_t GetFileLength();
    bool IsOpen();
    uint32_t GetMode();
    // Copy of the current statuses.
    CBlockArray GetStatuses();

    // Mirrors the statuses into a side file at path from the next Open for writing on.
    // No owner turns this on; it stays available for diagnosis.
    void EnableStatusSideFile(const std::string& path);

    // Why the last Open failed, for the owner's log; empty after a successful Open.
    std::string GetLastError();

    static constexpr uint32_t kModeClosed = 0;
    static constexpr uint32_t kModeRead = 1;
    static constexpr uint32_t kModeWrite = 2;

  private:
    void SetGeometry(uint64_t size);
    void TakeStatuses(const CBlockArray* statuses);
    bool WriteSideFile();
    void CloseLocked();

    std::mutex m_lock;
    uint32_t m_dwOpen = 0;
    CSimpleFile m_dataFile;
    std::shared_ptr<std::vector<uint8_t>> m_memory; // the download held in memory, or none
    int32_t m_nCursor = -1;
    uint32_t m_dwBlockCount = 0;
    uint32_t m_dwLastBlockSize = 0;
    uint32_t m_dwMode = kModeClosed;
    uint64_t m_givenLength = 0; // the size a file still being written will have
    CBlockArray m_statuses;
    CSimpleFile m_sideFile;
    uint32_t m_dwSideFileOn = 0;
    std::string m_sideFilePath;
    std::string m_lastError;
};
