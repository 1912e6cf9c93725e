#pragma once

#include <string>
#include <string_view>

// Conversions between the library's UTF-16 text and the UTF-8 the operating system takes.
// Ill-formed input (lone surrogates, bad UTF-8) becomes U+FFFD rather than failing, so a name
// can always be shown; callers that must refuse such input check IsWellFormed first.
namespace velmo::platform {

std::string ToUtf8(std::u16string_view text);
std::u16string ToUtf16(std::string_view text);

bool IsWellFormed(std::u16string_view text);
bool IsWellFormedUtf8(std::string_view text);

// A file-system name for people to read, never to be turned back into a name: its UTF-8
// characters as they are and every byte that is not part of one as "\xHH" (upper-case hex),
// so "caf\xE9.txt" for the Latin-1 bytes of that name.
std::u16string ToUtf16Shown(std::string_view bytes);

// The end of text, at most most units long and never starting on the low half of a surrogate
// pair whose high half it would leave behind (it is one unit shorter then).
std::u16string_view TailOnCharacter(std::u16string_view text, std::size_t most);

} // namespace velmo::platform
