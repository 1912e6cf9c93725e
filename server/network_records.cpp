#include "server/network_records.h"

#include <algorithm>
#include <limits>

#include "platform/utf16.h"

void CBlockPayload::Reset()
{
    Load(std::vector<std::uint8_t>{0});
}

bool CBlockPayload::SetText(std::u16string_view text)
{
    if (!velmo::platform::IsWellFormed(text)) {
        Load({});
        return false;
    }
    // Converted a piece at a time, twice: once to size the payload, once to fill it, so a
    // large list is never held whole in a second UTF-8 copy beside the payload.
    const auto eachPiece = [text](auto&& use) {
        constexpr std::size_t kPiece = 16384;
        for (std::size_t at = 0; at < text.size();) {
            std::size_t end = std::min(text.size(), at + kPiece);
            if (end < text.size() && text[end - 1] >= 0xD800 && text[end - 1] <= 0xDBFF)
                ++end; // a surrogate pair stays whole
            use(velmo::platform::ToUtf8(text.substr(at, end - at)));
            at = end;
        }
    };
    std::size_t size = 0;
    eachPiece([&size](const std::string& piece) { size += piece.size(); });
    // The zero byte goes with the text; the length must stay a 32-bit count.
    if (size >= std::numeric_limits<std::uint32_t>::max() ||
        size / kBlockSize >= static_cast<std::size_t>(INT32_MAX)) {
        Load({});
        return false;
    }
    // Sized once with its zero byte: a push onto a full vector would double a large list.
    std::vector<std::uint8_t> data;
    data.reserve(size + 1);
    eachPiece([&data](const std::string& piece) { data.insert(data.end(), piece.begin(), piece.end()); });
    data.push_back(0);
    Load(std::move(data));
    return true;
}

void CBlockPayload::Load(std::vector<std::uint8_t> data)
{
    m_data = std::move(data);
    m_length = static_cast<std::uint32_t>(m_data.size());
    m_blockCount =
        static_cast<std::int32_t>(m_length / kBlockSize + (m_length % kBlockSize ? 1 : 0));
    m_lastBlockSize =
        static_cast<std::int32_t>(m_length % kBlockSize ? m_length % kBlockSize : kBlockSize);
    m_nextBlockIndex = 0;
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
    return std::span<const std::uint8_t>(m_data).subspan(
        static_cast<std::size_t>(index) * kBlockSize, static_cast<std::size_t>(size));
}

std::int32_t CBlockPayload::GetNextBlockIndex()
{
    if (m_nextBlockIndex < m_blockCount)
        return m_nextBlockIndex++;
    return -1;
}
