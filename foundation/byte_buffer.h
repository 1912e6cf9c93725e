#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

// A length and a heap block of bytes. New sizes are zero-filled; resizing does not keep the old
// content. Allocation failures never throw: the buffer is left empty and the call reports it.
class CByteBuffer
{
  public:
    CByteBuffer() = default;
    explicit CByteBuffer(size_t size); // size zero bytes (empty when the allocation fails)
    CByteBuffer(const void* data, size_t size);
    CByteBuffer(const CByteBuffer& other);
    CByteBuffer(CByteBuffer&& other) noexcept;
    CByteBuffer& operator=(const CByteBuffer& other);
    CByteBuffer& operator=(CByteBuffer&& other) noexcept;
    ~CByteBuffer() = default;

    // Same size: nothing changes (content kept). Otherwise size zero bytes replace the content.
    bool SetSize(size_t size);
    // Resizes as SetSize does, then copies size bytes from source. A null source with a
    // non-zero size is refused (buffer emptied).
    bool SetData(size_t size, const void* source);
    bool SetDataFrom(size_t size, const void* base, size_t offset);

    // This buffer's bytes followed by the other's; empty when both are empty or on failure.
    CByteBuffer operator+(const CByteBuffer& other) const;
    // Equal lengths and either both without data or both with equal bytes.
    bool operator==(const CByteBuffer& other) const;
    bool operator!=(const CByteBuffer& other) const { return !(*this == other); }

    size_t GetLength() const { return m_length; }
    bool IsEmpty() const { return m_length == 0; }
    const uint8_t* GetData() const { return m_data.get(); } // null when empty
    uint8_t* GetData() { return m_data.get(); }

  private:
    void Reset();

    size_t m_length = 0;
    std::unique_ptr<uint8_t[]> m_data;
};

// A fixed number of byte buffers: a record whose cells are its columns. The array gives the
// bytes no meaning (users keep integers little-endian and texts as UTF-16LE).
class CByteBufferArray
{
  public:
    CByteBufferArray() = default;
    explicit CByteBufferArray(size_t count); // count empty cells (0 cells on failure)
    CByteBufferArray(const CByteBufferArray& other);
    CByteBufferArray(CByteBufferArray&& other) noexcept;
    CByteBufferArray& operator=(const CByteBufferArray& other);
    CByteBufferArray& operator=(CByteBufferArray&& other) noexcept;
    ~CByteBufferArray() = default;

    // False (nothing changes) when index is not below the count; otherwise the cell becomes a
    // copy of source, true exactly when the copy has the source's length.
    bool SetAt(size_t index, const CByteBuffer& source);
    // A copy of the cell; empty when index is out of range or the copy fails.
    CByteBuffer GetAt(size_t index) const;
    // The cell itself without a copy; null when index is out of range.
    const CByteBuffer* CellAt(size_t index) const;
    void RemoveAll();

    size_t GetCount() const { return m_count; }

  private:
    void CopyFrom(const CByteBufferArray& other);

    size_t m_count = 0;
    std::unique_ptr<CByteBuffer[]> m_cells;
};

// Little-endian integers and UTF-16LE texts at any (unaligned) position: the byte order of
// every stored and exchanged format.
inline void StoreLE32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void StoreLE64(uint8_t* p, uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint32_t LoadLE32(const uint8_t* p)
{
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}
inline uint64_t LoadLE64(const uint8_t* p)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}
// Writes 2 x text.size() bytes.
void StoreUtf16LE(uint8_t* p, std::u16string_view text);
// Reads byteCount bytes as UTF-16LE; an odd last byte becomes a unit with a zero high byte.
std::u16string LoadUtf16LE(const uint8_t* p, size_t byteCount);

// Cell helpers: a u32 as its 4 little-endian bytes, a text as UTF-16LE without terminator.
CByteBuffer U32Buffer(uint32_t value);
CByteBuffer TextBuffer(std::u16string_view text);
// False when the buffer is not exactly 4 bytes / not an even number of bytes.
bool ReadU32(const CByteBuffer& buffer, uint32_t& value);
bool ReadText(const CByteBuffer& buffer, std::u16string& text);
