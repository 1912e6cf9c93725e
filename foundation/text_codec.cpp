/*
 * Converts five markup characters to numeric references and back. Escaping goes through a small
 * table, one character at a time, while unescaping scans for references and copies the stretches
 * between them. Each direction makes a single pass and does not rescan its own output.
 */
#include "foundation/text_codec.h"

namespace
{

struct Reference {
    char16_t character;
    std::u16string_view text;
};

constexpr Reference kReferences[] = {
    {u'"', u"&#034;"}, {u'&', u"&#038;"}, {u'\'', u"&#039;"}, {u'<', u"&#060;"}, {u'>', u"&#062;"},
};

} // namespace

std::u16string Util_XmlEscape(std::u16string_view text)
{
    std::u16string result;
    result.reserve(text.size());
    for (char16_t unit : text) {
        bool replaced = false;
        for (const Reference& reference : kReferences) {
            if (unit == reference.character) {
                result.append(reference.text);
                replaced = true;
                break;
            }
        }
        if (!replaced)
            result.push_back(unit);
    }
    return result;
}

std::u16string Util_XmlUnescape(std::u16string_view text)
{
    std::u16string result;
    result.reserve(text.size());
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t amp = text.find(u"&#", pos);
        if (amp == std::u16string_view::npos)
            break;
        // The first semicolon closes the reference, however far away it is; without one, the tail
        // after the loop copies the rest unchanged.
        const size_t semicolon = text.find(u';', amp + 2);
        if (semicolon == std::u16string_view::npos)
            break;
        result.append(text.substr(pos, amp - pos));
        // Only a run of decimal digits naming one of the five characters is decoded.
        const std::u16string_view digits = text.substr(amp + 2, semicolon - amp - 2);
        unsigned code = 0;
        // Five digits at most keep the value at or below 99999, so the accumulation below cannot
        // overflow.
        bool numeric = !digits.empty() && digits.size() <= 5;
        for (char16_t unit : digits) {
            if (unit < u'0' || unit > u'9') {
                numeric = false;
                break;
            }
            // For "038" the value goes 0, 3, 38, so leading zeros do not matter.
            code = code * 10 + (unit - u'0');
        }
        char16_t decoded = 0;
        if (numeric && (code == 34 || code == 38 || code == 39 || code == 60 || code == 62))
            decoded = static_cast<char16_t>(code);
        if (decoded != 0)
            result.push_back(decoded);
        else
            result.append(text.substr(amp, semicolon + 1 - amp));
        // Continuing after the semicolon keeps decoded text from being decoded again:
        // "&#038;#060;" gives "&#060;", not "<".
        pos = semicolon + 1;
    }
    result.append(text.substr(pos));
    return result;
}
