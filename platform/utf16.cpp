/*
 * Converts text between UTF-16 and UTF-8 one code point at a time. NextUtf16 and NextUtf8 decode
 * at an index, move it past what they consumed and clear a flag on ill-formed input; AppendUtf8
 * and AppendUtf16 encode the result. The public functions are loops over these, and differ in
 * whether they ignore the flag, stop at it or escape the byte.
 */
#include "platform/utf16.h"

#include <cstdint>

namespace velmo::platform {
namespace {

// Input may contain a genuine U+FFFD, so only the ok flag tells whether decoding failed.
constexpr char32_t kReplacement = 0xFFFD;

// Expects a code point the decoders can return: at most 0x10FFFF and no surrogate. U+20AC takes
// the three-byte branch and gives E2 82 AC.
void AppendUtf8(std::string& out, char32_t cp)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

void AppendUtf16(std::u16string& out, char32_t cp)
{
    if (cp < 0x10000) {
        out += static_cast<char16_t>(cp);
    } else {
        // The 20 bits left are split into two halves of ten: U+1F600 becomes 0xF600, giving D83D
        // and DE00.
        cp -= 0x10000;
        out += static_cast<char16_t>(0xD800 + (cp >> 10));
        out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    }
}

// Decodes one code point at text[i]; advances i. Returns kReplacement for ill-formed input and
// sets ok to false.
char32_t NextUtf16(std::u16string_view text, std::size_t& i, bool& ok)
{
    char16_t u = text[i++];
    if (u < 0xD800 || u > 0xDFFF)
        return u;
    // A high half without a low half after it consumes one unit only, so the next unit is decoded
    // on its own.
    if (u <= 0xDBFF && i < text.size() && text[i] >= 0xDC00 && text[i] <= 0xDFFF) {
        char16_t low = text[i++];
        return 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (low - 0xDC00);
    }
    ok = false;
    return kReplacement;
}

// Needs i inside text and moves it by at least one byte even on failure, so the callers' loops
// end.
char32_t NextUtf8(std::string_view text, std::size_t& i, bool& ok)
{
    auto byte = [&](std::size_t k) { return static_cast<uint8_t>(text[k]); };
    uint8_t b0 = byte(i);
    int extra;
    char32_t cp;
    char32_t min;
    if (b0 < 0x80) {
        ++i;
        return b0;
    } else if ((b0 & 0xE0) == 0xC0) {
        // min is the smallest code point that needs this length; the check at the end uses it to
        // refuse overlong forms such as C0 AF, which decodes to 0x2F.
        extra = 1, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        extra = 2, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        extra = 3, cp = b0 & 0x07, min = 0x10000;
    } else {
        ++i;
        ok = false;
        return kReplacement;
    }
    std::size_t k = i + 1;
    for (int n = 0; n < extra; ++n, ++k) {
        if (k >= text.size() || (byte(k) & 0xC0) != 0x80) {
            // Stops on the byte that broke the sequence without consuming it, since it may start a
            // character.
            i = k;
            ok = false;
            return kReplacement;
        }
        cp = (cp << 6) | (byte(k) & 0x3F);
    }
    i = k;
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ok = false;
        return kReplacement;
    }
    return cp;
}

} // namespace

std::string ToUtf8(std::u16string_view text)
{
    std::string out;
    out.reserve(text.size());
    bool ok = true;
    for (std::size_t i = 0; i < text.size();)
        AppendUtf8(out, NextUtf16(text, i, ok));
    return out;
}

std::u16string ToUtf16(std::string_view text)
{
    std::u16string out;
    // Enough for the whole result: no UTF-8 sequence yields more units than it has bytes.
    out.reserve(text.size());
    bool ok = true;
    for (std::size_t i = 0; i < text.size();)
        AppendUtf16(out, NextUtf8(text, i, ok));
    return out;
}

bool IsWellFormed(std::u16string_view text)
{
    bool ok = true;
    for (std::size_t i = 0; i < text.size() && ok;)
        NextUtf16(text, i, ok);
    return ok;
}

std::u16string_view TailOnCharacter(std::u16string_view text, std::size_t most)
{
    if (text.size() <= most)
        return text;
    // At least 1 here, so text[start - 1] exists. With most 0, start equals the size and
    // text[start] must not be read. For a D83D DE00 D83D DE00 and most 3, start moves from 2 to 3
    // and two units remain.
    std::size_t start = text.size() - most;
    if (most > 0 && text[start] >= 0xDC00 && text[start] <= 0xDFFF && text[start - 1] >= 0xD800 &&
        text[start - 1] <= 0xDBFF)
        ++start;
    return text.substr(start);
}

bool IsWellFormedUtf8(std::string_view text)
{
    bool ok = true;
    for (std::size_t i = 0; i < text.size() && ok;)
        NextUtf8(text, i, ok);
    return ok;
}

std::u16string ToUtf16Shown(std::string_view bytes)
{
    static constexpr char16_t kHex[] = u"0123456789ABCDEF";
    std::u16string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        // Decodes on a copy of the index, so a failed sequence leaves i at its first byte.
        std::size_t next = i;
        bool ok = true;
        const char32_t cp = NextUtf8(bytes, next, ok);
        if (ok) {
            AppendUtf16(out, cp);
            i = next;
            continue;
        }
        // One byte at a time: the bytes after a bad lead byte may start a character of their own.
        const auto byte = static_cast<uint8_t>(bytes[i++]);
        out += u"\\x";
        out += kHex[byte >> 4];
        out += kHex[byte & 0x0F];
    }
    return out;
}

} // namespace velmo::platform
