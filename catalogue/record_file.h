#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "foundation/file_util.h"
#include "foundation/property_bag.h"
#include "foundation/wide_string.h"

// Results of the record-file store.
inline constexpr int kDbFileOk = 1;
inline constexpr int kDbFileNotClosed = 2;
inline constexpr int kDbFileCannotOpen = 4;
inline constexpr int kDbFileBadVersion = 5;
inline constexpr int kDbFileBadName = 6;
inline constexpr int ERR_DBFILE_ENDOFFILE = 7;
inline constexpr int kDbFileKeyExists = 8;
inline constexpr int kDbFileKeyUnknown = 9;
// The header list (table name and signature) does not fit the header area.
inline constexpr int kDbFileHeaderTooLarge = 10;
// A write to the file failed; the record may be missing from the file.
inline constexpr int kDbFileWriteFailed = 11;
// The record would need slots beyond the 32-bit offsets of the format.
inline constexpr int kDbFileFull = 12;

// The fixed head of a record file: eight u32 fields, then the header list ("DBName",
// "Signature"), then zero bytes up to the header size. All little-endian.
struct CGGDBFileHeader {
    static constexpr uint32_t kFixedSize = 32;

    // Reads the fields from the first bytes of a file (missing bytes read as zero). A list
    // that does not fit or does not parse leaves both names empty.
    void Parse(const uint8_t* data, size_t size);
    // The header image of headerSize bytes; false when the list does not fit.
    bool Serialize(uint32_t headerSize, std::vector<uint8_t>& image);

    uint32_t m_dwVersionMajor = 0;
    uint32_t m_dwVersionMinor = 0;
    uint32_t m_dwNextRecordID = 0; // kept for the owner; the store never changes it
    uint32_t m_dwReserved[4] = {};
    uint32_t m_dwListLength = 0;
    std::u16string m_strDBName;
    std::u16string m_strSignature;
};

// One table of the local database in one file "<DBName>.gdb": a header, then fixed-size slots,
// each holding one record (an exchange list) or one piece of a longer record, chained by file
// offset. While open it keeps an index from key to first slot and a list of free slots.
// No lock of its own: the owner serialises every call.
class CGGDBFile
{
  public:
    CGGDBFile() = default;
    ~CGGDBFile() { Close(1); }
    CGGDBFile(const CGGDBFile&) = delete;
    CGGDBFile& operator=(const CGGDBFile&) = delete;

    // Opens or creates folder/DBName.gdb. created (may be null) receives 1 when this call made
    // the file; a new file is written whole elsewhere and renamed into place, so it never exists
    // without its header. Returns 1, 2, 4, 5, 6, kDbFileHeaderTooLarge or kDbFileWriteFailed;
    // on failure nothing is held and an existing file is not touched.
    int Open(int* created, uint32_t versionMajor, uint32_t versionMinor, uint32_t nextRecordID,
             uint32_t headerSize, uint32_t slotSize, const std::u16string& folder,
             const std::u16string& dbName, const std::u16string& signature);

    // Starts the scan that builds the index and the free list; records are keyed by the first
    // 4 bytes of the value of keyField.
    int BeginRead(const CWideString& keyField);
    // The next record in file order into list: 1, or ERR_DBFILE_ENDOFFILE. Damaged records
    // (a bad chain, a length past the slot or the file, a payload that does not parse, a
    // missing or repeated key) are skipped; the rest of the file still loads.
    int ReadNext(CPropertyBag& list);

    // 1, kDbFileKeyExists, or a write failure.
    int Insert(uint32_t key, CPropertyBag& record);
    // 1 or kDbFileKeyUnknown. The record's slots are zeroed on disk and reused first.
    int Delete(uint32_t key);
    // Delete, then Insert.
    int Update(uint32_t key, CPropertyBag& record);

    int WriteHeader(uint32_t headerSize);
    // Pushes what was written to the disk: 1 or kDbFileWriteFailed.
    int Flush();
    // Rewrites the header and flushes the file unless skipHeader, then releases everything.
    int Close(int skipHeader);

    // The header of an open store; the owner advances the next record id through it.
    CGGDBFileHeader* GetHeader() { return m_pHeader.get(); }

    int GetState() const { return m_nState; }
    uint32_t GetSlotCount() const { return m_dwSlotCount; }
    // Free slot offsets, first taken first.
    std::vector<uint32_t> GetFreeSlots() const { return {m_freeList.begin(), m_freeList.end()}; }
    // File offset of the first slot of key's record; 0 when unknown.
    uint32_t FindOffset(uint32_t key) const;
    size_t GetRecordCount() const;
    // Slot heads read since the last BeginRead: a damaged file must not make the scan re-walk
    // chains, and this shows whether it does.
    uint64_t GetSlotHeadReads() const { return m_ullSlotHeadReads; }
    const std::string& GetPath() const { return m_strPath; }

    static constexpr int kStateClosed = 0;
    static constexpr int kStateOpen = 1;
    static constexpr int kStateScanning = 2;

  private:
    struct SlotHead {
        uint32_t used = 0;
        uint32_t length = 0;
        uint32_t first = 0;
        uint32_t next = 0;
    };
    static constexpr uint32_t kSlotHeadSize = 16;

    bool ReadHead(uint64_t offset, SlotHead& head);
    bool IsSlotOffset(uint64_t offset) const;
    uint32_t Capacity() const { return m_dwSlotSize - kSlotHeadSize; }
    // Reads the chain starting at offset; false for a damaged chain.
    bool ReadChainedRecord(uint64_t offset, const SlotHead& firstHead,
                           std::vector<uint8_t>& record);
    // Writes bytes into freshly chosen slots; offset of the first slot.
    int WriteChainedRecord(const uint8_t* bytes, size_t length, uint32_t& firstOffset);
    bool WriteSlot(uint32_t offset, const SlotHead& head, const uint8_t* payload);
    // Offset of a free or new slot; 0 when the format's offsets are exhausted.
    uint32_t ChooseSlot();
    uint32_t PopFreeSlot();
    void ClearFreeSlots() { m_freeList.clear(); }
    void Reset();

    uint32_t m_dwSlotSize = 0;
    uint32_t m_dwHeaderSize = 0;
    uint32_t m_dwSlotCount = 0;
    uint64_t m_ullCursor = 0;
    CWideString m_strKeyField;
    int m_nState = kStateClosed;
    // Key to the offset of the record's first slot: one small entry per record, as a table
    // holds one record per file backed up.
    std::unique_ptr<std::unordered_map<uint32_t, uint32_t>> m_pIndex;
    std::deque<uint32_t> m_freeList;
    std::unique_ptr<CGGDBFileHeader> m_pHeader;
    std::unique_ptr<CSimpleFile> m_pFile;
    std::string m_strPath;
    // Scan bookkeeping: the file length when the scan began and every slot a chain has
    // reached, so that each slot is walked at most once per scan.
    uint64_t m_ullScanLength = 0;
    uint64_t m_ullSlotHeadReads = 0;
    std::unordered_set<uint32_t> m_visitedSlots;
};
