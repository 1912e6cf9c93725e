/*
 * Keeps an ordered list of named byte values and converts it to and from one packed blob. Each
 * entry points at its own packed bytes, which lie in the shared blob after a parse or a serialize,
 * and in a separate block after an add or a replace that changes the size. The vector owns the
 * entries and gives their order, while the hash index holds plain pointers to them for lookup by
 * folded name. The total size follows every edit at once; the blob catches up only when Serialize
 * packs the entries again.
 */
#include "foundation/property_bag.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

namespace
{

// Held as 64 bits so that sums and differences compared with it do not wrap at 32 bits.
constexpr uint64_t kMaxSize = std::numeric_limits<uint32_t>::max();

char16_t FoldAscii(char16_t c)
{
    return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c;
}

// Size of an entry with the given name and value, or 0 when it does not fit 32 bits.
uint64_t EntrySize(std::u16string_view name, size_t valueSize)
{
    // The 8 is the two 4-byte length fields, so a real entry is at least 8 bytes and 0 is free to
    // mean failure. "Size" with a 4-byte value gives 8 + 4 + 8 = 20.
    const uint64_t size = 2 * uint64_t(name.size()) + uint64_t(valueSize) + 8;
    // valueSize is tested by itself because a huge one can wrap the sum: an empty name with 2^64 -
    // 1 bytes would give 7.
    return (valueSize > kMaxSize || size > kMaxSize) ? 0 : size;
}

// The block at start must hold EntrySize bytes for the same name and value size. A null value is
// fine when valueSize is 0, as the copy is then skipped.
void WriteEntry(uint8_t* start, std::u16string_view name, const void* value, size_t valueSize)
{
    const uint32_t nameBytes = static_cast<uint32_t>(2 * name.size());
    StoreLE32(start, nameBytes);
    StoreUtf16LE(start + 4, name);
    StoreLE32(start + 4 + nameBytes, static_cast<uint32_t>(valueSize));
    if (valueSize != 0)
        std::memmove(start + 8 + nameBytes, value, valueSize);
}

} // namespace

CPropertyBag::CPropertyBag(bool caseSensitive) : m_bCaseSensitive(caseSensitive) {}

CPropertyBag::~CPropertyBag()
{
    Clear();
}

bool CPropertyBag::Clear()
{
    // The index goes first because it holds plain pointers to the entries. The case setting
    // survives a clear.
    m_index.clear();
    m_entries.clear();
    m_pBlob.reset();
    m_dwTotalSize = 0;
    m_dwBlobSize = 0;
    return true;
}

bool CPropertyBag::Parse(std::unique_ptr<uint8_t[]>& blob, size_t size)
{
    // With size 0, a non-null blob is not taken over and stays with the caller.
    if (!blob || size == 0)
        return Clear();
    if (size > kMaxSize)
        return false;

    // Build aside so a malformed blob leaves the bag as it was. All arithmetic is on the bytes
    // left, so no length field can step past the end.
    std::vector<std::unique_ptr<PropertyEntry>> entries;
    Index index;
    try {
        uint8_t* p = blob.get();
        uint64_t left = size;
        while (left != 0) {
            if (left < 4)
                return false;
            const uint64_t nameBytes = LoadLE32(p);
            // The order matters: once the name is known to fit in left - 4, the second subtraction
            // cannot wrap. In an 8-byte blob a name length of 0xFFFFFFFF fails at once, as 4 is
            // less than that.
            if (left - 4 < nameBytes || left - 4 - nameBytes < 4)
                return false;
            const uint64_t valueBytes = LoadLE32(p + 4 + nameBytes);
            if (left - 8 - nameBytes < valueBytes)
                return false;
            auto entry = std::make_unique<PropertyEntry>();
            entry->start = p;
            // The sum is at most left, which is within 32 bits, so the cast loses nothing.
            entry->size = static_cast<uint32_t>(nameBytes + valueBytes + 8);
            entry->inBlob = true;
            p += entry->size;
            left -= entry->size;
            // emplace keeps an existing key, so the first of several equal names stays the one
            // found; later ones remain in the list and are serialized. The pointer must be taken
            // before the entry is moved below.
            index.emplace(EntryKey(*entry), entry.get());
            entries.push_back(std::move(entry));
        }
    } catch (const std::bad_alloc&) {
        return false;
    }

    // Moving the blob's owner does not move its bytes, so the start pointers set above stay valid.
    Clear();
    m_entries = std::move(entries);
    m_index = std::move(index);
    m_pBlob = std::move(blob);
    m_dwTotalSize = m_dwBlobSize = static_cast<uint32_t>(size);
    return true;
}

bool CPropertyBag::ParseBuffer(const CByteBuffer& buffer)
{
    return ParseBuffer(buffer.GetData(), buffer.GetLength());
}

bool CPropertyBag::ParseBuffer(const void* data, size_t size)
{
    if (!data || size == 0)
        return Clear();
    if (size > kMaxSize)
        return false;
    // The bag's old storage is released only after a successful parse, so data may point into this
    // bag.
    std::unique_ptr<uint8_t[]> copy(new (std::nothrow) uint8_t[size]);
    if (!copy)
        return false;
    std::memcpy(copy.get(), data, size);
    return Parse(copy, size);
}

bool CPropertyBag::IsCurrent() const
{
    // Equal sizes alone prove nothing: growing one value by 4 bytes and shrinking another by 4
    // keeps the total but moves both entries out of the blob. The walk below therefore checks that
    // each entry starts where the one before it ended.
    if (!m_pBlob || m_dwBlobSize != m_dwTotalSize)
        return false;
    const uint8_t* expected = m_pBlob.get();
    for (const auto& entry : m_entries) {
        if (!entry->inBlob || entry->start != expected)
            return false;
        expected += entry->size;
    }
    return true;
}

bool CPropertyBag::Serialize()
{
    // A same-size replace inside the blob has already changed the blob's bytes, so no new packing
    // is needed for it.
    if (m_entries.empty() || IsCurrent())
        return true;
    std::unique_ptr<uint8_t[]> blob(new (std::nothrow) uint8_t[m_dwTotalSize]);
    if (!blob)
        return false;
    uint8_t* p = blob.get();
    for (const auto& entry : m_entries) {
        std::memcpy(p, entry->start, entry->size);
        p += entry->size;
    }
    // Only now, with nothing left to fail, re-point the entries and drop the old storage.
    p = blob.get();
    for (const auto& entry : m_entries) {
        entry->start = p;
        entry->inBlob = true;
        entry->own.reset();
        p += entry->size;
    }
    m_pBlob = std::move(blob);
    m_dwBlobSize = m_dwTotalSize;
    return true;
}

std::u16string CPropertyBag::Key(std::u16string_view name) const
{
    std::u16string key(name);
    if (!m_bCaseSensitive)
        for (char16_t& unit : key)
            unit = FoldAscii(unit);
    return key;
}

std::u16string CPropertyBag::EntryKey(const PropertyEntry& entry) const
{
    // An odd name length leaves its last byte out, as the comparison always has.
    std::u16string units(entry.NameBytes() / 2, u'\0');
    // Units are put together byte by byte, which works at any alignment and host byte order. The
    // name bytes 'A', 0, 'B' give the single unit "A".
    const uint8_t* bytes = entry.start + 4;
    for (size_t i = 0; i < units.size(); ++i)
        units[i] = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    return Key(units);
}

CPropertyBag::PropertyEntry* CPropertyBag::Find(std::u16string_view name) const
{
    const auto found = m_index.find(Key(name));
    return found == m_index.end() ? nullptr : found->second;
}

bool CPropertyBag::AddNew(const CWideString& name, const void* value, size_t valueSize)
{
    const std::u16string_view text = name.View();
    if (valueSize != 0 && !value)
        return false;
    const uint64_t size = EntrySize(text, valueSize);
    // The total is at most kMaxSize, so the subtraction cannot go below zero.
    if (size == 0 || size > kMaxSize - m_dwTotalSize)
        return false;
    try {
        std::u16string key = Key(text);
        if (m_index.count(key) != 0)
            return false;
        auto entry = std::make_unique<PropertyEntry>();
        // This throws on failure and is caught below, before the list, the index or the total has
        // changed.
        entry->own.reset(new uint8_t[size]);
        entry->start = entry->own.get();
        entry->size = static_cast<uint32_t>(size);
        WriteEntry(entry->start, text, value, valueSize);
        // Room first, so the push below cannot fail once the index names the entry. The room
        // doubles each time: an exact reserve would copy the whole list on every add.
        if (m_entries.size() == m_entries.capacity())
            m_entries.reserve(std::max<size_t>(16, 2 * m_entries.capacity()));
        // If this throws, the entry is freed on the way out and the index does not name it.
        m_index.emplace(std::move(key), entry.get());
        m_entries.push_back(std::move(entry));
    } catch (const std::bad_alloc&) {
        return false;
    }
    m_dwTotalSize += static_cast<uint32_t>(size);
    return true;
}

bool CPropertyBag::SetValue(const CWideString& name, size_t valueSize, const void* value)
{
    if (valueSize != 0 && !value)
        return false;
    if (!Find(name.View()))
        return AddNew(name, value, valueSize);
    // Copy first: the value may point into this bag.
    CByteBuffer copy;
    if (!copy.SetData(valueSize, value))
        return false;
    return Replace(name, copy);
}

bool CPropertyBag::Replace(const CWideString& name, const CByteBuffer& value)
{
    const std::u16string_view text = name.View();
    PropertyEntry* entry = Find(text);
    if (!entry)
        return false;
    const uint64_t size = EntrySize(text, value.GetLength());
    // Only growth needs room, and only for the difference: going from 20 to 24 bytes asks for 4.
    if (size == 0 || (size > entry->size && size - entry->size > kMaxSize - m_dwTotalSize))
        return false;
    // The block is allocated before any field changes, so a failure leaves the bag as it was. The
    // index needs no update, because the new spelling has the same key. Old bytes in the blob stay
    // there unused until the next Serialize.
    if (size != entry->size) {
        std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[size]);
        if (!block)
            return false;
        m_dwTotalSize = static_cast<uint32_t>(m_dwTotalSize - entry->size + size);
        entry->own = std::move(block);
        entry->start = entry->own.get();
        entry->size = static_cast<uint32_t>(size);
        entry->inBlob = false;
    }
    // Both length fields are rewritten even in place: an odd name length in a parsed blob can
    // give the same entry size with a different split between name and value.
    WriteEntry(entry->start, text, value.GetData(), value.GetLength());
    return true;
}

const uint8_t* CPropertyBag::GetValue(const CWideString& name, uint32_t& valueSize) const
{
    const PropertyEntry* entry = Find(name.View());
    if (!entry) {
        valueSize = 0;
        return nullptr;
    }
    valueSize = entry->ValueBytes();
    // An empty value gives a non-null pointer with size 0, which tells it from a missing name;
    // such a pointer may be one past the block's end and must not be read.
    return entry->Value();
}

bool CPropertyBag::GetU32(const CWideString& name, uint32_t& value) const
{
    uint32_t size = 0;
    const uint8_t* bytes = GetValue(name, size);
    if (!bytes || size != 4)
        return false;
    value = LoadLE32(bytes);
    return true;
}

bool CPropertyBag::GetU64(const CWideString& name, uint64_t& value) const
{
    uint32_t size = 0;
    const uint8_t* bytes = GetValue(name, size);
    if (!bytes || size != 8)
        return false;
    value = LoadLE64(bytes);
    return true;
}

bool CPropertyBag::GetText(const CWideString& name, std::u16string& text) const
{
    uint32_t size = 0;
    const uint8_t* bytes = GetValue(name, size);
    if (!bytes || size % 2 != 0)
        return false;
    text = LoadUtf16LE(bytes, size);
    return true;
}

bool CPropertyBag::SetU32(const CWideString& name, uint32_t value)
{
    uint8_t bytes[4];
    StoreLE32(bytes, value);
    return SetValue(name, sizeof bytes, bytes);
}

bool CPropertyBag::SetU64(const CWideString& name, uint64_t value)
{
    uint8_t bytes[8];
    StoreLE64(bytes, value);
    return SetValue(name, sizeof bytes, bytes);
}

bool CPropertyBag::SetText(const CWideString& name, std::u16string_view text)
{
    const CByteBuffer bytes = TextBuffer(text);
    // Refuses a buffer that does not hold the whole text, before the bag is touched.
    if (bytes.GetLength() != 2 * text.size())
        return false;
    return SetValue(name, bytes.GetLength(), bytes.GetData());
}
