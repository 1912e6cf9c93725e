/*
 * Converts the database rows to and from property lists, whose keys are the table columns. A row
 * holds two views of a record: byte cells, and a pointer to an info struct that the row may own.
 * ConvertTo reads the struct and not the cells, while ConvertFrom builds a new struct and copies
 * its values into the cells. The Take helpers read one column and leave the field alone when the
 * value is missing or too short, so a damaged or older list still gives a usable record.
 */
#include "catalogue/db_tables.h"

#include <utility>

namespace
{

// Column keys, in record order where a table uses them.
constexpr char16_t kColFileFullPath[] = u"FILEFULLPATH";
// These strings are stored in the records. After a change to one, existing records no longer match
// it and the field silently keeps its default.
constexpr char16_t kColFileSize[] = u"FILESIZE";
constexpr char16_t kColLastModifyTime[] = u"LASTMODIFYTIME";
constexpr char16_t kColFileSignature[] = u"FILESIGNATURE";
constexpr char16_t kColZipPassword[] = u"ZIPPASSWORD";
constexpr char16_t kColVersionValue[] = u"VERSIONVALUE";
constexpr char16_t kColAssetSize[] = u"ASSETSIZE";
// Shared by the timestamp, folder and files tables, whose rows belong together when this value is
// equal.
constexpr char16_t kColTimeStamp[] = u"TIMESTAMP";
constexpr char16_t kColTimeStampStatus[] = u"TIMESTAMPSTATUS";
constexpr char16_t kColTimeStampFileNumber[] = u"VELMOTIMESTAMPFILENUMBER";
constexpr char16_t kColTimeStampFileSize[] = u"VELMOTIMESTAMPFILESIZE";
// Used by both the folder and files tables, where it links a file to its folder.
constexpr char16_t kColFolderTempId[] = u"FOLDERTEMPID";
constexpr char16_t kColFolderPath[] = u"FOLDERPATH";
constexpr char16_t kColFolderFileNumber[] = u"FOLDERFILENUMBER";
constexpr char16_t kColFolderFileSize[] = u"FOLDERFILESIZE";

std::u16string UpToFirstNul(std::u16string text)
{
    size_t nul = text.find(u'\0');
    if (nul != std::u16string::npos)
        text.resize(nul);
    return text;
}

// A u32 column is taken when its value has at least 4 bytes, a u64 one at least 8; otherwise
// the field keeps its value.
bool TakeU32(const CPropertyBag& list, const char16_t* key, uint32_t& field)
{
    uint32_t size = 0;
    const uint8_t* value = list.GetValue(key, size);
    if (value == nullptr || size < 4)
        return false;
    // Bytes after the fourth are ignored, so a wider value gives its low 32 bits.
    field = LoadLE32(value);
    return true;
}

bool TakeU64(const CPropertyBag& list, const char16_t* key, uint64_t& field)
{
    uint32_t size = 0;
    const uint8_t* value = list.GetValue(key, size);
    if (value == nullptr || size < 8)
        return false;
    field = LoadLE64(value);
    return true;
}

// A text column is taken when present: an odd last byte is dropped, the text ends at the
// first NUL unit.
bool TakeText(const CPropertyBag& list, const char16_t* key, std::u16string& field)
{
    uint32_t size = 0;
    const uint8_t* value = list.GetValue(key, size);
    if (value == nullptr)
        return false;
    // With 7 bytes 61 00 00 00 62 00 63 the mask gives 6, which is three units: 'a', NUL, 'b'. The
    // cut at the NUL then leaves "a".
    field = UpToFirstNul(LoadUtf16LE(value, size & ~1u));
    return true;
}

} // namespace

std::u16string TimestampTableName(std::u16string_view machineGUID)
{
    // The GUID goes in exactly as given, braces and letter case included. As the result also names
    // the table's file, a different spelling of the same GUID leads to a different table.
    return u"timestamp_" + std::u16string(machineGUID) + u"_table";
}

std::u16string FolderTableName(std::u16string_view machineGUID)
{
    return u"folder_" + std::u16string(machineGUID) + u"_table";
}

std::u16string FilesTableName(std::u16string_view machineGUID)
{
    return u"files_" + std::u16string(machineGUID) + u"_table";
}

bool SetU32Cell(CByteBufferArray& row, size_t cell, uint32_t value)
{
    return row.SetAt(cell, U32Buffer(value));
}

bool SetU64Cell(CByteBufferArray& row, size_t cell, uint64_t value)
{
    uint8_t bytes[8];
    StoreLE64(bytes, value);
    return row.SetAt(cell, CByteBuffer(bytes, sizeof bytes));
}

bool SetTextCell(CByteBufferArray& row, size_t cell, std::u16string_view text)
{
    return row.SetAt(cell, TextBuffer(text));
}

std::u16string GetTextCell(const CByteBufferArray& row, size_t cell)
{
    // A missing cell and an empty one both read as empty text, so callers cannot tell them apart.
    const CByteBuffer* buffer = row.CellAt(cell);
    if (buffer == nullptr || buffer->IsEmpty())
        return {};
    return UpToFirstNul(LoadUtf16LE(buffer->GetData(), buffer->GetLength() & ~size_t{1}));
}

// ---- all-backup table ----

void CDBBackUpFileRecord::Reset()
{
    // Needed before a row is reused for ConvertFrom, which writes just the cells whose columns are
    // present. Without it a column missing from the new list would still show the previous
    // record's cell.
    SetU32Cell(*this, kBackupFileID, 0);
    SetTextCell(*this, kFullPath, u"");
    SetU64Cell(*this, kFileSize, 0);
    SetU64Cell(*this, kLastModifyTime, 0);
    SetTextCell(*this, kSignature, u"");
    SetTextCell(*this, kZipPassword, u"");
    SetTextCell(*this, kVersionValue, u"");
    SetU64Cell(*this, kAssetSize, 0);
    // Frees a record the row still owns, so pointers obtained earlier from GetInfo become invalid
    // unless the record was taken first.
    m_ownInfo.reset();
    m_pInfo = nullptr;
}

void CDBBackUpFileRecord::SetInfo(CDBBackUpFileInfo* info)
{
    // The cells are not updated, so GetPath keeps returning the old path after this call. The
    // caller must keep info alive while the row uses it, and must not pass the record this row
    // owns, which is freed here.
    m_ownInfo.reset();
    m_pInfo = info;
}

std::unique_ptr<CDBBackUpFileInfo> CDBBackUpFileRecord::TakeInfo()
{
    // A record given with SetInfo is not owned, so for such a row this returns null and merely
    // forgets the pointer. The cells stay as they were in both cases.
    m_pInfo = nullptr;
    return std::move(m_ownInfo);
}

bool CDBBackUpFileRecord::ConvertFrom(const CPropertyBag& list)
{
    // Starts from a default record, so absent columns read as 0 or empty in the struct even when
    // their cells keep older bytes.
    auto info = std::make_unique<CDBBackUpFileInfo>();
    if (TakeU32(list, kKeyBackupFileId, info->m_dwBackupFileID))
        SetU32Cell(*this, kBackupFileID, info->m_dwBackupFileID);
    if (TakeText(list, kColFileFullPath, info->m_strFullPath))
        SetTextCell(*this, kFullPath, info->m_strFullPath);
    if (TakeU64(list, kColFileSize, info->m_ullFileSize))
        SetU64Cell(*this, kFileSize, info->m_ullFileSize);
    if (TakeU64(list, kColLastModifyTime, info->m_ullLastModifyTime))
        SetU64Cell(*this, kLastModifyTime, info->m_ullLastModifyTime);
    if (TakeText(list, kColFileSignature, info->m_strSignature))
        SetTextCell(*this, kSignature, info->m_strSignature);
    if (TakeText(list, kColZipPassword, info->m_strZipPassword))
        SetTextCell(*this, kZipPassword, info->m_strZipPassword);
    if (TakeText(list, kColVersionValue, info->m_strVersionValue))
        SetTextCell(*this, kVersionValue, info->m_strVersionValue);
    if (TakeU64(list, kColAssetSize, info->m_ullAssetSize))
        SetU64Cell(*this, kAssetSize, info->m_ullAssetSize);
    // Read before the move below, which leaves info null.
    m_pInfo = info.get();
    // Replaces, and thereby frees, a record left from an earlier conversion that nobody took.
    m_ownInfo = std::move(info);
    return true;
}

bool CDBBackUpFileRecord::ConvertTo(CPropertyBag& list) const
{
    // A row filled by ConvertFrom writes that record back, including changes made through GetInfo;
    // edits to the cells alone are not written.
    const CDBBackUpFileInfo* info = m_pInfo;
    if (info == nullptr)
        return true;
    // The && chain runs left to right, which gives a fresh list its column order. It stops at the
    // first setter that fails, so on false the list may hold the leading columns and must not be
    // stored.
    return list.SetU32(kKeyBackupFileId, info->m_dwBackupFileID) &&
           list.SetText(kColFileFullPath, info->m_strFullPath) &&
           list.SetU64(kColFileSize, info->m_ullFileSize) &&
           list.SetU64(kColLastModifyTime, info->m_ullLastModifyTime) &&
           list.SetText(kColFileSignature, info->m_strSignature) &&
           list.SetText(kColZipPassword, info->m_strZipPassword) &&
           list.SetText(kColVersionValue, info->m_strVersionValue) &&
           list.SetU64(kColAssetSize, info->m_ullAssetSize);
}

// ---- timestamp table ----

void CTimeStampRecord::Reset()
{
    // The file number and file size cells and the record pointer are left alone. ConvertFrom
    // rewrites all five cells anyway, so a reused row needs no reset first.
    SetU32Cell(*this, kTimeStampID, 0);
    SetU64Cell(*this, kTimeStamp, 0);
    SetU32Cell(*this, kStatus, 0);
}

void CTimeStampRecord::SetInfo(CDBTimeStampInfo* info)
{
    // Drops the row's own record, if it has one; the given one remains the caller's and must
    // outlive its use here.
    m_ownInfo.reset();
    m_pInfo = info;
}

std::unique_ptr<CDBTimeStampInfo> CTimeStampRecord::TakeInfo()
{
    // Cleared so that GetInfo does not go on exposing a record whose lifetime the caller now
    // controls.
    m_pInfo = nullptr;
    return std::move(m_ownInfo);
}

bool CTimeStampRecord::ConvertFrom(const CPropertyBag& list)
{
    auto info = std::make_unique<CDBTimeStampInfo>();
    // The results are ignored on purpose of the cell writes below: a column that is missing leaves
    // the struct default, and that default is what reaches the cell. A list without a status
    // therefore gives a status cell of four zero bytes.
    TakeU32(list, kKeyTimestampId, info->m_dwTimeStampID);
    TakeU64(list, kColTimeStamp, info->m_ullTimeStamp);
    TakeU32(list, kColTimeStampStatus, info->m_dwStatus);
    TakeU32(list, kColTimeStampFileNumber, info->m_dwFileNumber);
    TakeU64(list, kColTimeStampFileSize, info->m_ullFileSize);
    SetU32Cell(*this, kTimeStampID, info->m_dwTimeStampID);
    SetU64Cell(*this, kTimeStamp, info->m_ullTimeStamp);
    SetU32Cell(*this, kStatus, info->m_dwStatus);
    SetU32Cell(*this, kFileNumber, info->m_dwFileNumber);
    SetU64Cell(*this, kFileSize, info->m_ullFileSize);
    m_pInfo = info.get();
    m_ownInfo = std::move(info);
    return true;
}

bool CTimeStampRecord::ConvertTo(CPropertyBag& list) const
{
    const CDBTimeStampInfo* info = m_pInfo;
    if (info == nullptr)
        return true;
    return list.SetU32(kKeyTimestampId, info->m_dwTimeStampID) &&
           list.SetU64(kColTimeStamp, info->m_ullTimeStamp) &&
           list.SetU32(kColTimeStampStatus, info->m_dwStatus) &&
           list.SetU32(kColTimeStampFileNumber, info->m_dwFileNumber) &&
           list.SetU64(kColTimeStampFileSize, info->m_ullFileSize);
}

// ---- folder table ----

bool CDBFolderRecord::ConvertTo(CPropertyBag& list) const
{
    // The cells play no part here; a list comes solely from the caller's record.
    const CDBFolderInfo* info = m_pInfo;
    if (info == nullptr)
        return true;
    return list.SetU32(kKeyFolderId, info->m_dwFolderID) &&
           list.SetU64(kColTimeStamp, info->m_ullTimeStamp) &&
           list.SetText(kColFolderTempId, info->m_strFolderKey) &&
           list.SetText(kColFolderPath, info->m_strFolderPath) &&
           list.SetU32(kColFolderFileNumber, info->m_dwFileNumber) &&
           list.SetU64(kColFolderFileSize, info->m_ullFileSize);
}

// ---- files table ----

void CDBFileRecord::SetInfo(CDBFileInfo* info)
{
    // Same ownership rule as in the all-backup row: the owned record goes, the new one is
    // borrowed, and the cells keep their old content.
    m_ownInfo.reset();
    m_pInfo = info;
}

std::unique_ptr<CDBFileInfo> CDBFileRecord::TakeInfo()
{
    m_pInfo = nullptr;
    return std::move(m_ownInfo);
}

bool CDBFileRecord::ConvertFrom(const CPropertyBag& list)
{
    // Cells are addressed by name, so reading in key order still puts the zip password in cell 7.
    // This row has no Reset of its own: on reuse, a cell whose column is missing keeps its earlier
    // bytes, while the new struct holds the default. Read the struct when a row is reused.
    auto info = std::make_unique<CDBFileInfo>();
    if (TakeU32(list, kKeyFileId, info->m_dwFileID))
        SetU32Cell(*this, kFileID, info->m_dwFileID);
    if (TakeU64(list, kColTimeStamp, info->m_ullTimeStamp))
        SetU64Cell(*this, kTimeStamp, info->m_ullTimeStamp);
    if (TakeText(list, kColFolderTempId, info->m_strFolderKey))
        SetTextCell(*this, kFolderKey, info->m_strFolderKey);
    if (TakeText(list, kColFileFullPath, info->m_strFullPath))
        SetTextCell(*this, kFullPath, info->m_strFullPath);
    if (TakeText(list, kColZipPassword, info->m_strZipPassword))
        SetTextCell(*this, kZipPassword, info->m_strZipPassword);
    if (TakeU64(list, kColFileSize, info->m_ullFileSize))
        SetU64Cell(*this, kFileSize, info->m_ullFileSize);
    if (TakeU64(list, kColLastModifyTime, info->m_ullLastModifyTime))
        SetU64Cell(*this, kLastModifyTime, info->m_ullLastModifyTime);
    if (TakeText(list, kColFileSignature, info->m_strSignature))
        SetTextCell(*this, kSignature, info->m_strSignature);
    if (TakeText(list, kColVersionValue, info->m_strVersionValue))
        SetTextCell(*this, kVersionValue, info->m_strVersionValue);
    if (TakeU64(list, kColAssetSize, info->m_ullAssetSize))
        SetU64Cell(*this, kAssetSize, info->m_ullAssetSize);
    m_pInfo = info.get();
    m_ownInfo = std::move(info);
    return true;
}

bool CDBFileRecord::ConvertTo(CPropertyBag& list) const
{
    const CDBFileInfo* info = m_pInfo;
    if (info == nullptr)
        return true;
    // Key order, not cell order: the zip password comes fifth, before the file size. Reordering
    // the calls changes the bytes of newly written records, though reading looks columns up by key
    // and would still work.
    return list.SetU32(kKeyFileId, info->m_dwFileID) &&
           list.SetU64(kColTimeStamp, info->m_ullTimeStamp) &&
           list.SetText(kColFolderTempId, info->m_strFolderKey) &&
           list.SetText(kColFileFullPath, info->m_strFullPath) &&
           list.SetText(kColZipPassword, info->m_strZipPassword) &&
           list.SetU64(kColFileSize, info->m_ullFileSize) &&
           list.SetU64(kColLastModifyTime, info->m_ullLastModifyTime) &&
           list.SetText(kColFileSignature, info->m_strSignature) &&
           list.SetText(kColVersionValue, info->m_strVersionValue) &&
           list.SetU64(kColAssetSize, info->m_ullAssetSize);
}
