/*
 * Cuts a UTF-8 document and its terminating zero byte into numbered blocks of kBlockSize bytes.
 * SetText, SetSource and Reset all go through Load, which drops what was held and derives the
 * block figures from the length. GetBlock then gives either a view into the shared text or a block
 * written through the source's reader into one reused buffer. GetNextBlockIndex counts through the
 * blocks once; a new Load starts it at 0 again.
 */
#include "server/network_records.h"

#include <algorithm>
#include <limits>

#include "platform/utf16.h"

void CBlockPayload::Reset()
{
    // Every request record has a payload; the empty one is shared rather than allocated each
    // time.
    static const UnchangedListDocument empty = std::make_shared<const std::string>();
    Load(empty, 1);
}

bool CBlockPayload::SetText(UnchangedListDocument text)
{
    // The zero byte goes with the text; the length must stay a 32-bit count.
    if (text == nullptr || !velmo::platform::IsWellFormedUtf8(*text) ||
        text->size() >= std::numeric_limits<std::uint32_t>::max() ||
        text->size() / kBlockSize >= static_cast<std::size_t>(INT32_MAX)) {
        Load(nullptr, 0);
        return false;
    }
    // The check above is strict, so adding the zero byte cannot wrap the 32-bit length to 0.
    const auto length = static_cast<std::uint32_t>(text->size() + 1);
    Load(std::move(text), length);
    return true;
}

bool CBlockPayload::SetSource(UnchangedListStream source)
{
    if (source == nullptr || source->Size() >= std::numeric_limits<std::uint32_t>::max() ||
        source->Size() / kBlockSize >= static_cast<std::size_t>(INT32_MAX)) {
        Load(nullptr, 0);
        return false;
    }
    const auto length = static_cast<std::uint32_t>(source->Size() + 1);
    // Load clears m_source, so the source can only be set after it.
    Load(nullptr, length);
    m_source = std::move(source);
    return true;
}

void CBlockPayload::Load(UnchangedListDocument text, std::uint32_t length)
{
    m_text = std::move(text);
    m_source = nullptr;
    m_reader = nullptr;
    m_readerBlock = 0;
    m_heldBlock = -1;
    // Swapping with a fresh vector gives the buffer's memory back; clear() would keep its
    // capacity.
    decltype(m_block)().swap(m_block);
    m_length = length;
    // A text of 20480 bytes has length 20481: three blocks, the last holding just the zero byte. A
    // text of 10239 bytes has length 10240: one full block, whose remainder 0 must be read as
    // kBlockSize below.
    m_blockCount =
        static_cast<std::int32_t>(m_length / kBlockSize + (m_length % kBlockSize ? 1 : 0));
    m_lastBlockSize =
        static_cast<std::int32_t>(m_length % kBlockSize ? m_length % kBlockSize : kBlockSize);
    m_nextBlockIndex = 0;
}

std::span<const std::uint8_t> CBlockPayload::GetData() const
{
    if (m_text == nullptr)
        return {};
    // data()[size()] is the string's own zero byte.
    return {reinterpret_cast<const std::uint8_t*>(m_text->data()), m_length};
}

std::int32_t CBlockPayload::GetBlockSize(std::int32_t index) const
{
    if (index < 0 || index >= m_blockCount)
        return 0;
    if (index == m_blockCount - 1)
        return m_lastBlockSize;
    return static_cast<std::int32_t>(kBlockSize);
}

std::span<const std::uint8_t> CBlockPayload::GetBlock(std::int32_t index) const
{
    const std::int32_t size = GetBlockSize(index);
    if (size == 0)
        return {};
    if (m_source != nullptr)
        return WrittenBlock(index, size);
    return GetData().subspan(
        static_cast<std::size_t>(index) * kBlockSize, static_cast<std::size_t>(size));
}

std::int32_t CBlockPayload::GetNextBlockIndex()
{
    if (m_nextBlockIndex < m_blockCount)
        return m_nextBlockIndex++;
    return -1;
}

std::span<const std::uint8_t> CBlockPayload::WrittenBlock(std::int32_t index,
                                                          std::int32_t size) const
{
    if (index == m_heldBlock)
        return {m_block.data(), static_cast<std::size_t>(size)};
    // Blocks are sent in order; only going back (which nothing does) reads from the start.
    if (m_reader == nullptr || index < m_readerBlock) {
        m_reader = m_source->Open();
        m_readerBlock = 0;
    }
    m_block.resize(kBlockSize);
    // Until the block is complete the buffer belongs to no index; if Read throws, a later call
    // does not take half-written bytes for the held block.
    m_heldBlock = -1;
    // A reader only goes forward, so blocks before index are read into the same buffer and
    // overwritten: from block 0, asking for 2 reads 0 and 1 in full first.
    for (; m_readerBlock <= index; ++m_readerBlock) {
        const std::size_t want =
            static_cast<std::size_t>(m_readerBlock == index ? size : GetBlockSize(m_readerBlock));
        std::size_t got = 0;
        while (got < want) {
            const std::size_t n = m_reader->Read(m_block.data() + got, want - got);
            if (n == 0)
                break;
            got += n;
        }
        // Past the document's bytes: its zero byte, the last of the last block.
        std::fill(m_block.begin() + static_cast<std::ptrdiff_t>(got),
                  m_block.begin() + static_cast<std::ptrdiff_t>(want), std::uint8_t{0});
    }
    m_heldBlock = index;
    return {m_block.data(), static_cast<std::size_t>(size)};
}
