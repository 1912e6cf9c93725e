#include "server/payload_transform.h"

#include <array>
#include <cstring>
#include <memory>

#include <openssl/evp.h>
#include <openssl/provider.h>
#include <zlib.h>

#include "foundation/base64.h"
#include "foundation/blowfish_cbc.h"
#include "foundation/kept_zlib_stream.h"
#include "platform/utf16.h"
#include "server/protocol_values.h"

namespace
{

constexpr std::size_t kKeyLength = 16;
constexpr std::size_t kBlockLength = 8;
// Fixed by the server: every message in both directions uses it.
constexpr unsigned char kIv[kBlockLength] = {'9', '0', '2', '4', '6', '1', '3', '5'};

// Blowfish lives in OpenSSL's legacy provider. It is loaded into a private library context so
// the process-wide default configuration stays untouched. Built once; an OSSL_LIB_CTX and a
// fetched cipher may be shared between threads.
class BlowfishProvider
{
  public:
    BlowfishProvider()
    {
        ctx_ = OSSL_LIB_CTX_new();
        if (ctx_ == nullptr)
            return;
        legacy_ = OSSL_PROVIDER_load(ctx_, "legacy");
        default_ = OSSL_PROVIDER_load(ctx_, "default");
        if (legacy_ != nullptr && default_ != nullptr)
            cipher_ = EVP_CIPHER_fetch(ctx_, "BF-CBC", nullptr);
    }
    ~BlowfishProvider()
    {
        EVP_CIPHER_free(cipher_);
        if (default_ != nullptr)
            OSSL_PROVIDER_unload(default_);
        if (legacy_ != nullptr)
            OSSL_PROVIDER_unload(legacy_);
        OSSL_LIB_CTX_free(ctx_);
    }
    BlowfishProvider(const BlowfishProvider&) = delete;
    BlowfishProvider& operator=(const BlowfishProvider&) = delete;

    const EVP_CIPHER* Cipher() const { return cipher_; }

    static const BlowfishProvider& Instance()
    {
        // Never destroyed: a thread's keyed context may be freed at its exit after static
        // destruction has begun, and freeing it calls into the provider.
        static const BlowfishProvider* const instance = new BlowfishProvider;
        return *instance;
    }

  private:
    OSSL_LIB_CTX* ctx_ = nullptr;
    OSSL_PROVIDER* legacy_ = nullptr;
    OSSL_PROVIDER* default_ = nullptr;
    EVP_CIPHER* cipher_ = nullptr;
};

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// The ASCII bytes of the first 16 characters of the secret; nothing when it is shorter or one
// of them is not ASCII (the key would not be the one the server derives).
std::optional<std::array<unsigned char, kKeyLength>> KeyFromSecret(std::u16string_view secret)
{
    if (secret.size() < kKeyLength)
        return std::nullopt;
    std::array<unsigned char, kKeyLength> key{};
    for (std::size_t i = 0; i < kKeyLength; ++i) {
        if (secret[i] == 0 || secret[i] > 0x7F)
            return std::nullopt;
        key[i] = static_cast<unsigned char>(secret[i]);
    }
    return key;
}

using Key = std::array<unsigned char, kKeyLength>;

// A cipher context keyed once for a thread and a direction. Blowfish's key schedule costs as
// much as enciphering about 4 KB, so a session's messages reuse it and only reset the IV.
struct KeyedContext {
    CipherCtx ctx;
    Key key{};
    bool keyed = false;
};

EVP_CIPHER_CTX* ContextFor(const Key& key, bool encrypt)
{
    thread_local KeyedContext contexts[2];
    KeyedContext& slot = contexts[encrypt ? 1 : 0];
    const EVP_CIPHER* cipher = BlowfishProvider::Instance().Cipher();
    if (cipher == nullptr)
        return nullptr;
    if (!slot.ctx) {
        slot.ctx.reset(EVP_CIPHER_CTX_new());
        if (!slot.ctx)
            return nullptr;
    }
    const int enc = encrypt ? 1 : 0;
    EVP_CIPHER_CTX* ctx = slot.ctx.get();
    bool ready;
    if (slot.keyed && slot.key == key) {
        ready = EVP_CipherInit_ex2(ctx, nullptr, nullptr, kIv, enc, nullptr) == 1;
    } else {
        slot.keyed = false;
        // Blowfish takes variable keys: the length must be set before the key is.
        ready = EVP_CipherInit_ex2(ctx, cipher, nullptr, nullptr, enc, nullptr) == 1 &&
                EVP_CIPHER_CTX_set_key_length(ctx, static_cast<int>(kKeyLength)) == 1 &&
                EVP_CipherInit_ex2(ctx, nullptr, key.data(), kIv, enc, nullptr) == 1;
    }
    // Zero padding is ours; the cipher itself runs without padding.
    ready = ready && EVP_CIPHER_CTX_set_padding(ctx, 0) == 1;
    slot.keyed = ready;
    if (ready)
        slot.key = key;
    return ready ? ctx : nullptr;
}

// The cipher text's length for a plain text of the given length: zero-padded to whole blocks.
std::size_t CipherLength(std::size_t plainLength)
{
    return (plainLength + kBlockLength - 1) / kBlockLength * kBlockLength;
}

// Runs the cipher over input into out, which has room for CipherLength(input.size()) bytes;
// out may be input itself (whole blocks only then). The bytes written, or nothing.
std::optional<std::size_t> RunBlowfishInto(std::u16string_view secret,
                                           std::span<const std::uint8_t> input, std::uint8_t* out,
                                           bool encrypt)
{
    const auto key = KeyFromSecret(secret);
    if (!key)
        return std::nullopt;
    if (!encrypt && input.size() % kBlockLength != 0)
        return std::nullopt;
    if (input.size() > static_cast<std::size_t>(INT32_MAX) - kBlockLength)
        return std::nullopt;
    if (!encrypt) {
        // CBC deciphering has every block's input at hand: four blocks interleaved run at
        // about two and a half times OpenSSL's speed.
        ThreadBlowfishCbc(*key).Decipher(kIv, input.data(), input.size(), out);
        return input.size();
    }
    EVP_CIPHER_CTX* ctx = ContextFor(*key, encrypt);
    if (ctx == nullptr)
        return std::nullopt;

    // Whole blocks straight from the input; a last partial one zero-padded on the side.
    const std::size_t whole = input.size() - input.size() % kBlockLength;
    unsigned char last[kBlockLength] = {};
    if (whole != input.size())
        std::memcpy(last, input.data() + whole, input.size() - whole);
    int written = 0;
    int more = 0;
    int tail = 0;
    // Without padding the final call writes nothing: it gets a block of room all the same.
    unsigned char rest[kBlockLength];
    if ((whole != 0 &&
         EVP_CipherUpdate(ctx, out, &written, input.data(), static_cast<int>(whole)) != 1) ||
        (whole != input.size() &&
         EVP_CipherUpdate(ctx, out + written, &more, last, kBlockLength) != 1) ||
        EVP_CipherFinal_ex(ctx, rest, &tail) != 1 || tail != 0)
        return std::nullopt; // the next message's IV reset drops what this one left
    return static_cast<std::size_t>(written) + static_cast<std::size_t>(more);
}

std::optional<ByteVector> RunBlowfish(std::u16string_view secret,
                                      std::span<const std::uint8_t> input, bool encrypt)
{
    ByteVector out(CipherLength(input.size()));
    const auto written = RunBlowfishInto(secret, input, out.data(), encrypt);
    if (!written)
        return std::nullopt;
    out.resize(*written);
    return out;
}

std::span<const std::uint8_t> AsBytes(std::string_view text)
{
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string_view AsText(const ByteVector& bytes)
{
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

} // namespace

bool Util_IsPayloadKeySecret(std::u16string_view sessionSecret)
{
    return KeyFromSecret(sessionSecret).has_value();
}

std::optional<std::array<std::uint8_t, 16>> PayloadKeyOf(std::u16string_view sessionSecret)
{
    return KeyFromSecret(sessionSecret);
}

const std::uint8_t (&PayloadIv())[8]
{
    return kIv;
}

std::optional<ByteVector> BlowfishCbcEncrypt(std::u16string_view sessionSecret,
                                             std::span<const std::uint8_t> plain)
{
    return RunBlowfish(sessionSecret, plain, true);
}

std::optional<ByteVector> BlowfishCbcDecrypt(std::u16string_view sessionSecret,
                                             std::span<const std::uint8_t> cipher)
{
    return RunBlowfish(sessionSecret, cipher, false);
}

namespace
{

// One raw deflate and one raw inflate stream per thread, reset for every message.
thread_local KeptDeflateStream t_deflater(Z_DEFAULT_COMPRESSION, -MAX_WBITS, 8);
thread_local KeptInflateStream t_inflater(-MAX_WBITS);

} // namespace

std::optional<ByteVector> RawDeflate(std::span<const std::uint8_t> plain)
{
    if (plain.size() > UINT32_MAX / 2)
        return std::nullopt;
    z_stream* stream = t_deflater.Fresh();
    if (stream == nullptr)
        return std::nullopt;
    ByteVector out(deflateBound(stream, static_cast<uLong>(plain.size())));
    stream->next_in = const_cast<Bytef*>(plain.data());
    stream->avail_in = static_cast<uInt>(plain.size());
    stream->next_out = out.data();
    stream->avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(stream, Z_FINISH);
    const std::size_t produced = stream->total_out;
    // Nothing of this message may stay reachable from the kept stream.
    stream->next_in = nullptr;
    stream->avail_in = 0;
    stream->next_out = nullptr;
    stream->avail_out = 0;
    if (rc != Z_STREAM_END)
        return std::nullopt;
    out.resize(produced);
    return out;
}

std::optional<ByteVector> RawInflate(std::span<const std::uint8_t> compressed,
                                     std::size_t maxOutput)
{
    if (compressed.size() > UINT32_MAX)
        return std::nullopt;
    z_stream* stream = t_inflater.Fresh();
    if (stream == nullptr)
        return std::nullopt;
    stream->next_in = const_cast<Bytef*>(compressed.data());
    stream->avail_in = static_cast<uInt>(compressed.size());

    ByteVector out;
    std::uint8_t chunk[16384];
    int rc = Z_OK;
    while (rc == Z_OK) {
        stream->next_out = chunk;
        stream->avail_out = sizeof(chunk);
        rc = inflate(stream, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END)
            break;
        const std::size_t got = sizeof(chunk) - stream->avail_out;
        if (out.size() + got > maxOutput) {
            rc = Z_MEM_ERROR;
            break;
        }
        out.insert(out.end(), chunk, chunk + got);
        // No progress with input left means a truncated stream.
        if (rc == Z_OK && got == 0 && stream->avail_in == 0) {
            rc = Z_BUF_ERROR;
            break;
        }
    }
    const bool trailingJunk = stream->avail_in != 0;
    stream->next_in = nullptr;
    stream->avail_in = 0;
    stream->next_out = nullptr;
    stream->avail_out = 0;
    if (rc != Z_STREAM_END || trailingJunk)
        return std::nullopt;
    return out;
}

std::optional<std::string> Util_CompressString(std::string_view utf8)
{
    if (utf8.empty())
        return std::nullopt;
    const auto compressed = RawDeflate(AsBytes(utf8));
    if (!compressed)
        return std::nullopt;
    std::string text;
    if (Util_Base64EncodeUtf8(compressed->data(), compressed->size(), text) == 0)
        return std::nullopt;
    return text;
}

bool Util_DecompressString(std::u16string& text)
{
    const auto compressed = DecodeBase64Strict(std::u16string_view(text));
    text.clear();
    if (!compressed)
        return false;
    const auto plain = RawInflate(*compressed);
    if (!plain)
        return false;
    text = Util_Utf8ToString(AsText(*plain));
    return true;
}

std::optional<std::string> Util_EncryptStringPayload(std::u16string_view sessionSecret,
                                                     std::string_view plainUtf8)
{
    if (plainUtf8.empty())
        return std::nullopt;
    const auto compressedText = Util_CompressString(plainUtf8);
    if (!compressedText)
        return std::nullopt;
    const auto cipher = BlowfishCbcEncrypt(sessionSecret, AsBytes(*compressedText));
    if (!cipher)
        return std::nullopt;
    std::string text;
    if (Util_Base64EncodeUtf8(cipher->data(), cipher->size(), text) == 0)
        return std::nullopt;
    return text;
}

std::optional<std::u16string> DecryptStringPayloadBytes(std::u16string_view sessionSecret,
                                                        std::string_view wireText)
{
    const auto cipher = DecodeBase64Strict(wireText);
    if (!cipher)
        return std::nullopt;
    const auto plain = BlowfishCbcDecrypt(sessionSecret, *cipher);
    if (!plain)
        return std::nullopt;
    // The zero padding ends the text.
    std::string_view compressedText = AsText(*plain);
    compressedText = compressedText.substr(0, compressedText.find('\0'));
    std::u16string text(compressedText.begin(), compressedText.end());
    if (!Util_DecompressString(text))
        return std::nullopt;
    return text;
}

int Util_DecryptStringPayload(std::u16string_view sessionSecret, std::u16string& text)
{
    // Wire text is ASCII; anything wider cannot be a valid body.
    std::string wire;
    wire.reserve(text.size());
    for (char16_t c : text) {
        if (c > 0x7F) {
            text.clear();
            return 0;
        }
        wire.push_back(static_cast<char>(c));
    }
    auto decoded = DecryptStringPayloadBytes(sessionSecret, wire);
    if (!decoded) {
        text.clear();
        return 0;
    }
    text = std::move(*decoded);
    return 1;
}

std::optional<ByteVector> Util_EncryptPayload(std::u16string_view sessionSecret,
                                              std::span<const std::uint8_t> plain)
{
    if (!Util_EncryptedPayloadLength(plain.size()))
        return std::nullopt;
    return BlowfishCbcEncrypt(sessionSecret, plain);
}

std::optional<std::size_t> Util_EncryptedPayloadLength(std::size_t plainLength)
{
    if (plainLength > kMaxTransferBody || CipherLength(plainLength) > kMaxTransferBody)
        return std::nullopt;
    return CipherLength(plainLength);
}

bool Util_AppendEncryptedPayload(std::u16string_view sessionSecret,
                                 std::span<const std::uint8_t> plain, std::string& out)
{
    const auto length = Util_EncryptedPayloadLength(plain.size());
    if (!length)
        return false;
    const std::size_t at = out.size();
    out.resize(at + *length);
    const auto written = RunBlowfishInto(sessionSecret, plain,
                                         reinterpret_cast<std::uint8_t*>(out.data() + at), true);
    if (!written || *written != *length) {
        out.resize(at);
        return false;
    }
    return true;
}

std::optional<ByteVector> Util_DecryptPayload(std::u16string_view sessionSecret,
                                              std::span<const std::uint8_t> cipher)
{
    if (cipher.size() > kMaxTransferBody)
        return std::nullopt;
    return BlowfishCbcDecrypt(sessionSecret, cipher);
}

bool Util_DecryptPayloadInPlace(std::u16string_view sessionSecret, ByteVector& bytes)
{
    if (bytes.size() > kMaxTransferBody)
        return false;
    return RunBlowfishInto(sessionSecret, bytes, bytes.data(), false).has_value();
}

std::u16string Util_Utf8ToString(std::string_view utf8)
{
    utf8 = utf8.substr(0, utf8.find('\0'));
    if (utf8.empty())
        return {};
    return velmo::platform::ToUtf16(utf8);
}
