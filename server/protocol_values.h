#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Value forms of the XML protocol: paths, numbers, times and Base64 fields, in the request
// direction (what the encoders write) and the reply direction (what the readers accept).
// Everything here is reentrant and keeps no state.

// Every "\" becomes "/"; the empty path becomes "/".
std::u16string Util_BackslashToSlash(std::u16string_view path);
// Every "/" becomes "\"; the empty path becomes "\".
std::u16string Util_SlashToBackslash(std::u16string_view path);

// C atoi rules on the text: leading blanks, an optional sign, digits up to the first other
// character; no digits give 0. Values beyond 32 bits saturate.
std::int32_t Util_TextToInt(std::u16string_view text);

// Reply numbers. Blanks around the value, an optional sign and at least one digit, nothing
// else, and the value must fit; anything else is a malformed reply. An empty (or blank) text
// is 0, as the server writes an element it has no amount for.
std::optional<std::int32_t> ParseReplyInt(std::u16string_view text);
std::optional<std::uint64_t> ParseReplyU64(std::u16string_view text);

// Base64 fields of a reply, decoded strictly: the length is a multiple of 4, every character is
// in the standard alphabet and "=" stands only as the last one or two. No value for anything
// else; the empty text decodes to no bytes. (The encoders use foundation/base64.h directly.)
std::optional<std::vector<std::uint8_t>> DecodeBase64Strict(std::u16string_view text);
std::optional<std::vector<std::uint8_t>> DecodeBase64Strict(std::string_view text);
