#pragma once

#include <zip.h>
#include <zlib.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// Reads the plain bytes of one entry of an open package. An entry under the traditional
// password scheme, stored or deflated, is read raw through libzip and deciphered and inflated
// here: libzip's own decipher updates its keys with two calls into zlib for every byte, which
// made it the largest single cost of a restore. Any other entry is read by libzip itself.
class KeptInflateStream;

class PackageEntryReader
{
  public:
    PackageEntryReader();
    ~PackageEntryReader();
    PackageEntryReader(const PackageEntryReader&) = delete;
    PackageEntryReader& operator=(const PackageEntryReader&) = delete;

    // False when the entry cannot be read with this password (libzip's own checks: the
    // password's check byte, a method it does not know).
    bool Open(zip_t* archive, zip_uint64_t index, const std::string& password);

    // The raw bytes of an entry under the traditional password scheme from fetch in place of
    // libzip (a package still on its way): first the 12-byte cipher header, whose last byte,
    // deciphered, must be one of the checks the local header gives, then at most rawSize bytes
    // of data (UINT64_MAX: as many as a deflated stream takes). fetch gives the next bytes, at
    // most length, 0 at the package's end, -1 on failure. With no CRC known to check, Crc()
    // tells the entry's at its end.
    using RawFetch = std::function<int64_t(uint8_t* data, size_t length)>;
    bool OpenRaw(RawFetch fetch, uint64_t rawSize, bool deflated, const std::string& password,
                 uint8_t checkA, uint8_t checkB);
    uint32_t Crc() const { return m_crc; }

    // As zip_fread: the bytes given, 0 at the entry's end, -1 when its bytes are damaged
    // (a broken deflate stream, a stream ending early, a CRC that does not match at the end).
    int64_t Read(void* data, size_t length);

    // Reads from two entries at once, as Read does from each: their bytes are deciphered in
    // one pass, which takes little longer than one entry's alone (each byte of an entry waits
    // for the one before it, so one entry leaves the processor mostly idle).
    static void ReadBoth(PackageEntryReader& first, void* firstData, size_t firstLength,
                         int64_t& firstGiven, PackageEntryReader& second, void* secondData,
                         size_t secondLength, int64_t& secondGiven);

  private:
    struct Keys {
        uint32_t k0 = 0x12345678;
        uint32_t k1 = 0x23456789;
        uint32_t k2 = 0x34567890;
        void Update(uint8_t plain);
        void Decipher(uint8_t* bytes, size_t length);
        static void DecipherBoth(Keys& first, uint8_t* firstBytes, size_t firstLength, Keys& second,
                                 uint8_t* secondBytes, size_t secondLength);
    };

    bool OpenDeciphered(zip_t* archive, zip_uint64_t index, const zip_stat_t& stat,
                        const std::string& password);
    // Reads and deciphers the cipher header through m_fetch; rawSize bytes of data follow it.
    bool Begin(const std::string& password, uint64_t rawSize, bool deflated,
               const std::function<bool(uint8_t)>& checkMatches);
    z_stream* TakeInflateStream();
    bool Pairable(size_t length) const;
    int64_t Fetch(uint8_t* data, size_t length);
    int64_t ReadRaw(uint8_t* data, size_t length);
    int64_t Account(uint8_t* data, int64_t given);
    int64_t ReadDeflated(uint8_t* data, size_t length);
    int64_t Fail();

    zip_file_t* m_file = nullptr;
    RawFetch m_fetch; // the raw bytes of an entry deciphered here: m_file's, or given
    bool m_own = false; // deciphered here, not by libzip
    bool m_deflated = false;
    bool m_ended = false;
    bool m_failed = false;
    bool m_checkCrc = false;
    uint32_t m_expectedCrc = 0;
    uint32_t m_crc = 0;
    uint64_t m_rawLeft = 0;
    Keys m_keys;
    z_stream* m_inflate = nullptr;
    int m_slot = -1;                                 // the thread's stream taken, if any
    std::unique_ptr<KeptInflateStream> m_ownInflate; // when the thread's are both taken
    std::vector<uint8_t> m_in;
};
