/*
 * Validates restore lists, either held in memory or while copying them from one descriptor to
 * another. Both ways take a list block by block: HeadIsValid yields the record count, then
 * FileRecordIsValid judges that many records, each with a FieldWalker of its own. The first bad
 * block ends the check. Bytes after the counted records are neither checked nor copied.
 */
#include "service/restore_list_intake.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "catalogue/resume_files.h"
#include "foundation/tools.h"
#include "platform/fd_io.h"
#include "platform/hresult.h"

namespace {

// 256 records of 2048 bytes make 512 KiB, the most that is read at a time whatever count the head
// claims.
constexpr size_t kRecordsPerChunk = 256;

// Walks the framed fields of one record: "[ " and a zero unit, the value, " ]" and a zero
// unit, every field inside the record's 2048 bytes.
class FieldWalker
{
  public:
    // Keeps only a reference, so the block must outlive the walker and stay unchanged while it is
    // walked.
    explicit FieldWalker(const FramedBlock& block) : m_block(block) {}

    bool Number(uint32_t& value)
    {
        if (!Open() || !Take(&value, sizeof value))
            return false;
        return Close();
    }
    bool Text(uint32_t& byteLength)
    {
        // The length is in bytes of 16-bit units, so an odd one is refused. It is compared with
        // what is left of the record before the position moves, so a length of 0x7F000014 fails
        // here and cannot carry the walker outside.
        if (!Open() || !Take(&byteLength, sizeof byteLength) || byteLength % 2 != 0 ||
            byteLength > m_block.size() - m_position)
            return false;
        m_position += byteLength;
        return Close();
    }
    // Whether another field follows (not the zero bytes that end the record).
    bool AtField() const
    {
        return CTools::FieldOpensAt(m_block.data() + m_position, m_block.data() + m_block.size());
    }

  private:
    static constexpr uint8_t kOpen[6] = {0x5B, 0x00, 0x20, 0x00, 0x00, 0x00};
    static constexpr uint8_t kClose[6] = {0x20, 0x00, 0x5D, 0x00, 0x00, 0x00};

    bool Open() { return Match(kOpen); }
    bool Close() { return Match(kClose); }
    bool Match(const uint8_t (&marker)[6])
    {
        // m_position never passes the block's size, so this subtraction cannot wrap.
        if (m_block.size() - m_position < sizeof marker ||
            std::memcmp(m_block.data() + m_position, marker, sizeof marker) != 0)
            return false;
        m_position += sizeof marker;
        return true;
    }
    bool Take(void* value, size_t size)
    {
        if (m_block.size() - m_position < size)
            return false;
        std::memcpy(value, m_block.data() + m_position, size); // little-endian, as stored
        m_position += size;
        return true;
    }

    const FramedBlock& m_block;
    size_t m_position = 0;
};

bool HeadIsValid(const FramedBlock& block, uint32_t& count)
{
    FieldWalker walker(block);
    uint32_t flag = 0;
    uint32_t length = 0;
    // Fields are read in their stored order, and the text only has to be well framed. A count of 0
    // is refused below.
    if (!walker.Number(count) || !walker.Number(flag) || !walker.Text(length))
        return false;
    return count >= 1 && (flag == 0 || flag == 1);
}

bool FileRecordIsValid(const FramedBlock& block)
{
    FieldWalker walker(block);
    uint32_t length = 0;
    uint32_t number = 0;
    // The && chain walks the fields from left to right and stops at the first bad one. length and
    // number are overwritten each time, because only the framing matters here.
    if (!(walker.Text(length) && walker.Text(length) && walker.Text(length) &&
          walker.Number(number) && walker.Text(length) && walker.Text(length) &&
          walker.Number(number)))
        return false;
    // A file of 4 GiB or more: the high halves of its size and of its package's size follow.
    // A package of 4 GiB or more cannot be fetched (its transfer counts in 32 bits).
    if (!walker.AtField())
        return true;
    uint32_t packageHigh = 0;
    return walker.Number(number) && walker.Number(packageHigh) && packageHigh == 0;
}

// Reads exactly size bytes at offset; false on a short file or an error.
bool ReadAt(int fd, uint8_t* buffer, size_t size, off_t offset, bool& ioError)
{
    size_t done = 0;
    while (done < size) {
        // pread leaves the descriptor's own position alone and may return fewer bytes than asked
        // for, hence the loop.
        ssize_t got = ::pread(fd, buffer + done, size - done, offset + static_cast<off_t>(done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            ioError = true;
            return false;
        }
        // The end of the file leaves ioError unset, so callers report a malformed list and not a
        // read failure.
        if (got == 0)
            return false;
        done += static_cast<size_t>(got);
    }
    return true;
}

} // namespace

RestoreListCheck CheckRestoreList(const uint8_t* data, size_t size)
{
    FramedBlock block{};
    if (data == nullptr || size < kFramedBlockSize)
        return {E_INVALIDARG};
    std::memcpy(block.data(), data, kFramedBlockSize);
    uint32_t count = 0;
    if (!HeadIsValid(block, count))
        return {E_INVALIDARG};
    // size is at least one block here, so taking off the head cannot wrap. 6144 bytes hold two
    // records, and a count of 3 is refused.
    if ((size / kFramedBlockSize) - 1 < count)
        return {E_INVALIDARG};
    for (uint32_t k = 1; k <= count; ++k) {
        std::memcpy(block.data(), data + static_cast<size_t>(k) * kFramedBlockSize,
                    kFramedBlockSize);
        if (!FileRecordIsValid(block))
            return {E_INVALIDARG};
    }
    return {S_OK, count};
}

RestoreListCheck CopyRestoreList(int sourceFd, int destinationFd)
{
    struct stat info {};
    if (::fstat(sourceFd, &info) != 0)
        return {E_INVALIDARG};
    // Positioned reads and a meaningful st_size both need a regular file.
    if (!S_ISREG(info.st_mode))
        return {E_INVALIDARG};

    bool ioError = false;
    FramedBlock head{};
    if (!ReadAt(sourceFd, head.data(), head.size(), 0, ioError))
        return {ioError ? E_FAIL : E_INVALIDARG};
    uint32_t count = 0;
    if (!HeadIsValid(head, count))
        return {E_INVALIDARG};
    // The records must lie inside the bytes the list has.
    const uint64_t needed = (static_cast<uint64_t>(count) + 1) * kFramedBlockSize;
    // A count of 3 needs 8192 bytes, so a file of 6144 is refused before anything is written. The
    // sum is made in 64 bits because a count of 0xFFFFFFFF plus 1 would wrap to 0 in 32.
    if (static_cast<uint64_t>(info.st_size) < needed)
        return {E_INVALIDARG};
    if (!velmo::platform::WriteAll(destinationFd, head.data(), head.size()))
        return {E_FAIL};

    std::vector<uint8_t> chunk(kRecordsPerChunk * kFramedBlockSize);
    FramedBlock block{};
    uint32_t done = 0;
    while (done < count) {
        // For 1000 records the chunks hold 256, 256, 256 and 232.
        const uint32_t records =
            static_cast<uint32_t>(std::min<uint64_t>(kRecordsPerChunk, count - done));
        const size_t bytes = static_cast<size_t>(records) * kFramedBlockSize;
        // The added 1 skips the head: with 256 records done, the next read starts at 257 * 2048 =
        // 526336.
        const off_t offset = static_cast<off_t>((static_cast<uint64_t>(done) + 1) * kFramedBlockSize);
        if (!ReadAt(sourceFd, chunk.data(), bytes, offset, ioError))
            return {ioError ? E_FAIL : E_INVALIDARG};
        // The whole chunk is checked before it is written, and the bytes written are the very ones
        // checked, not a second read of the source. A later failure still leaves the head and
        // earlier chunks in the destination, so only S_OK marks a complete copy.
        for (uint32_t i = 0; i < records; ++i) {
            std::memcpy(block.data(), chunk.data() + static_cast<size_t>(i) * kFramedBlockSize,
                        kFramedBlockSize);
            if (!FileRecordIsValid(block))
                return {E_INVALIDARG};
        }
        if (!velmo::platform::WriteAll(destinationFd, chunk.data(), bytes))
            return {E_FAIL};
        done += records;
    }
    return {S_OK, count};
}
