/*
 * Moves a file, or a buffer in memory, block by block and keeps one status word for each block. An
 * Open or OpenInMemory fixes the block count and last block size from the size, then takes the
 * caller's statuses or makes pending ones. After that, workers loop over GetNextPendingBlock with
 * ReadBlock or WriteBlock until the scan yields -1, and Close resets the geometry. Public methods
 * take the one non-recursive lock, so the private helpers rely on it being held and must not call
 * a public method.
 */
#include "catalogue/block_array.h"

#include "foundation/byte_buffer.h"

#include <algorithm>
#include <cstring>

namespace
{

// This size itself is accepted and one byte more is refused. It gives 104858 blocks at the most,
// so a block index always fits the signed cursor.
constexpr uint64_t kMaxBlockFileSize = 0xFFFFFFFFull;

void PutU32(std::vector<uint8_t>& out, uint32_t value)
{
    // The old size is the write position. The data pointer is fetched after the resize, which may
    // move the storage.
    const size_t at = out.size();
    out.resize(at + 4);
    StoreLE32(out.data() + at, value);
}

} // namespace

bool CBlockArray::Allocate(uint32_t n)
{
    // Dropped before the test for zero, so Allocate(0) also leaves an empty list. The cursor is
    // not touched.
    m_statuses.clear();
    m_statuses.shrink_to_fit();
    if (n == 0)
        return false;
    m_statuses.assign(n, kBlockPending);
    return true;
}

void CBlockArray::Copy(const CBlockArray& other)
{
    if (&other == this)
        return;
    m_dwCursor = other.m_dwCursor;
    m_statuses = other.m_statuses;
}

void CBlockArray::RemoveAll()
{
    m_statuses.clear();
    m_statuses.shrink_to_fit();
}

std::vector<uint8_t> CBlockArray::Serialize() const
{
    std::vector<uint8_t> image;
    // Four bytes for the count and four for each word: three blocks make 16 bytes.
    image.reserve(4 + 4 * m_statuses.size());
    PutU32(image, GetCount());
    for (int32_t status : m_statuses)
        PutU32(image, static_cast<uint32_t>(status));
    return image;
}

uint32_t CBlockArray::GetDoneCount() const
{
    return static_cast<uint32_t>(std::count(m_statuses.begin(), m_statuses.end(), kBlockDone));
}

void CBlockArray::SetBlockInProgress(uint32_t index)
{
    // ReadBlock marks through here, so reading a done block again does not undo its mark.
    if (index < m_statuses.size() && m_statuses[index] != kBlockDone)
        m_statuses[index] = kBlockInProgress;
}

void CBlockArray::SetBlockDone(uint32_t index)
{
    SetBlockStatus(index, kBlockDone);
}

void CBlockArray::SetBlockStatus(uint32_t index, int32_t value)
{
    // Unlike SetBlockInProgress this overwrites a done word too, which lets a block go back to
    // pending. An index past the end is ignored.
    if (index < m_statuses.size())
        m_statuses[index] = value;
}

int32_t CBlockArray::GetStatus(uint32_t index) const
{
    // An index without a word looks just like a pending block, so a scan must bound itself by
    // GetCount, as GetNextPendingBlock does.
    return index < m_statuses.size() ? m_statuses[index] : kBlockPending;
}

CBlockArrayFile::CBlockArrayFile() = default;

CBlockArrayFile::~CBlockArrayFile()
{
    std::lock_guard lock(m_lock);
    CloseLocked();
}

void CBlockArrayFile::SetGeometry(uint64_t size)
{
    // Rounds up: 81921 bytes give 2 full blocks and a remainder of 1, so 3 blocks; 81920 bytes
    // give exactly 2.
    m_dwBlockCount =
        static_cast<uint32_t>(size / kTransferBlockSize) + (size % kTransferBlockSize != 0 ? 1 : 0);
    uint32_t rest = static_cast<uint32_t>(size % kTransferBlockSize);
    // A remainder of 0 means that the last block is a full one. For an empty file the value is
    // unused, because no index lies below a count of 0.
    m_dwLastBlockSize = rest != 0 ? rest : kTransferBlockSize;
}

void CBlockArrayFile::TakeStatuses(const CBlockArray* statuses)
{
    // The given list is copied with its own length, which may differ from m_dwBlockCount; the
    // hand-out takes the smaller of the two. Its cursor comes along but does not steer the
    // hand-out, which follows m_nCursor.
    if (statuses != nullptr && statuses->GetCount() > 0)
        m_statuses.Copy(*statuses);
    else
        m_statuses.Allocate(m_dwBlockCount);
}

bool CBlockArrayFile::Open(const std::string& path, const CBlockArray* statuses, uint64_t given)
{
    std::lock_guard lock(m_lock);
    if (m_dwOpen != 0) {
        m_lastError = "the block file is already open";
        return false;
    }
    // Read-only: a package that vanished must fail here, not come back as an empty file.
    if (!m_dataFile.Open(CSimpleFile::kModeRead, path, CSimpleFile::Share::DenyWrite)) {
        m_lastError = "cannot open " + path + " for reading";
        return false;
    }
    // A given size wins and the file's own length is then not asked for, since the file may still
    // be growing.
    uint64_t size = given;
    const bool sized = given != 0 || m_dataFile.GetSize(size);
    if (!sized || size > kMaxBlockFileSize) {
        m_dataFile.Close();
        m_lastError = !sized ? "cannot read the length of " + path
                             : path + " is 4 GiB or larger; files that size cannot be transferred";
        return false;
    }
    // The state changes after the last check, so a refused Open leaves the object closed and ready
    // for another try.
    m_dwMode = kModeRead;
    m_dwOpen = 1;
    m_nCursor = 0;
    m_givenLength = given;
    SetGeometry(size);
    TakeStatuses(statuses);
    m_lastError.clear();
    return true;
}

bool CBlockArrayFile::Open(uint32_t dwFileSize, const std::string& path, int32_t resume,
                           CBlockArray* statuses, int folderFd)
{
    std::lock_guard lock(m_lock);
    if (m_dwOpen != 0) {
        m_lastError = "the block file is already open";
        return false;
    }
    // Downloads are written into users' folders: a link or special file planted at the path
    // must not redirect the write.
    if (!m_dataFile.Open(CSimpleFile::kModeReadWrite, path, CSimpleFile::Share::Exclusive,
                         CSimpleFile::Follow::RegularOnly, folderFd)) {
        m_lastError = "cannot open " + path + " for writing (missing folder, no access, or not "
                      "a regular file)";
        return false;
    }
    // Closes the data file directly: m_dwOpen is still 0 here, so CloseLocked would return without
    // doing it.
    auto fail = [&](std::string why) {
        m_dataFile.Close();
        m_lastError = std::move(why);
        return false;
    };
    uint64_t realSize = 0;
    if (!m_dataFile.GetSize(realSize))
        return fail("cannot read the length of " + path);
    uint64_t size = 0;
    // With 100000 bytes expected and 5000 present, no resume sets the length to 100000, while
    // resume refuses and leaves the 5000 bytes alone. With 0 present, resume starts over.
    if (dwFileSize == 0) {
        if (realSize > kMaxBlockFileSize)
            return fail(path + " is 4 GiB or larger; files that size cannot be transferred");
        size = realSize;
    } else if (resume == 0) {
        // The full length is set at once, so blocks can then be written in any order.
        if (!m_dataFile.Truncate(dwFileSize))
            return fail("cannot set the length of " + path);
        size = dwFileSize;
    } else if (realSize == 0) {
        if (!m_dataFile.Truncate(dwFileSize))
            return fail("cannot set the length of " + path);
        // Done marks would name bytes that an empty file does not hold. Once the list is emptied,
        // TakeStatuses makes every block pending.
        if (statuses != nullptr)
            statuses->RemoveAll();
        size = dwFileSize;
    } else if (realSize == dwFileSize) {
        size = dwFileSize;
    } else {
        return fail(path + " has " + std::to_string(realSize) + " bytes where " +
                    std::to_string(dwFileSize) + " were expected; it cannot be resumed");
    }
    m_dwMode = kModeWrite;
    m_dwOpen = 1;
    m_nCursor = 0;
    SetGeometry(size);
    TakeStatuses(statuses);
    if (m_dwSideFileOn != 0) {
        m_sideFile.Open(CSimpleFile::kModeReadWrite, m_sideFilePath, CSimpleFile::Share::Exclusive);
        // Cut to nothing first, so that no tail of a longer, older image remains behind the new
        // one.
        m_sideFile.Truncate(0);
        WriteSideFile();
    }
    m_lastError.clear();
    return true;
}

bool CBlockArrayFile::OpenInMemory(std::shared_ptr<std::vector<uint8_t>> buffer)
{
    std::lock_guard lock(m_lock);
    if (m_dwOpen != 0 || !buffer || buffer->empty() || buffer->size() > kMaxBlockFileSize) {
        m_lastError = "no memory to receive the file in";
        return false;
    }
    // The caller may keep a pointer to the same vector but must not resize it while this is open:
    // WriteBlock checks its bounds against the geometry fixed here.
    m_memory = std::move(buffer);
    m_dwMode = kModeWrite;
    m_dwOpen = 1;
    m_nCursor = 0;
    SetGeometry(m_memory->size());
    TakeStatuses(nullptr);
    m_lastError.clear();
    return true;
}

bool CBlockArrayFile::InMemory()
{
    std::lock_guard lock(m_lock);
    return m_memory != nullptr;
}

std::shared_ptr<std::vector<uint8_t>> CBlockArrayFile::TakeMemory()
{
    std::lock_guard lock(m_lock);
    // Moved out before closing, because CloseLocked drops m_memory.
    std::shared_ptr<std::vector<uint8_t>> memory = std::move(m_memory);
    m_memory.reset();
    CloseLocked();
    return memory;
}

bool CBlockArrayFile::WriteSideFile()
{
    // The whole image is rewritten from offset 0; its length stays the same while the file is
    // open.
    std::vector<uint8_t> image = m_statuses.Serialize();
    return m_sideFile.WriteAt(0, image.data(), image.size());
}

void CBlockArrayFile::CloseLocked()
{
    if (m_dwOpen == 0)
        return;
    // No sync of the data here: every block that needs to last was synced as it was written.
    m_dataFile.Close();
    m_memory.reset();
    if (m_dwSideFileOn != 0) {
        m_sideFile.Flush();
        m_sideFile.Close();
    }
    // The statuses are left in place, so GetStatuses still answers after a close.
    m_nCursor = -1;
    m_givenLength = 0;
    m_dwBlockCount = 0;
    m_dwLastBlockSize = 0;
    m_dwMode = kModeClosed;
    m_dwOpen = 0;
}

void CBlockArrayFile::Close()
{
    std::lock_guard lock(m_lock);
    CloseLocked();
}

int32_t CBlockArrayFile::GetNextPendingBlock()
{
    std::lock_guard lock(m_lock);
    if (m_nCursor < 0)
        return -1;
    // A status array of another length than the file is only trusted as far as both reach.
    uint32_t limit = std::min(m_dwBlockCount, m_statuses.GetCount());
    for (uint32_t i = static_cast<uint32_t>(m_nCursor); i < limit; ++i) {
        if (m_statuses.GetStatus(i) == kBlockPending) {
            // Marked before the lock is released, so two workers cannot get the same block.
            m_statuses.SetBlockStatus(i, kBlockInProgress);
            m_nCursor = i + 1 < m_dwBlockCount ? static_cast<int32_t>(i + 1) : -1;
            return static_cast<int32_t>(i);
        }
    }
    // The scan began at the cursor, so a block below it may have gone back to pending. This call
    // still returns -1, but the next one starts at 0 and finds it.
    m_nCursor = m_dwBlockCount > 0 ? 0 : -1;
    return -1;
}

uint32_t CBlockArrayFile::GetBlockCount()
{
    std::lock_guard lock(m_lock);
    return m_dwBlockCount;
}

uint32_t CBlockArrayFile::GetBlockSize(uint32_t index)
{
    std::lock_guard lock(m_lock);
    if (index >= m_dwBlockCount)
        return 0;
    return index + 1 == m_dwBlockCount ? m_dwLastBlockSize : kTransferBlockSize;
}

uint32_t CBlockArrayFile::ReadBlock(uint32_t index, uint8_t* buffer, uint32_t length)
{
    std::lock_guard lock(m_lock);
    if (m_dwMode != kModeRead || buffer == nullptr)
        return 0;
    // Widened before multiplying because the index is not checked here: 104858 * 40960 is
    // 4294983680, which would wrap in 32 bits.
    int64_t n = m_dataFile.ReadAtMost(uint64_t{index} * kTransferBlockSize, buffer, length);
    if (n <= 0)
        return 0;
    // Reading does not make a block done; that mark is left to the owner's SetBlockDone.
    m_statuses.SetBlockInProgress(index);
    return static_cast<uint32_t>(n);
}

bool CBlockArrayFile::WriteBlock(uint32_t index, const uint8_t* data, uint32_t length, bool sync)
{
    std::lock_guard lock(m_lock);
    if (m_dwMode != kModeWrite || (data == nullptr && length > 0))
        return false;
    // A block outside the file, or longer than its place, would grow or overwrite the file.
    if (index >= m_dwBlockCount ||
        length > (index + 1 == m_dwBlockCount ? m_dwLastBlockSize : kTransferBlockSize))
        return false;
    // The checks above keep the copy inside the buffer: with 81921 bytes, block 2 starts at 81920
    // and may bring 1 byte.
    if (m_memory) {
        if (length > 0)
            std::memcpy(m_memory->data() + uint64_t{index} * kTransferBlockSize, data, length);
    } else if (!m_dataFile.WriteAt(uint64_t{index} * kTransferBlockSize, data, length) ||
               (sync && !m_dataFile.FlushData())) {
        return false;
    }
    // Reached after the write and any requested sync succeeded; a block that failed keeps its
    // former status.
    m_statuses.SetBlockDone(index);
    if (m_dwSideFileOn != 0 && !m_memory && !WriteSideFile())
        return false;
    return true;
}

bool CBlockArrayFile::SyncData()
{
    std::lock_guard lock(m_lock);
    return m_dwMode == kModeWrite && !m_memory && m_dataFile.FlushData();
}

void CBlockArrayFile::SetBlockDone(uint32_t index)
{
    // Taken here as well, so a worker handing out blocks never races the owner's mark.
    std::lock_guard lock(m_lock);
    m_statuses.SetBlockDone(index);
    if (m_dwSideFileOn != 0 && m_dwOpen != 0 && !m_memory)
        WriteSideFile();
}

int32_t CBlockArrayFile::GetCursor()
{
    std::lock_guard lock(m_lock);
    return m_nCursor;
}

void CBlockArrayFile::SetCursor(int32_t cursor)
{
    std::lock_guard lock(m_lock);
    // Not checked against the count: a cursor past the end makes the next scan find nothing and
    // rewind to 0. Setting 0 after a -1 starts the hand-out again.
    m_nCursor = cursor;
}

uint64_t CBlockArrayFile::GetFileLength()
{
    std::lock_guard lock(m_lock);
    if (m_memory)
        return m_memory->size();
    // The size promised at Open is reported, even while the file on disk is still shorter.
    if (m_dwOpen != 0 && m_givenLength != 0)
        return m_givenLength;
    uint64_t length = 0;
    if (m_dwOpen == 0 || !m_dataFile.GetSize(length))
        return 0;
    return length;
}

bool CBlockArrayFile::IsOpen()
{
    std::lock_guard lock(m_lock);
    return m_dwOpen != 0;
}

uint32_t CBlockArrayFile::GetMode()
{
    std::lock_guard lock(m_lock);
    return m_dwMode;
}

CBlockArray CBlockArrayFile::GetStatuses()
{
    std::lock_guard lock(m_lock);
    return m_statuses;
}

void CBlockArrayFile::EnableStatusSideFile(const std::string& path)
{
    std::lock_guard lock(m_lock);
    m_sideFilePath = path;
    // An empty path turns the side file off.
    m_dwSideFileOn = path.empty() ? 0 : 1;
}

std::string CBlockArrayFile::GetLastError()
{
    std::lock_guard lock(m_lock);
    return m_lastError;
}
