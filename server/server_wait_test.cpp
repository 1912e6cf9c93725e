#include "server/server_wait.h"

#include <gtest/gtest.h>

#include <chrono>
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

} // namespace
