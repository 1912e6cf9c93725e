/*
 * Keeps a table in memory from file path to ID, password, signature and version, packed to take
 * little space per file. A path is turned into UTF-8 and hashed; the hash leads to a slot, the
 * slot to a fixed-size entry, and the entry to the key bytes in a chunk. Values that fit no
 * compact form go whole into m_odd, keyed by entry index. Single entries are never removed, only
 * replaced or cleared together, so probing needs no markers for deleted slots.
 */
#include "catalogue/known_files.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <functional>

#include "catalogue/compact_text.h"

namespace
{

using compact_text::HexBytes;
using compact_text::HexText;

std::string KeyOf(std::u16string_view path)
{
    return compact_text::Utf8Of(path);
}

// Entry::packed: the password's index in the low 24 bits, then the forms.
constexpr uint32_t kPasswordMask = 0x00FFFFFF;
// Bit 28 lies just above the two-bit signature form (bits 24 and 25) and the two-bit version form
// (bits 26 and 27).
constexpr uint32_t kPasswordOdd = 1u << 28; // too many distinct passwords: kept whole
constexpr int kSignatureShift = 24;
// The compact forms must give back the exact text, so upper and lower case hex are told apart and
// anything else is kept as odd.
constexpr uint32_t kLowerHexSignature = 0;
constexpr uint32_t kUpperHexSignature = 1;
constexpr uint32_t kEmptySignature = 2;
constexpr uint32_t kOddSignature = 3;
constexpr int kVersionShift = 26;
constexpr uint32_t kNumberVersion = 0;
constexpr uint32_t kEmptyVersion = 1;
constexpr uint32_t kOddVersion = 2;

constexpr size_t kFirstKeyChunk = 4096;
constexpr size_t kLargestKeyChunk = size_t{1} << 20;

uint64_t DefaultHash(std::string_view key)
{
    return std::hash<std::string_view>{}(key);
}

// The number whose decimal text (as std::to_string writes it) the version is.
std::optional<int64_t> VersionNumber(std::u16string_view text)
{
    // The longest 64-bit number, -9223372036854775808, has 20 characters, which is also the size
    // of the buffer below.
    if (text.empty() || text.size() > 20)
        return std::nullopt;
    char ascii[20];
    for (size_t i = 0; i < text.size(); ++i) {
        // Must come before the narrowing: U+0131 cut to one byte would be 0x31, the digit "1".
        if (text[i] > 0x7F)
            return std::nullopt;
        ascii[i] = static_cast<char>(text[i]);
    }
    int64_t value = 0;
    const auto [end, error] = std::from_chars(ascii, ascii + text.size(), value);
    // from_chars stops at the first character it can't use, so "12a" gives 12 without an error.
    // Only the end position reveals the rest.
    if (error != std::errc() || end != ascii + text.size())
        return std::nullopt;
    if (std::to_string(value) != std::string_view(ascii, text.size()))
        return std::nullopt; // "+1", "007", "-0": kept as written
    return value;
}

std::u16string NumberText(int64_t value)
{
    const std::string digits = std::to_string(value);
    return std::u16string(digits.begin(), digits.end());
}

} // namespace

KnownFileIndex::KnownFileIndex(PathHash hash) : m_hash(hash != nullptr ? hash : DefaultHash) {}

uint64_t KnownFileIndex::Hash(std::string_view key) const
{
    return m_hash(key);
}

// Entries live in chunks that are not reallocated, so a reference stays valid while more entries
// are added, until Clear.
KnownFileIndex::Entry& KnownFileIndex::EntryAt(uint32_t index) const
{
    return m_entryChunks[index / kEntriesPerChunk][index % kEntriesPerChunk];
}

// The high 32 bits of keyAt pick the chunk, the low 32 the offset. The length comes first, seven
// bits per byte, lowest first, with the top bit meaning that more follow: 300 is stored as 0xAC
// 0x02 and read as 44 + 2 * 128. The view points into the chunk and ends with Clear.
std::string_view KnownFileIndex::KeyAt(uint64_t keyAt) const
{
    const char* at = m_keyChunks[keyAt >> 32].get() + (keyAt & 0xFFFFFFFF);
    size_t size = 0;
    int shift = 0;
    for (;;) {
        const auto byte = static_cast<uint8_t>(*at++);
        size |= size_t{byte & 0x7Fu} << shift;
        if ((byte & 0x80) == 0)
            break;
        shift += 7;
    }
    return {at, size};
}

uint64_t KnownFileIndex::StoreKey(std::string_view key)
{
    // Ten groups of seven bits cover a 64-bit length.
    uint8_t prefix[10];
    size_t prefixSize = 0;
    for (size_t size = key.size();; size >>= 7) {
        prefix[prefixSize++] = static_cast<uint8_t>((size & 0x7F) | (size > 0x7F ? 0x80 : 0));
        if (size <= 0x7F)
            break;
    }
    const size_t need = prefixSize + key.size();
    if (m_keyChunks.empty() || m_keyUsed + need > m_keyChunkSizes.back()) {
        // Chunks grow up to a bound, so a small table stays small and a large one wastes at
        // most the end of its last chunk; a path longer than a chunk gets one of its own.
        const size_t next =
            m_keyChunkSizes.empty() ? kFirstKeyChunk
                                    : std::min(m_keyChunkSizes.back() * 2, kLargestKeyChunk);
        const size_t size = std::max(next, need);
        m_keyChunks.push_back(std::make_unique<char[]>(size));
        m_keyChunkSizes.push_back(size);
        m_keyUsed = 0;
    }
    char* at = m_keyChunks.back().get() + m_keyUsed;
    std::memcpy(at, prefix, prefixSize);
    std::memcpy(at + prefixSize, key.data(), key.size());
    // Taken before m_keyUsed moves on, so it points at the length prefix, where KeyAt starts.
    const uint64_t keyAt = (uint64_t{m_keyChunks.size() - 1} << 32) | m_keyUsed;
    m_keyUsed += need;
    return keyAt;
}

// Low hash bits choose the start, the high 32 bits are the tag that spares most key comparisons.
// The loop ends only at an empty slot, so the table must never be full. The result points into
// m_slots and is void after Grow.
const uint32_t* KnownFileIndex::FindSlot(std::string_view key, uint64_t hash) const
{
    if (m_slots.empty())
        return nullptr;
    const size_t mask = m_slots.size() - 1;
    const auto tag = static_cast<uint32_t>(hash >> 32);
    for (size_t at = hash & mask; m_slots[at].entry != 0; at = (at + 1) & mask) {
        const Slot& slot = m_slots[at];
        if (slot.tag == tag && KeyAt(EntryAt(slot.entry - 1).keyAt) == key)
            return &slot.entry;
    }
    return nullptr;
}

// Does not look for duplicates; the caller must know that the key is absent and a slot is free.
// The index is stored plus one, because 0 marks an empty slot.
void KnownFileIndex::PlaceInSlots(uint32_t index, uint64_t hash)
{
    const size_t mask = m_slots.size() - 1;
    size_t at = hash & mask;
    while (m_slots[at].entry != 0)
        at = (at + 1) & mask;
    m_slots[at] = {index + 1, static_cast<uint32_t>(hash >> 32)};
}

void KnownFileIndex::Grow()
{
    // Built at the new size, then swapped, so that old holds the previous slots. Sizes start at 64
    // and double, which keeps them powers of two as the masks require. A slot holds only half the
    // hash, so it is computed again from the key.
    std::vector<Slot> old(std::max<size_t>(64, m_slots.size() * 2));
    old.swap(m_slots);
    for (const Slot& slot : old) {
        if (slot.entry != 0)
            PlaceInSlots(slot.entry - 1, Hash(KeyAt(EntryAt(slot.entry - 1).keyAt)));
    }
}

void KnownFileIndex::SetFields(uint32_t index, const Fields& fields)
{
    Entry& entry = EntryAt(index);
    Odd odd;
    bool anyOdd = false;

    uint32_t password = 0;
    // Equal passwords share one index. Replaced ones stay in the table until Clear, since other
    // entries may still use them.
    const auto known = m_passwordIndex.find(fields.zipPassword);
    if (known != m_passwordIndex.end()) {
        password = known->second;
    } else if (m_passwords.size() <= kPasswordMask) {
        password = static_cast<uint32_t>(m_passwords.size());
        m_passwords.push_back(fields.zipPassword);
        m_passwordIndex.emplace(fields.zipPassword, password);
    } else {
        password = kPasswordOdd;
        odd.zipPassword = fields.zipPassword;
        anyOdd = true;
    }

    uint32_t signatureForm = kOddSignature;
    if (fields.signature.empty())
        signatureForm = kEmptySignature;
    else if (HexBytes(fields.signature, false, entry.signature))
        signatureForm = kLowerHexSignature;
    else if (HexBytes(fields.signature, true, entry.signature))
        signatureForm = kUpperHexSignature;
    if (signatureForm == kOddSignature) {
        odd.signature = fields.signature;
        anyOdd = true;
    }

    uint32_t versionForm = kOddVersion;
    if (fields.versionValue.empty()) {
        versionForm = kEmptyVersion;
    } else if (const std::optional<int64_t> number = VersionNumber(fields.versionValue)) {
        versionForm = kNumberVersion;
        entry.version = *number;
    } else {
        odd.versionValue = fields.versionValue;
        anyOdd = true;
    }

    // Password 5 with an empty signature and a number version gives 0x02000005.
    entry.packed = password | signatureForm << kSignatureShift | versionForm << kVersionShift;
    // The erase matters for Replace: an entry that was odd before must not keep its old texts.
    if (anyOdd)
        m_odd[index] = std::move(odd);
    else
        m_odd.erase(index);
}

bool KnownFileIndex::Add(std::u16string_view path, uint32_t id, const Fields& fields)
{
    const std::string key = KeyOf(path);
    const uint64_t hash = Hash(key);
    if (FindSlot(key, hash) != nullptr)
        return false;
    // Keeps at least a quarter of the slots empty. With 64 slots, 48 entries fit and the 49th
    // doubles the table; the first one ever creates it.
    if ((m_count + 1) * 4 > m_slots.size() * 3)
        Grow();
    const auto index = static_cast<uint32_t>(m_count);
    if (index % kEntriesPerChunk == 0)
        m_entryChunks.push_back(std::make_unique<Entry[]>(kEntriesPerChunk));
    Entry& entry = EntryAt(index);
    entry = Entry{};
    entry.keyAt = StoreKey(key);
    entry.id = id;
    SetFields(index, fields);
    PlaceInSlots(index, hash);
    ++m_count;
    return true;
}

std::optional<uint32_t> KnownFileIndex::FindId(std::u16string_view path) const
{
    const std::string key = KeyOf(path);
    const uint32_t* slot = FindSlot(key, Hash(key));
    if (slot == nullptr)
        return std::nullopt;
    return EntryAt(*slot - 1).id;
}

bool KnownFileIndex::Get(std::u16string_view path, Fields& out) const
{
    const std::string key = KeyOf(path);
    const uint32_t* slot = FindSlot(key, Hash(key));
    if (slot == nullptr)
        return false;
    const uint32_t index = *slot - 1;
    const Entry& entry = EntryAt(index);
    // May be end(). It is dereferenced only where packed says odd, and for those entries SetFields
    // has stored a record.
    const auto odd = m_odd.find(index);
    const uint32_t password = entry.packed & kPasswordMask;
    if ((entry.packed & kPasswordOdd) != 0)
        out.zipPassword = odd->second.zipPassword;
    else
        out.zipPassword = m_passwords[password];
    switch ((entry.packed >> kSignatureShift) & 3) {
    case kLowerHexSignature:
        out.signature = HexText(entry.signature, false);
        break;
    case kUpperHexSignature:
        out.signature = HexText(entry.signature, true);
        break;
    case kEmptySignature:
        out.signature.clear();
        break;
    default:
        out.signature = odd->second.signature;
    }
    switch ((entry.packed >> kVersionShift) & 3) {
    case kNumberVersion:
        out.versionValue = NumberText(entry.version);
        break;
    case kEmptyVersion:
        out.versionValue.clear();
        break;
    default:
        out.versionValue = odd->second.versionValue;
    }
    return true;
}

// Changes the fields only; ID, key and slot stay as they are. An unknown path is not added.
bool KnownFileIndex::Replace(std::u16string_view path, const Fields& fields)
{
    const std::string key = KeyOf(path);
    const uint32_t* slot = FindSlot(key, Hash(key));
    if (slot == nullptr)
        return false;
    SetFields(*slot - 1, fields);
    return true;
}

void KnownFileIndex::Clear()
{
    // Swapped with empty ones, so the memory goes back and not only the contents.
    decltype(m_keyChunks)().swap(m_keyChunks);
    decltype(m_keyChunkSizes)().swap(m_keyChunkSizes);
    // Has to be reset together with the chunks, as it counts the bytes used in the last one. The
    // hash function stays, so the index can be filled again.
    m_keyUsed = 0;
    decltype(m_entryChunks)().swap(m_entryChunks);
    decltype(m_slots)().swap(m_slots);
    m_count = 0;
    decltype(m_passwords)().swap(m_passwords);
    decltype(m_passwordIndex)().swap(m_passwordIndex);
    decltype(m_odd)().swap(m_odd);
}
