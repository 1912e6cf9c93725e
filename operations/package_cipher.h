#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <string>

// The traditional zip cipher. Deciphering goes one byte at a time with the keys in the caller's
// registers: each byte's key depends on the plain byte before it. The CRC table is zlib's; a call
// into zlib for every byte (as libzip's own cipher makes two) costs several times the step itself.
// Enciphering a long stretch works on several runs of it side by side (package_cipher.cpp).

// The keys moved on by one plain byte.
inline void UpdatePackageKeys(uint32_t& k0, uint32_t& k1, uint32_t& k2, uint8_t plain,
                              const z_crc_t* table)
{
    k0 = static_cast<uint32_t>(table[(k0 ^ plain) & 0xff]) ^ (k0 >> 8);
    k1 = (k1 + (k0 & 0xff)) * 134775813u + 1;
    k2 = static_cast<uint32_t>(table[(k2 ^ (k1 >> 24)) & 0xff]) ^ (k2 >> 8);
}

// The byte the keys mask the next byte with.
inline uint8_t PackageKeyStream(uint32_t k2)
{
    const uint32_t t = (k2 | 2) & 0xffff;
    return static_cast<uint8_t>((t * (t ^ 1)) >> 8);
}

inline uint8_t DecipherPackageByte(uint32_t& k0, uint32_t& k1, uint32_t& k2, uint8_t cipher,
                                   const z_crc_t* table)
{
    const uint8_t plain = static_cast<uint8_t>(cipher ^ PackageKeyStream(k2));
    UpdatePackageKeys(k0, k1, k2, plain, table);
    return plain;
}

// The cipher's keys, started from a password.
struct PackageCipherKeys {
    uint32_t k0 = 0x12345678;
    uint32_t k1 = 0x23456789;
    uint32_t k2 = 0x34567890;

    explicit PackageCipherKeys(const std::string& password = {})
    {
        const z_crc_t* table = get_crc_table();
        for (char c : password)
            UpdatePackageKeys(k0, k1, k2, static_cast<uint8_t>(c), table);
    }

    // Enciphers length bytes in place.
    void Encipher(uint8_t* bytes, size_t length) { Encipher(bytes, bytes, length); }

    // Enciphers length bytes of plain into out (the same place, or one apart from it).
    void Encipher(const uint8_t* plain, uint8_t* out, size_t length)
    {
        if (length >= kSplitFrom)
            EncipherSplit(plain, out, length);
        else
            EncipherSerial(plain, out, length);
    }

    // Byte after byte: every key waits on the one before, about 8 cycles a byte.
    void EncipherSerial(const uint8_t* plain, uint8_t* out, size_t length)
    {
        const z_crc_t* table = get_crc_table();
        uint32_t a = k0;
        uint32_t b = k1;
        uint32_t c = k2;
        for (size_t i = 0; i < length; ++i) {
            const uint8_t byte = plain[i];
            out[i] = static_cast<uint8_t>(byte ^ PackageKeyStream(c));
            UpdatePackageKeys(a, b, c, byte, table);
        }
        k0 = a;
        k1 = b;
        k2 = c;
    }

    // The same bytes and keys as EncipherSerial, about twice as fast: blocks of 32 KiB in runs
    // side by side, the rest serially. It needs AVX2; without it all goes serially.
    static constexpr size_t kSplitFrom = 32 * 1024;
    void EncipherSplit(const uint8_t* plain, uint8_t* out, size_t length);
};
