#pragma once

#include <optional>
#include <string>
#include <string_view>

// The body transforms of the backup protocol, the server's side of them: raw deflate, standard
// Base64 and Blowfish-CBC with zero padding and the protocol's fixed IV. Kept apart from the
// client's code on purpose, so that a mistake on one side shows up as a failed exchange; only
// the interleaved Blowfish rounds are shared (foundation/blowfish_cbc.h, held to OpenSSL's
// bytes by its tests), and enciphering here stays OpenSSL's.
namespace testserver
{

// Bytes of the fixed initialisation vector used in both directions.
inline constexpr std::string_view kPayloadIv = "90246135";

// Standard Base64 with "=" padding and no line breaks.
std::string Base64Encode(std::string_view bytes);
// The same text appended to `out`.
void AppendBase64(std::string& out, std::string_view bytes);
// Strict: the length must be a multiple of 4 and only the standard alphabet may appear.
std::optional<std::string> Base64Decode(std::string_view text);

// Raw deflate (no zlib or gzip wrapper) and its inverse; inflating stops at maxOutput bytes.
std::optional<std::string> RawDeflate(std::string_view bytes);
std::optional<std::string> RawInflate(std::string_view bytes, size_t maxOutput = 64u << 20);

// Blowfish-CBC keyed by the first 16 characters of the session secret. Encrypt pads the input
// with zero bytes to a multiple of 8; Decrypt needs a multiple of 8 and keeps the padding.
// Both fail for a secret shorter than 16 characters.
std::optional<std::string> BlowfishEncrypt(std::string_view secret, std::string_view plain);
// The same, on the text's own bytes: it is zero-padded and enciphered where it lies.
bool BlowfishEncryptInPlace(std::string_view secret, std::string& text);
std::optional<std::string> BlowfishDecrypt(std::string_view secret, std::string_view cipher);
// Deciphers the text where it lies (its length must be a multiple of 8); false on failure.
bool BlowfishDecryptInPlace(std::string_view secret, std::string& text);

// Network-manager bodies: Base64(BF(zero-padded(Base64(deflate(xml))))).
std::optional<std::string> EncodeTextBody(std::string_view secret, std::string_view xml);
std::optional<std::string> DecodeTextBody(std::string_view secret, std::string_view wire);

} // namespace testserver
