/*
 * Packs texts into growing blocks and names each by a number holding block, offset and length. Add
 * fills the last block and starts another when the text doesn't fit; View unpacks the number.
 * Blocks stay in place when the list of them grows, so views last until the blocks are freed.
 */
#include "desktop/shell/text_pool.h"

#include <algorithm>

namespace velmo::desktop
{

namespace
{

// A reference: block (bits 40-63), offset in the block (20-39), length (0-19).
constexpr int kOffsetShift = 20;
constexpr int kBlockShift = 40;
constexpr uint64_t kFieldMask = (uint64_t{1} << 20) - 1;
// Blocks grow from small (a list of a few rows) to 2 MB.
constexpr size_t kFirstBlock = 2048;
// In units; at this size each offset still fits in its 20 bits.
constexpr size_t kLargestBlock = size_t{1} << 20;

} // namespace

TextPool::Ref TextPool::Add(std::u16string_view text)
{
    if (text.empty())
        return kEmpty;
    text = text.substr(0, kLongestText);
    if (m_blocks.empty() || m_blockSize - m_used < text.size()) {
        m_blockSize = std::max(
            text.size(), m_blocks.empty() ? kFirstBlock : std::min(m_blockSize * 2, kLargestBlock));
        m_blocks.push_back(std::make_unique_for_overwrite<char16_t[]>(m_blockSize));
        m_used = 0;
    }
    std::copy(text.begin(), text.end(), m_blocks.back().get() + m_used);
    // With "abc" and then "de" in block 0, the references are 3 and (3 << 20) | 2 = 3145730.
    const Ref ref = (uint64_t(m_blocks.size() - 1) << kBlockShift) |
                    (uint64_t(m_used) << kOffsetShift) | uint64_t(text.size());
    m_used += text.size();
    m_units += text.size();
    return ref;
}

std::u16string_view TextPool::View(Ref ref) const
{
    const size_t length = size_t(ref & kFieldMask);
    if (length == 0)
        return {};
    const size_t block = size_t(ref >> kBlockShift);
    const size_t offset = size_t((ref >> kOffsetShift) & kFieldMask);
    return {m_blocks[block].get() + offset, length};
}

void TextPool::Clear()
{
    // clear() would keep the vector's own memory; the swap frees that too.
    std::vector<std::unique_ptr<char16_t[]>>().swap(m_blocks);
    m_blockSize = 0;
    m_used = 0;
    m_units = 0;
}

} // namespace velmo::desktop
