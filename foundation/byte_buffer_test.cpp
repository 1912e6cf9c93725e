/*
 * Pins down the behaviour callers of the byte buffers rely on: what a resize keeps, how missing or
 * overlapping sources are handled, that copies are independent, and the exact byte order of stored
 * integers and texts. Buffers are turned into vectors so that content and length are compared
 * together.
 */
#include "foundation/byte_buffer.h"

#include <gtest/gtest.h>

#include <vector>

namespace
{

// An empty buffer has a null data pointer, which is turned into an empty vector.
std::vector<uint8_t> Bytes(const CByteBuffer& b)
{
    return b.GetData() ? std::vector<uint8_t>(b.GetData(), b.GetData() + b.GetLength())
                       : std::vector<uint8_t>();
}

TEST(ByteBuffer, SetSizeKeepsSameSizeAndZeroFillsOthers)
{
    const uint8_t src[] = {1, 2, 3, 4};
    CByteBuffer b(src, 4);
    EXPECT_TRUE(b.SetSize(4));
    EXPECT_EQ(Bytes(b), (std::vector<uint8_t>{1, 2, 3, 4}));
    // Shrinking from 4 to 3 gives zeros, not the first three old bytes.
    EXPECT_TRUE(b.SetSize(3));
    EXPECT_EQ(Bytes(b), (std::vector<uint8_t>{0, 0, 0}));
    EXPECT_TRUE(b.SetSize(0));
    EXPECT_EQ(b.GetData(), nullptr);
    EXPECT_EQ(Bytes(CByteBuffer(2)), (std::vector<uint8_t>{0, 0}));
}

TEST(ByteBuffer, SetDataCopiesAndRefusesMissingSource)
{
    const uint8_t src[] = {9, 8, 7, 6, 5};
    CByteBuffer b;
    EXPECT_TRUE(b.SetDataFrom(2, src, 3));
    EXPECT_EQ(Bytes(b), (std::vector<uint8_t>{6, 5}));
    // The refusal also drops the two bytes held before, which the next checks confirm.
    EXPECT_FALSE(b.SetData(3, nullptr));
    EXPECT_EQ(b.GetLength(), 0u);
    EXPECT_EQ(b.GetData(), nullptr);
    // A null source is accepted when there is nothing to copy.
    EXPECT_TRUE(b.SetData(0, nullptr));
}

TEST(ByteBuffer, SetDataFromItsOwnBytes)
{
    // A source inside the buffer's own block must be read before that block is released.
    const uint8_t src[] = {1, 2, 3, 4, 5};
    CByteBuffer shrink(src, 5);
    // Sizes 5 and 3 differ, so the block is replaced and the bytes have to be copied out before
    // that.
    EXPECT_TRUE(shrink.SetDataFrom(3, shrink.GetData(), 2));
    EXPECT_EQ(Bytes(shrink), (std::vector<uint8_t>{3, 4, 5}));
    CByteBuffer same(src, 5);
    EXPECT_TRUE(same.SetData(4, same.GetData() + 1));
    EXPECT_EQ(Bytes(same), (std::vector<uint8_t>{2, 3, 4, 5}));
}

TEST(ByteBuffer, EqualityAndJoin)
{
    const uint8_t ab[] = {'a', 'b'};
    const uint8_t ac[] = {'a', 'c'};
    EXPECT_TRUE(CByteBuffer() == CByteBuffer(0));
    EXPECT_TRUE(CByteBuffer(ab, 2) == CByteBuffer(ab, 2));
    EXPECT_FALSE(CByteBuffer(ab, 2) == CByteBuffer(ac, 2));
    EXPECT_FALSE(CByteBuffer(ab, 2) == CByteBuffer(ab, 1));

    EXPECT_EQ(Bytes(CByteBuffer(ab, 2) + CByteBuffer(ac, 2)),
              (std::vector<uint8_t>{'a', 'b', 'a', 'c'}));
    // Joining with an empty side must skip that side's null pointer.
    EXPECT_EQ(Bytes(CByteBuffer() + CByteBuffer(ac, 1)), (std::vector<uint8_t>{'a'}));
    EXPECT_TRUE((CByteBuffer() + CByteBuffer()).IsEmpty());

    CByteBuffer self(ab, 2);
    const CByteBuffer& alias = self;
    // Assigning a buffer to itself through a reference must keep its bytes.
    self = alias;
    EXPECT_EQ(Bytes(self), (std::vector<uint8_t>{'a', 'b'}));
}

TEST(ByteBufferArray, CellsAreDeepCopiesAndIndexesChecked)
{
    const uint8_t x[] = {1, 2, 3};
    CByteBufferArray row(2);
    ASSERT_EQ(row.GetCount(), 2u);
    // Index 2 is the first one past the end of a two-cell array.
    EXPECT_FALSE(row.SetAt(2, CByteBuffer(x, 3)));
    EXPECT_TRUE(row.GetAt(2).IsEmpty());
    EXPECT_EQ(row.CellAt(2), nullptr);

    EXPECT_TRUE(row.SetAt(0, CByteBuffer(x, 3)));
    CByteBufferArray copy(row);
    EXPECT_TRUE(copy.SetAt(0, CByteBuffer())); // emptying a cell succeeds
    EXPECT_TRUE(copy.GetAt(0).IsEmpty());
    // Emptying the cell in the copy must leave the original row's cell alone.
    EXPECT_EQ(Bytes(row.GetAt(0)), (std::vector<uint8_t>{1, 2, 3}));

    copy = row;
    EXPECT_EQ(copy.GetAt(0), row.GetAt(0));
    const CByteBufferArray& alias = copy;
    // Without the self check, the array would remove its own cells before copying them.
    copy = alias;
    EXPECT_EQ(copy.GetCount(), 2u);
    copy.RemoveAll();
    EXPECT_EQ(copy.GetCount(), 0u);
    EXPECT_TRUE(copy.GetAt(0).IsEmpty());
    EXPECT_EQ(CByteBufferArray(0).GetCount(), 0u);
}

TEST(ByteOrder, LittleEndianFieldsAndTexts)
{
    uint8_t b[8];
    StoreLE32(b, 0x01020304u);
    EXPECT_EQ(std::vector<uint8_t>(b, b + 4), (std::vector<uint8_t>{4, 3, 2, 1}));
    EXPECT_EQ(LoadLE32(b), 0x01020304u);
    StoreLE64(b, 0x0102030405060708ull);
    EXPECT_EQ(std::vector<uint8_t>(b, b + 8), (std::vector<uint8_t>{8, 7, 6, 5, 4, 3, 2, 1}));
    EXPECT_EQ(LoadLE64(b), 0x0102030405060708ull);

    // The euro sign is U+20AC, so its low byte AC comes first, then 20.
    EXPECT_EQ(Bytes(TextBuffer(u"A\u20ac")), (std::vector<uint8_t>{0x41, 0, 0xAC, 0x20}));
    const uint8_t odd[] = {0x41, 0x00, 0x42};
    // The third byte has no partner and becomes the low half of a second unit, 0x0042, which is B.
    EXPECT_EQ(LoadUtf16LE(odd, 3), u"AB");

    uint32_t v = 7;
    EXPECT_TRUE(ReadU32(U32Buffer(0xA0B0C0D0u), v));
    EXPECT_EQ(v, 0xA0B0C0D0u);
    EXPECT_FALSE(ReadU32(CByteBuffer(odd, 3), v));
    std::u16string t = u"keep";
    // A refused read must not touch the caller's variable.
    EXPECT_FALSE(ReadText(CByteBuffer(odd, 3), t));
    EXPECT_EQ(t, u"keep");
}

} // namespace
