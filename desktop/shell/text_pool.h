#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace velmo::desktop
{

// Many texts kept one after another in a few large blocks: a text costs its characters and an
// 8-byte reference, with no allocation of its own, and the whole pool goes back at once. Texts
// are never changed or freed one by one.
class TextPool
{
  public:
    using Ref = uint64_t;
    // The empty text; every pool has it.
    static constexpr Ref kEmpty = 0;
    // Longer texts are kept cut to this many units.
    static constexpr size_t kLongestText = (size_t{1} << 20) - 1;

    TextPool() = default;
    TextPool(TextPool&&) noexcept = default;
    TextPool& operator=(TextPool&&) noexcept = default;

    Ref Add(std::u16string_view text);
    std::u16string_view View(Ref ref) const;
    // Drops every text and gives the blocks back.
    void Clear();
    // Units held in the blocks, for a caller that decides when to pack its texts anew.
    size_t Units() const { return m_units; }

  private:
    std::vector<std::unique_ptr<char16_t[]>> m_blocks;
    size_t m_blockSize = 0; // of the last block
    size_t m_used = 0;      // of the last block
    size_t m_units = 0;
};

} // namespace velmo::desktop
