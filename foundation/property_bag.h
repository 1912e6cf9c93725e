#pragma once

#include "foundation/byte_buffer.h"
#include "foundation/wide_string.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// The exchange list: an ordered list of named values and its blob format. Entries stand back to
// back, each: u32 LE name byte length N, the name in UTF-16LE (no terminator), u32 LE value byte
// length V, the V value bytes. No header, count, padding or terminator; an empty list is an
// empty blob. Lookups take the first entry whose name matches (ignoring the case of A-Z unless
// the bag is case-sensitive). A bag has no lock; one thread uses it at a time.
class CPropertyBag
{
  public:
    explicit CPropertyBag(bool caseSensitive = false);
    CPropertyBag(const CPropertyBag&) = delete;
    CPropertyBag& operator=(const CPropertyBag&) = delete;
    CPropertyBag(CPropertyBag&&) noexcept = default;
    CPropertyBag& operator=(CPropertyBag&&) noexcept = default;
    ~CPropertyBag();

    // Rebuilds the bag from blob and takes it over (blob is then null). A null blob or size 0
    // clears the bag. A malformed blob returns false and leaves the bag and blob untouched.
    bool Parse(std::unique_ptr<uint8_t[]>& blob, size_t size);
    // Parses a copy of the bytes (the caller keeps its own). An empty input clears the bag.
    // False when the bytes are malformed (the bag stays as it was) or cannot be copied.
    bool ParseBuffer(const CByteBuffer& buffer);
    bool ParseBuffer(const void* data, size_t size);

    // Frees every entry and the blob; all sizes 0.
    bool Clear();

    // Packs every entry in list order into one new blob; afterwards GetBlob()/GetTotalSize()
    // describe the serialized list. False (bag unchanged) when the allocation fails.
    bool Serialize();

    // False when an entry of that name exists, or the entry would not fit the 32-bit sizes.
    bool AddNew(const CWideString& name, const void* value, size_t valueSize);
    // AddNew, or Replace when the name exists.
    bool SetValue(const CWideString& name, size_t valueSize, const void* value);
    // Replaces the value of the first entry of that name (the name takes the given spelling).
    // False when there is none or the new size does not fit.
    bool Replace(const CWideString& name, const CByteBuffer& value);
    // The value of the first entry of that name and its byte count; null and 0 when there is
    // none. The pointer is valid until the bag next changes.
    const uint8_t* GetValue(const CWideString& name, uint32_t& valueSize) const;

    // Typed values: u32 (4 bytes LE), u64 (8 bytes LE), text (UTF-16LE, no terminator).
    // Getters fail when the name is missing or the value has the wrong size (odd for a text);
    // the out value is then untouched.
    bool GetU32(const CWideString& name, uint32_t& value) const;
    bool GetU64(const CWideString& name, uint64_t& value) const;
    bool GetText(const CWideString& name, std::u16string& text) const;
    bool SetU32(const CWideString& name, uint32_t value);
    bool SetU64(const CWideString& name, uint64_t value);
    bool SetText(const CWideString& name, std::u16string_view text);

    // The held blob (null when none); after Serialize it is the whole list.
    const uint8_t* GetBlob() const { return m_pBlob.get(); }
    // Size of the serialized list: the sum of every entry's N + V + 8.
    uint32_t GetTotalSize() const { return m_dwTotalSize; }
    uint32_t GetBlobSize() const { return m_dwBlobSize; }
    size_t GetCount() const { return m_entries.size(); }
    bool IsCaseSensitive() const { return m_bCaseSensitive; }

  private:
    struct PropertyEntry {
        uint8_t* start = nullptr;       // the name-length field; the entry's bytes follow
        uint32_t size = 0;              // N + V + 8
        bool inBlob = false;            // bytes lie in the bag's blob
        std::unique_ptr<uint8_t[]> own; // the entry's own block when not in the blob
        uint32_t NameBytes() const { return LoadLE32(start); }
        uint32_t ValueBytes() const { return LoadLE32(start + 4 + NameBytes()); }
        const uint8_t* Value() const { return start + 8 + NameBytes(); }
    };

    using Index = std::unordered_map<std::u16string, PropertyEntry*>;

    PropertyEntry* Find(std::u16string_view name) const;
    bool IsCurrent() const;
    // The lookup key of a name: its units, folded unless the bag is case-sensitive.
    std::u16string Key(std::u16string_view name) const;
    std::u16string EntryKey(const PropertyEntry& entry) const;

    bool m_bCaseSensitive = false;
    uint32_t m_dwTotalSize = 0;
    uint32_t m_dwBlobSize = 0;
    std::unique_ptr<uint8_t[]> m_pBlob;
    std::vector<std::unique_ptr<PropertyEntry>> m_entries;
    // The first entry of each key, so that lists of many thousands of names stay linear.
    Index m_index;
};
