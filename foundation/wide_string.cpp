/*
 * Keeps an owned UTF-16 buffer together with its length. Every new content that is copied in goes
 * through Join, which fills a fresh buffer before it replaces the old one; moves hand the buffer
 * over instead. SetString and copying keep embedded NULs, while the join operators and Compare
 * read an existing string through TextOf, up to its first NUL.
 */
#include "foundation/wide_string.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

namespace
{

// Units before the first NUL, never more than the string holds.
std::u16string_view TextOf(const CWideString& s)
{
    const char16_t* p = s.c_str();
    const char16_t* end = p + s.GetLength();
    return std::u16string_view(p, std::find(p, end, u'\0') - p);
}

std::u16string_view TextOf(const char16_t* text)
{
    // A view built from a null pointer would search for its NUL there, which is undefined, so null
    // becomes an empty view.
    return text ? std::u16string_view(text) : std::u16string_view();
}

} // namespace

CWideString::CWideString(const char16_t* text)
{
    Assign(text);
}

CWideString::CWideString(const char16_t* text, size_t count)
{
    SetString(text, count);
}

CWideString::CWideString(const std::u16string& text)
{
    SetString(text.data(), text.size());
}

CWideString::CWideString(const CWideString& other)
{
    // A source without a buffer leaves the copy without one too, so GetBuffer gives null for both.
    if (other.m_buffer)
        SetString(other.m_buffer.get(), other.m_length);
}

CWideString::CWideString(CWideString&& other) noexcept
    : m_length(other.m_length), m_buffer(std::move(other.m_buffer))
{
    // Moving the unique_ptr empties it, but the length is a plain number and must be cleared to
    // match.
    other.m_length = 0;
}

CWideString& CWideString::operator=(const CWideString& other)
{
    // Copying onto itself would need an allocation, and its failure would empty the string.
    if (this == &other)
        return *this;
    if (other.m_buffer)
        SetString(other.m_buffer.get(), other.m_length);
    else
        Reset();
    return *this;
}

CWideString& CWideString::operator=(CWideString&& other) noexcept
{
    if (this != &other) {
        m_buffer = std::move(other.m_buffer);
        m_length = other.m_length;
        other.m_length = 0;
    }
    return *this;
}

void CWideString::Reset()
{
    m_buffer.reset();
    m_length = 0;
}

bool CWideString::Assign(const char16_t* text)
{
    return SetString(text ? text : u"", TextOf(text).size());
}

bool CWideString::SetString(const char16_t* text, size_t count)
{
    // The count must not outlive the null pointer, or the view below would run past the empty
    // literal.
    if (!text)
        count = 0;
    return Join(std::u16string_view(text ? text : u"", count), {});
}

bool CWideString::Join(std::u16string_view left, std::u16string_view right)
{
    const size_t total = left.size() + right.size();
    // The limit itself is refused, so the longest text is 4294967294 units and its NUL still fits
    // a 32-bit count.
    if (total >= std::numeric_limits<uint32_t>::max()) {
        Reset();
        return false;
    }
    std::unique_ptr<char16_t[]> buffer(new (std::nothrow) char16_t[total + 1]);
    if (!buffer) {
        Reset();
        return false;
    }
    // The sources may lie in this string's own buffer: copy before releasing it.
    std::copy(left.begin(), left.end(), buffer.get());
    std::copy(right.begin(), right.end(), buffer.get() + left.size());
    buffer[total] = u'\0';
    // Frees the old buffer; left and right may point into it and must not be read after this.
    m_buffer = std::move(buffer);
    m_length = static_cast<uint32_t>(total);
    return true;
}

CWideString CWideString::operator+(const char16_t* text) const
{
    CWideString result;
    result.Join(TextOf(*this), TextOf(text));
    return result;
}

CWideString CWideString::operator+(const CWideString& other) const
{
    CWideString result;
    result.Join(TextOf(*this), TextOf(other));
    return result;
}

CWideString CWideString::operator+(char16_t unit) const
{
    CWideString result;
    // The view covers the parameter itself, which lives until Join has copied it.
    result.Join(TextOf(*this), std::u16string_view(&unit, 1));
    return result;
}

CWideString& CWideString::operator+=(const char16_t* text)
{
    Join(TextOf(*this), TextOf(text));
    return *this;
}

CWideString& CWideString::operator+=(const CWideString& other)
{
    Join(TextOf(*this), TextOf(other));
    return *this;
}

int CWideString::Compare(const CWideString& other) const
{
    return TextOf(*this) == TextOf(other) ? 0 : 1;
}
