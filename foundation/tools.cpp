/*
 * Writes and reads values as marker-framed fields in a raw byte block. Each call takes a position
 * and returns the one just after its field, so calls are chained in the order the fields lie.
 * Writers rely on the caller having made the block large enough, while readers check the bytes
 * left through Fits before loading anything. A null result passed on as the next position gives
 * null again, so a chain can be checked once at its end.
 */
#include "foundation/tools.h"

#include "foundation/byte_buffer.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace
{

constexpr uint8_t kOpenMarker[CTools::kMarkerSize] = {0x5B, 0x00, 0x20, 0x00, 0x00, 0x00};
constexpr uint8_t kCloseMarker[CTools::kMarkerSize] = {0x20, 0x00, 0x5D, 0x00, 0x00, 0x00};

uint8_t* WriteField(uint8_t* position, const uint8_t* payload, size_t payloadSize)
{
    std::memcpy(position, kOpenMarker, sizeof kOpenMarker);
    if (payloadSize != 0)
        std::memcpy(position + CTools::kMarkerSize, payload, payloadSize);
    std::memcpy(position + CTools::kMarkerSize + payloadSize, kCloseMarker, sizeof kCloseMarker);
    // The two markers add 12 bytes: a 4-byte payload moves the position by 16, an 8-byte one by
    // 20.
    return position + 2 * CTools::kMarkerSize + payloadSize;
}

// Whether a field of fieldSize bytes starting at position lies within [position, end).
bool Fits(const uint8_t* position, const uint8_t* end, uint64_t fieldSize)
{
    // The order test must come before the subtraction: a negative difference cast to unsigned
    // would be huge and pass. Comparing sizes also avoids forming a pointer beyond the block.
    return position && end && position <= end && uint64_t(end - position) >= fieldSize;
}

} // namespace

uint8_t* CTools::ConvertToByte(uint8_t* position, const void* source, size_t byteCount)
{
    if (!position || byteCount > std::numeric_limits<uint32_t>::max() ||
        (byteCount != 0 && !source))
        return nullptr;
    StoreLE32(position + kMarkerSize, static_cast<uint32_t>(byteCount));
    if (byteCount != 0)
        std::memmove(position + kMarkerSize + 4, source, byteCount);
    std::memcpy(position, kOpenMarker, sizeof kOpenMarker);
    std::memcpy(position + kMarkerSize + 4 + byteCount, kCloseMarker, sizeof kCloseMarker);
    return position + BytesFieldSize(byteCount);
}

uint8_t* CTools::ConvertToByte(uint8_t* position, std::u16string_view text)
{
    // Half the 32-bit limit, as each unit takes two bytes: 2147483647 units give 4294967294 bytes,
    // which still fits the length field.
    if (!position || text.size() > std::numeric_limits<uint32_t>::max() / 2)
        return nullptr;
    const size_t byteCount = 2 * text.size();
    StoreLE32(position + kMarkerSize, static_cast<uint32_t>(byteCount));
    StoreUtf16LE(position + kMarkerSize + 4, text);
    std::memcpy(position, kOpenMarker, sizeof kOpenMarker);
    std::memcpy(position + kMarkerSize + 4 + byteCount, kCloseMarker, sizeof kCloseMarker);
    return position + BytesFieldSize(byteCount);
}

uint8_t* CTools::ConvertToByte(uint8_t* position, uint32_t value)
{
    if (!position)
        return nullptr;
    uint8_t payload[4];
    StoreLE32(payload, value);
    return WriteField(position, payload, sizeof payload);
}

uint8_t* CTools::ConvertToByte(uint8_t* position, uint64_t value)
{
    if (!position)
        return nullptr;
    uint8_t payload[8];
    StoreLE64(payload, value);
    return WriteField(position, payload, sizeof payload);
}

const uint8_t* CTools::ConvertFromByte(const uint8_t* position, const uint8_t* end,
                                       std::u16string& text)
{
    if (!Fits(position, end, BytesFieldSize(0)))
        return nullptr;
    // Held in 64 bits so that adding the 16 framing bytes cannot wrap: 0xFFFFFFFF needs 4294967311
    // bytes, not 15.
    const uint64_t byteCount = LoadLE32(position + kMarkerSize);
    // A damaged block can hold any count: check it against the bytes that are there.
    if (!Fits(position, end, BytesFieldSize(byteCount)))
        return nullptr;
    std::u16string units = LoadUtf16LE(position + kMarkerSize + 4, byteCount);
    units.resize(std::find(units.begin(), units.end(), u'\0') - units.begin());
    text = std::move(units);
    // The step uses the stored count, not the cut text: a 6-byte payload of A, NUL, B gives one
    // unit but moves 22 bytes.
    return position + BytesFieldSize(byteCount);
}

const uint8_t* CTools::ConvertFromByte(const uint8_t* position, const uint8_t* end, uint32_t& value)
{
    if (!Fits(position, end, kU32FieldSize))
        return nullptr;
    value = LoadLE32(position + kMarkerSize);
    return position + kU32FieldSize;
}

const uint8_t* CTools::ConvertFromByte(const uint8_t* position, const uint8_t* end, uint64_t& value)
{
    if (!Fits(position, end, kU64FieldSize))
        return nullptr;
    value = LoadLE64(position + kMarkerSize);
    return position + kU64FieldSize;
}

// Looks at the six marker bytes only. Whether the rest of the field fits is left to the reader
// called next.
bool CTools::FieldOpensAt(const uint8_t* position, const uint8_t* end)
{
    return Fits(position, end, kMarkerSize) &&
           std::memcmp(position, kOpenMarker, sizeof kOpenMarker) == 0;
}
