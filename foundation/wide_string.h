#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

// The library's own UTF-16 text: a length in code units and a heap buffer that always ends in
// one NUL unit once assigned. A string that was never assigned has no buffer; every operation
// reads it as the empty text. Allocation failures never throw: they leave an empty string.
class CWideString
{
  public:
    CWideString() = default;
    CWideString(const char16_t* text);               // Assign
    CWideString(const char16_t* text, size_t count); // SetString
    CWideString(const std::u16string& text);         // SetString of the whole text
    CWideString(const CWideString& other);
    CWideString(CWideString&& other) noexcept;
    CWideString& operator=(const CWideString& other);
    CWideString& operator=(CWideString&& other) noexcept;
    ~CWideString() = default;

    // Copies a NUL-terminated text (null counts as ""). False when the copy could not be made
    // (the string is then empty).
    bool Assign(const char16_t* text);
    // Copies exactly count units, embedded NULs included, and adds a NUL. A null pointer gives
    // the empty string. False when the copy could not be made or count does not fit 32 bits.
    bool SetString(const char16_t* text, size_t count);

    // Joins read both sides as NUL-terminated texts; a failed allocation gives an empty result.
    CWideString operator+(const char16_t* text) const;
    CWideString operator+(const CWideString& other) const;
    CWideString operator+(char16_t unit) const;
    CWideString& operator+=(const char16_t* text);
    CWideString& operator+=(const CWideString& other);

    // 1 when the texts differ in any unit up to and including the first NUL, 0 when equal.
    // It gives no ordering.
    int Compare(const CWideString& other) const;

    uint32_t GetLength() const { return m_length; }
    bool IsEmpty() const { return m_length == 0; }
    // The buffer itself: null for a string never assigned (or whose allocation failed).
    const char16_t* GetBuffer() const { return m_buffer.get(); }
    // Never null: "" stands in for a missing buffer.
    const char16_t* c_str() const { return m_buffer ? m_buffer.get() : u""; }
    // All GetLength() units, embedded NULs included.
    std::u16string ToU16String() const { return std::u16string(c_str(), m_length); }
    std::u16string_view View() const { return std::u16string_view(c_str(), m_length); }

  private:
    void Reset();
    // Builds left + right into this string; both are spans of units without the NUL.
    bool Join(std::u16string_view left, std::u16string_view right);

    uint32_t m_length = 0;
    std::unique_ptr<char16_t[]> m_buffer;
};
