/*
 * Implements an owned byte block, an array of such blocks, and the conversions between them and
 * little-endian integers or UTF-16LE text. A buffer's length is non-zero exactly when it holds a
 * block, and resizing, copying and moving all keep that pairing. Content changes go through
 * SetData and SetSize, which allocate without throwing and leave the buffer empty on failure.
 * Constructors and copies cannot return that result, so callers compare lengths to notice it.
 */
#include "foundation/byte_buffer.h"

#include <cstring>
#include <new>

CByteBuffer::CByteBuffer(size_t size)
{
    SetSize(size);
}

CByteBuffer::CByteBuffer(const void* data, size_t size)
{
    SetData(size, data);
}

CByteBuffer::CByteBuffer(const CByteBuffer& other)
{
    SetData(other.m_length, other.m_data.get());
}

// Moving the pointer clears only the pointer, so the source's length is zeroed by hand to leave it
// a valid empty buffer.
CByteBuffer::CByteBuffer(CByteBuffer&& other) noexcept
    : m_length(other.m_length), m_data(std::move(other.m_data))
{
    other.m_length = 0;
}

CByteBuffer& CByteBuffer::operator=(const CByteBuffer& other)
{
    if (this != &other)
        SetData(other.m_length, other.m_data.get());
    return *this;
}

CByteBuffer& CByteBuffer::operator=(CByteBuffer&& other) noexcept
{
    if (this != &other) {
        m_data = std::move(other.m_data);
        m_length = other.m_length;
        other.m_length = 0;
    }
    return *this;
}

void CByteBuffer::Reset()
{
    m_data.reset();
    m_length = 0;
}

bool CByteBuffer::SetSize(size_t size)
{
    // This shortcut keeps the old bytes; a caller that wants zeros at an unchanged size must clear
    // them itself.
    if (size == m_length)
        return true;
    Reset();
    if (size == 0)
        return true;
    m_data.reset(new (std::nothrow) uint8_t[size]());
    if (!m_data)
        return false;
    // Set only once the block exists, so a failed allocation leaves length 0 and no block.
    m_length = size;
    return true;
}

bool CByteBuffer::SetData(size_t size, const void* source)
{
    if (size != 0 && !source) {
        Reset();
        return false;
    }
    const auto* from = static_cast<const uint8_t*>(source);
    // With an equal size nothing is freed and the memmove below copes with overlap. With 5 bytes
    // held, SetData(3, data + 2) would otherwise read from the block SetSize had just released.
    if (size != m_length && m_data && from >= m_data.get() && from < m_data.get() + m_length) {
        // The source lies in the block a resize would free: copy it out first.
        CByteBuffer copy(source, size);
        // The constructor reports a failed allocation only through its length.
        if (copy.m_length != size) {
            Reset();
            return false;
        }
        *this = std::move(copy);
        return true;
    }
    if (!SetSize(size))
        return false;
    if (size != 0)
        std::memmove(m_data.get(), source, size);
    return true;
}

bool CByteBuffer::SetDataFrom(size_t size, const void* base, size_t offset)
{
    if (size != 0 && !base) {
        Reset();
        return false;
    }
    // The offset is dropped for size 0, so a null base is never moved by it.
    return SetData(size, static_cast<const uint8_t*>(base) + (size != 0 ? offset : 0));
}

CByteBuffer CByteBuffer::operator+(const CByteBuffer& other) const
{
    CByteBuffer result;
    // The sum is tested by subtraction, since adding first could wrap to a small size that the
    // copies below would overrun.
    if (m_length > SIZE_MAX - other.m_length || !result.SetSize(m_length + other.m_length))
        return CByteBuffer();
    if (m_length != 0)
        std::memcpy(result.m_data.get(), m_data.get(), m_length);
    if (other.m_length != 0)
        std::memcpy(result.m_data.get() + m_length, other.m_data.get(), other.m_length);
    return result;
}

bool CByteBuffer::operator==(const CByteBuffer& other) const
{
    if (m_length != other.m_length)
        return false;
    // Lengths are equal here, so this settles two empty buffers without handing memcmp a null
    // pointer.
    if (!m_data || !other.m_data)
        return !m_data && !other.m_data;
    return std::memcmp(m_data.get(), other.m_data.get(), m_length) == 0;
}

CByteBufferArray::CByteBufferArray(size_t count)
{
    if (count == 0)
        return;
    m_cells.reset(new (std::nothrow) CByteBuffer[count]);
    if (m_cells)
        m_count = count;
}

CByteBufferArray::CByteBufferArray(const CByteBufferArray& other)
{
    CopyFrom(other);
}

CByteBufferArray::CByteBufferArray(CByteBufferArray&& other) noexcept
    : m_count(other.m_count), m_cells(std::move(other.m_cells))
{
    other.m_count = 0;
}

CByteBufferArray& CByteBufferArray::operator=(const CByteBufferArray& other)
{
    if (this != &other) {
        // CopyFrom returns early for an empty source, so the old cells must already be gone.
        RemoveAll();
        CopyFrom(other);
    }
    return *this;
}

CByteBufferArray& CByteBufferArray::operator=(CByteBufferArray&& other) noexcept
{
    if (this != &other) {
        m_cells = std::move(other.m_cells);
        m_count = other.m_count;
        other.m_count = 0;
    }
    return *this;
}

// Expects an array without cells. Every cell gets a block of its own, so later changes to one
// array do not show in the other.
void CByteBufferArray::CopyFrom(const CByteBufferArray& other)
{
    if (other.m_count == 0)
        return;
    m_cells.reset(new (std::nothrow) CByteBuffer[other.m_count]);
    if (!m_cells)
        return;
    m_count = other.m_count;
    for (size_t i = 0; i < m_count; ++i)
        m_cells[i] = other.m_cells[i];
}

bool CByteBufferArray::SetAt(size_t index, const CByteBuffer& source)
{
    if (index >= m_count)
        return false;
    m_cells[index] = source;
    // The assignment returns no status; a shorter cell is the sign that its allocation failed.
    return m_cells[index].GetLength() == source.GetLength();
}

CByteBuffer CByteBufferArray::GetAt(size_t index) const
{
    if (index >= m_count)
        return CByteBuffer();
    return m_cells[index];
}

// The pointer refers into this array and is dangling once the cells are removed or replaced by an
// assignment.
const CByteBuffer* CByteBufferArray::CellAt(size_t index) const
{
    return index < m_count ? &m_cells[index] : nullptr;
}

void CByteBufferArray::RemoveAll()
{
    m_cells.reset();
    m_count = 0;
}

void StoreUtf16LE(uint8_t* p, std::u16string_view text)
{
    for (char16_t unit : text) {
        *p++ = static_cast<uint8_t>(unit & 0xFF);
        *p++ = static_cast<uint8_t>(unit >> 8);
    }
}

std::u16string LoadUtf16LE(const uint8_t* p, size_t byteCount)
{
    // Rounding up makes room for an odd last byte: 3 bytes give 2 units. The units start at zero
    // because the loop ORs each half in.
    std::u16string text((byteCount + 1) / 2, u'\0');
    for (size_t i = 0; i < byteCount; ++i)
        text[i / 2] |= static_cast<char16_t>(p[i] << (8 * (i % 2)));
    return text;
}

CByteBuffer U32Buffer(uint32_t value)
{
    uint8_t bytes[4];
    StoreLE32(bytes, value);
    return CByteBuffer(bytes, sizeof bytes);
}

// An empty result for a text that is not empty means the allocation failed.
CByteBuffer TextBuffer(std::u16string_view text)
{
    CByteBuffer buffer;
    if (buffer.SetSize(2 * text.size()) && !text.empty())
        StoreUtf16LE(buffer.GetData(), text);
    return buffer;
}

bool ReadU32(const CByteBuffer& buffer, uint32_t& value)
{
    if (buffer.GetLength() != 4)
        return false;
    value = LoadLE32(buffer.GetData());
    return true;
}

bool ReadText(const CByteBuffer& buffer, std::u16string& text)
{
    if (buffer.GetLength() % 2 != 0)
        return false;
    // An empty buffer passes a null pointer with count 0, which the loader never reads, and gives
    // an empty text.
    text = LoadUtf16LE(buffer.GetData(), buffer.GetLength());
    return true;
}
