/*
 * Stores each record once, in the list m_all, while the buckets of every key table hold iterators
 * to it. This works because list iterators stay valid until their own element is erased. Insert,
 * Remove and RemoveAll therefore change the list and all tables together under the exclusive lock,
 * and the reading methods share the lock. BucketOf and Match take no lock themselves and rely on
 * the caller holding it.
 */
#include "foundation/multi_key_index.h"

#include <algorithm>
#include <mutex>
#include <new>

namespace
{

// Makes a missing cell and an empty one the same key. The result refers into the record or to a
// shared empty buffer, so it must not outlive the record.
const CByteBuffer& CellOrEmpty(const CByteBufferArray& record, int index)
{
    static const CByteBuffer kEmpty;
    const CByteBuffer* cell = record.CellAt(static_cast<std::size_t>(index));
    return cell == nullptr ? kEmpty : *cell;
}

} // namespace

CMultiKeyIndex::CMultiKeyIndex() : m_nKeys(2), m_nBuckets(kDefaultBuckets)
{
    m_tables.assign(m_nKeys, std::vector<Bucket>(m_nBuckets));
}

// Zero buckets become one, because BucketOf takes the hash modulo this number.
CMultiKeyIndex::CMultiKeyIndex(std::uint32_t buckets)
    : m_nKeys(4), m_nBuckets(std::max<std::uint32_t>(buckets, 1))
{
    m_tables.assign(m_nKeys, std::vector<Bucket>(m_nBuckets));
}

// Unequal keys can have equal sums: 05 and 05 00 both give 5. The hash therefore only selects a
// bucket, and Match compares the keys themselves.
std::uint32_t CMultiKeyIndex::HashKey(const CByteBuffer& key)
{
    std::uint32_t h = 0;
    const std::uint8_t* bytes = key.GetData();
    for (std::size_t i = 0; i < key.GetLength(); ++i)
        h += static_cast<std::uint32_t>(i + 1) * bytes[i];
    return h;
}

CMultiKeyIndex::Bucket& CMultiKeyIndex::BucketOf(int table, const CByteBuffer& key)
{
    return m_tables[table][HashKey(key) % m_nBuckets];
}

const CMultiKeyIndex::Bucket& CMultiKeyIndex::BucketOf(int table, const CByteBuffer& key) const
{
    return m_tables[table][HashKey(key) % m_nBuckets];
}

// Only table 0 serves lookups; records of one bucket are in insertion order.
CMultiKeyIndex::Stored::const_iterator CMultiKeyIndex::Match(const CByteBuffer& key) const
{
    for (const auto& it : BucketOf(0, key))
        if (CellOrEmpty(*it, 0) == key)
            return it;
    return m_all.end();
}

int CMultiKeyIndex::Insert(const CByteBufferArray& record)
{
    std::unique_lock<std::shared_mutex> guard(m_lock);
    // The copy is made in a list of its own, so a failure up to the splice leaves m_all untouched.
    Stored one;
    try {
        one.push_back(record);
    } catch (const std::bad_alloc&) {
        return 0;
    }
    if (one.back().GetCount() != record.GetCount())
        return 0; // the copy failed
    auto stored = one.begin();
    int linked = 0;
    try {
        // linked counts the tables that already hold the record, so the handler knows how many to
        // undo.
        for (; linked < m_nKeys; ++linked)
            BucketOf(linked, CellOrEmpty(*stored, linked)).push_back(stored);
    } catch (const std::bad_alloc&) {
        // The lock is held throughout, so this call's entry is still the last in each bucket. If
        // table 2 fails, tables 0 and 1 are undone.
        for (int k = 0; k < linked; ++k)
            BucketOf(k, CellOrEmpty(*stored, k)).pop_back();
        return 0;
    }
    m_all.splice(m_all.end(), one); // cannot fail; iterators stay valid
    return 1;
}

CByteBufferArray CMultiKeyIndex::Remove(const CByteBuffer& key)
{
    std::unique_lock<std::shared_mutex> guard(m_lock);
    auto found = Match(key);
    if (found == m_all.end())
        return {};
    // Erasing an empty range removes nothing but returns the position as an iterator that permits
    // changes.
    auto stored = m_all.erase(found, found); // const_iterator to iterator
    // Must come before the move below, since the buckets are found by hashing the record's cells.
    // Entries are compared as iterators, so other records with the same key stay.
    for (int k = 0; k < m_nKeys; ++k)
        BucketOf(k, CellOrEmpty(*stored, k)).remove(stored);
    CByteBufferArray record = std::move(*stored);
    m_all.erase(stored);
    return record;
}

CByteBufferArray CMultiKeyIndex::Find(const CByteBuffer& key) const
{
    std::shared_lock<std::shared_mutex> guard(m_lock);
    auto found = Match(key);
    // The copy is complete before guard releases the lock.
    return found == m_all.end() ? CByteBufferArray() : *found;
}

int CMultiKeyIndex::GetCount() const
{
    std::shared_lock<std::shared_mutex> guard(m_lock);
    return static_cast<int>(m_all.size());
}

int CMultiKeyIndex::GetAll(std::vector<CByteBufferArray>& records) const
{
    std::shared_lock<std::shared_mutex> guard(m_lock);
    records.assign(m_all.begin(), m_all.end());
    return static_cast<int>(records.size());
}

int CMultiKeyIndex::RemoveAll(std::vector<CByteBufferArray>& records)
{
    std::unique_lock<std::shared_mutex> guard(m_lock);
    records.clear();
    // Reserving before anything is moved means that running out of memory here leaves the index
    // intact.
    records.reserve(m_all.size());
    for (auto& record : m_all)
        records.push_back(std::move(record));
    m_all.clear();
    // The buckets still hold iterators to the erased records, so they are emptied before the lock
    // is released.
    for (auto& table : m_tables)
        for (auto& bucket : table)
            bucket.clear();
    return static_cast<int>(records.size());
}
