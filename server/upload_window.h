#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <set>

// The blocks of one upload on their way over one connection, and what the server holds of
// them. Requests go out in order ahead of their replies, up to the window's depth, and their
// replies come in the order sent; a block whose reply refused it, or never came, goes again
// before any new block, lowest first. The acknowledged prefix is the resume state's meaning:
// every block from 0 to it was acknowledged, with no gap, whatever came after.
class UploadWindow
{
  public:
    // The same bound as a large file's download lanes.
    static constexpr std::size_t kDepth = 8;

    // Blocks 0 to prefix are held already (-1: none).
    explicit UploadWindow(int32_t prefix, std::size_t depth = kDepth);

    bool HasRoom() const { return m_onTheWay.size() < m_depth; }
    std::size_t OnTheWay() const { return m_onTheWay.size(); }
    // The block whose reply comes next; -1 when none is on its way.
    int32_t Oldest() const { return m_onTheWay.empty() ? -1 : m_onTheWay.front(); }

    void Sent(int32_t index);
    // Its request failed on the way out: it goes again.
    void NotSent(int32_t index);
    // The oldest block's reply acknowledged it; true when the prefix moved on.
    bool Acknowledged();
    // The oldest block's reply refused it: it goes again.
    void Refused();
    // No reply will come for the blocks on their way (the connection failed): they all go
    // again.
    void Lost();

    bool HasAgain() const { return !m_again.empty(); }
    // The lowest block to send again; it leaves the list.
    int32_t TakeAgain();

    int32_t Prefix() const { return m_prefix; }

  private:
    const std::size_t m_depth;
    std::deque<int32_t> m_onTheWay; // in the order sent
    std::set<int32_t> m_again;
    std::set<int32_t> m_beyond; // acknowledged after a gap
    int32_t m_prefix;
};
