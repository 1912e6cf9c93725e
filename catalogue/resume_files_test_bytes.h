#pragma once

// Framed fields and 2048-byte blocks written out by hand for the golden-byte tests of the
// history and resume files, independently of the code under test.

#include <cstdint>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>

#include "catalogue/test_bytes.h"

namespace framedbytes
{

using testbytes::Append;
using testbytes::Bytes;

// "[ " NUL, the payload, " ]" NUL.
inline Bytes Framed(const Bytes& payload)
{
    Bytes out = {0x5B, 0x00, 0x20, 0x00, 0x00, 0x00};
    Append(out, payload);
    Append(out, {0x20, 0x00, 0x5D, 0x00, 0x00, 0x00});
    return out;
}
inline Bytes F32(uint32_t v)
{
    return Framed(testbytes::Le32(v));
}
inline Bytes F64(uint64_t v)
{
    return Framed(testbytes::Le64(v));
}
inline Bytes FText(const std::u16string& s)
{
    Bytes payload = testbytes::Le32(static_cast<uint32_t>(s.size() * 2));
    Append(payload, testbytes::Utf16(s));
    return Framed(payload);
}

// The fields one after another, then zero bytes to 2048.
inline Bytes Block(std::initializer_list<Bytes> fields)
{
    Bytes out;
    for (const Bytes& f : fields)
        Append(out, f);
    out.resize(2048, 0);
    return out;
}

inline Bytes ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline void WriteFile(const std::string& path, const Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

} // namespace framedbytes
