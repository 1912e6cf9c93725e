/*
 * Turns bytes into standard Base64 and back, for narrow and UTF-16 text. Encoding has one core,
 * Util_Base64Encode, and decoding has one, DecodeUnits; both write into a caller's buffer whose
 * capacity comes in through the length argument and whose used size goes back out through it. The
 * string and vector functions size a buffer, call a core and trim or clear the result. The only
 * shared data are two compile-time tables, so no call depends on an earlier one.
 */
#include "foundation/base64.h"

#include <array>
#include <type_traits>

#include "platform/utf16.h"

namespace
{

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// 0..63 for an alphabet character, -1 for anything else.
constexpr std::array<int8_t, 256> MakeDecodeTable()
{
    std::array<int8_t, 256> table{};
    for (auto& entry : table)
        entry = -1;
    // Overwrites the -1 fill for the 64 alphabet characters, so 'A' maps to 0 and '/' to 63; the
    // bound of 64 leaves out the literal's closing zero.
    for (int i = 0; i < 64; ++i)
        table[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
    return table;
}

constexpr std::array<int8_t, 256> kDecodeTable = MakeDecodeTable();

// The table's value of a text unit: -1 for a unit outside the alphabet, "=" and any unit
// beyond one byte among them.
template <typename Unit> int32_t ValueOf(Unit unit)
{
    // Where char is signed, a byte such as 0xC3 is negative; unsigned, it becomes 195 and indexes
    // inside the table rather than before it.
    const auto code = static_cast<std::make_unsigned_t<Unit>>(unit);
    return code < 0x100 ? kDecodeTable[code] : -1;
}

// Util_Base64Decode over narrow or UTF-16 text. Whole groups of four alphabet characters go
// at once; the first group that is not one (padding, a bad character, the end) and all after
// it take the careful path, which alone decides the errors and the end.
template <typename Unit>
int32_t DecodeUnits(uint8_t* out, size_t* length, const Unit* text, size_t count)
{
    if (out == nullptr || length == nullptr || text == nullptr || count == 0) {
        if (length != nullptr)
            *length = 0;
        return kBase64BadPointer;
    }
    const size_t capacity = *length;
    size_t written = 0;
    size_t pos = 0;
    // Both differences stay non-negative because pos and written never pass their limits. With
    // room for fewer than three bytes the careful loop takes over and reports the short buffer if
    // the group needs more.
    while (count - pos >= 4 && capacity - written >= 3) {
        const int32_t a = ValueOf(text[pos]);
        const int32_t b = ValueOf(text[pos + 1]);
        const int32_t c = ValueOf(text[pos + 2]);
        const int32_t d = ValueOf(text[pos + 3]);
        // A single -1 sets the sign bit of the combined value, so one test covers all four. pos
        // still points at the group's start, and the careful loop reads it again.
        if ((a | b | c | d) < 0)
            break;
        // For "Zm9v" the values 25, 38, 61 and 47 join to 0x666F6F, the bytes of "foo".
        const auto group = static_cast<uint32_t>((a << 18) | (b << 12) | (c << 6) | d);
        out[written] = static_cast<uint8_t>(group >> 16);
        out[written + 1] = static_cast<uint8_t>(group >> 8);
        out[written + 2] = static_cast<uint8_t>(group);
        written += 3;
        pos += 4;
    }
    int32_t result = kBase64Ok;
    while (pos < count) {
        // Gather up to four alphabet characters; the group ends early at "=" or the input's end.
        uint32_t values[4] = {};
        size_t chars = 0;
        bool badChar = false;
        while (chars < 4 && pos < count && text[pos] != Unit('=')) {
            const int32_t value = ValueOf(text[pos]);
            if (value < 0) {
                badChar = true;
                break;
            }
            values[chars++] = static_cast<uint32_t>(value);
            ++pos;
        }
        // One character carries only six bits, too few for a byte. A "=" at the start of a group
        // also lands here with zero characters, as in "Zm9v=".
        if (badChar || chars < 2) {
            result = kBase64BadInput;
            break;
        }
        const size_t produced = chars - 1;
        // Checked before the group's first write, so a group that does not fit leaves none of its
        // bytes behind.
        if (capacity - written < produced) {
            result = kBase64BufferTooSmall;
            break;
        }
        // Places not filled are still zero: "Zg" gives 25 and 32, so 0x660000, of which only the
        // top byte 0x66 is kept.
        const uint32_t group = (values[0] << 18) | (values[1] << 12) | (values[2] << 6) | values[3];
        out[written++] = static_cast<uint8_t>(group >> 16);
        if (produced > 1)
            out[written++] = static_cast<uint8_t>(group >> 8);
        if (produced > 2)
            out[written++] = static_cast<uint8_t>(group);
        // The "=" itself is never consumed; without this stop the next round would find an empty
        // group and reject padded text such as "Zg==".
        if (produced < 3)
            break;
    }
    *length = written;
    return result;
}

// Decodes into a vector sized for the worst case; empty and 0 on any failure.
template <typename Unit> size_t DecodeToBytes(std::basic_string_view<Unit> text,
                                              std::vector<uint8_t>& bytes)
{
    bytes.clear();
    if (text.empty())
        return 0;
    // Wide text decodes only when every unit of it is ASCII, wherever decoding would stop.
    if constexpr (sizeof(Unit) > 1) {
        for (Unit unit : text)
            if (unit > 0x7F)
                return 0;
    }
    bytes.resize(Util_Base64DecodedCapacity(text.size()));
    size_t length = bytes.size();
    // The core may have written whole groups before an error; they are dropped here so that a
    // caller never gets part of a text.
    if (DecodeUnits(bytes.data(), &length, text.data(), text.size()) != kBase64Ok) {
        bytes.clear();
        return 0;
    }
    bytes.resize(length);
    return length;
}

} // namespace

size_t Util_Base64EncodedLength(size_t byteCount)
{
    return (byteCount / 3 + (byteCount % 3 != 0 ? 1 : 0)) * 4;
}

size_t Util_Base64DecodedCapacity(size_t charCount)
{
    return (charCount / 4 + (charCount % 4 != 0 ? 1 : 0)) * 3;
}

int32_t Util_Base64Encode(char* out, size_t* length, const uint8_t* bytes, size_t count)
{
    if (out == nullptr || length == nullptr || (bytes == nullptr && count != 0))
        return kBase64BadPointer;
    const size_t needed = Util_Base64EncodedLength(count);
    // This one check covers every write below, since the loops produce exactly the needed count.
    if (*length < needed) {
        *length = 0;
        return kBase64BufferTooSmall;
    }
    size_t o = 0;
    size_t i = 0;
    for (; i + 3 <= count; i += 3) {
        const uint32_t group =
            (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        out[o++] = kAlphabet[(group >> 18) & 0x3F];
        out[o++] = kAlphabet[(group >> 12) & 0x3F];
        out[o++] = kAlphabet[(group >> 6) & 0x3F];
        out[o++] = kAlphabet[group & 0x3F];
    }
    const size_t rest = count - i;
    if (rest != 0) {
        // The missing bytes count as zero bits: the single byte 0x66 gives the values 25 and 32,
        // so "Zg==", and two bytes fill a third character, as in "Zm8=" for "fo".
        uint32_t group = uint32_t{bytes[i]} << 16;
        if (rest == 2)
            group |= uint32_t{bytes[i + 1]} << 8;
        out[o++] = kAlphabet[(group >> 18) & 0x3F];
        out[o++] = kAlphabet[(group >> 12) & 0x3F];
        out[o++] = rest == 2 ? kAlphabet[(group >> 6) & 0x3F] : '=';
        out[o++] = '=';
    }
    *length = o;
    return kBase64Ok;
}

int32_t Util_Base64Decode(uint8_t* out, size_t* length, const char* text, size_t count)
{
    return DecodeUnits(out, length, text, count);
}

bool Util_Base64EncodeToString(const uint8_t* bytes, size_t count, std::u16string& text)
{
    text.clear();
    std::string narrow;
    if (bytes == nullptr)
        return false;
    // The returned length is not needed: 0 here means a count of 0, which leaves the text empty
    // and still counts as success.
    Util_Base64EncodeUtf8(bytes, count, narrow);
    // Widening unit by unit is enough, as Base64 output is all ASCII.
    text.assign(narrow.begin(), narrow.end());
    return true;
}

size_t Util_Base64EncodeUtf8(const uint8_t* bytes, size_t count, std::string& text)
{
    text.clear();
    if (bytes == nullptr || count == 0)
        return 0;
    text.resize(Util_Base64EncodedLength(count));
    size_t length = text.size();
    if (Util_Base64Encode(text.data(), &length, bytes, count) != kBase64Ok) {
        text.clear();
        return 0;
    }
    return length;
}

size_t Util_Base64DecodeToString(std::u16string_view text, std::vector<uint8_t>& bytes)
{
    return DecodeToBytes(text, bytes);
}

size_t Util_Base64DecodeToString(std::string_view text, std::vector<uint8_t>& bytes)
{
    return DecodeToBytes(text, bytes);
}

std::u16string Util_Base64EncodeAnsi(std::u16string_view text)
{
    const std::string utf8 = velmo::platform::ToUtf8(text);
    std::u16string result;
    Util_Base64EncodeToString(reinterpret_cast<const uint8_t*>(utf8.data()), utf8.size(), result);
    return result;
}

std::u16string Util_Base64DecodeAnsi(std::u16string_view base64)
{
    std::vector<uint8_t> bytes;
    if (Util_Base64DecodeToString(base64, bytes) == 0)
        return {};
    return velmo::platform::ToUtf16(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}
