#include "foundation/base64.h"

#include <array>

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
    for (int i = 0; i < 64; ++i)
        table[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
    return table;
}

constexpr std::array<int8_t, 256> kDecodeTable = MakeDecodeTable();

// Decodes into a vector sized for the worst case; empty and 0 on any failure.
size_t DecodeNarrow(std::string_view text, std::vector<uint8_t>& bytes)
{
    bytes.clear();
    if (text.empty())
        return 0;
    std::vector<uint8_t> out(Util_Base64DecodedCapacity(text.size()));
    size_t length = out.size();
    if (Util_Base64Decode(out.data(), &length, text.data(), text.size()) != kBase64Ok)
        return 0;
    out.resize(length);
    bytes = std::move(out);
    return length;
}

// ASCII units only; false for anything wider (it cannot be Base64).
bool NarrowAscii(std::u16string_view text, std::string& narrow)
{
    narrow.clear();
    narrow.reserve(text.size());
    for (char16_t unit : text) {
        if (unit > 0x7F)
            return false;
        narrow.push_back(static_cast<char>(unit));
    }
    return true;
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
    if (out == nullptr || length == nullptr || text == nullptr || count == 0) {
        if (length != nullptr)
            *length = 0;
        return kBase64BadPointer;
    }
    const size_t capacity = *length;
    size_t written = 0;
    size_t pos = 0;
    int32_t result = kBase64Ok;
    while (pos < count) {
        // Gather up to four alphabet characters; the group ends early at "=" or the input's end.
        uint32_t values[4] = {};
        size_t chars = 0;
        bool badChar = false;
        while (chars < 4 && pos < count && text[pos] != '=') {
            const int8_t value = kDecodeTable[static_cast<uint8_t>(text[pos])];
            if (value < 0) {
                badChar = true;
                break;
            }
            values[chars++] = static_cast<uint32_t>(value);
            ++pos;
        }
        if (badChar || chars < 2) {
            result = kBase64BadInput;
            break;
        }
        const size_t produced = chars - 1;
        if (capacity - written < produced) {
            result = kBase64BufferTooSmall;
            break;
        }
        const uint32_t group = (values[0] << 18) | (values[1] << 12) | (values[2] << 6) | values[3];
        out[written++] = static_cast<uint8_t>(group >> 16);
        if (produced > 1)
            out[written++] = static_cast<uint8_t>(group >> 8);
        if (produced > 2)
            out[written++] = static_cast<uint8_t>(group);
        if (produced < 3)
            break;
    }
    *length = written;
    return result;
}

bool Util_Base64EncodeToString(const uint8_t* bytes, size_t count, std::u16string& text)
{
    text.clear();
    std::string narrow;
    if (bytes == nullptr)
        return false;
    Util_Base64EncodeUtf8(bytes, count, narrow);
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
    std::string narrow;
    if (!NarrowAscii(text, narrow)) {
        bytes.clear();
        return 0;
    }
    return DecodeNarrow(narrow, bytes);
}

size_t Util_Base64DecodeToString(std::string_view text, std::vector<uint8_t>& bytes)
{
    return DecodeNarrow(text, bytes);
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
