#include "operations/restore_placing_batch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace
{

using namespace std::chrono_literals;
using Gather = PlacingBatchGather<int>;
using Batch = std::vector<std::unique_ptr<int>>;

void AddFile(Gather& gather, int value, uint64_t bytes = 1)
{
    gather.WorkBegins();
    auto item = std::make_unique<int>(value);
    ASSERT_TRUE(gather.Add(item, bytes));
}

std::vector<int> Values(const Batch& batch)
{
    std::vector<int> values;
    for (const auto& item : batch)
        values.push_back(*item);
    return values;
}

const auto kNothingWaits = [] { return false; };

// A batch is taken at once when nothing else is being unpacked or waits, and in the order the
// files came; a full batch at once too, leaving the rest for the next.
TEST(PlacingBatchGatherTest, TakesAtOnceWhenFullOrWhenNothingElseComes)
{
    Gather gather({3, 1000, std::chrono::hours(1)});
    Batch batch;
    AddFile(gather, 1);
    AddFile(gather, 2);
    ASSERT_TRUE(gather.Take(batch, kNothingWaits));
    EXPECT_EQ(Values(batch), (std::vector<int>{1, 2}));

    // Files still wait to be unpacked, but the batch is full: by count, then by bytes.
    for (int i = 3; i <= 7; ++i)
        AddFile(gather, i);
    ASSERT_TRUE(gather.Take(batch, [] { return true; }));
    EXPECT_EQ(Values(batch), (std::vector<int>{3, 4, 5}));
    Gather bySize({100, 1000, std::chrono::hours(1)});
    AddFile(bySize, 1, 600);
    AddFile(bySize, 2, 600);
    ASSERT_TRUE(bySize.Take(batch, [] { return true; }));
    EXPECT_EQ(Values(batch), (std::vector<int>{1}));

    // Without waiting, what is there, or nothing.
    ASSERT_TRUE(gather.Take(batch, [] { return true; }, false));
    EXPECT_EQ(Values(batch), (std::vector<int>{6, 7}));
    ASSERT_TRUE(gather.Take(batch, [] { return true; }, false));
    EXPECT_TRUE(batch.empty());
}

// While another file is being unpacked a lone file waits for it, but no longer than the bound.
TEST(PlacingBatchGatherTest, ALoneFileWaitsForTheNextOneOnlySoLong)
{
    Gather gather({64, 1000, std::chrono::hours(1)});
    AddFile(gather, 1);
    gather.WorkBegins(); // another file being unpacked
    std::atomic<bool> taken{false};
    Batch batch;
    auto taker = std::async(std::launch::async, [&] {
        const bool open = gather.Take(batch, kNothingWaits);
        taken = true;
        return open;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(taken.load());
    auto item = std::make_unique<int>(2);
    ASSERT_TRUE(gather.Add(item, 1));
    ASSERT_EQ(taker.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(taker.get());
    EXPECT_EQ(Values(batch), (std::vector<int>{1, 2}));

    Gather bounded({64, 1000, 20ms});
    AddFile(bounded, 3);
    bounded.WorkBegins(); // never ends
    auto late = std::async(std::launch::async, [&] { return bounded.Take(batch, kNothingWaits); });
    ASSERT_EQ(late.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(late.get());
    EXPECT_EQ(Values(batch), (std::vector<int>{3}));
}

// No more than mostHeld files are unpacked or gathered at once: the next placing thread waits
// until a batch is taken, or the gather closes.
TEST(PlacingBatchGatherTest, UnpackingWaitsWhileTheGatherHoldsItsMost)
{
    Gather gather({64, 1000, std::chrono::hours(1), 3});
    AddFile(gather, 1);
    AddFile(gather, 2);
    ASSERT_TRUE(gather.WorkBegins()); // the third, being unpacked
    auto fourth = std::async(std::launch::async, [&] { return gather.WorkBegins(); });
    EXPECT_EQ(fourth.wait_for(50ms), std::future_status::timeout);
    auto third = std::make_unique<int>(3);
    ASSERT_TRUE(gather.Add(third, 1)); // ends its work, but it is still held
    EXPECT_EQ(fourth.wait_for(50ms), std::future_status::timeout);
    Batch batch;
    ASSERT_TRUE(gather.Take(batch, kNothingWaits, false));
    EXPECT_EQ(Values(batch), (std::vector<int>{1, 2, 3}));
    ASSERT_EQ(fourth.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(fourth.get());

    AddFile(gather, 4);
    AddFile(gather, 5);
    auto closing = std::async(std::launch::async, [&] { return gather.WorkBegins(); });
    EXPECT_EQ(closing.wait_for(50ms), std::future_status::timeout);
    gather.Close();
    ASSERT_EQ(closing.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(closing.get());
}

// A close wakes the taker; nothing more comes in, and what was gathered is handed back.
TEST(PlacingBatchGatherTest, CloseWakesTheTakerAndHandsBackWhatIsLeft)
{
    Gather gather({64, 1000, std::chrono::hours(1)});
    Batch batch;
    auto taker = std::async(std::launch::async, [&] { return gather.Take(batch, kNothingWaits); });
    std::this_thread::sleep_for(20ms);
    gather.WorkBegins();
    auto kept = std::make_unique<int>(1);
    gather.Close();
    ASSERT_EQ(taker.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(taker.get());
    EXPECT_FALSE(gather.Add(kept, 1));
    ASSERT_TRUE(kept); // still the caller's
    EXPECT_TRUE(gather.TakeLeft().empty());

    gather.Open();
    AddFile(gather, 2);
    gather.Close();
    EXPECT_FALSE(gather.Take(batch, kNothingWaits));
    EXPECT_EQ(Values(gather.TakeLeft()), (std::vector<int>{2}));
}

} // namespace
