#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "catalogue/key_lists.h"
#include "desktop/pages/unique_fd.h"

namespace velmo::desktop
{

// One restore request: where the files go and copies of the chosen files' records, in the
// order of their rows. Copies, so a new restore point chosen meanwhile cannot pull them away.
struct CDownLoadData {
    void Reset() { *this = CDownLoadData(); }

    uint32_t m_dwOverwrite = 0; // 1: back to their former places; 0: into m_strDestination
    std::u16string m_strDestination;
    std::vector<CRestoreBackupFileItem> m_files;
};

inline constexpr size_t kRestoreRecordSize = 2048;
using RecordBytes = std::span<uint8_t, kRestoreRecordSize>;

// Why a restore list could not be built. A refused list is never sent in part.
enum class RestoreListFault {
    None,
    DestinationTooLong, // the head's fields need 2048 bytes or more
    RecordTooLong,      // a file's fields need more than 2047 bytes
    SizeTooLarge,       // a package of 4 GiB or more: its transfer counts in 32 bits
    SystemError,        // the memory file could not be made, written or sealed
};

struct RestoreList {
    UniqueFd fd; // the sealed memory file, read from its start; invalid when refused
    RestoreListFault fault = RestoreListFault::None;
    std::u16string faultPath; // the file that was refused
    int systemError = 0;      // errno of a SystemError
};

// The restore list the service reads: a head record (count, overwrite flag, destination),
// then one record per file from the last chosen to the first, each 2048 bytes of framed
// fields padded with zeros. A file record holds both sizes' low halves; a file of 4 GiB or more
// adds their high halves as two more numbers after the seventh field. It is written into an
// anonymous memory file sealed against any change once complete.
RestoreList BuildRestoreList(const CDownLoadData& request);
// The checks of BuildRestoreList alone: the fault of the first record that cannot be written.
RestoreList CheckRestoreList(const CDownLoadData& request);

// One record's bytes, or false when its fields would not fit (or a package size needs over 32
// bits).
bool FillHeadRecord(const CDownLoadData& request, RecordBytes record);
RestoreListFault FillFileRecord(const CRestoreBackupFileItem& file, RecordBytes record);

} // namespace velmo::desktop
