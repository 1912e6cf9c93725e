// Looking a server's name up where the resolver may be slow or away: the wait ends at its
// bound or at a stop, callers asking for one name share one look-up, dotted text needs none.

#include "server/host_lookup.h"

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace
{

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A resolver that answers only when told to (or never): what one that is away does. Shared
// with the look-up's thread, which may outlive the test's wait.
struct HeldResolver {
    std::mutex lock;
    std::condition_variable released;
    bool answer = false;
    bool open = false;
    std::atomic<int> asked{0};

    void Release(bool found)
    {
        std::lock_guard<std::mutex> guard(lock);
        answer = found;
        open = true;
        released.notify_all();
    }
    static HostLookup::Resolver Of(const std::shared_ptr<HeldResolver>& held)
    {
        return [held](const std::string&, in_addr& out) {
            ++held->asked;
            std::unique_lock<std::mutex> guard(held->lock);
            held->released.wait(guard, [&] { return held->open; });
            inet_pton(AF_INET, "10.1.2.3", &out);
            return held->answer;
        };
    }
};

int64_t MsSince(Clock::time_point start)
{
    return std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
}

TEST(HostLookup, DottedTextIsTakenAsItIsAndAnEmptyNameIsNotFound)
{
    auto held = std::make_shared<HeldResolver>();
    in_addr out{};
    EXPECT_EQ(HostLookup::IPv4("127.0.0.9", out, 1, {}, HeldResolver::Of(held)),
              HostLookup::Result::Found);
    EXPECT_EQ(out.s_addr, htonl(0x7F000009));
    EXPECT_EQ(HostLookup::IPv4("", out, 1, {}, HeldResolver::Of(held)),
              HostLookup::Result::NotFound);
    EXPECT_EQ(held->asked.load(), 0);
}

// A resolver that is away: a stop ends the wait within a fraction of a second, the bound ends
// it at its time, and the look-up left behind ends by itself once the resolver answers.
TEST(HostLookup, AStopOrTheBoundEndsTheWaitForAResolverThatIsAway)
{
    auto held = std::make_shared<HeldResolver>();
    std::atomic<bool> stop{false};
    in_addr out{};
    auto stopped = std::async(std::launch::async, [&] {
        return HostLookup::IPv4("away.example", out, 0, [&] { return stop.load(); },
                                HeldResolver::Of(held));
    });
    std::this_thread::sleep_for(milliseconds(200));
    ASSERT_EQ(stopped.wait_for(milliseconds(0)), std::future_status::timeout);
    const auto asked = Clock::now();
    stop = true;
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(stopped.get(), HostLookup::Result::Stopped);
    EXPECT_LT(MsSince(asked), 1000);

    const auto bounded = Clock::now();
    EXPECT_EQ(HostLookup::IPv4("away.example", out, 300, {}, HeldResolver::Of(held)),
              HostLookup::Result::TimedOut);
    EXPECT_GE(MsSince(bounded), 290);
    EXPECT_EQ(held->asked.load(), 1) << "the second caller joins the look-up under way";

    // The resolver comes back: the next caller gets its answer.
    held->Release(true);
    EXPECT_EQ(HostLookup::IPv4("away.example", out, 20000, {}, HeldResolver::Of(held)),
              HostLookup::Result::Found);
    char text[INET_ADDRSTRLEN] = {};
    EXPECT_STREQ(inet_ntop(AF_INET, &out, text, sizeof text), "10.1.2.3");
}

// Many callers of one name while the resolver is away hold one look-up, and all get its answer.
TEST(HostLookup, CallersOfOneNameShareOneLookUp)
{
    auto held = std::make_shared<HeldResolver>();
    std::atomic<int> started{0};
    std::vector<std::future<HostLookup::Result>> callers;
    for (int i = 0; i < 8; ++i)
        callers.push_back(std::async(std::launch::async, [&] {
            ++started;
            in_addr out{};
            return HostLookup::IPv4("shared.example", out, 20000, {}, HeldResolver::Of(held));
        }));
    while (started < 8)
        std::this_thread::sleep_for(milliseconds(5));
    std::this_thread::sleep_for(milliseconds(500));
    held->Release(false);
    for (auto& caller : callers)
        EXPECT_EQ(caller.get(), HostLookup::Result::NotFound);
    EXPECT_EQ(held->asked.load(), 1);
}

// A resolver that was away may answer a new query at once while the query it dropped still
// waits for its time-out: a caller past the join time asks afresh.
TEST(HostLookup, ALaterCallerAsksAfresh)
{
    auto away = std::make_shared<HeldResolver>();
    in_addr out{};
    EXPECT_EQ(HostLookup::IPv4("back.example", out, 1200, {}, HeldResolver::Of(away)),
              HostLookup::Result::TimedOut);
    auto back = std::make_shared<HeldResolver>();
    back->Release(true);
    EXPECT_EQ(HostLookup::IPv4("back.example", out, 20000, {}, HeldResolver::Of(back)),
              HostLookup::Result::Found);
    EXPECT_EQ(back->asked.load(), 1);
    away->Release(false);
}

} // namespace
