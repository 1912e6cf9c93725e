/*
 * Stateless helpers over string views that copy no text: TrimBlanks hands back a narrower view
 * into the caller's characters, so those must outlive the result.
 */
#include "tools/testserver/text_fields.h"

#include <cctype>

namespace testserver
{
namespace
{

bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r';
}

} // namespace

std::string_view TrimBlanks(std::string_view text)
{
    while (!text.empty() && IsBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back()))
        text.remove_suffix(1);
    return text;
}

std::optional<uint64_t> ReadDecimal(std::string_view text, size_t maxDigits)
{
    // Checking the length first keeps the sum from wrapping: the default 19 digits reach at most
    // 9999999999999999999, which fits in 64 bits, while 20 digits might not.
    if (text.empty() || text.size() > maxDigits)
        return std::nullopt;
    uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    return value;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

} // namespace testserver
