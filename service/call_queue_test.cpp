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

// Four workers held inside their calls, the queue filled to its limit: the next call is turned
// away at once, and once the workers go on everything queued runs and new calls are taken.
TEST(CallQueueTest, PastTheLimitCallsAreRefusedAndTheQueueGoesOnAfterwards)
{
    constexpr size_t kLimit = 256;
    constexpr int kWorkers = 4;
    CallQueue queue(kLimit);
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    std::atomic<int> entered{0};
    std::atomic<int> done{0};
    const auto blocking = [&] {
        ++entered;
        gate.wait();
        ++done;
    };

    std::vector<std::thread> workers;
    for (int i = 0; i < kWorkers; ++i)
        workers.emplace_back([&] { queue.RunWorker(); });
    for (int i = 0; i < kWorkers; ++i)
        ASSERT_TRUE(queue.Enqueue(blocking));
    for (int i = 0; i < 1000 && entered.load() < kWorkers; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(entered.load(), kWorkers);

    for (size_t i = 0; i < kLimit; ++i)
        ASSERT_TRUE(queue.Enqueue([&] { ++done; })) << i;
    EXPECT_FALSE(queue.Enqueue([&] { ++done; }));
    EXPECT_FALSE(queue.WaitDrained(10ms));

    release.set_value();
    ASSERT_TRUE(queue.WaitDrained(30s));
    EXPECT_EQ(done.load(), kWorkers + static_cast<int>(kLimit));

    EXPECT_TRUE(queue.Enqueue([&] { ++done; }));
    ASSERT_TRUE(queue.WaitDrained(30s));
    EXPECT_EQ(done.load(), kWorkers + static_cast<int>(kLimit) + 1);

    queue.Stop();
    EXPECT_FALSE(queue.Enqueue([&] { ++done; }));
    for (std::thread& worker : workers)
        worker.join();
}

// A stop lets the running call finish; the calls still waiting are handed back, not run.
TEST(CallQueueTest, StopFinishesTheRunningCallAndHandsBackTheWaiting)
{
    CallQueue queue(8);
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    std::atomic<bool> entered{false};
    std::atomic<int> ran{0};
    std::thread worker([&] { queue.RunWorker(); });
    ASSERT_TRUE(queue.Enqueue([&] {
        entered = true;
        gate.wait();
        ++ran;
    }));
    for (int i = 0; i < 1000 && !entered.load(); ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(entered.load());
    ASSERT_TRUE(queue.Enqueue([&] { ++ran; }));
    queue.Stop();
    release.set_value();
    worker.join();
    EXPECT_EQ(ran.load(), 1);
    EXPECT_EQ(queue.TakeWaiting().size(), 1u);
    queue.Open();
    EXPECT_TRUE(queue.Enqueue([] {}));
}

// One caller's calls run in the order it made them, but callers take turns: a call queued behind
// a flood of another caller's runs after that caller's first, not after all of them.
TEST(CallQueueTest, CallersTakeTurnsAndEachCallersCallsKeepTheirOrder)
{
    CallQueue queue(64);
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    std::atomic<bool> entered{false};
    std::mutex lock;
    std::string order;
    const auto note = [&](char call) {
        return [&, call] {
            std::lock_guard guard(lock);
            order.push_back(call);
        };
    };
    std::thread worker([&] { queue.RunWorker(); });
    ASSERT_TRUE(queue.Enqueue([&] {
        entered = true;
        gate.wait();
    }, 7));
    for (int i = 0; i < 1000 && !entered.load(); ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(entered.load());
    for (char call : std::string("abcdef"))
        ASSERT_TRUE(queue.Enqueue(note(call), 1));
    ASSERT_TRUE(queue.Enqueue(note('X'), 2));
    ASSERT_TRUE(queue.Enqueue(note('Y'), 2));
    ASSERT_TRUE(queue.Enqueue(note('Z'), 3));
    release.set_value();
    ASSERT_TRUE(queue.WaitDrained(30s));
    EXPECT_EQ(order, "aXZbYcdef");
    EXPECT_TRUE(queue.TakeWaiting().empty());
    queue.Stop();
    worker.join();
}

} // namespace
