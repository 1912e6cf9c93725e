#include "tools/testserver/payload_cipher.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include <openssl/evp.h>
#include <openssl/provider.h>
#include <zlib.h>

#include "foundation/blowfish_cbc.h"

namespace testserver
{
namespace
{

constexpr size_t kKeyLength = 16;
constexpr uint8_t kIv[BlowfishCbc::kBlockLength] = {'9', '0', '2', '4', '6', '1', '3', '5'};
static_assert(kPayloadIv.size() == sizeof(kIv));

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
// the shared interleaved rounds (below).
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

// Runs the cipher over whole blocks; `out` may be `in` (the cipher then works in place).
bool RunBlowfish(std::string_view secret, const char* in, size_t size, char* out, bool encrypt)
{
    if (secret.size() < kKeyLength || size % 8 != 0 || size > INT_MAX)
        return false;
    if (!encrypt) {
        // Deciphering has every block's input at hand and runs eight blocks interleaved (about
        // three times OpenSSL's speed), which leaves the cores to the client in the
        // benchmarks.
        const auto* key = reinterpret_cast<const uint8_t*>(secret.data());
        ThreadBlowfishCbc(std::span<const uint8_t, kKeyLength>(key, kKeyLength))
            .Decipher(kIv, reinterpret_cast<const uint8_t*>(in), size,
                      reinterpret_cast<uint8_t*>(out));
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
