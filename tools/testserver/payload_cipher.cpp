// OpenSSL's own Blowfish key schedule is only reachable through its older interface.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "tools/testserver/payload_cipher.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <memory>
#include <mutex>

#include <openssl/blowfish.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <zlib.h>

namespace testserver
{
namespace
{

constexpr size_t kKeyLength = 16;

// Blowfish lives in the legacy provider; a private library context keeps that choice away
// from whatever else in the process uses OpenSSL.
struct LegacyCipher {
    OSSL_LIB_CTX* context = nullptr;
    OSSL_PROVIDER* legacy = nullptr;
    OSSL_PROVIDER* standard = nullptr;
    EVP_CIPHER* cipher = nullptr;

    LegacyCipher()
    {
        context = OSSL_LIB_CTX_new();
        if (context == nullptr)
            return;
        legacy = OSSL_PROVIDER_load(context, "legacy");
        standard = OSSL_PROVIDER_load(context, "default");
        cipher = EVP_CIPHER_fetch(context, "BF-CBC", nullptr);
    }
    ~LegacyCipher()
    {
        EVP_CIPHER_free(cipher);
        if (legacy != nullptr)
            OSSL_PROVIDER_unload(legacy);
        if (standard != nullptr)
            OSSL_PROVIDER_unload(standard);
        OSSL_LIB_CTX_free(context);
    }
    LegacyCipher(const LegacyCipher&) = delete;
    LegacyCipher& operator=(const LegacyCipher&) = delete;
};

const EVP_CIPHER* BlowfishCbc()
{
    // Never destroyed: worker threads free their keyed contexts at exit, which calls into the
    // provider.
    static const LegacyCipher* const instance = new LegacyCipher;
    return instance->cipher;
}

struct CipherContextFree {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};

using Context = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

// One keyed enciphering context per thread: setting a Blowfish key up costs about as much as
// enciphering 4 KB, and a connection's requests all use the same session key. Deciphering runs
// its own rounds (below).
EVP_CIPHER_CTX* EncipherContext(std::string_view key)
{
    thread_local Context context;
    thread_local std::string keyed;
    const EVP_CIPHER* cipher = BlowfishCbc();
    if (cipher == nullptr)
        return nullptr;
    if (!context)
        context.reset(EVP_CIPHER_CTX_new());
    if (!context)
        return nullptr;
    const auto* iv = reinterpret_cast<const unsigned char*>(kPayloadIv.data());
    bool ready;
    if (!keyed.empty() && keyed == key) {
        ready = EVP_CipherInit_ex2(context.get(), nullptr, nullptr, iv, 1, nullptr) == 1;
    } else {
        keyed.clear();
        // The key length must be set before the key: Blowfish defaults to another length.
        ready = EVP_CipherInit_ex2(context.get(), cipher, nullptr, nullptr, 1, nullptr) == 1 &&
                EVP_CIPHER_CTX_set_key_length(context.get(), static_cast<int>(kKeyLength)) == 1 &&
                EVP_CipherInit_ex2(context.get(), nullptr,
                                   reinterpret_cast<const unsigned char*>(key.data()), iv, 1,
                                   nullptr) == 1;
    }
    ready = ready && EVP_CIPHER_CTX_set_padding(context.get(), 0) == 1;
    if (ready)
        keyed.assign(key);
    else
        keyed.clear();
    return ready ? context.get() : nullptr;
}

uint32_t ReadBigEndian(const unsigned char* bytes)
{
    return static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
           static_cast<uint32_t>(bytes[2]) << 8 | static_cast<uint32_t>(bytes[3]);
}

void WriteBigEndian(unsigned char* bytes, uint32_t value)
{
    bytes[0] = static_cast<unsigned char>(value >> 24);
    bytes[1] = static_cast<unsigned char>(value >> 16);
    bytes[2] = static_cast<unsigned char>(value >> 8);
    bytes[3] = static_cast<unsigned char>(value);
}

// The keyed schedule of the thread's last deciphering key (OpenSSL's key schedule).
const BF_KEY& DecipherSchedule(std::string_view key)
{
    thread_local BF_KEY schedule;
    thread_local std::string scheduled;
    if (scheduled != key) {
        BF_set_key(&schedule, static_cast<int>(key.size()),
                   reinterpret_cast<const unsigned char*>(key.data()));
        scheduled.assign(key);
    }
    return schedule;
}

constexpr size_t kLanes = 4;

uint32_t Round(const BF_LONG* s, uint32_t x)
{
    return ((s[x >> 24] + s[256 + ((x >> 16) & 0xff)]) ^ s[512 + ((x >> 8) & 0xff)]) +
           s[768 + (x & 0xff)];
}

// Blowfish's rounds backwards over four blocks at once. A block's sixteen rounds each wait on
// four table lookups of the round before; CBC deciphering has every block's input at hand, so
// four blocks interleaved keep the processor busy: about two and a half times OpenSSL's speed,
// which leaves the cores to the client in the benchmarks. The lanes are plain locals so that
// they stay in registers.
void DecipherLanes(const BF_KEY& schedule, uint32_t (&left)[kLanes], uint32_t (&right)[kLanes])
{
    const BF_LONG* p = schedule.P;
    const BF_LONG* s = schedule.S;
    uint32_t l0 = left[0] ^ p[17];
    uint32_t l1 = left[1] ^ p[17];
    uint32_t l2 = left[2] ^ p[17];
    uint32_t l3 = left[3] ^ p[17];
    uint32_t r0 = right[0];
    uint32_t r1 = right[1];
    uint32_t r2 = right[2];
    uint32_t r3 = right[3];
    for (int round = 16; round >= 2; round -= 2) {
        r0 ^= Round(s, l0) ^ p[round];
        r1 ^= Round(s, l1) ^ p[round];
        r2 ^= Round(s, l2) ^ p[round];
        r3 ^= Round(s, l3) ^ p[round];
        l0 ^= Round(s, r0) ^ p[round - 1];
        l1 ^= Round(s, r1) ^ p[round - 1];
        l2 ^= Round(s, r2) ^ p[round - 1];
        l3 ^= Round(s, r3) ^ p[round - 1];
    }
    left[0] = r0 ^ p[0];
    left[1] = r1 ^ p[0];
    left[2] = r2 ^ p[0];
    left[3] = r3 ^ p[0];
    right[0] = l0;
    right[1] = l1;
    right[2] = l2;
    right[3] = l3;
}

// CBC deciphering of whole blocks; `out` may be `in`. Every ciphertext block a group needs is
// read before the group writes.
void DecipherCbc(std::string_view key, const unsigned char* in, size_t size, unsigned char* out)
{
    const BF_KEY& schedule = DecipherSchedule(key);
    const auto* iv = reinterpret_cast<const unsigned char*>(kPayloadIv.data());
    uint32_t chainLeft = ReadBigEndian(iv);
    uint32_t chainRight = ReadBigEndian(iv + 4);
    size_t at = 0;
    while (at < size) {
        const size_t lanes = std::min(kLanes, (size - at) / 8);
        uint32_t left[kLanes] = {};
        uint32_t right[kLanes] = {};
        for (size_t lane = 0; lane < lanes; ++lane) {
            left[lane] = ReadBigEndian(in + at + 8 * lane);
            right[lane] = ReadBigEndian(in + at + 8 * lane + 4);
        }
        const uint32_t cipherLeft[kLanes] = {left[0], left[1], left[2], left[3]};
        const uint32_t cipherRight[kLanes] = {right[0], right[1], right[2], right[3]};
        DecipherLanes(schedule, left, right);
        for (size_t lane = 0; lane < lanes; ++lane) {
            WriteBigEndian(out + at + 8 * lane, left[lane] ^ chainLeft);
            WriteBigEndian(out + at + 8 * lane + 4, right[lane] ^ chainRight);
            chainLeft = cipherLeft[lane];
            chainRight = cipherRight[lane];
        }
        at += 8 * lanes;
    }
}

// Runs the cipher over whole blocks; `out` may be `in` (the cipher then works in place).
bool RunBlowfish(std::string_view secret, const char* in, size_t size, char* out, bool encrypt)
{
    if (secret.size() < kKeyLength || size % 8 != 0 || size > INT_MAX)
        return false;
    if (!encrypt) {
        DecipherCbc(secret.substr(0, kKeyLength), reinterpret_cast<const unsigned char*>(in), size,
                    reinterpret_cast<unsigned char*>(out));
        return true;
    }
    EVP_CIPHER_CTX* context = EncipherContext(secret.substr(0, kKeyLength));
    if (context == nullptr)
        return false;
    auto* bytesOut = reinterpret_cast<unsigned char*>(out);
    int written = 0;
    int finalWritten = 0;
    // Without padding and on whole blocks nothing is held back: the output is as long as the
    // input.
    return (size == 0 ||
            EVP_CipherUpdate(context, bytesOut, &written,
                             reinterpret_cast<const unsigned char*>(in),
                             static_cast<int>(size)) == 1) &&
           EVP_CipherFinal_ex(context, bytesOut + written, &finalWritten) == 1 &&
           static_cast<size_t>(written) + static_cast<size_t>(finalWritten) == size;
}

int Base64Value(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

} // namespace

std::string Base64Encode(std::string_view bytes)
{
    std::string text;
    AppendBase64(text, bytes);
    return text;
}

void AppendBase64(std::string& out, std::string_view bytes)
{
    const size_t start = out.size();
    // EVP_EncodeBlock also writes a closing zero.
    out.resize(start + 4 * ((bytes.size() + 2) / 3) + 1);
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + start),
                                       reinterpret_cast<const unsigned char*>(bytes.data()),
                                       static_cast<int>(bytes.size()));
    out.resize(start + static_cast<size_t>(length));
}

std::optional<std::string> Base64Decode(std::string_view text)
{
    if (text.size() % 4 != 0)
        return std::nullopt;
    std::string bytes;
    bytes.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int values[4];
        int padding = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text[i + k];
            if (c == '=' && last && k >= 2) {
                values[k] = 0;
                ++padding;
                continue;
            }
            if (padding > 0)
                return std::nullopt; // data after padding
            values[k] = Base64Value(c);
            if (values[k] < 0)
                return std::nullopt;
        }
        const unsigned group = (unsigned(values[0]) << 18) | (unsigned(values[1]) << 12) |
                               (unsigned(values[2]) << 6) | unsigned(values[3]);
        bytes.push_back(static_cast<char>((group >> 16) & 0xFF));
        if (padding < 2)
            bytes.push_back(static_cast<char>((group >> 8) & 0xFF));
        if (padding < 1)
            bytes.push_back(static_cast<char>(group & 0xFF));
    }
    return bytes;
}

namespace
{

// One deflate stream per thread, reset for each body: setting one up allocates and clears
// some 260 KB, more work than deflating a typical reply.
class ThreadDeflate
{
  public:
    ThreadDeflate()
    {
        ready_ = deflateInit2(&stream_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8,
                              Z_DEFAULT_STRATEGY) == Z_OK;
    }
    ~ThreadDeflate()
    {
        if (ready_)
            deflateEnd(&stream_);
    }
    ThreadDeflate(const ThreadDeflate&) = delete;
    ThreadDeflate& operator=(const ThreadDeflate&) = delete;

    // The stream, reset; null when it could not be set up.
    z_stream* Fresh() { return ready_ && deflateReset(&stream_) == Z_OK ? &stream_ : nullptr; }

  private:
    z_stream stream_{};
    bool ready_ = false;
};

} // namespace

std::optional<std::string> RawDeflate(std::string_view bytes)
{
    thread_local ThreadDeflate deflater;
    z_stream* stream = deflater.Fresh();
    if (stream == nullptr)
        return std::nullopt;
    std::string output(deflateBound(stream, bytes.size()), '\0');
    stream->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream->avail_in = static_cast<uInt>(bytes.size());
    stream->next_out = reinterpret_cast<Bytef*>(output.data());
    stream->avail_out = static_cast<uInt>(output.size());
    const int status = deflate(stream, Z_FINISH);
    if (status != Z_STREAM_END)
        return std::nullopt;
    output.resize(stream->total_out);
    return output;
}

std::optional<std::string> RawInflate(std::string_view bytes, size_t maxOutput)
{
    z_stream stream{};
    if (inflateInit2(&stream, -15) != Z_OK)
        return std::nullopt;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    std::string output;
    char chunk[16384];
    int status = Z_OK;
    while (status == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(chunk);
        stream.avail_out = sizeof(chunk);
        status = inflate(&stream, Z_NO_FLUSH);
        if (status != Z_OK && status != Z_STREAM_END)
            break;
        output.append(chunk, sizeof(chunk) - stream.avail_out);
        if (output.size() > maxOutput) {
            status = Z_MEM_ERROR;
            break;
        }
        if (status == Z_OK && stream.avail_in == 0 && stream.avail_out != 0) {
            status = Z_DATA_ERROR; // input ended before the final block
            break;
        }
    }
    inflateEnd(&stream);
    if (status != Z_STREAM_END)
        return std::nullopt;
    return output;
}

bool BlowfishEncryptInPlace(std::string_view secret, std::string& text)
{
    text.resize((text.size() + 7) / 8 * 8, '\0');
    return RunBlowfish(secret, text.data(), text.size(), text.data(), true);
}

std::optional<std::string> BlowfishEncrypt(std::string_view secret, std::string_view plain)
{
    std::string text;
    text.reserve((plain.size() + 7) / 8 * 8);
    text.assign(plain);
    if (!BlowfishEncryptInPlace(secret, text))
        return std::nullopt;
    return text;
}

std::optional<std::string> BlowfishDecrypt(std::string_view secret, std::string_view cipher)
{
    std::string plain(cipher.size(), '\0');
    if (!RunBlowfish(secret, cipher.data(), cipher.size(), plain.data(), false))
        return std::nullopt;
    return plain;
}

bool BlowfishDecryptInPlace(std::string_view secret, std::string& text)
{
    return RunBlowfish(secret, text.data(), text.size(), text.data(), false);
}

std::optional<std::string> EncodeTextBody(std::string_view secret, std::string_view xml)
{
    if (xml.empty())
        return std::nullopt;
    const auto compressed = RawDeflate(xml);
    if (!compressed)
        return std::nullopt;
    const auto encrypted = BlowfishEncrypt(secret, Base64Encode(*compressed));
    if (!encrypted)
        return std::nullopt;
    return Base64Encode(*encrypted);
}

std::optional<std::string> DecodeTextBody(std::string_view secret, std::string_view wire)
{
    const auto encrypted = Base64Decode(wire);
    if (!encrypted)
        return std::nullopt;
    auto plain = BlowfishDecrypt(secret, *encrypted);
    if (!plain)
        return std::nullopt;
    // The inner text is Base64, so the zero padding is all that can follow it.
    const size_t end = plain->find('\0');
    if (end != std::string::npos)
        plain->resize(end);
    const auto compressed = Base64Decode(*plain);
    if (!compressed)
        return std::nullopt;
    return RawInflate(*compressed);
}

} // namespace testserver
