/*
 * Copies a property bag into a ProgressStatusInfo by walking one table that pairs each key with a
 * member pointer. The member's type selects the decoder: fixed-width little-endian numbers or
 * UTF-16 text. The walk writes straight into the record and returns at the first key it cannot
 * read, so table order decides which fields are new after a failure. The server-wait flag is
 * handled apart, once the walk has succeeded.
 */
#include "desktop/pages/progress_status_info.h"

#include <cstring>
#include <type_traits>
#include <variant>

#include "foundation/property_bag.h"

namespace velmo::desktop
{

namespace
{

using Field = std::variant<uint32_t ProgressStatusInfo::*, uint64_t ProgressStatusInfo::*,
                           std::u16string ProgressStatusInfo::*>;

struct KeyedField {
    // Looked up exactly as spelled, so tidying a spelling such as BANCKUP would ask the list for a
    // different key.
    const char16_t* key;
    Field field;
};

using P = ProgressStatusInfo;

// The order in which the service's snapshot is read; a damaged list stops at its first gap.
const KeyedField kFields[] = {
    {u"CURRENTBACKUPSTATUS", &P::m_dwBackupStatus},
    {u"CURRENTRESTORESTATUS", &P::m_dwRestoreStatus},
    {u"CURRENTSCANNINGSTATUS", &P::m_dwScanningStatus},
    {u"TOTALSCANCOUNT", &P::m_dwScanCount},
    {u"FILECHANGECOUNT", &P::m_dwFileChangeCount},
    {u"TOTALBANCKUPFILESIZE", &P::m_ullBackupTotalSize},
    {u"TOTALBANKUPDONEFILESIZE", &P::m_ullBackupDoneSize},
    {u"CURBANKUPFILEPATH", &P::m_strCurBackupFile},
    {u"CURBANKUPFILESIZE", &P::m_ullCurBackupFileSize},
    {u"CURBACKUPDONEFILESIZE", &P::m_ullCurBackupFileDone},
    {u"TOTALBACKUPFILECOUNT", &P::m_dwBackupFileCount},
    {u"TOTALBACKUPCOMPLETEFILECOUNT", &P::m_dwBackupCompleteCount},
    {u"TOTALBACKUPSTOPPEDFILECOUNT", &P::m_dwBackupStoppedCount},
    {u"TOTALBACKUPFAILEDFILECOUNT", &P::m_dwBackupFailedCount},
    {u"TOTALRESTOREFILESIZE", &P::m_ullRestoreTotalSize},
    {u"TOTALRESTOREDONEFILESIZE", &P::m_ullRestoreDoneSize},
    {u"CURRESTOREFILEPATH", &P::m_strCurRestoreFile},
    {u"CURRESTOREFILESIZE", &P::m_ullCurRestoreFileSize},
    {u"CURRESTOREFILEDONESIZE", &P::m_ullCurRestoreFileDone},
    {u"RESTORECOMPLETEFILECOUNT", &P::m_dwRestoreCompleteCount},
    {u"RESTORESTOPFILECOUNT", &P::m_dwRestoreStoppedCount},
    {u"RESTOREFAILEDFILECOUNT", &P::m_dwRestoreFailedCount},
    {u"TOTALRESTOREFILECOUNT", &P::m_dwRestoreFileCount},
    {u"DELETECOMPUTERFLAG", &P::m_dwComputerDeleted},
    {u"NOENOUGHSPACE", &P::m_dwNoSpace},
    {u"NOPERMISSIONTOWRITE", &P::m_dwNoPermissionToWrite},
    {u"CURBACKUPZIPFILESIZE", &P::m_ullCurPackedSize},
    {u"TOTALBACKUPDONEZIPFILESIZE", &P::m_ullBackupDonePackedSize},
    {u"CURRENTSPEED", &P::m_ullSpeed},
    {u"REMAININGTIME", &P::m_ullRemainingTime},
};

// Numbers take the first bytes of a value that may be longer, little-endian.
template <typename T> bool ReadNumber(const uint8_t* value, uint32_t size, T& out)
{
    // Checked before any byte is read, which keeps the loop below inside the value; out is left
    // untouched on failure.
    if (size < sizeof(T))
        return false;
    // For a 32-bit field the bytes 2A 01 00 00 give 0x2A + 0x100 = 298. Each byte is widened to T
    // before the shift, as a 64-bit field shifts by up to 56 bits.
    T number = 0;
    for (size_t i = 0; i < sizeof(T); ++i)
        number |= static_cast<T>(value[i]) << (8 * i);
    out = number;
    return true;
}

bool ReadText(const uint8_t* value, uint32_t size, std::u16string& out)
{
    // Halving the size drops an odd last byte: 41 00 42 00 43 gives "AB". A size of 0 gives an
    // empty string.
    std::u16string text(size / 2, u'\0');
    for (size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<char16_t>(value[2 * i] | (value[2 * i + 1] << 8));
    out = std::move(text);
    return true;
}

} // namespace

bool ProgressStatusInfo::ReadFromList(const CPropertyBag& list)
{
    for (const KeyedField& entry : kFields) {
        uint32_t size = 0;
        const uint8_t* value = list.GetValue(CWideString(entry.key), size);
        if (value == nullptr)
            return false;
        // The lambda is compiled once for each member type in Field, so the branch has to be if
        // constexpr: ReadNumber would not compile for a string.
        const bool read = std::visit(
            [&](auto member) {
                auto& field = this->*member;
                using T = std::remove_reference_t<decltype(field)>;
                if constexpr (std::is_same_v<T, std::u16string>)
                    return ReadText(value, size, field);
                else
                    return ReadNumber(value, size, field);
            },
            entry.field);
        if (!read)
            return false;
    }
    // Reached only after a whole walk; an early return above leaves the flag at its previous
    // value. A value that is too short also resets it to 0.
    uint32_t size = 0;
    const uint8_t* waiting = list.GetValue(CWideString(u"WAITINGFORSERVER"), size);
    if (waiting == nullptr || !ReadNumber(waiting, size, m_dwWaitingForServer))
        m_dwWaitingForServer = 0;
    return true;
}

} // namespace velmo::desktop
