#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// The service's thread table: every worker thread is started through it, registered under a
// numeric id, named, and may exchange synchronous messages (send / receive / reply) with the
// other registered threads.
//
// Starting and stopping a thread -- the one rule every owner follows:
//
//   1. id = ThreadLib::Create(ThreadFunc, this, [this] { m_stop = true; m_wake.Signal(); });
//      The thread exists but waits at its start gate; nothing of ThreadFunc runs yet.
//   2. ThreadLib::SetName(u"Owner::Owner Thread", id); optionally ThreadLib::LowerPriority(id).
//   3. ThreadLib::Resume(id) opens the gate.
//   4. To stop: ThreadLib::Kill(id, boundMs). Kill raises the thread's stop request, runs the
//      stop handler given to Create (the owner's flag and wake-up) and releases the thread from
//      any Send / Receive it is blocked in (they return 0). It then waits up to boundMs for the
//      thread to end. A thread that is still running after that is reported to the event log
//      and left detached: its record stays valid and is freed when it finally ends.
//      An owner that wants to wait on its own first may call RequestStop(id) and Join(id, ms).
//      A thread stopped before its function began (still at the gate) never runs it.
//
// Inside the thread function, loops test ThreadLib::StopRequested() (or the owner's own flag,
// which the stop handler sets) and every wait without a limit must also be woken by the stop
// handler. Nothing is ever suspended or terminated: Suspend of a running thread does nothing.
//
// An exception that escapes a thread function is caught at the thread's top and written to the
// event log (source "ThreadLib"); the thread then ends normally with exit code 0.
//
// Lock order: the table has one internal lock; stop handlers run with no ThreadLib lock held,
// so they may take their owner's locks.

// One message buffer per thread, reused for every Send and Receive of that thread.
struct ThreadMessage {
    std::uint32_t m_dwThreadId = 0; // after Receive: sender; after Send: the replier
    std::int32_t m_nValue = 0;      // kind or result, chosen by the users
    void* m_pData = nullptr;        // payload, owned by the sender
};

// A snapshot of a registered thread.
struct ThreadInfo {
    std::uint32_t id = 0;
    int state = 0; // ThreadLib::State
    std::u16string name;
};

class ThreadLib
{
  public:
    using ThreadFunction = unsigned (*)(void* argument);
    using StopHandler = std::function<void()>;

    enum State {
        Ended = 0,
        Created = 1,
        Running = 2,
        SendBlocked = 3,
        ReceiveBlocked = 4,
        ReplyBlocked = 5,
    };

    // Default bound of Kill, in milliseconds.
    static constexpr int kKillWaitMs = 2000;
    // How long Shutdown waits for the other threads to end.
    static constexpr int kShutdownWaitMs = 2000;

    // Registers the calling thread as running and returns its id (the same id when it is
    // already registered). Call once at start-up, before other threads are created.
    static std::uint32_t Init();
    // Waits up to kShutdownWaitMs for every created thread to end, then unregisters the thread
    // that called Init. Threads still running keep their records; nothing is freed under them.
    // Before it returns, every thread that has ended is joined, so its thread-local clean-up (run
    // by the C library after the thread function) is over and cannot race the process exit.
    static bool Shutdown();

    // Starts a thread waiting at its start gate; returns its id, 0 on failure. onStop is run
    // (on the stopping thread, outside every ThreadLib lock) when a stop is requested.
    static std::uint32_t Create(ThreadFunction function, void* argument, StopHandler onStop = {});
    // Opens the start gate of a thread that is still in the created state.
    static bool Resume(std::uint32_t id);
    // Threads are never suspended: true for a registered thread, which keeps running.
    static bool Suspend(std::uint32_t id);
    // Stop request plus a bounded wait; true when the thread has ended. See the header comment.
    static bool Kill(std::uint32_t id, int waitMs = kKillWaitMs);
    // Raises the stop request of a thread (see Kill) without waiting; false for unknown ids.
    static bool RequestStop(std::uint32_t id);
    // Waits up to waitMs for the thread to end; true when it is not (or no longer) registered.
    // A thread cannot join itself (false).
    static bool Join(std::uint32_t id, int waitMs);
    // True once a stop was requested for the calling thread.
    static bool StopRequested();

    // Keeps the whole name in the table; the operating system gets its first 15 bytes.
    static bool SetName(std::u16string_view name, std::uint32_t id);
    static bool SetName(std::string_view utf8Name, std::uint32_t id);
    // Below-normal priority: a higher nice value for that one thread.
    static bool LowerPriority(std::uint32_t id);
    static std::optional<ThreadInfo> FindThread(std::uint32_t id);
    // The calling thread's id; 0 when it is not registered.
    static std::uint32_t CurrentThreadId();

    // Synchronous messages between registered threads.
    // Send blocks until the target replies (result: the replier's id), until the target ends
    // (result: the caller's own id, message unchanged) or until the caller is asked to stop
    // (0). 0 also for an unknown or ended target, an unregistered caller and a send to oneself.
    static std::uint32_t Send(ThreadMessage* message, std::uint32_t target);
    // Takes the oldest waiting sender, or blocks until one sends; the sender's id, 0 on failure
    // or when the caller is asked to stop.
    static std::uint32_t Receive(ThreadMessage* buffer);
    // Answers a sender whose message the caller received; 1, or 0 when it is not waiting.
    static int Reply(ThreadMessage* message, std::uint32_t sender);
    // Answers a sender on behalf of the thread that received its message.
    static int ReplyFor(ThreadMessage* message, std::uint32_t sender, std::uint32_t receiver);
};
