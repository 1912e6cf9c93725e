/*
 * Exercises the waiting primitives with real threads and short timeouts. Blocking cases start a
 * waiter through std::async, check that it is still waiting after 50 ms, signal it and then
 * collect its result. Zero-length waits probe the state without sleeping.
 */
#include "foundation/sync.h"

#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace
{

using namespace std::chrono_literals;

TEST(BinarySemaphore, HoldsAtMostOnePendingSignal)
{
    CBinarySemaphore semaphore;
    EXPECT_FALSE(semaphore.WaitFor(0)); // starts unsignalled
    EXPECT_TRUE(semaphore.Signal());
    EXPECT_FALSE(semaphore.Signal()); // already pending
    EXPECT_TRUE(semaphore.WaitFor(0));
    EXPECT_FALSE(semaphore.WaitFor(10)); // the two signals were one
}

TEST(BinarySemaphore, SignalWakesAWaiterOnAnotherThread)
{
    CBinarySemaphore semaphore;
    // The limit is finite so that a lost signal still lets the task end, because the future's
    // destructor waits for it.
    auto waiter = std::async(std::launch::async, [&semaphore] { return semaphore.WaitFor(30000); });
    EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
    EXPECT_TRUE(semaphore.Signal());
    // The 10 s bound is shorter than the waiter's own 30 s, so only a signal, not its time-out,
    // can make it ready in time.
    ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(waiter.get());
}

TEST(Event, ManualResetWakesEveryWaiterAndStaysSet)
{
    CEvent event;
    // Declared after the event, so the futures are destroyed first and their tasks finish before
    // the event goes away.
    std::vector<std::future<bool>> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.push_back(
            std::async(std::launch::async, [&event] { return event.WaitFor(30000); }));
    // Gives the waiters time to block; one that starts late still passes because the event stays
    // set.
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(event.Set());
    EXPECT_FALSE(event.Set());
    for (auto& waiter : waiters) {
        ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
        EXPECT_TRUE(waiter.get());
    }
    EXPECT_TRUE(event.IsSet());
    event.Reset();
    EXPECT_FALSE(event.WaitFor(0));
}

TEST(Event, AutoResetLetsOneWaiterThroughPerSet)
{
    CEvent event(CEvent::ResetMode::Auto, true);
    // The initial set state counts as one signal, which this wait consumes.
    EXPECT_TRUE(event.WaitFor(0));
    EXPECT_FALSE(event.WaitFor(0));
}

TEST(StopEvent, SleepEndsEarlyOnStopAndLatches)
{
    CStopEvent stop;
    EXPECT_FALSE(stop.SleepFor(10)); // the whole time passed
    auto sleeper = std::async(std::launch::async, [&stop] { return stop.SleepFor(60000); });
    EXPECT_EQ(sleeper.wait_for(50ms), std::future_status::timeout);
    stop.Set();
    ASSERT_EQ(sleeper.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(sleeper.get());
    EXPECT_TRUE(stop.SleepFor(60000)); // latched: returns at once
}

TEST(ECMutex, IsReentrantForItsOwnerOnly)
{
    CECMutex mutex;
    std::lock_guard<CECMutex> outer(mutex);
    std::lock_guard<CECMutex> inner(mutex);
    // The attempt must come from another thread, since the owner's own try_lock would succeed
    // again.
    auto other = std::async(std::launch::async, [&mutex] {
        if (!mutex.try_lock())
            return false;
        mutex.unlock();
        return true;
    });
    EXPECT_FALSE(other.get());
}

TEST(Sync, FilterWaitTimeoutKeepsOnlyTheTimeOut)
{
    EXPECT_EQ(Util_FilterWaitTimeout(kWaitTimeout), kWaitTimeout);
    EXPECT_EQ(Util_FilterWaitTimeout(0), 0u);
    // This value equals kWaitInfinite, yet as a wait result it is filtered to 0 like the others.
    EXPECT_EQ(Util_FilterWaitTimeout(0xFFFFFFFFu), 0u);
}

} // namespace
