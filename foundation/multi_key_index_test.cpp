/*
 * Tests the index through its public methods: repeated keys, keys that share a bucket, insertion
 * order, and use by several threads at once. Small helpers build records from bytes or text. Cell
 * 0 is the key that lookups use, and cell 1 usually holds a value that tells which record came
 * back.
 */
#include "foundation/multi_key_index.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace
{

CByteBuffer Bytes(std::initializer_list<std::uint8_t> bytes)
{
    std::vector<std::uint8_t> v(bytes);
    return CByteBuffer(v.data(), v.size());
}

// Passes the length explicitly, so the buffer gets the characters without a terminating zero.
CByteBuffer Text(const std::string& s)
{
    return CByteBuffer(s.data(), s.size());
}

// Creates the array with its final number of cells first, so each SetAt addresses an existing
// cell.
CByteBufferArray Record(std::initializer_list<CByteBuffer> cells)
{
    CByteBufferArray record(cells.size());
    std::size_t i = 0;
    for (const auto& cell : cells)
        record.SetAt(i++, cell);
    return record;
}

TEST(MultiKeyIndexTest, EqualFirstCellsAreReachedInInsertionOrder)
{
    CMultiKeyIndex index;
    EXPECT_EQ(index.GetKeyCount(), 2);
    ASSERT_EQ(index.Insert(Record({Text("key"), Text("first")})), 1);
    ASSERT_EQ(index.Insert(Record({Text("other"), Text("x")})), 1);
    ASSERT_EQ(index.Insert(Record({Text("key"), Text("second")})), 1);
    EXPECT_EQ(index.GetCount(), 3);

    EXPECT_EQ(index.Find(Text("key")).GetAt(1), Text("first"));
    // Only the earlier of the two "key" records may go; the later one then becomes the first
    // match.
    EXPECT_EQ(index.Remove(Text("key")).GetAt(1), Text("first"));
    EXPECT_EQ(index.Find(Text("key")).GetAt(1), Text("second"));
    EXPECT_EQ(index.GetCount(), 2);

    // Absent keys: empty results, nothing changes.
    EXPECT_EQ(index.Find(Text("none")).GetCount(), 0u);
    EXPECT_EQ(index.Remove(Text("none")).GetCount(), 0u);
    // "ke" sums to 1*107 + 2*101 = 309 and "key" to 309 + 3*121 = 672, so the two do not even
    // share a bucket.
    EXPECT_EQ(index.Find(Text("ke")).GetCount(), 0u); // a prefix is not a match
    EXPECT_EQ(index.GetCount(), 2);
}

TEST(MultiKeyIndexTest, KeysThatShareABucketAreToldApart)
{
    // Worked by hand: "abc" = 1*97 + 2*98 + 3*99; byte order matters.
    EXPECT_EQ(CMultiKeyIndex::HashKey(Text("abc")), 590u);
    EXPECT_EQ(CMultiKeyIndex::HashKey(Bytes({1, 2})), 5u);
    EXPECT_EQ(CMultiKeyIndex::HashKey(Bytes({2, 1})), 4u);
    EXPECT_EQ(CMultiKeyIndex::HashKey(CByteBuffer()), 0u);

    // With 5 buckets the keys 05, 0A, 01 02 and the empty key all fall into bucket 0.
    CMultiKeyIndex index(5);
    // The sums are 5, 10, 5 and 0, all multiples of 5. The first and third keys have equal hashes,
    // so only comparing the bytes separates them.
    const CByteBuffer keys[] = {Bytes({5}), Bytes({10}), Bytes({1, 2}), CByteBuffer()};
    for (std::uint32_t i = 0; i < 4; ++i)
        ASSERT_EQ(index.Insert(Record({keys[i], U32Buffer(i)})), 1);
    for (std::uint32_t i = 0; i < 4; ++i)
        EXPECT_EQ(index.Find(keys[i]).GetAt(1), U32Buffer(i)) << i;
    // Takes an entry from the middle of the shared bucket; its neighbours must remain reachable.
    EXPECT_EQ(index.Remove(Bytes({10})).GetAt(1), U32Buffer(1));
    EXPECT_EQ(index.Find(Bytes({5})).GetAt(1), U32Buffer(0));
    // This key sums to 4 and so looks in bucket 4, not in the one that holds 01 02.
    EXPECT_EQ(index.Find(Bytes({2, 1})).GetCount(), 0u);
}

TEST(MultiKeyIndexTest, GetAllAndRemoveAllKeepInsertionOrder)
{
    CMultiKeyIndex index(4999);
    std::vector<CByteBufferArray> out;
    EXPECT_EQ(index.GetAll(out), 0);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(index.RemoveAll(out), 0);

    // A single-cell record in a four-key index: the missing keys hash as empty.
    ASSERT_EQ(index.Insert(Record({U32Buffer(30)})), 1);
    // The empty braces make empty cells, which hash to 0 just like the missing cells of the record
    // before.
    ASSERT_EQ(index.Insert(Record({U32Buffer(10), {}, {}, {}})), 1);
    ASSERT_EQ(index.Insert(Record({U32Buffer(20), Text("a"), Text("b"), Text("c")})), 1);
    ASSERT_EQ(index.GetAll(out), 3);
    EXPECT_EQ(out[0].GetAt(0), U32Buffer(30));
    EXPECT_EQ(out[1].GetAt(0), U32Buffer(10));
    EXPECT_EQ(out[2].GetAt(3), Text("c"));

    // The record comes back with its single cell: missing keys are not filled in, yet its entries
    // in all four tables are removed.
    EXPECT_EQ(index.Remove(U32Buffer(30)).GetCount(), 1u);
    // out still holds three records from GetAll, so this also checks that old contents are
    // replaced and not added to.
    ASSERT_EQ(index.RemoveAll(out), 2);
    EXPECT_EQ(out[0].GetAt(0), U32Buffer(10));
    EXPECT_EQ(out[1].GetAt(0), U32Buffer(20));
    EXPECT_EQ(index.GetCount(), 0);
    EXPECT_EQ(index.Find(U32Buffer(20)).GetCount(), 0u);
    ASSERT_EQ(index.Insert(Record({U32Buffer(20)})), 1); // usable again
    EXPECT_EQ(index.GetCount(), 1);
}

TEST(MultiKeyIndexTest, ReadersAndWritersRunTogether)
{
    // Hundreds of ids in 31 buckets force many keys to share one, so the threads work on the same
    // buckets.
    CMultiKeyIndex index(31);
    constexpr std::uint32_t kPerWriter = 300;
    std::vector<std::thread> threads;
    for (std::uint32_t w = 0; w < 2; ++w)
        threads.emplace_back([&, w] {
            for (std::uint32_t i = 0; i < kPerWriter; ++i) {
                // Writer 0 uses ids 0 to 299 and writer 1 uses 300 to 599, so neither touches the
                // other's records.
                std::uint32_t id = w * kPerWriter + i;
                index.Insert(Record({U32Buffer(id), U32Buffer(id * 2)}));
                // Removes every third record right after inserting it: i = 0, 3, up to 297, which
                // is 100 per writer.
                if (i % 3 == 0)
                    index.Remove(U32Buffer(id));
            }
        });
    for (int r = 0; r < 2; ++r)
        threads.emplace_back([&] {
            for (std::uint32_t i = 0; i < 2 * kPerWriter; ++i) {
                CByteBufferArray found = index.Find(U32Buffer(i));
                // Whether an id is present depends on timing, so a miss is fine; a record that is
                // found must be complete and belong to its id.
                if (found.GetCount() != 0) {
                    EXPECT_EQ(found.GetAt(1), U32Buffer(i * 2));
                }
                std::vector<CByteBufferArray> all;
                int count = index.GetAll(all);
                EXPECT_EQ(count, static_cast<int>(all.size()));
            }
        });
    for (auto& t : threads)
        t.join();
    // All threads have ended, so the count is exact: 2 * (300 - 100) = 400.
    EXPECT_EQ(index.GetCount(), 2 * (kPerWriter - kPerWriter / 3));
}

} // namespace
