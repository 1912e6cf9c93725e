#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

// A package that its packing still writes, from its start on, while its upload reads what is
// written: the bytes written so far and how the writing ended. The packing's thread writes and
// ends it; any thread reads and waits.
class PackageGrowth
{
  public:
    enum class State {
        Writing,
        Whole,   // every byte is written and the package is as it was described
        Stopped, // a stop (pause, cancel, the service's stop) ended the packing: no package
        Failed,  // the file changed while it was read, or the package could not be written
    };

    explicit PackageGrowth(uint64_t size) : m_size(size) {}

    uint64_t Size() const { return m_size; }
    // The writer: bytes from the package's start on are written.
    void Written(uint64_t bytes);
    // The writer: the writing ended (Whole, Stopped or Failed); once only.
    void End(State state);
    State Current();

    // Waits until the bytes up to end are written or the writing ended without them, in slices
    // of sliceMs while stopped() is false. True when the bytes are there.
    bool WaitFor(uint64_t end, const std::function<bool()>& stopped, uint32_t sliceMs = 50);

  private:
    const uint64_t m_size;
    std::mutex m_lock;
    std::condition_variable m_changed;
    uint64_t m_written = 0;
    State m_state = State::Writing;
};
