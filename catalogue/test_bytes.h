#pragma once

// Byte builders for the catalogue's golden-byte tests. They write the stored layouts out by
// hand (little-endian integers, UTF-16LE texts, exchange-list entries), independently of the
// code under test.

#include <cstdint>
#include <string>
#include <vector>

namespace testbytes
{

using Bytes = std::vector<uint8_t>;

inline void Append(Bytes& out, const Bytes& more)
{
    out.insert(out.end(), more.begin(), more.end());
}

inline Bytes Le32(uint32_t v)
{
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}

inline Bytes Le64(uint64_t v)
{
    Bytes out = Le32(static_cast<uint32_t>(v));
    Append(out, Le32(static_cast<uint32_t>(v >> 32)));
    return out;
}

inline Bytes Utf16(const std::u16string& s)
{
    Bytes out;
    for (char16_t c : s) {
        out.push_back(static_cast<uint8_t>(c & 0xFF));
        out.push_back(static_cast<uint8_t>(c >> 8));
    }
    return out;
}

// One exchange-list entry: name bytes, name, value bytes, value.
inline void Entry(Bytes& out, const std::u16string& name, const Bytes& value)
{
    Append(out, Le32(static_cast<uint32_t>(name.size() * 2)));
    Append(out, Utf16(name));
    Append(out, Le32(static_cast<uint32_t>(value.size())));
    Append(out, value);
}

} // namespace testbytes
