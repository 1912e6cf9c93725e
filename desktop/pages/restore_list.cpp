#include "desktop/pages/restore_list.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>

#include "foundation/tools.h"

namespace velmo::desktop
{

namespace
{

// A record holds at most 2047 bytes of fields, so its last byte is always a zero.
constexpr uint64_t kMaxFieldBytes = kRestoreRecordSize - 1;

bool FitsU32(uint64_t value)
{
    return value <= std::numeric_limits<uint32_t>::max();
}

class RecordWriter
{
  public:
    explicit RecordWriter(RecordBytes record) : m_record(record.data())
    {
        std::fill(record.begin(), record.end(), uint8_t{0});
    }

    // Each field is placed only when it still fits; Fits() then reports the record's fate.
    void Number(uint32_t value)
    {
        if (Reserve(CTools::kU32FieldSize))
            CTools::ConvertToByte(m_record + m_used - CTools::kU32FieldSize, value);
    }

    void Text(std::u16string_view text)
    {
        const uint64_t size = CTools::TextFieldSize(text.size());
        if (Reserve(size))
            CTools::ConvertToByte(m_record + m_used - size, text);
    }

    bool Fits() const { return m_fits; }

  private:
    bool Reserve(uint64_t size)
    {
        if (!m_fits || size > kMaxFieldBytes - m_used) {
            m_fits = false;
            return false;
        }
        m_used += size;
        return true;
    }

    uint8_t* m_record;
    uint64_t m_used = 0;
    bool m_fits = true;
};

bool WriteAll(int fd, const uint8_t* data, size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

RestoreList Refused(RestoreListFault fault, std::u16string path = {}, int error = 0)
{
    RestoreList list;
    list.fault = fault;
    list.faultPath = std::move(path);
    list.systemError = error;
    return list;
}

} // namespace

bool FillHeadRecord(const CDownLoadData& request, RecordBytes record)
{
    if (!FitsU32(request.m_files.size()))
        return false;
    RecordWriter writer(record);
    writer.Number(static_cast<uint32_t>(request.m_files.size()));
    writer.Number(request.m_dwOverwrite);
    writer.Text(request.m_strDestination);
    return writer.Fits();
}

RestoreListFault FillFileRecord(const CRestoreBackupFileItem& file, RecordBytes record)
{
    // A package is fetched in transfers that count in 32 bits: one of 4 GiB or more cannot
    // come back, and a cut size would fetch the wrong number of bytes.
    if (!FitsU32(file.m_ullAssetSize))
        return RestoreListFault::SizeTooLarge;
    RecordWriter writer(record);
    writer.Text(file.m_strFullPath);
    writer.Text(file.m_strLastModifyTime);
    writer.Text(file.m_strVersionValue);
    writer.Number(static_cast<uint32_t>(file.m_ullFileSize));
    writer.Text(file.m_strSignature);
    writer.Text(file.m_strZipPassword);
    writer.Number(static_cast<uint32_t>(file.m_ullAssetSize));
    // A file of 4 GiB or more: the high halves of both sizes follow in what is otherwise the
    // record's zero tail. A reader of the seven fields alone finds them as before.
    if (!FitsU32(file.m_ullFileSize)) {
        writer.Number(static_cast<uint32_t>(file.m_ullFileSize >> 32));
        writer.Number(static_cast<uint32_t>(file.m_ullAssetSize >> 32));
    }
    return writer.Fits() ? RestoreListFault::None : RestoreListFault::RecordTooLong;
}

RestoreList CheckRestoreList(const CDownLoadData& request)
{
    std::array<uint8_t, kRestoreRecordSize> scratch;
    if (!FillHeadRecord(request, scratch))
        return Refused(RestoreListFault::DestinationTooLong, request.m_strDestination);
    for (const CRestoreBackupFileItem& file : request.m_files) {
        const RestoreListFault fault = FillFileRecord(file, scratch);
        if (fault != RestoreListFault::None)
            return Refused(fault, file.m_strFullPath);
    }
    return {};
}

RestoreList BuildRestoreList(const CDownLoadData& request)
{
    // Every record is checked before the memory file exists: nothing is sent in part.
    if (RestoreList refused = CheckRestoreList(request); refused.fault != RestoreListFault::None)
        return refused;
    constexpr size_t kChunkRecords = 256;
    std::vector<uint8_t> chunk(kChunkRecords * kRestoreRecordSize);
    const auto recordAt = [&chunk](size_t k) {
        return RecordBytes(chunk.data() + k * kRestoreRecordSize, kRestoreRecordSize);
    };
    const RecordBytes head = recordAt(0);

    UniqueFd fd(::memfd_create("total_restore_persist.dat", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!fd.Valid())
        return Refused(RestoreListFault::SystemError, {}, errno);
    FillHeadRecord(request, head);
    size_t filled = 1;
    for (auto file = request.m_files.rbegin(); file != request.m_files.rend(); ++file) {
        if (filled == kChunkRecords) {
            if (!WriteAll(fd.Get(), chunk.data(), chunk.size()))
                return Refused(RestoreListFault::SystemError, {}, errno);
            filled = 0;
        }
        FillFileRecord(*file, recordAt(filled));
        ++filled;
    }
    if (!WriteAll(fd.Get(), chunk.data(), filled * kRestoreRecordSize))
        return Refused(RestoreListFault::SystemError, {}, errno);
    if (::fcntl(fd.Get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) !=
            0 ||
        ::lseek(fd.Get(), 0, SEEK_SET) != 0)
        return Refused(RestoreListFault::SystemError, {}, errno);
    RestoreList list;
    list.fd = std::move(fd);
    return list;
}

} // namespace velmo::desktop
