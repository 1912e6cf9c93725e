#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "catalogue/timestamp_info.h"
#include "foundation/byte_buffer.h"
#include "foundation/property_bag.h"

// The four tables of the local database. Each table lives in one record file named after the
// table; every record is an exchange list whose keys are the table's columns, in the order
// below.

inline constexpr char16_t kAllBackupTableName[] = u"ALLBACKUP";
std::u16string TimestampTableName(std::u16string_view machineGUID);
std::u16string FolderTableName(std::u16string_view machineGUID);
std::u16string FilesTableName(std::u16string_view machineGUID);

// Index key (a u32 column) of each table.
inline constexpr char16_t kKeyBackupFileId[] = u"BACKUPFILEID";
inline constexpr char16_t kKeyTimestampId[] = u"TIMESTAMPID";
inline constexpr char16_t kKeyFolderId[] = u"FOLDERID";
inline constexpr char16_t kKeyFileId[] = u"FILEID";

// One file this computer has backed up (table "ALLBACKUP").
struct CDBBackUpFileInfo {
    std::u16string m_strFullPath;
    std::u16string m_strZipPassword;
    uint64_t m_ullFileSize = 0;
    uint64_t m_ullLastModifyTime = 0;
    std::u16string m_strSignature;
    std::u16string m_strVersionValue;
    uint64_t m_ullAssetSize = 0;
    uint32_t m_dwBackupFileID = 0;
};

// One folder of a machine's restore point.
struct CDBFolderInfo {
    uint32_t m_dwFolderID = 0;
    uint64_t m_ullTimeStamp = 0;
    std::u16string m_strFolderKey; // "FOLDERTEMPID"
    std::u16string m_strFolderPath;
    uint32_t m_dwFileNumber = 0;
    uint64_t m_ullFileSize = 0;
};

// One file of a machine's restore point. It belongs to its restore point by the time stamp
// and to its folder by the folder key.
struct CDBFileInfo {
    uint32_t m_dwFileID = 0;
    uint64_t m_ullTimeStamp = 0;
    std::u16string m_strFolderKey;
    std::u16string m_strFullPath;
    std::u16string m_strZipPassword;
    uint64_t m_ullFileSize = 0;
    uint64_t m_ullLastModifyTime = 0;
    std::u16string m_strSignature;
    std::u16string m_strVersionValue;
    uint64_t m_ullAssetSize = 0;

    bool operator==(const CDBFileInfo&) const = default;
};

// Cell setters shared by the rows and the record-file store's index rows: a u32 as 4 bytes,
// a u64 as 8 bytes, a text as its UTF-16LE bytes, all little-endian. Each returns SetAt's result.
bool SetU32Cell(CByteBufferArray& row, size_t cell, uint32_t value);
bool SetU64Cell(CByteBufferArray& row, size_t cell, uint64_t value);
bool SetTextCell(CByteBufferArray& row, size_t cell, std::u16string_view text);
// The text of a cell up to its first NUL unit.
std::u16string GetTextCell(const CByteBufferArray& row, size_t cell);

// Row of the all-backup table: one cell per column, plus the in-memory record it came from or
// goes to. A record made by ConvertFrom belongs to the row until the caller takes it; a record
// given with SetInfo stays the caller's.
class CDBBackUpFileRecord : public CByteBufferArray
{
  public:
    enum Cell {
        kBackupFileID,
        kFullPath,
        kFileSize,
        kLastModifyTime,
        kSignature,
        kZipPassword,
        kVersionValue,
        kAssetSize,
        kCellCount
    };

    CDBBackUpFileRecord() : CByteBufferArray(kCellCount) {}

    // Every cell to its empty value and no record.
    void Reset();
    std::u16string GetPath() const { return GetTextCell(*this, kFullPath); }
    CDBBackUpFileInfo* GetInfo() const { return m_pInfo; }
    void SetInfo(CDBBackUpFileInfo* info);
    std::unique_ptr<CDBBackUpFileInfo> TakeInfo();

    // Builds a new record from the columns the list holds; missing ones stay 0 or empty.
    bool ConvertFrom(const CPropertyBag& list);
    // Sets the columns of the row's record in table order; a row without a record sets nothing.
    bool ConvertTo(CPropertyBag& list) const;

  private:
    std::unique_ptr<CDBBackUpFileInfo> m_ownInfo;
    CDBBackUpFileInfo* m_pInfo = nullptr;
};

// Row of a machine's timestamp table.
class CTimeStampRecord : public CByteBufferArray
{
  public:
    enum Cell { kTimeStampID, kTimeStamp, kStatus, kFileNumber, kFileSize, kCellCount };

    CTimeStampRecord() : CByteBufferArray(kCellCount) {}

    // Id, time stamp and status cells to 0.
    void Reset();
    CDBTimeStampInfo* GetInfo() const { return m_pInfo; }
    void SetInfo(CDBTimeStampInfo* info);
    std::unique_ptr<CDBTimeStampInfo> TakeInfo();

    // Builds a new record; every cell is set, whether its key was present or not.
    bool ConvertFrom(const CPropertyBag& list);
    bool ConvertTo(CPropertyBag& list) const;

  private:
    std::unique_ptr<CDBTimeStampInfo> m_ownInfo;
    CDBTimeStampInfo* m_pInfo = nullptr;
};

// Row of a machine's folder table. No operation reads or writes that table; the row can only
// turn a record into a list.
class CDBFolderRecord : public CByteBufferArray
{
  public:
    static constexpr size_t kCellCount = 6;

    CDBFolderRecord() : CByteBufferArray(kCellCount) {}

    void SetInfo(CDBFolderInfo* info) { m_pInfo = info; }
    CDBFolderInfo* GetInfo() const { return m_pInfo; }
    bool ConvertTo(CPropertyBag& list) const;

  private:
    CDBFolderInfo* m_pInfo = nullptr;
};

// Row of a machine's files table. Its cell order differs from the key order: the zip
// password is the fifth key but cell 7.
class CDBFileRecord : public CByteBufferArray
{
  public:
    enum Cell {
        kFileID,
        kTimeStamp,
        kFolderKey,
        kFullPath,
        kFileSize,
        kLastModifyTime,
        kSignature,
        kZipPassword,
        kVersionValue,
        kAssetSize,
        kCellCount
    };

    CDBFileRecord() : CByteBufferArray(kCellCount) {}

    CDBFileInfo* GetInfo() const { return m_pInfo; }
    void SetInfo(CDBFileInfo* info);
    std::unique_ptr<CDBFileInfo> TakeInfo();

    bool ConvertFrom(const CPropertyBag& list);
    bool ConvertTo(CPropertyBag& list) const;

  private:
    std::unique_ptr<CDBFileInfo> m_ownInfo;
    CDBFileInfo* m_pInfo = nullptr;
};
