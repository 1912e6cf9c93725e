#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks). The coders return these
// result codes; the values are those of E_POINTER, E_UNEXPECTED and the "insufficient buffer"
// result, all negative.
inline constexpr int32_t kBase64Ok = 0;
inline constexpr int32_t kBase64BadPointer = static_cast<int32_t>(0x80004003u);
inline constexpr int32_t kBase64BadInput = static_cast<int32_t>(0x8000FFFFu);
inline constexpr int32_t kBase64BufferTooSmall = static_cast<int32_t>(0x8007007Au);

// Characters of the Base64 of n bytes: 4 x ceil(n / 3).
size_t Util_Base64EncodedLength(size_t byteCount);
// Bytes that decoding charCount characters can give at most: 3 x ceil(charCount / 4).
size_t Util_Base64DecodedCapacity(size_t charCount);

// Writes the Base64 of the bytes into out, not terminated. *length holds out's capacity on
// entry and the characters written on return. kBase64BadPointer when out, length or (with a
// count) bytes is null; kBase64BufferTooSmall (nothing written) when the capacity is below
// Util_Base64EncodedLength(count).
int32_t Util_Base64Encode(char* out, size_t* length, const uint8_t* bytes, size_t count);

// Decodes groups of four characters. A group ends early at "=" or at the end of the input; a
// group of 2, 3 or 4 characters gives 1, 2 or 3 bytes and decoding stops after the first group
// that gave fewer than 3. *length holds out's capacity on entry and the decoded byte count on
// return. kBase64BadPointer when an argument is null or count is 0; kBase64BadInput for a
// character outside the alphabet or a group of 0 or 1 characters; kBase64BufferTooSmall when
// the bytes would not fit. Never writes past the capacity; on an error *length still gives the
// bytes written before it.
int32_t Util_Base64Decode(uint8_t* out, size_t* length, const char* text, size_t count);

// Base64 of the bytes as UTF-16 text. False (empty text) for a null pointer; a count of 0
// gives the empty text and true.
bool Util_Base64EncodeToString(const uint8_t* bytes, size_t count, std::u16string& text);

// Base64 of the bytes as narrow text; returns its length. 0 and an empty text for a null
// pointer or a count of 0.
size_t Util_Base64EncodeUtf8(const uint8_t* bytes, size_t count, std::string& text);

// Decodes Base64 text into bytes (exactly the decoded bytes; a caller that wants a C string
// appends the zero itself). Returns the byte count; 0 and no bytes for the empty text, a unit
// outside ASCII or text that does not decode.
size_t Util_Base64DecodeToString(std::u16string_view text, std::vector<uint8_t>& bytes);
size_t Util_Base64DecodeToString(std::string_view text, std::vector<uint8_t>& bytes);

// Base64 of a text's system-charset (UTF-8) bytes, and back. The empty text, and text that
// does not decode, give the empty text.
std::u16string Util_Base64EncodeAnsi(std::u16string_view text);
std::u16string Util_Base64DecodeAnsi(std::u16string_view base64);
