// File-system names as they come, in any bytes: the shown form is always well-formed text that
// gives back a name's bytes, a well-formed name is shown as it converts, and the end of a text
// kept for a record is a whole number of characters, never longer than asked.
//
// Input: the first byte is the most units kept of the end; the rest is a name's bytes, and the
// same bytes read as UTF-16 units for the end.
#include "platform/utf16.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace
{

using namespace velmo::platform;

void Check(bool holds)
{
    if (!holds)
        std::abort();
}

int HexDigit(char16_t unit)
{
    if (unit >= u'0' && unit <= u'9')
        return unit - u'0';
    if (unit >= u'A' && unit <= u'F')
        return unit - u'A' + 10;
    return -1;
}

// The bytes a shown name stands for: each "\xHH" one byte, the rest as UTF-8. Only for a name
// without a backslash of its own.
std::string BytesOfShown(std::u16string_view shown)
{
    std::string bytes;
    size_t plain = 0;
    for (size_t i = 0; i < shown.size();) {
        if (shown[i] == u'\\') {
            Check(i + 4 <= shown.size() && shown[i + 1] == u'x');
            const int high = HexDigit(shown[i + 2]);
            const int low = HexDigit(shown[i + 3]);
            Check(high >= 0 && low >= 0);
            bytes += ToUtf8(shown.substr(plain, i - plain));
            bytes += static_cast<char>(high << 4 | low);
            i += 4;
            plain = i;
        } else {
            ++i;
        }
    }
    return bytes + ToUtf8(shown.substr(plain));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const size_t most = data[0];
    const std::string_view name(reinterpret_cast<const char*>(data + 1), size - 1);

    const std::u16string shown = ToUtf16Shown(name);
    Check(IsWellFormed(shown));
    const bool wellFormed = IsWellFormedUtf8(name);
    if (wellFormed) {
        Check(shown == ToUtf16(name));
        Check(ToUtf8(shown) == name);
    } else {
        Check(shown.find(u"\\x") != std::u16string::npos);
    }
    if (name.find('\\') == std::string_view::npos)
        Check(BytesOfShown(shown) == name);

    // Units of exactly their own size: a read past the end is seen.
    std::vector<char16_t> units((size - 1) / 2);
    if (!units.empty())
        std::memcpy(units.data(), data + 1, units.size() * sizeof(char16_t));
    const std::u16string_view text(units.data(), units.size());
    const std::u16string_view tail = TailOnCharacter(text, most);
    Check(tail.size() <= most);
    Check(text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail);
    if (text.size() > most) {
        Check(tail.size() + 1 >= most);
        const size_t start = text.size() - tail.size();
        const bool splitsPair = !tail.empty() && tail[0] >= 0xDC00 && tail[0] <= 0xDFFF &&
                                text[start - 1] >= 0xD800 && text[start - 1] <= 0xDBFF;
        Check(!splitsPair);
        // One unit shorter only to keep a pair whole.
        if (tail.size() < most)
            Check(text[start - 1] >= 0xDC00 && text[start - 1] <= 0xDFFF && start >= 2 &&
                  text[start - 2] >= 0xD800 && text[start - 2] <= 0xDBFF);
    } else {
        Check(tail.size() == text.size());
    }
    return 0;
}
