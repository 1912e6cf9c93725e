#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>

// Does the work on each piece of a stream on a thread of its own while the caller gets the next
// piece ready: the pieces one at a time, in the order handed over. A piece's bytes stay
// untouched until the next Add or Wait returns, so a caller alternates two buffers. The digest
// and the write of a large file cost about half as much as its cipher; aside, they overlap it.
class AsideWorker
{
  public:
    using Work = std::function<void(const unsigned char* data, size_t length)>;

    explicit AsideWorker(Work work);
    // Finishes the piece in hand, then ends the thread.
    ~AsideWorker();
    AsideWorker(const AsideWorker&) = delete;
    AsideWorker& operator=(const AsideWorker&) = delete;

    // Waits for the piece before, then hands this one over.
    void Add(const unsigned char* data, size_t length);
    // Waits until the piece in hand is done: what the work writes may then be read.
    void Wait();

  private:
    void Loop();

    const Work m_work;
    std::mutex m_lock;
    std::condition_variable m_wake;
    const unsigned char* m_data = nullptr; // the piece in hand, null when none
    size_t m_length = 0;
    bool m_quit = false;
    std::thread m_thread; // last: started once the rest is set up
};
