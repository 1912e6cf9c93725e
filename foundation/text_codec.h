#pragma once

#include <string>
#include <string_view>

// Replaces each of & < > " ' by its decimal character reference with three digits ("&#038;",
// "&#060;", "&#062;", "&#034;", "&#039;"); every other character is copied.
std::u16string Util_XmlEscape(std::u16string_view text);

// The inverse for those five references. Any other "&#...;" reference, and an "&#" without a
// ";" after it, is kept as it stands.
std::u16string Util_XmlUnescape(std::u16string_view text);
