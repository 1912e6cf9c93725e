#include "operations/package_entry_reader.h"

#include <algorithm>
#include <ctime>

#include "foundation/kept_zlib_stream.h"
#include "operations/package_cipher.h"

namespace
{

constexpr size_t kCipherHeaderSize = 12;
constexpr size_t kRawChunk = 64 * 1024;

// The check byte a writer puts last in the cipher header: the CRC's high byte, or the high
// byte of the entry's DOS time when the writer did not know the CRC yet. Either passes, as in
// libzip's own reader; with neither known there is nothing to check.
bool CheckByteMatches(uint8_t check, const zip_stat_t& stat)
{
    if ((stat.valid & ZIP_STAT_CRC) != 0 && check == static_cast<uint8_t>(stat.crc >> 24))
        return true;
    if ((stat.valid & ZIP_STAT_MTIME) != 0) {
        // libzip reads the DOS time as local time; turned back the same way, it gives the
        // writer's hour and minute, the check byte being (hour << 3) | (minute >> 3). A wall
        // time the reader's clock skips (written in another zone) comes back an hour later
        // under daylight saving: the hour before passes too.
        const time_t when = stat.mtime;
        struct tm local {
        };
        if (localtime_r(&when, &local) != nullptr) {
            const auto byteOf = [&local](int hour) {
                return static_cast<uint8_t>((hour << 3) | (local.tm_min >> 3));
            };
            if (check == byteOf(local.tm_hour) ||
                (local.tm_isdst > 0 && local.tm_hour > 0 && check == byteOf(local.tm_hour - 1)))
                return true;
        } else if (check == 0) {
            return true; // libzip writes 1980-01-01 00:00 for a time it cannot turn
        }
    }
    return (stat.valid & (ZIP_STAT_CRC | ZIP_STAT_MTIME)) == 0;
}

// Two inflate streams per thread, one for each entry of a pair being read; a third reader open
// at once in the thread gets a stream of its own.
struct ThreadInflaters {
    KeptInflateStream streams[2] = {KeptInflateStream(-MAX_WBITS), KeptInflateStream(-MAX_WBITS)};
    bool taken[2] = {false, false};
};

thread_local ThreadInflaters t_inflaters;

} // namespace

z_stream* PackageEntryReader::TakeInflateStream()
{
    for (int i = 0; i < 2; ++i) {
        if (!t_inflaters.taken[i]) {
            z_stream* stream = t_inflaters.streams[i].Fresh();
            if (stream != nullptr) {
                t_inflaters.taken[i] = true;
                m_slot = i;
            }
            return stream;
        }
    }
    m_ownInflate = std::make_unique<KeptInflateStream>(-MAX_WBITS);
    return m_ownInflate->Fresh();
}

void PackageEntryReader::Keys::Update(uint8_t plain)
{
    UpdatePackageKeys(k0, k1, k2, plain, get_crc_table());
}

void PackageEntryReader::Keys::Decipher(uint8_t* bytes, size_t length)
{
    const z_crc_t* table = get_crc_table();
    uint32_t a = k0;
    uint32_t b = k1;
    uint32_t c = k2;
    for (size_t i = 0; i < length; ++i)
        bytes[i] = DecipherPackageByte(a, b, c, bytes[i], table);
    k0 = a;
    k1 = b;
    k2 = c;
}

// Each byte waits on the one before it; the two entries' bytes do not wait on each other, so
// stepping both in one loop keeps the processor busy.
void PackageEntryReader::Keys::DecipherBoth(Keys& first, uint8_t* firstBytes, size_t firstLength,
                                            Keys& second, uint8_t* secondBytes, size_t secondLength)
{
    const z_crc_t* table = get_crc_table();
    uint32_t a = first.k0;
    uint32_t b = first.k1;
    uint32_t c = first.k2;
    uint32_t x = second.k0;
    uint32_t y = second.k1;
    uint32_t z = second.k2;
    const size_t both = std::min(firstLength, secondLength);
    for (size_t i = 0; i < both; ++i) {
        firstBytes[i] = DecipherPackageByte(a, b, c, firstBytes[i], table);
        secondBytes[i] = DecipherPackageByte(x, y, z, secondBytes[i], table);
    }
    first.k0 = a;
    first.k1 = b;
    first.k2 = c;
    second.k0 = x;
    second.k1 = y;
    second.k2 = z;
    first.Decipher(firstBytes + both, firstLength - both);
    second.Decipher(secondBytes + both, secondLength - both);
}

PackageEntryReader::PackageEntryReader() = default;

PackageEntryReader::~PackageEntryReader()
{
    if (m_file != nullptr)
        zip_fclose(m_file);
    if (m_slot >= 0)
        t_inflaters.taken[m_slot] = false;
}

bool PackageEntryReader::Open(zip_t* archive, zip_uint64_t index, const std::string& password)
{
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive, index, 0, &stat) != 0)
        return false;
    constexpr zip_uint64_t kNeeded =
        ZIP_STAT_ENCRYPTION_METHOD | ZIP_STAT_COMP_METHOD | ZIP_STAT_COMP_SIZE;
    if ((stat.valid & kNeeded) == kNeeded && stat.encryption_method == ZIP_EM_TRAD_PKWARE &&
        (stat.comp_method == ZIP_CM_STORE || stat.comp_method == ZIP_CM_DEFLATE))
        return OpenDeciphered(archive, index, stat, password);
    // An encryption libzip does not know is refused here: its own refusal of one leaks memory.
    if ((stat.valid & ZIP_STAT_ENCRYPTION_METHOD) != 0 && stat.encryption_method == ZIP_EM_UNKNOWN)
        return false;
    m_file = zip_fopen_index_encrypted(archive, index, 0, password.c_str());
    return m_file != nullptr;
}

bool PackageEntryReader::OpenDeciphered(zip_t* archive, zip_uint64_t index, const zip_stat_t& stat,
                                        const std::string& password)
{
    if (stat.comp_size < kCipherHeaderSize)
        return false;
    m_file = zip_fopen_index(archive, index, ZIP_FL_ENCRYPTED);
    if (m_file == nullptr)
        return false;
    m_fetch = [this](uint8_t* data, size_t length) -> int64_t {
        return zip_fread(m_file, data, length);
    };
    if (!Begin(password, stat.comp_size - kCipherHeaderSize, stat.comp_method == ZIP_CM_DEFLATE,
               [&stat](uint8_t check) { return CheckByteMatches(check, stat); }))
        return false;
    m_checkCrc = (stat.valid & ZIP_STAT_CRC) != 0;
    m_expectedCrc = stat.crc;
    return true;
}

bool PackageEntryReader::OpenRaw(RawFetch fetch, uint64_t rawSize, bool deflated,
                                 const std::string& password, uint8_t checkA, uint8_t checkB)
{
    m_fetch = std::move(fetch);
    return Begin(password, rawSize, deflated,
                 [=](uint8_t check) { return check == checkA || check == checkB; });
}

bool PackageEntryReader::Begin(const std::string& password, uint64_t rawSize, bool deflated,
                               const std::function<bool(uint8_t)>& checkMatches)
{
    uint8_t header[kCipherHeaderSize];
    size_t have = 0;
    while (have < sizeof header) {
        const int64_t got = m_fetch(header + have, sizeof header - have);
        if (got <= 0)
            return false;
        have += static_cast<size_t>(got);
    }
    for (const char ch : password)
        m_keys.Update(static_cast<uint8_t>(ch));
    m_keys.Decipher(header, sizeof header);
    if (!checkMatches(header[kCipherHeaderSize - 1]))
        return false;
    m_own = true;
    m_rawLeft = rawSize;
    m_crc = static_cast<uint32_t>(crc32(0, nullptr, 0));
    if (deflated) {
        m_inflate = TakeInflateStream();
        if (m_inflate == nullptr)
            return false;
        // A reset keeps the input of an entry given up halfway: it is another reader's.
        m_inflate->next_in = nullptr;
        m_inflate->avail_in = 0;
        m_deflated = true;
        m_in.resize(kRawChunk);
    }
    return true;
}

int64_t PackageEntryReader::Read(void* data, size_t length)
{
    if (m_failed)
        return -1;
    if (m_ended || length == 0)
        return 0;
    if (!m_own) {
        const zip_int64_t got = zip_fread(m_file, data, length);
        if (got < 0)
            m_failed = true;
        return got;
    }
    auto* bytes = static_cast<uint8_t*>(data);
    return Account(bytes, m_deflated ? ReadDeflated(bytes, length) : ReadRaw(bytes, length));
}

void PackageEntryReader::ReadBoth(PackageEntryReader& first, void* firstData, size_t firstLength,
                                  int64_t& firstGiven, PackageEntryReader& second, void* secondData,
                                  size_t secondLength, int64_t& secondGiven)
{
    if (!first.Pairable(firstLength) || !second.Pairable(secondLength)) {
        firstGiven = first.Read(firstData, firstLength);
        secondGiven = second.Read(secondData, secondLength);
        return;
    }
    // Each entry's next raw bytes: a stored entry's straight into its output, a deflated
    // one's into its input once the last are used up.
    PackageEntryReader* readers[2] = {&first, &second};
    uint8_t* outputs[2] = {static_cast<uint8_t*>(firstData), static_cast<uint8_t*>(secondData)};
    const size_t lengths[2] = {firstLength, secondLength};
    uint8_t* raw[2] = {nullptr, nullptr};
    int64_t fetched[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
        PackageEntryReader& reader = *readers[i];
        if (!reader.m_deflated)
            raw[i] = outputs[i];
        else if (reader.m_inflate->avail_in == 0)
            raw[i] = reader.m_in.data();
        if (raw[i] != nullptr)
            fetched[i] = reader.Fetch(raw[i], reader.m_deflated ? reader.m_in.size() : lengths[i]);
    }
    Keys::DecipherBoth(first.m_keys, raw[0], static_cast<size_t>(std::max<int64_t>(fetched[0], 0)),
                       second.m_keys, raw[1],
                       static_cast<size_t>(std::max<int64_t>(fetched[1], 0)));
    int64_t given[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
        PackageEntryReader& reader = *readers[i];
        if (fetched[i] < 0 || !reader.m_deflated) {
            given[i] = reader.Account(outputs[i], fetched[i]);
            continue;
        }
        if (raw[i] != nullptr) {
            reader.m_inflate->next_in = raw[i];
            reader.m_inflate->avail_in = static_cast<uInt>(fetched[i]);
        }
        given[i] = reader.Account(outputs[i], reader.ReadDeflated(outputs[i], lengths[i]));
    }
    firstGiven = given[0];
    secondGiven = given[1];
}

// Whether a read of this entry may take part in a read of two.
bool PackageEntryReader::Pairable(size_t length) const
{
    return m_own && !m_failed && !m_ended && length > 0;
}

// The entry's next raw bytes, still enciphered. Asks for no byte past the entry's raw size:
// libzip checks a stored entry's raw bytes against its CRC when asked past their end.
int64_t PackageEntryReader::Fetch(uint8_t* data, size_t length)
{
    if (m_rawLeft == 0)
        return 0;
    const size_t asked = static_cast<size_t>(std::min<uint64_t>(length, m_rawLeft));
    const int64_t got = m_fetch(data, asked);
    if (got <= 0)
        return -1; // the package ends before the entry does
    m_rawLeft -= static_cast<uint64_t>(got);
    return got;
}

int64_t PackageEntryReader::ReadRaw(uint8_t* data, size_t length)
{
    const int64_t got = Fetch(data, length);
    if (got > 0)
        m_keys.Decipher(data, static_cast<size_t>(got));
    return got;
}

// Counts the plain bytes given into the CRC and checks it at the entry's end.
int64_t PackageEntryReader::Account(uint8_t* data, int64_t given)
{
    if (given < 0)
        return Fail();
    m_crc = static_cast<uint32_t>(crc32_z(m_crc, data, static_cast<size_t>(given)));
    if (given == 0) {
        m_ended = true;
        if (m_checkCrc && m_crc != m_expectedCrc)
            return Fail();
    }
    return given;
}

int64_t PackageEntryReader::ReadDeflated(uint8_t* data, size_t length)
{
    const uInt room = static_cast<uInt>(std::min<size_t>(length, 1u << 30));
    m_inflate->next_out = data;
    m_inflate->avail_out = room;
    while (m_inflate->avail_out > 0) {
        if (m_inflate->avail_in == 0 && m_rawLeft > 0) {
            const int64_t got = ReadRaw(m_in.data(), m_in.size());
            if (got < 0)
                return -1;
            m_inflate->next_in = m_in.data();
            m_inflate->avail_in = static_cast<uInt>(got);
        }
        const int status = inflate(m_inflate, Z_NO_FLUSH);
        if (status == Z_STREAM_END)
            break; // what follows the stream is not the entry's
        if (status != Z_OK && status != Z_BUF_ERROR)
            return -1;
        if (status == Z_BUF_ERROR && m_rawLeft == 0 && m_inflate->avail_in == 0)
            return -1; // the stream stops short of its end
    }
    return static_cast<int64_t>(room - m_inflate->avail_out);
}

int64_t PackageEntryReader::Fail()
{
    m_failed = true;
    return -1;
}
