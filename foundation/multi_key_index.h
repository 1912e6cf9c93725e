#pragma once

#include "foundation/byte_buffer.h"

#include <cstdint>
#include <list>
#include <shared_mutex>
#include <vector>

// A thread-safe hash index of records (a CByteBufferArray whose cells are its columns). The
// index keeps its own copy of every record, hashes it into one bucket table per key column
// (key i is cell i), keeps all records in insertion order and answers lookups by cell 0.
// Callers always get copies. Lookups run side by side; changes run alone.
class CMultiKeyIndex
{
  public:
    static constexpr std::uint32_t kDefaultBuckets = 1999;

    // Two key columns, 1999 buckets.
    CMultiKeyIndex();
    // Four key columns, the given number of buckets (at least 1).
    explicit CMultiKeyIndex(std::uint32_t buckets);
    CMultiKeyIndex(const CMultiKeyIndex&) = delete;
    CMultiKeyIndex& operator=(const CMultiKeyIndex&) = delete;

    // Stores a copy; a missing key cell hashes as an empty key. 1, or 0 (nothing stored) when
    // memory runs out. Records with equal cell 0 are all kept.
    int Insert(const CByteBufferArray& record);
    // Takes out the first inserted record whose cell 0 equals the key; empty when none.
    CByteBufferArray Remove(const CByteBuffer& key);
    // A copy of the first inserted record whose cell 0 equals the key; empty when none.
    CByteBufferArray Find(const CByteBuffer& key) const;
    int GetCount() const;
    // Copies of every record in insertion order; returns the count.
    int GetAll(std::vector<CByteBufferArray>& records) const;
    // Hands every record over in insertion order and empties the index; returns the count.
    int RemoveAll(std::vector<CByteBufferArray>& records);

    int GetKeyCount() const { return m_nKeys; }
    // Sum of (i + 1) x byte i, modulo 2^32.
    static std::uint32_t HashKey(const CByteBuffer& key);

  private:
    using Stored = std::list<CByteBufferArray>;
    using Bucket = std::list<Stored::iterator>;

    Bucket& BucketOf(int table, const CByteBuffer& key);
    const Bucket& BucketOf(int table, const CByteBuffer& key) const;
    Stored::const_iterator Match(const CByteBuffer& key) const;

    const int m_nKeys;
    const std::uint32_t m_nBuckets;
    std::vector<std::vector<Bucket>> m_tables; // [key column][bucket]
    Stored m_all;                              // insertion order
    mutable std::shared_mutex m_lock;
};
