/*
 * Turns UTF-16 texts, hex signatures and numbers into compact bytes and reads them back. The Put
 * functions append to a record string, and their readers take a pointer by reference and move it
 * past what they read, so fields must be read in the order they were written. The bytes carry no
 * field names and the readers check no bounds, so they need whole records made by the matching
 * writers. SharedTexts replaces repeated texts with indexes that only the same, uncleared object
 * can resolve, while PackedRecords stores finished records and returns a place for each.
 */
#include "catalogue/compact_text.h"

#include <algorithm>
#include <cstring>

namespace compact_text
{

void AppendUtf8(std::string& out, std::u16string_view text)
{
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t c = text[i];
        // Only a high surrogate directly followed by a low one is joined; a lone one keeps its
        // value and takes the 3-byte branch below. For example D83D DE00 becomes 0x1F600, written
        // as F0 9F 98 80.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        }
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
}

std::string Utf8Of(std::u16string_view text)
{
    std::string out;
    out.reserve(text.size() + text.size() / 4);
    AppendUtf8(out, text);
    return out;
}

// Picks each sequence's length from its lead byte alone and validates nothing, so the input must
// hold whole sequences as AppendUtf8 writes them.
std::u16string Utf16Of(std::string_view utf8)
{
    std::u16string text;
    // Enough for any input: one to three bytes give one unit and four bytes give two.
    text.reserve(utf8.size());
    const auto at = [&utf8](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(utf8[i])); };
    for (size_t i = 0; i < utf8.size();) {
        const uint32_t lead = at(i);
        if (lead < 0x80) {
            text.push_back(static_cast<char16_t>(lead));
            i += 1;
        } else if (lead < 0xE0) {
            text.push_back(static_cast<char16_t>((lead & 0x1F) << 6 | (at(i + 1) & 0x3F)));
            i += 2;
        } else if (lead < 0xF0) {
            text.push_back(static_cast<char16_t>((lead & 0x0F) << 12 | (at(i + 1) & 0x3F) << 6 |
                                                 (at(i + 2) & 0x3F)));
            i += 3;
        } else {
            // Taking off 0x10000 leaves 20 bits: the upper ten go into the high surrogate, the
            // lower ten into the low one.
            const uint32_t c = ((lead & 0x07) << 18 | (at(i + 1) & 0x3F) << 12 |
                                (at(i + 2) & 0x3F) << 6 | (at(i + 3) & 0x3F)) -
                               0x10000;
            text.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
            text.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
            i += 4;
        }
    }
    return text;
}

bool Utf16Less(std::string_view a, std::string_view b)
{
    const size_t shorter = std::min(a.size(), b.size());
    size_t i = 0;
    while (i < shorter && a[i] == b[i])
        ++i;
    // One form is the start of the other, so the shorter comes first; equal texts give false.
    if (i == shorter)
        return a.size() < b.size();
    // The characters that differ start at the same byte in both (the bytes before are the
    // same): their code units decide.
    while (i > 0 && (static_cast<uint8_t>(a[i]) & 0xC0) == 0x80)
        --i;
    const auto length = [](char lead) {
        const auto byte = static_cast<uint8_t>(lead);
        return byte < 0x80 ? 1 : byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : 4;
    };
    // Decoding just the differing character is enough to see the surrogates: U+FF5E (EF BD 9E) has
    // the smaller bytes than U+1F600 (F0 9F 98 80), but its unit FF5E is above D83D, so it comes
    // later.
    return Utf16Of(a.substr(i, static_cast<size_t>(length(a[i])))) <
           Utf16Of(b.substr(i, static_cast<size_t>(length(b[i]))));
}

namespace
{

// Letters of the other case give -1, because HexText could not restore a text of mixed case.
int HexValue(char16_t c, bool upper)
{
    if (c >= u'0' && c <= u'9')
        return c - u'0';
    const char16_t a = upper ? u'A' : u'a';
    if (c >= a && c <= a + 5)
        return c - a + 10;
    return -1;
}

} // namespace

// On false the array may already be partly filled, so its content counts only after true.
bool HexBytes(std::u16string_view text, bool upper, uint8_t (&bytes)[16])
{
    if (text.size() != 32)
        return false;
    for (size_t i = 0; i < 16; ++i) {
        const int high = HexValue(text[2 * i], upper);
        const int low = HexValue(text[2 * i + 1], upper);
        if (high < 0 || low < 0)
            return false;
        bytes[i] = static_cast<uint8_t>(high << 4 | low);
    }
    return true;
}

std::u16string HexText(const uint8_t (&bytes)[16], bool upper)
{
    const char16_t* digits = upper ? u"0123456789ABCDEF" : u"0123456789abcdef";
    std::u16string text(32, u'0');
    for (size_t i = 0; i < 16; ++i) {
        text[2 * i] = digits[bytes[i] >> 4];
        text[2 * i + 1] = digits[bytes[i] & 0x0F];
    }
    return text;
}

// Each byte but the last has its high bit set: 300 becomes AC 02. Zero still takes one byte, and
// the largest 64-bit value takes ten.
void PutNumber(std::string& record, uint64_t value)
{
    for (; value > 0x7F; value >>= 7)
        record.push_back(static_cast<char>((value & 0x7F) | 0x80));
    record.push_back(static_cast<char>(value));
}

uint64_t Number(const uint8_t*& at)
{
    uint64_t value = 0;
    for (int shift = 0;; shift += 7) {
        const uint8_t byte = *at++;
        // Widened before the shift, or the bits from the fifth byte on would be lost.
        value |= uint64_t{byte & 0x7Fu} << shift;
        if ((byte & 0x80) == 0)
            return value;
    }
}

void PutText(std::string& record, std::u16string_view text)
{
    // Converted first because the length written ahead is in bytes, not in UTF-16 units.
    const std::string utf8 = Utf8Of(text);
    PutNumber(record, utf8.size());
    record += utf8;
}

// The view points into the record itself, so it is valid only while those bytes stay in place.
std::string_view Utf8Text(const uint8_t*& at)
{
    const auto size = static_cast<size_t>(Number(at));
    const std::string_view utf8(reinterpret_cast<const char*>(at), size);
    at += size;
    return utf8;
}

std::u16string Text(const uint8_t*& at)
{
    return Utf16Of(Utf8Text(at));
}

namespace
{

constexpr uint8_t kLowerHex = 0;
constexpr uint8_t kUpperHex = 1;
constexpr uint8_t kOtherSignature = 2;
constexpr uint32_t kMostShared = 1u << 16;

} // namespace

void PutSignature(std::string& record, std::u16string_view signature)
{
    uint8_t bytes[16];
    uint8_t form = kOtherSignature;
    // A text of digits alone passes as lower case, which is harmless since both cases print it
    // alike. A 32-digit signature takes 17 bytes here instead of 34 as a text.
    if (HexBytes(signature, false, bytes))
        form = kLowerHex;
    else if (HexBytes(signature, true, bytes))
        form = kUpperHex;
    record.push_back(static_cast<char>(form));
    if (form == kOtherSignature)
        PutText(record, signature);
    else
        record.append(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

std::u16string Signature(const uint8_t*& at)
{
    const uint8_t form = *at++;
    if (form == kOtherSignature)
        return Text(at);
    uint8_t bytes[16];
    std::memcpy(bytes, at, sizeof bytes);
    at += sizeof bytes;
    return HexText(bytes, form == kUpperHex);
}

// A shared text is written as its index * 2; a text kept in the record as 1, then the text.
void SharedTexts::Put(std::string& record, std::u16string_view text)
{
    std::u16string key(text);
    auto known = m_index.find(key);
    // Once the table is full, texts already in it still get their index; only new ones go into the
    // record whole.
    if (known == m_index.end() && m_texts.size() < kMostShared) {
        // The index is the vector's size before the push, so map and vector must grow together.
        known = m_index.emplace(key, static_cast<uint32_t>(m_texts.size())).first;
        m_texts.push_back(std::move(key));
    }
    if (known != m_index.end()) {
        // Doubling keeps the tag even, so index 5 is written as 10 and can't be mistaken for the 1
        // that marks a text in the record.
        PutNumber(record, uint64_t{known->second} * 2);
        return;
    }
    PutNumber(record, 1);
    PutText(record, text);
}

std::u16string SharedTexts::Get(const uint8_t*& at) const
{
    const uint64_t tag = Number(at);
    if ((tag & 1) != 0)
        return Text(at);
    return m_texts[static_cast<size_t>(tag / 2)];
}

void SharedTexts::Clear()
{
    // Swapping with an empty container frees the memory, which clear() would keep for the vector.
    // Records written with indexes can't be read after this.
    decltype(m_texts)().swap(m_texts);
    decltype(m_index)().swap(m_index);
}

uint64_t PackedRecords::Append(std::string_view record)
{
    constexpr size_t kFirstChunk = 4096;
    constexpr size_t kLargestChunk = size_t{1} << 20;
    // A record is never split across chunks, and filled chunks are neither moved nor resized, so
    // pointers from At hold until Clear.
    if (m_chunks.empty() || m_used + record.size() > m_chunkSize) {
        const size_t next =
            m_chunks.empty() ? kFirstChunk : std::min(m_chunkSize * 2, kLargestChunk);
        m_chunkSize = std::max(next, record.size());
        m_chunks.push_back(std::make_unique<char[]>(m_chunkSize));
        m_used = 0;
    }
    std::memcpy(m_chunks.back().get() + m_used, record.data(), record.size());
    // Chunk number in the upper 32 bits, offset in the lower: offset 100 in the third chunk gives
    // 2 * 2^32 + 100. It is taken before m_used moves on, so it marks the record's start.
    const uint64_t place = uint64_t{m_chunks.size() - 1} << 32 | m_used;
    m_used += record.size();
    return place;
}

void PackedRecords::Clear()
{
    decltype(m_chunks)().swap(m_chunks);
    m_chunkSize = 0;
    m_used = 0;
}

} // namespace compact_text
