/*
 * Pins the field framing to byte blocks written out by hand: the writers must produce them and the
 * readers must take them apart again. Fields are strung together with Concat and each call starts
 * where the one before ended, so a wrong returned position spoils what follows. The other tests
 * feed payloads with a NUL or an odd byte count, and blocks that end too early or claim too much.
 */
#include "foundation/tools.h"

#include <gtest/gtest.h>

#include <vector>

namespace
{

using Bytes = std::vector<uint8_t>;

// clang-format off
const Bytes kU32One =    {0x5B, 0, 0x20, 0, 0, 0,  0x01, 0, 0, 0,                      0x20, 0, 0x5D, 0, 0, 0};
// The count is in bytes, so two units store 4, and the whole field takes 6 + 4 + 4 + 6 = 20 bytes.
const Bytes kTextAb =    {0x5B, 0, 0x20, 0, 0, 0,  0x04, 0, 0, 0, 'A', 0, 'b', 0,      0x20, 0, 0x5D, 0, 0, 0};
const Bytes kEmptyText = {0x5B, 0, 0x20, 0, 0, 0,  0, 0, 0, 0,                         0x20, 0, 0x5D, 0, 0, 0};
// The least significant byte comes first, so these eight bytes read as 0x0102030405060708.
const Bytes kU64 =       {0x5B, 0, 0x20, 0, 0, 0,  8, 7, 6, 5, 4, 3, 2, 1,             0x20, 0, 0x5D, 0, 0, 0};
// clang-format on

Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const auto& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

TEST(FieldFraming, WritesTheKnownBytes)
{
    const Bytes expected = Concat({kU32One, kTextAb, kEmptyText, kU64});
    // The filler 0xEE occurs nowhere in the expected bytes, so a byte that a writer skips shows up
    // as a difference.
    Bytes block(expected.size(), 0xEE);
    uint8_t* p = block.data();
    p = CTools::ConvertToByte(p, uint32_t{1});
    p = CTools::ConvertToByte(p, std::u16string_view(u"Ab"));
    p = CTools::ConvertToByte(p, "", 0);
    p = CTools::ConvertToByte(p, uint64_t{0x0102030405060708});
    EXPECT_EQ(p, block.data() + block.size());
    EXPECT_EQ(block, expected);

    // The same text given as raw little-endian bytes must yield the same field as the text
    // overload.
    Bytes raw(20);
    EXPECT_EQ(CTools::ConvertToByte(raw.data(), "A\0b\0", 4), raw.data() + 20);
    EXPECT_EQ(raw, kTextAb);

    EXPECT_EQ(CTools::ConvertToByte(nullptr, uint32_t{1}), nullptr);
    // A count that does not fit the 32-bit length field is refused before anything is written.
    EXPECT_EQ(CTools::ConvertToByte(raw.data(), "x", size_t{1} << 32), nullptr);
    EXPECT_EQ(raw, kTextAb);
}

TEST(FieldFraming, ReadsTheKnownBytes)
{
    const Bytes block = Concat({kU32One, kTextAb, kEmptyText, kU64});
    const uint8_t* end = block.data() + block.size();
    uint32_t u32 = 0;
    uint64_t u64 = 0;
    // Starts non-empty to show that reading an empty field replaces the old text.
    std::u16string text, empty = u"x";
    const uint8_t* p = CTools::ConvertFromByte(block.data(), end, u32);
    p = CTools::ConvertFromByte(p, end, text);
    p = CTools::ConvertFromByte(p, end, empty);
    p = CTools::ConvertFromByte(p, end, u64);
    // Reached only if the steps add up to 16 + 20 + 16 + 20 = 72 bytes.
    EXPECT_EQ(p, end);
    EXPECT_EQ(u32, 1u);
    EXPECT_EQ(text, u"Ab");
    EXPECT_EQ(empty, u"");
    EXPECT_EQ(u64, 0x0102030405060708u);
}

TEST(FieldFraming, TextStopsAtNulButStepsOverAllBytes)
{
    struct Case {
        const char* what;
        Bytes payload;
        std::u16string expected;
    } cases[] = {
        {"embedded NUL", {'A', 0, 0, 0, 'B', 0}, u"A"},
        {"odd byte count", {'A', 0, 'B'}, u"AB"},
        {"single byte", {'Z'}, u"Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The extra 16 bytes hold a number field, which reads back as 42 only if the text reader
        // stepped over its whole payload.
        Bytes block(CTools::BytesFieldSize(c.payload.size()) + 16);
        uint8_t* next = CTools::ConvertToByte(block.data(), c.payload.data(), c.payload.size());
        CTools::ConvertToByte(next, uint32_t{42});
        std::u16string text;
        uint32_t after = 0;
        const uint8_t* end = block.data() + block.size();
        const uint8_t* p = CTools::ConvertFromByte(block.data(), end, text);
        EXPECT_EQ(p, block.data() + c.payload.size() + 16);
        EXPECT_EQ(text, c.expected);
        EXPECT_EQ(CTools::ConvertFromByte(p, end, after), end);
        EXPECT_EQ(after, 42u);
    }
}

TEST(FieldFraming, ReadersRefuseFieldsPastTheBlock)
{
    // Every cut short of a whole field is refused and leaves the out value alone.
    for (size_t cut = 0; cut < kTextAb.size(); ++cut) {
        std::u16string text = u"keep";
        // Cuts below 16 fail the check for the smallest field. From 16 to 19 the count of 4 can be
        // read, and the second check fails because 20 bytes are needed.
        EXPECT_EQ(CTools::ConvertFromByte(kTextAb.data(), kTextAb.data() + cut, text), nullptr)
            << cut;
        EXPECT_EQ(text, u"keep");
    }
    uint32_t u32 = 9;
    uint64_t u64 = 9;
    EXPECT_EQ(CTools::ConvertFromByte(kU32One.data(), kU32One.data() + 15, u32), nullptr);
    EXPECT_EQ(CTools::ConvertFromByte(kU64.data(), kU64.data() + 19, u64), nullptr);
    EXPECT_EQ(u32, 9u);
    EXPECT_EQ(u64, 9u);

    // A damaged length near 2^32 must not wrap the bounds check.
    Bytes damaged = kTextAb;
    // Bytes 6 to 9 are the length, right after the opening marker. A 32-bit sum of 0xFFFFFFFF and
    // 16 would wrap to 15 and seem to fit these 20 bytes.
    damaged[6] = damaged[7] = damaged[8] = damaged[9] = 0xFF;
    std::u16string text;
    EXPECT_EQ(CTools::ConvertFromByte(damaged.data(), damaged.data() + damaged.size(), text),
              nullptr);
    EXPECT_EQ(CTools::ConvertFromByte(nullptr, kU32One.data(), u32), nullptr);
    // A start one byte past the end gives a difference of -1, which must not pass as a large
    // unsigned size.
    EXPECT_EQ(CTools::ConvertFromByte(kU32One.data() + 1, kU32One.data(), u32), nullptr);
}

} // namespace
