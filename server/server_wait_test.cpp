#include "server/server_wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace
{

using Change = ServerWait::Change;

// The wait a user is told of: it begins only once tries have failed to reach the server for
// the settle time with no answer between, is told once however many tries fail, and ends once
// at the next answer or when the runs stop.
TEST(ServerWait, BeginsAfterTheSettleTimeAndEndsOnceAtTheAnswerOrTheStop)
{
    ServerWait wait(50);
    std::vector<Change> told;
    wait.SetReporter([&told](Change change) { told.push_back(change); });

    // A broken-off connection among answered ones begins no wait.
    wait.Unreached();
    wait.Answered();
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
    wait.Unreached();
    EXPECT_FALSE(wait.Waiting());
    EXPECT_TRUE(told.empty());

    std::this_thread::sleep_for(std::chrono::milliseconds(80));
    for (int i = 0; i < 5; ++i)
        wait.Unreached();
    EXPECT_TRUE(wait.Waiting());
    wait.Answered();
    wait.Answered();
    EXPECT_FALSE(wait.Waiting());
    EXPECT_EQ(told, (std::vector<Change>{Change::Began, Change::Answered}));

    // A stop ends a wait, and the next failures start afresh from their own first one.
    wait.Unreached();
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
    wait.Unreached();
    wait.Reset();
    wait.Reset();
    wait.Unreached();
    EXPECT_FALSE(wait.Waiting());
    EXPECT_EQ(told, (std::vector<Change>{Change::Began, Change::Answered, Change::Began,
                                         Change::Stopped}));
    EXPECT_NE(ServerWait::Text(Change::Began), ServerWait::Text(Change::Answered));
}

// Many transfers report at once: every beginning is followed by its end, in order.
TEST(ServerWait, ChangesFromManyThreadsAreToldInTheOrderTheyHappened)
{
    ServerWait wait(0);
    std::vector<Change> told;
    wait.SetReporter([&told](Change change) { told.push_back(change); });
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&wait, t] {
            for (int i = 0; i < 2000; ++i) {
                if ((i + t) % 3 == 0)
                    wait.Answered();
                else
                    wait.Unreached();
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    wait.Answered();
    ASSERT_FALSE(told.empty());
    for (size_t i = 0; i < told.size(); ++i)
        EXPECT_EQ(told[i], i % 2 == 0 ? Change::Began : Change::Answered) << i;
}

// Tries count only while a backup or restore runs: what a kept report tries meanwhile begins
// no wait, the last run's end ends one, and the next run's failures start afresh.
TEST(ServerWait, TriesCountOnlyWhileARunRuns)
{
    ServerWait wait(0);
    std::vector<Change> told;
    wait.SetReporter([&told](Change change) { told.push_back(change); });
    wait.SetRunsUnderWay(false);
    wait.Unreached();
    wait.Unreached();
    EXPECT_FALSE(wait.Waiting());

    wait.SetRunsUnderWay(true);
    wait.Unreached();
    EXPECT_TRUE(wait.Waiting());
    wait.SetRunsUnderWay(false);
    EXPECT_FALSE(wait.Waiting());
    wait.Unreached();
    EXPECT_FALSE(wait.Waiting());
    EXPECT_EQ(told, (std::vector<Change>{Change::Began, Change::Stopped}));
}

// The pauses before trying a server that was away: while the wait lasts with no try, one of
// them at a time ends for a try; an answer that ends the wait ends all the others at once; a
// stop ends a pause at once.
TEST(ServerWait, PausesEndForATryAndAllAtTheAnswer)
{
    constexpr uint32_t kCheckMs = 3000;
    constexpr uint32_t kLongPauseMs = 600000;
    constexpr auto kBound = std::chrono::seconds(20);
    ServerWait wait(0, kCheckMs);
    wait.Unreached();
    ASSERT_TRUE(wait.Waiting());

    std::atomic<int> ended{0};
    std::atomic<bool> stop{false};
    std::vector<std::future<bool>> pauses;
    for (int i = 0; i < 3; ++i)
        pauses.push_back(std::async(std::launch::async, [&] {
            const bool stopped = wait.PauseBeforeRetry(kLongPauseMs, [&](uint32_t ms) {
                std::this_thread::sleep_for(std::chrono::milliseconds(ms));
                return stop.load();
            });
            ++ended;
            return stopped;
        }));
    // One pause ends for the try that is due; it fails, and the others go on waiting.
    const auto firstEnded = [&] {
        for (auto& pause : pauses)
            if (pause.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready)
                return true;
        return false;
    };
    const auto start = std::chrono::steady_clock::now();
    while (!firstEnded() && std::chrono::steady_clock::now() - start < kBound) {
    }
    wait.Unreached();
    EXPECT_EQ(ended.load(), 1);

    // The server answers: every pause ends.
    wait.Answered();
    for (auto& pause : pauses) {
        const bool done = pause.wait_for(kBound) == std::future_status::ready;
        EXPECT_TRUE(done);
        if (!done)
            stop = true;
        EXPECT_FALSE(pause.get());
    }

    // A stop ends a pause; a pause with no wait under way runs its length otherwise.
    stop = true;
    EXPECT_TRUE(wait.PauseBeforeRetry(kLongPauseMs, [&](uint32_t ms) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return stop.load();
    }));
    EXPECT_FALSE(wait.PauseBeforeRetry(20, [](uint32_t) { return false; }));
}

// A silent reply counts toward the wait, but it is no try: while the wait lasts it never holds
// the pauses' paced try back, however often it is told.
TEST(ServerWait, SilenceBeginsAWaitButHoldsNoTryBack)
{
    constexpr uint32_t kCheckMs = 200;
    ServerWait wait(0, kCheckMs);
    wait.Unreached();
    ASSERT_TRUE(wait.Waiting());
    std::atomic<bool> silent{true};
    std::thread reply([&] {
        while (silent) {
            wait.Silent();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(wait.PauseBeforeRetry(600000, [](uint32_t ms) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return false;
    }));
    const auto tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - start)
                            .count();
    silent = false;
    reply.join();
    EXPECT_LT(tookMs, 20000) << "the silence held the try back";
    EXPECT_TRUE(wait.Waiting());

    // With no wait under way and nothing answered, silence alone begins one.
    ServerWait fresh(0);
    fresh.Silent();
    EXPECT_TRUE(fresh.Waiting());
}

} // namespace
