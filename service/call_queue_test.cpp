#include "service/call_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{

using namespace std::chrono_literals;

template <typename... Args> bool Queued(CallQueue& queue, Args&&... args)
{
    return queue.Enqueue(std::forward<Args>(args)...) == CallQueue::Taken::Queued;
}

template <typename P> bool PollQueueUntil(P predicate)
{
    for (int i = 0; i < 3000 && !predicate(); ++i)
        std::this_thread::sleep_for(10ms);
    return predicate();
}

// Workers on a queue, each first held inside a call of one caller and user until Release; the
// calls still waiting run once the workers go on. The queue is stopped and the workers joined
// at the end.
class HeldWorkers
{
  public:
    HeldWorkers(CallQueue& queue, int count, uint64_t caller = 0, uint64_t user = 0)
        : m_queue(queue), m_gate(m_release.get_future().share())
    {
        for (int i = 0; i < count; ++i)
            m_workers.emplace_back([this] { m_queue.RunWorker(); });
        for (int i = 0; i < count; ++i)
            m_queued += Queued(m_queue, [this] {
                ++m_entered;
                m_gate.wait();
            }, caller, user);
        PollQueueUntil([&] { return m_entered.load() == count; });
        m_held = m_queued == count && m_entered.load() == count;
    }
    ~HeldWorkers()
    {
        Release();
        m_queue.Stop();
        for (std::thread& worker : m_workers)
            worker.join();
    }
    HeldWorkers(const HeldWorkers&) = delete;
    HeldWorkers& operator=(const HeldWorkers&) = delete;

    // Every worker is inside its held call.
    bool Held() const { return m_held; }
    void Release()
    {
        if (!m_released.exchange(true))
            m_release.set_value();
    }

  private:
    CallQueue& m_queue;
    std::promise<void> m_release;
    std::shared_future<void> m_gate;
    std::atomic<bool> m_released{false};
    std::atomic<int> m_entered{0};
    int m_queued = 0;
    bool m_held = false;
    std::vector<std::thread> m_workers;
};

// The calls as they ran, one letter each.
class Notes
{
  public:
    CallQueue::Job Note(char call)
    {
        return [this, call] {
            std::lock_guard guard(m_lock);
            m_order.push_back(call);
        };
    }
    std::string Order()
    {
        std::lock_guard guard(m_lock);
        return m_order;
    }

  private:
    std::mutex m_lock;
    std::string m_order;
};

// Four workers held inside their calls, the queue filled to its limit: the next call is turned
// away at once, and once the workers go on everything queued runs and new calls are taken.
TEST(CallQueueTest, PastTheLimitCallsAreRefusedAndTheQueueGoesOnAfterwards)
{
    constexpr size_t kLimit = 256;
    constexpr int kWorkers = 4;
    CallQueue queue(kLimit, kLimit + kWorkers);
    std::atomic<int> done{0};
    HeldWorkers workers(queue, kWorkers);
    ASSERT_TRUE(workers.Held());

    for (size_t i = 0; i < kLimit; ++i)
        ASSERT_TRUE(Queued(queue, [&] { ++done; })) << i;
    EXPECT_EQ(queue.Enqueue([&] { ++done; }), CallQueue::Taken::QueueFull);
    EXPECT_FALSE(queue.WaitDrained(10ms));

    workers.Release();
    ASSERT_TRUE(queue.WaitDrained(30s));
    EXPECT_EQ(done.load(), static_cast<int>(kLimit));

    EXPECT_TRUE(Queued(queue, [&] { ++done; }));
    ASSERT_TRUE(queue.WaitDrained(30s));
    EXPECT_EQ(done.load(), static_cast<int>(kLimit) + 1);

    queue.Stop();
    EXPECT_EQ(queue.Enqueue([&] { ++done; }), CallQueue::Taken::Stopped);
}

// A stop lets the running call finish; the calls still waiting are handed back, not run.
TEST(CallQueueTest, StopFinishesTheRunningCallAndHandsBackTheWaiting)
{
    CallQueue queue(8, 8);
    std::atomic<int> ran{0};
    {
        HeldWorkers worker(queue, 1);
        ASSERT_TRUE(worker.Held());
        ASSERT_TRUE(Queued(queue, [&] { ++ran; }));
        queue.Stop();
    }
    EXPECT_EQ(ran.load(), 0);
    EXPECT_EQ(queue.TakeWaiting().size(), 1u);
    queue.Open();
    EXPECT_TRUE(Queued(queue, [] {}));
}

// One caller's calls are taken in the order it made them (one worker runs them in it), but
// callers take turns: a call queued behind a flood of another caller's runs after that caller's
// first, not after all of them.
TEST(CallQueueTest, CallersTakeTurnsAndEachCallersCallsAreTakenInTheirOrder)
{
    CallQueue queue(64, 64);
    Notes notes;
    HeldWorkers worker(queue, 1, 7);
    ASSERT_TRUE(worker.Held());
    for (char call : std::string("abcdef"))
        ASSERT_TRUE(Queued(queue, notes.Note(call), 1));
    ASSERT_TRUE(Queued(queue, notes.Note('X'), 2));
    ASSERT_TRUE(Queued(queue, notes.Note('Y'), 2));
    ASSERT_TRUE(Queued(queue, notes.Note('Z'), 3));
    worker.Release();
    ASSERT_TRUE(queue.WaitDrained(30s));
    EXPECT_EQ(notes.Order(), "aXZbYcdef");
    EXPECT_TRUE(queue.TakeWaiting().empty());
}

// Taken in order is not run in order: with two workers, a caller's second call runs while its
// first still runs, and may end first.
TEST(CallQueueTest, TwoWorkersRunTwoCallsOfOneCallerAtOnce)
{
    CallQueue queue(8, 8);
    std::atomic<bool> secondRan{false};
    HeldWorkers workers(queue, 1, 1);
    ASSERT_TRUE(workers.Held());
    std::thread second([&] { queue.RunWorker(); });
    ASSERT_TRUE(Queued(queue, [&] { secondRan = true; }, 1));
    EXPECT_TRUE(PollQueueUntil([&] { return secondRan.load(); })) << "ran behind the first";
    workers.Release();
    ASSERT_TRUE(queue.WaitDrained(30s));
    queue.Stop();
    second.join();
}

// One user's calls, waiting or running and over all his callers, are held to his share: past
// it his next call is turned away while another user's is still taken, and once his calls end
// he is taken again.
TEST(CallQueueTest, OneUsersCallsAreHeldToHisShare)
{
    constexpr size_t kShare = 4;
    CallQueue queue(16, kShare);
    HeldWorkers worker(queue, 1, 1, 7); // his first call runs, held
    ASSERT_TRUE(worker.Held());
    for (uint64_t caller : {1, 2, 2})
        ASSERT_TRUE(Queued(queue, [] {}, caller, 7));
    EXPECT_EQ(queue.Enqueue([] {}, 3, 7), CallQueue::Taken::UserFull);
    EXPECT_EQ(queue.Enqueue([] {}, 2, 7), CallQueue::Taken::UserFull);
    EXPECT_TRUE(Queued(queue, [] {}, 4, 8)) << "another user's call is taken";
    worker.Release();
    ASSERT_TRUE(queue.WaitDrained(30s));
    for (size_t i = 0; i < kShare; ++i)
        EXPECT_TRUE(Queued(queue, [] {}, 3, 7)) << i;
    ASSERT_TRUE(queue.WaitDrained(30s));
}

// A caller's waiting calls are taken out of the queue (its connection went): they give back
// their room and their user's share, and the other callers' calls run on in their turns.
TEST(CallQueueTest, ACallersWaitingCallsAreTakenOutWithTheirRoom)
{
    CallQueue queue(4, 3);
    Notes notes;
    HeldWorkers worker(queue, 1, 9, 2);
    ASSERT_TRUE(worker.Held());
    ASSERT_TRUE(Queued(queue, notes.Note('a'), 1, 1));
    ASSERT_TRUE(Queued(queue, notes.Note('b'), 1, 1));
    ASSERT_TRUE(Queued(queue, notes.Note('X'), 2, 2));
    ASSERT_TRUE(Queued(queue, notes.Note('c'), 1, 1));
    EXPECT_EQ(queue.Enqueue(notes.Note('Y'), 2, 2), CallQueue::Taken::QueueFull);
    EXPECT_EQ(queue.TakeWaitingOf(1).size(), 3u);
    EXPECT_TRUE(queue.TakeWaitingOf(1).empty());
    EXPECT_TRUE(Queued(queue, notes.Note('Y'), 2, 2));
    for (char call : std::string("de"))
        EXPECT_TRUE(Queued(queue, notes.Note(call), 5, 1)) << call;
    worker.Release();
    ASSERT_TRUE(queue.WaitDrained(30s));
    EXPECT_EQ(notes.Order(), "XdYe");
}

} // namespace
