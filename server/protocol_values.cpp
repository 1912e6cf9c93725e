/*
 * Converts the text values of the XML protocol between the form in a message and the form the
 * program works with. Reply numbers are trimmed, read by TakeNumber and accepted only when nothing
 * is left over, while Util_TextToInt takes the digits it finds and clamps. Base64 fields pass a
 * shape check before they are decoded, and the UTF-16 overload narrows its text and hands it to
 * the char overload. The strict readers report failure as an empty optional, and no function keeps
 * state between calls.
 */
#include "server/protocol_values.h"

#include <cerrno>
#include <climits>
#include <cstdio>

#include "foundation/base64.h"
#include "platform/utf16.h"

namespace
{

bool IsBlank(char16_t c)
{
    return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r' || c == u'\v' || c == u'\f';
}

std::u16string_view Trim(std::u16string_view text)
{
    while (!text.empty() && IsBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back()))
        text.remove_suffix(1);
    return text;
}

// Reads an optional sign and digits from the front of text, advancing it. Nothing when there
// are no digits or the magnitude passes limit.
std::optional<std::pair<bool, std::uint64_t>> TakeNumber(std::u16string_view& text,
                                                         std::uint64_t limit)
{
    bool negative = false;
    if (!text.empty() && (text.front() == u'+' || text.front() == u'-')) {
        negative = text.front() == u'-';
        text.remove_prefix(1);
    }
    std::uint64_t value = 0;
    std::size_t digits = 0;
    // text moves on with each digit, so what remains afterwards tells the caller whether anything
    // follows the number.
    while (!text.empty() && text.front() >= u'0' && text.front() <= u'9') {
        const unsigned digit = static_cast<unsigned>(text.front() - u'0');
        // Tested before multiplying, so value cannot wrap. With limit 2147483648 and value
        // 214748364, a digit 8 gives (limit - 8) / 10 = 214748364 and passes; a digit 9 gives
        // 214748363 and is refused.
        if (value > (limit - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
        ++digits;
        text.remove_prefix(1);
    }
    if (digits == 0)
        return std::nullopt;
    return std::make_pair(negative, value);
}

bool IsBase64Char(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
}

} // namespace

std::u16string Util_BackslashToSlash(std::u16string_view path)
{
    if (path.empty())
        return u"/";
    std::u16string out(path);
    for (char16_t& c : out)
        if (c == u'\\')
            c = u'/';
    return out;
}

std::u16string Util_SlashToBackslash(std::u16string_view path)
{
    if (path.empty())
        return u"\\";
    std::u16string out(path);
    for (char16_t& c : out)
        if (c == u'/')
            c = u'\\';
    return out;
}

std::int32_t Util_TextToInt(std::u16string_view text)
{
    while (!text.empty() && IsBlank(text.front()))
        text.remove_prefix(1);
    bool negative = false;
    if (!text.empty() && (text.front() == u'+' || text.front() == u'-')) {
        negative = text.front() == u'-';
        text.remove_prefix(1);
    }
    std::int64_t value = 0;
    while (!text.empty() && text.front() >= u'0' && text.front() <= u'9') {
        value = value * 10 + (text.front() - u'0');
        // Holding value at 2147483648 keeps the 64-bit sum from overflowing on long digit runs,
        // yet leaves room for INT32_MIN once the sign is applied.
        if (value > static_cast<std::int64_t>(INT32_MAX) + 1)
            value = static_cast<std::int64_t>(INT32_MAX) + 1;
        text.remove_prefix(1);
    }
    if (negative)
        value = -value;
    // Only the positive side can still be one too large: 2147483648 becomes 2147483647 here.
    if (value > INT32_MAX)
        value = INT32_MAX;
    return static_cast<std::int32_t>(value);
}

std::optional<std::int32_t> ParseReplyInt(std::u16string_view text)
{
    text = Trim(text);
    if (text.empty())
        return 0; // an empty element stands for no amount
    // The limit is one above INT32_MAX so that "-2147483648" gets through; the same magnitude
    // without a minus is refused below.
    const auto number = TakeNumber(text, static_cast<std::uint64_t>(INT32_MAX) + 1);
    // Leftover text means a malformed number: "42abc" stops at "abc", "1 2" at " 2".
    if (!number || !text.empty())
        return std::nullopt;
    const auto [negative, magnitude] = *number;
    if (!negative && magnitude > static_cast<std::uint64_t>(INT32_MAX))
        return std::nullopt;
    // Negated in 64 bits, since 2147483648 does not fit a positive std::int32_t.
    return negative ? static_cast<std::int32_t>(-static_cast<std::int64_t>(magnitude))
                    : static_cast<std::int32_t>(magnitude);
}

std::optional<std::uint64_t> ParseReplyU64(std::u16string_view text)
{
    text = Trim(text);
    if (text.empty())
        return 0; // an empty element stands for no amount
    const auto number = TakeNumber(text, UINT64_MAX);
    if (!number || !text.empty())
        return std::nullopt;
    const auto [negative, magnitude] = *number;
    // "-0" passes as 0; a minus before another magnitude is refused, not wrapped.
    if (negative && magnitude != 0)
        return std::nullopt;
    return magnitude;
}

namespace
{

bool HasBase64Shape(std::string_view text)
{
    if (text.size() % 4 != 0)
        return false;
    std::size_t padding = 0;
    // A nonempty text has at least 4 characters here, so the index size() - 2 is in range. At most
    // two "=" are set aside; in "Q===" the one at index 1 is then checked as data and fails.
    if (!text.empty() && text.back() == '=')
        padding = text[text.size() - 2] == '=' ? 2 : 1;
    for (std::size_t i = 0; i < text.size() - padding; ++i)
        if (!IsBase64Char(text[i]))
            return false;
    return true;
}

} // namespace

std::optional<std::vector<std::uint8_t>> DecodeBase64Strict(std::string_view text)
{
    std::vector<std::uint8_t> bytes;
    if (text.empty())
        return bytes;
    if (!HasBase64Shape(text))
        return std::nullopt;
    const std::size_t padding = text.back() == '=' ? (text[text.size() - 2] == '=' ? 2 : 1) : 0;
    // Four characters carry three bytes, less one per "=": "QQ==" gives 4 / 4 * 3 - 2 = 1.
    const std::size_t expected = text.size() / 4 * 3 - padding;
    if (Util_Base64DecodeToString(text, bytes) != expected)
        return std::nullopt;
    return bytes;
}

std::optional<std::vector<std::uint8_t>> DecodeBase64Strict(std::u16string_view text)
{
    std::string narrow;
    narrow.reserve(text.size());
    for (char16_t c : text) {
        // Refused before the cast, which keeps one byte only: U+0141 would otherwise turn into
        // "A".
        if (c > 0x7F)
            return std::nullopt;
        narrow.push_back(static_cast<char>(c));
    }
    return DecodeBase64Strict(std::string_view(narrow));
}
