#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace velmo::desktop
{

// Rows a worker thread made for the window. The worker adds them as they come, and one call of
// the window's is posted at a time, however fast the worker goes: that call takes what waits,
// a bounded number of rows at once, so the window answers the user between. Rows of a fill
// that is no longer wanted (an older generation) are dropped.
template <typename Part> class RowHandOver
{
  public:
    struct Taken {
        uint64_t generation = 0;
        std::vector<Part> parts;
        // The fill ended and everything of it is taken.
        bool done = false;
    };

    // |post| has the window's thread call Take soon (a queued call).
    explicit RowHandOver(std::function<void()> post) : m_post(std::move(post)) {}

    // From the worker: |rows| rows of the fill |generation|; |last| once the fill ended.
    void Add(uint64_t generation, Part part, size_t rows, bool last)
    {
        std::vector<Waiting> stale;
        bool post = false;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            if (generation != m_generation) {
                stale.swap(m_waiting);
                m_generation = generation;
                m_done = false;
            }
            if (rows != 0)
                m_waiting.push_back({std::move(part), rows});
            m_done = m_done || last;
            post = !std::exchange(m_posted, true);
        }
        if (post)
            m_post();
    }

    // From the window: what waits, whole parts up to about |most| rows (one part at least).
    Taken Take(size_t most)
    {
        Taken taken;
        bool more = false;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            taken.generation = m_generation;
            size_t rows = 0;
            size_t count = 0;
            while (count < m_waiting.size() && (count == 0 || rows + m_waiting[count].rows <= most))
                rows += m_waiting[count++].rows;
            for (size_t i = 0; i < count; ++i)
                taken.parts.push_back(std::move(m_waiting[i].part));
            m_waiting.erase(m_waiting.begin(), m_waiting.begin() + std::ptrdiff_t(count));
            more = !m_waiting.empty();
            taken.done = !more && m_done;
            m_done = m_done && !taken.done;
            m_posted = more;
        }
        if (more)
            m_post();
        return taken;
    }

  private:
    struct Waiting {
        Part part;
        size_t rows;
    };
    std::function<void()> m_post;
    std::mutex m_lock;
    std::vector<Waiting> m_waiting;
    uint64_t m_generation = 0;
    bool m_done = false;
    bool m_posted = false;
};

} // namespace velmo::desktop
