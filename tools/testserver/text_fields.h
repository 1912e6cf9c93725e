#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

// Small readers for the text fields of config lines and body framing.
namespace testserver
{

// Without blanks, tabs and carriage returns at both ends.
std::string_view TrimBlanks(std::string_view text);
// Decimal digits only (no sign, no blanks), at most maxDigits of them.
std::optional<uint64_t> ReadDecimal(std::string_view text, size_t maxDigits = 19);
// The same letters, whatever their case (ASCII).
bool EqualsIgnoringCase(std::string_view a, std::string_view b);

} // namespace testserver
