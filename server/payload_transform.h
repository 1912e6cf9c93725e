#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Body transforms of the network-manager and transfer-manager endpoints.
//
// Network manager (text transform), both directions:
//     Base64( Blowfish-CBC( zero-padded( Base64( raw-deflate( UTF-8 XML ) ) ) ) )
// Transfer manager (byte transform), both directions:
//     Blowfish-CBC( zero-padded( body ) ), at most kMaxTransferBody bytes either side.
//
// The key is the ASCII of the first 16 characters of the session secret, the IV the fixed
// text "90246135"; both are what the server speaks. Each thread keeps its own cipher and
// compressor objects, reset for every message, so the functions may run on any number of
// threads at once.

using ByteVector = std::vector<std::uint8_t>;

// Largest plain or encrypted transfer-manager body.
inline constexpr std::size_t kMaxTransferBody = 102400;

// Largest text a network-manager reply may inflate to; a bigger one is refused rather than
// letting a hostile reply exhaust memory.
inline constexpr std::size_t kMaxInflatedReply = 64 * 1024 * 1024;

// Whether the session secret can key the transforms: at least 16 characters, the first 16
// ASCII and not NUL. Every transform with any other secret fails.
bool Util_IsPayloadKeySecret(std::u16string_view sessionSecret);

// Blowfish-CBC, 128-bit key from the session secret, fixed IV, zero padding to a multiple of
// 8 bytes (none when the length already is one). Empty result when the secret has fewer than
// 16 characters or holds a non-ASCII character among them, or the cipher fails.
std::optional<ByteVector> BlowfishCbcEncrypt(std::u16string_view sessionSecret,
                                             std::span<const std::uint8_t> plain);
// The inverse; the padding stays on (callers know their lengths). A cipher text whose length is
// not a multiple of 8 is refused.
std::optional<ByteVector> BlowfishCbcDecrypt(std::u16string_view sessionSecret,
                                             std::span<const std::uint8_t> cipher);

// Raw deflate (RFC 1951, no zlib or gzip wrapper), zlib's default level.
std::optional<ByteVector> RawDeflate(std::span<const std::uint8_t> plain);
// Raw inflate; refuses a stream that is truncated, corrupt, followed by junk, or that would
// inflate to more than maxOutput bytes.
std::optional<ByteVector> RawInflate(std::span<const std::uint8_t> compressed,
                                     std::size_t maxOutput = kMaxInflatedReply);

// Base64 text of the raw-deflated bytes; empty result for empty input or on failure.
std::optional<std::string> Util_CompressString(std::string_view utf8);
// Base64 -> inflate -> UTF-8 -> text. On failure the text becomes empty and false is returned.
bool Util_DecompressString(std::u16string& text);

// Network-manager request body: the ASCII wire text. Empty result for empty input or failure.
std::optional<std::string> Util_EncryptStringPayload(std::u16string_view sessionSecret,
                                                     std::string_view plainUtf8);
// Network-manager reply body: the wire text in, the reply XML out. On failure the text becomes
// empty and 0 is returned.
int Util_DecryptStringPayload(std::u16string_view sessionSecret, std::u16string& text);
// The same on the bytes as they came off the wire.
std::optional<std::u16string> DecryptStringPayloadBytes(std::u16string_view sessionSecret,
                                                        std::string_view wireText);

// Transfer-manager request body. Refuses a plain body or a result of more than 102400 bytes.
std::optional<ByteVector> Util_EncryptPayload(std::u16string_view sessionSecret,
                                              std::span<const std::uint8_t> plain);
// Transfer-manager reply body; the zero padding stays (the body framing states the lengths).
std::optional<ByteVector> Util_DecryptPayload(std::u16string_view sessionSecret,
                                              std::span<const std::uint8_t> cipher);
// The length of a transfer-manager body's cipher text, or nothing when either side would be
// more than 102400 bytes.
std::optional<std::size_t> Util_EncryptedPayloadLength(std::size_t plainLength);
// Util_EncryptPayload's cipher text appended to out (a request's head, reused between
// requests); false, with out as it was, where Util_EncryptPayload gives nothing.
bool Util_AppendEncryptedPayload(std::u16string_view sessionSecret,
                                 std::span<const std::uint8_t> plain, std::string& out);
// The Blowfish key the session secret gives (its first 16 characters' ASCII), or nothing
// where every transform fails; with PayloadIv, what enciphers a body outside these functions.
std::optional<std::array<std::uint8_t, 16>> PayloadKeyOf(std::u16string_view sessionSecret);
// The fixed IV every message starts from.
const std::uint8_t (&PayloadIv())[8];
// Util_DecryptPayload over the bytes themselves; false (bytes undefined) where it gives nothing.
bool Util_DecryptPayloadInPlace(std::u16string_view sessionSecret, ByteVector& bytes);

// UTF-8 bytes up to the first zero byte (or the end) as text; empty input gives empty text.
std::u16string Util_Utf8ToString(std::string_view utf8);
