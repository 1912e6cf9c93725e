/*
 * Exercises both queue templates with real threads: arrival order, waking by append and by close,
 * the bound, and who frees an item. Items carry a pointer to a shared counter, so the tests can
 * tell a deletion from a hand-over. Blocking calls run in std::async readers: a short wait_for
 * that times out shows the reader is still waiting, and a long one bounds how long its wake-up may
 * take.
 */
#include "foundation/blocking_queue.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace
{

using namespace std::chrono_literals;

// An item that counts its deletions, so a test sees what the queue freed.
struct Item {
    Item(int v, std::atomic<int>* d) : value(v), deleted(d) {}
    ~Item() { ++*deleted; }
    int value;
    // Not owned: the counter must outlive the items that point to it, so the tests declare it
    // before the queue.
    std::atomic<int>* deleted;
};

TEST(BlockingQueue, QueuedItemsAllArriveInOrderWithOnePendingWakeUp)
{
    std::atomic<int> deleted{0};
    CBlockingQueue<Item> queue;
    ASSERT_TRUE(queue.Open(2000));
    for (int i = 1; i <= 3; ++i)
        ASSERT_TRUE(queue.Append(std::make_unique<Item>(i, &deleted)));
    // Three appends leave at most one pending wake-up; the reader must still take all three
    // without blocking.
    for (int i = 1; i <= 3; ++i) {
        // The predicate in Dequeue is tested before sleeping, so items already queued are returned
        // without a further signal.
        std::unique_ptr<Item> item = queue.Dequeue();
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(item->value, i);
    }
    EXPECT_EQ(queue.Count(), 0u);
}

TEST(BlockingQueue, CloseWakesABlockedReader)
{
    std::atomic<int> deleted{0};
    CBlockingQueue<Item> queue;
    ASSERT_TRUE(queue.Open(2000));
    auto reader = std::async(std::launch::async, [&queue] { return queue.Dequeue(); });
    // Give the reader time to block; the result is the same if it has not yet.
    EXPECT_EQ(reader.wait_for(100ms), std::future_status::timeout);
    queue.Close();
    // A future from std::async waits for its thread when destroyed, so a reader left blocked would
    // keep the test from ever returning.
    const bool woke = reader.wait_for(10s) == std::future_status::ready;
    if (!woke) {
        // Release the stuck reader so the test fails instead of hanging.
        queue.Append(std::make_unique<Item>(0, &deleted));
    }
    ASSERT_TRUE(woke);
    EXPECT_EQ(reader.get(), nullptr);
}

TEST(BlockingQueue, AnAppendWakesABlockedReader)
{
    std::atomic<int> deleted{0};
    CBlockingQueue<Item> queue;
    ASSERT_TRUE(queue.Open(2000));
    auto reader = std::async(std::launch::async, [&queue] { return queue.Dequeue(); });
    EXPECT_EQ(reader.wait_for(50ms), std::future_status::timeout);
    ASSERT_TRUE(queue.Append(std::make_unique<Item>(7, &deleted)));
    ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
    std::unique_ptr<Item> item = reader.get();
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->value, 7);
}

TEST(BlockingQueue, CloseDeletesQueuedItemsAndTheQueueCanReopen)
{
    std::atomic<int> deleted{0};
    {
        CBlockingQueue<Item> queue;
        EXPECT_TRUE(queue.Open(2000));
        EXPECT_FALSE(queue.Open(5)); // already open: nothing changes
        ASSERT_TRUE(queue.Append(std::make_unique<Item>(1, &deleted)));
        ASSERT_TRUE(queue.Append(std::make_unique<Item>(2, &deleted)));
        queue.Close();
        // Close has run the deleter on items 1 and 2 before it returns.
        EXPECT_EQ(deleted, 2);
        EXPECT_FALSE(queue.IsActive());
        // The closed flag stays set after Close, so this returns null at once instead of blocking.
        EXPECT_EQ(queue.Dequeue(), nullptr);

        // Close again does nothing; an item appended to the closed queue is still freed when
        // the queue goes.
        queue.Close();
        ASSERT_TRUE(queue.Append(std::make_unique<Item>(3, &deleted)));
        EXPECT_EQ(deleted, 2);

        EXPECT_TRUE(queue.Open(2000));
        // Item 3 outlived the reopening because Open leaves the list as it is.
        std::unique_ptr<Item> item = queue.Dequeue();
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(item->value, 3);
        // At the end of the scope the local pointer frees item 3, then the queue's destructor
        // frees item 4: 2 + 1 + 1 = 4 deletions.
        ASSERT_TRUE(queue.Append(std::make_unique<Item>(4, &deleted)));
    }
    EXPECT_EQ(deleted, 4);
}

TEST(BlockingQueue, RefusedAppendsLeaveTheItemWithTheCaller)
{
    std::atomic<int> deleted{0};
    CBlockingQueue<Item> queue;
    ASSERT_TRUE(queue.Open(2000));
    std::unique_ptr<Item> none;
    EXPECT_FALSE(queue.Append(std::move(none)));
    EXPECT_EQ(queue.Count(), 0u);

    auto item = std::make_unique<Item>(5, &deleted);
    Item* raw = item.get();
    ASSERT_TRUE(queue.Append(std::move(item)));
    // Append takes an rvalue reference and releases the pointer only on success, so null here
    // proves the hand-over took place.
    EXPECT_EQ(item, nullptr);
    std::unique_ptr<Item> back = queue.Remove(raw);
    EXPECT_EQ(back.get(), raw);
    // A second removal must give null; otherwise two unique_ptrs would own the same item.
    EXPECT_EQ(queue.Remove(raw), nullptr);
    EXPECT_EQ(deleted, 0);
}

TEST(DispatchingQueue, BoundRemovalAndNonOwningClose)
{
    std::atomic<int> deleted{0};
    // The jobs belong to the caller's table: the queue never frees them.
    std::vector<std::unique_ptr<Item>> jobs;
    for (int i = 0; i < 4; ++i)
        jobs.push_back(std::make_unique<Item>(i, &deleted));

    // A null function makes the constructor pass an empty deleter, which DropAll tests for, so
    // dropped jobs are merely unlinked.
    CDispatchingQueue<Item> queue(nullptr, 3);
    // Open replaces the constructor's maximum, so this value is the one that Enqueue checks.
    ASSERT_TRUE(queue.Open(3));
    EXPECT_FALSE(queue.Enqueue(nullptr));
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(queue.Enqueue(jobs[i].get()));
    // Three jobs are queued and the maximum is 3, so the test 3 >= 3 refuses the fourth.
    EXPECT_FALSE(queue.Enqueue(jobs[3].get())); // full: nothing added
    EXPECT_EQ(queue.Count(), 3u);

    EXPECT_TRUE(queue.Remove(jobs[1].get()));
    EXPECT_FALSE(queue.Remove(jobs[1].get()));
    // With job 1 unlinked from the middle, the order left is 0, 2.
    EXPECT_EQ(queue.Dequeue(), jobs[0].get());
    EXPECT_EQ(queue.Dequeue(), jobs[2].get());

    ASSERT_TRUE(queue.Enqueue(jobs[3].get()));
    // Job 3 is still queued here, so this close really drops something, and the zero count below
    // shows that it was not freed.
    queue.Close();
    EXPECT_EQ(queue.Dequeue(), nullptr);
    EXPECT_EQ(deleted, 0);
}

TEST(DispatchingQueue, OwningDeleterRunsOnClose)
{
    std::atomic<int> deleted{0};
    CDispatchingQueue<Item> queue([](Item* item) { delete item; });
    ASSERT_TRUE(queue.Open(1000));
    auto item = std::make_unique<Item>(1, &deleted);
    ASSERT_TRUE(queue.Enqueue(item.get()));
    // Released only once the queue has accepted the pointer: if the assertion above failed, the
    // test would return and unique_ptr would still free the item.
    item.release();
    queue.Close();
    EXPECT_EQ(deleted, 1);
}

TEST(BlockingQueue, DequeueAllTakesTheWholeRunInOrderAndEndsOnlyWhenClosedAndEmpty)
{
    std::atomic<int> deleted{0};
    CBlockingQueue<Item> queue;
    ASSERT_TRUE(queue.Open(2000));
    for (int i = 1; i <= 3; ++i)
        ASSERT_TRUE(queue.Append(std::make_unique<Item>(i, &deleted)));
    std::vector<std::unique_ptr<Item>> items;
    items.push_back(std::make_unique<Item>(0, &deleted)); // kept: the run is appended
    ASSERT_TRUE(queue.DequeueAll(items));
    // One item kept plus a run of three makes four, with values 0 to 3 matching their indexes.
    ASSERT_EQ(items.size(), 4u);
    for (int i = 0; i <= 3; ++i)
        EXPECT_EQ(items[i]->value, i);
    EXPECT_EQ(queue.Count(), 0u);

    // An empty queue blocks the reader until an append or the close.
    auto reader = std::async(std::launch::async, [&queue] {
        std::vector<std::unique_ptr<Item>> run;
        const bool taken = queue.DequeueAll(run);
        // Only the size leaves the lambda; the items themselves are freed with run.
        return std::make_pair(taken, run.size());
    });
    EXPECT_EQ(reader.wait_for(50ms), std::future_status::timeout);
    ASSERT_TRUE(queue.Append(std::make_unique<Item>(9, &deleted)));
    ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(reader.get(), std::make_pair(true, size_t{1}));

    auto closed = std::async(std::launch::async, [&queue] {
        std::vector<std::unique_ptr<Item>> run;
        return queue.DequeueAll(run);
    });
    EXPECT_EQ(closed.wait_for(50ms), std::future_status::timeout);
    queue.Close();
    ASSERT_EQ(closed.wait_for(10s), std::future_status::ready);
    // The wait ended on the closed flag with an empty list, which DequeueAll reports as false.
    EXPECT_FALSE(closed.get());
}

TEST(BlockingQueue, ManyProducersOneReader)
{
    constexpr int kProducers = 4;
    constexpr int kPerProducer = 500;
    std::atomic<int> deleted{0};
    CBlockingQueue<Item> queue;
    ASSERT_TRUE(queue.Open(2000));

    auto reader = std::async(std::launch::async, [&queue] {
        long sum = 0;
        int count = 0;
        while (std::unique_ptr<Item> item = queue.Dequeue()) {
            sum += item->value;
            // The reader stops by count, 4 * 500 = 2000, because the queue is still open and one
            // more Dequeue would block.
            if (++count == kProducers * kPerProducer)
                break;
        }
        return sum;
    });
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&queue, &deleted] {
            // Append ignores the maximum, so it succeeds however far the reader lags behind.
            for (int i = 1; i <= kPerProducer; ++i)
                ASSERT_TRUE(queue.Append(std::make_unique<Item>(i, &deleted)));
        });
    }
    // Joined before the locals they capture go away; destroying a joinable std::thread would end
    // the program.
    for (std::thread& t : producers)
        t.join();
    ASSERT_EQ(reader.wait_for(30s), std::future_status::ready);
    // Each producer sends 1 to 500, which sums to 125250, so four give 501000. A lost item would
    // instead show up as a timeout above.
    EXPECT_EQ(reader.get(), long{kProducers} * kPerProducer * (kPerProducer + 1) / 2);
    // Each item dies at the end of its loop pass, the last one on the break, so the count is final
    // once the reader has returned.
    EXPECT_EQ(deleted, kProducers * kPerProducer);
    queue.Close();
}

} // namespace
