#include "service/restore_list_intake.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "catalogue/resume_files.h"
#include "platform/fd_io.h"
#include "platform/hresult.h"

namespace {

constexpr size_t kRecordsPerChunk = 256;

bool HeadIsValid(const FramedBlock& block, uint32_t& count)
{
    FramedBlockReader reader(block);
    uint32_t flag = 0;
    std::u16string destination;
    if (!reader.U32(count) || !reader.U32(flag) || !reader.Text(destination))
        return false;
    return count >= 1 && (flag == 0 || flag == 1);
}

bool FileRecordIsValid(const FramedBlock& block)
{
    FramedBlockReader reader(block);
    std::u16string text;
    uint32_t number = 0;
    return reader.Text(text) && reader.Text(text) && reader.Text(text) && reader.U32(number) &&
           reader.Text(text) && reader.Text(text) && reader.U32(number);
}

// Reads exactly size bytes at offset; false on a short file or an error.
bool ReadAt(int fd, uint8_t* buffer, size_t size, off_t offset, bool& ioError)
{
    size_t done = 0;
    while (done < size) {
        ssize_t got = ::pread(fd, buffer + done, size - done, offset + static_cast<off_t>(done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            ioError = true;
            return false;
        }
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
    if (static_cast<uint64_t>(info.st_size) < needed)
        return {E_INVALIDARG};
    if (!velmo::platform::WriteAll(destinationFd, head.data(), head.size()))
        return {E_FAIL};

    std::vector<uint8_t> chunk(kRecordsPerChunk * kFramedBlockSize);
    FramedBlock block{};
    uint32_t done = 0;
    while (done < count) {
        const uint32_t records =
            static_cast<uint32_t>(std::min<uint64_t>(kRecordsPerChunk, count - done));
        const size_t bytes = static_cast<size_t>(records) * kFramedBlockSize;
        const off_t offset = static_cast<off_t>((static_cast<uint64_t>(done) + 1) * kFramedBlockSize);
        if (!ReadAt(sourceFd, chunk.data(), bytes, offset, ioError))
            return {ioError ? E_FAIL : E_INVALIDARG};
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
