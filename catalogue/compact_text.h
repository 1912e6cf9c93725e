#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// Compact forms of the texts that per-file tables keep by the million, each read back exactly.
namespace compact_text
{

// UTF-8 of the text, lone surrogates included (as their 3-byte forms), so two different
// texts never meet in one form and Utf16Of gives the text back unit for unit.
void AppendUtf8(std::string& out, std::u16string_view text);
std::string Utf8Of(std::u16string_view text);
// The text whose AppendUtf8 form the bytes are.
std::u16string Utf16Of(std::string_view utf8);

// Whether the text whose AppendUtf8 form is a comes before the one of b in the order of their
// UTF-16 code units (std::u16string's), which differs from the bytes' order where a character
// past U+FFFF meets one of U+E000 to U+FFFF.
bool Utf16Less(std::string_view a, std::string_view b);

// The 16 bytes of a 32-digit hex text of one letter case; false for any other text.
bool HexBytes(std::u16string_view text, bool upper, uint8_t (&bytes)[16]);
std::u16string HexText(const uint8_t (&bytes)[16], bool upper);

// Variable-length numbers: seven bits a byte, low bits first.
void PutNumber(std::string& record, uint64_t value);
uint64_t Number(const uint8_t*& at);
// A text as its UTF-8 form's length, then the form; Text reads it back and moves past it.
void PutText(std::string& record, std::u16string_view text);
std::u16string Text(const uint8_t*& at);
std::string_view Utf8Text(const uint8_t*& at);

// A signature: a hex one of one letter case as a form byte and its 16 bytes, any other as a
// form byte and the text.
void PutSignature(std::string& record, std::u16string_view signature);
std::u16string Signature(const uint8_t*& at);

// Texts that repeat across a table's records (a folder key, a password, a version), each kept
// once and written into a record as its index; past 65,536 distinct ones a text is written
// into the record itself.
class SharedTexts
{
  public:
    void Put(std::string& record, std::u16string_view text);
    std::u16string Get(const uint8_t*& at) const;
    void Clear();

  private:
    std::vector<std::u16string> m_texts;
    std::unordered_map<std::u16string, uint32_t> m_index;
};

// Records of bytes packed one after another in chunks that grow up to 1 MiB, so a small table
// stays small and a large one wastes at most the end of each chunk; a record longer than a
// chunk gets one of its own. A record is found again by the place Append gave.
class PackedRecords
{
  public:
    uint64_t Append(std::string_view record);
    const uint8_t* At(uint64_t place) const
    {
        return reinterpret_cast<const uint8_t*>(m_chunks[place >> 32].get() + (place & 0xFFFFFFFF));
    }
    // Forgets every record and gives the memory back.
    void Clear();

  private:
    std::vector<std::unique_ptr<char[]>> m_chunks;
    size_t m_chunkSize = 0; // of the last chunk
    size_t m_used = 0;      // of the last chunk
};

} // namespace compact_text
