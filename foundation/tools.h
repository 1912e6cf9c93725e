#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Field framing of the history and resume files. A field is a payload between two UTF-16LE
// markers, "[ " + NUL (5B 00 20 00 00 00) and " ]" + NUL (20 00 5D 00 00 00):
//   bytes / text:   u32 LE byte count n, then n bytes     field size n + 16
//   32-bit number:  u32 LE                                field size 16
//   64-bit number:  u64 LE                                field size 20
// There is no type tag: reader and writer agree on the sequence of field kinds.
class CTools
{
  public:
    static constexpr size_t kMarkerSize = 6;
    static constexpr size_t kU32FieldSize = 16;
    static constexpr size_t kU64FieldSize = 20;
    // Size of a bytes field holding byteCount bytes (a text: 2 per UTF-16 unit).
    static constexpr uint64_t BytesFieldSize(uint64_t byteCount) { return byteCount + 16; }
    static constexpr uint64_t TextFieldSize(size_t units)
    {
        return BytesFieldSize(2 * uint64_t(units));
    }

    // Writers: the caller sized the block from the field sizes above. Each returns the position
    // just after the field, or null for a null position (or a byte count that does not fit the
    // 32-bit length field; nothing is written then).
    static uint8_t* ConvertToByte(uint8_t* position, const void* source, size_t byteCount);
    static uint8_t* ConvertToByte(uint8_t* position, std::u16string_view text);
    static uint8_t* ConvertToByte(uint8_t* position, uint32_t value);
    static uint8_t* ConvertToByte(uint8_t* position, uint64_t value);

    // Readers: position is the field's start, end the end of the block being read. They trust
    // the kind the caller expects and do not look at the markers. Each returns the position
    // just after the field, or null (out value untouched) when the field would run past end.
    // A text is kept up to its first NUL unit; the reader still steps over all n bytes, and an
    // odd last byte becomes a unit with a zero high byte.
    static const uint8_t* ConvertFromByte(const uint8_t* position, const uint8_t* end,
                                          std::u16string& text);
    static const uint8_t* ConvertFromByte(const uint8_t* position, const uint8_t* end,
                                          uint32_t& value);
    static const uint8_t* ConvertFromByte(const uint8_t* position, const uint8_t* end,
                                          uint64_t& value);
    // Whether a field's opening marker starts at position, within end: tells an optional
    // field after the last one a reader knows from the zero bytes that end a block.
    static bool FieldOpensAt(const uint8_t* position, const uint8_t* end);
};
