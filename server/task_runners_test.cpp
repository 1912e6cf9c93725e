// The threads transfer tasks run on: kept for the next task, added when all are busy, ended
// when idle, closed with the engine.

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/task_runners.h"

namespace
{

constexpr auto kBound = std::chrono::seconds(10);

long Tid()
{
    return ::syscall(SYS_gettid);
}

// Runs a task that records its thread and waits for release; returns when it has started.
struct HeldTask {
    std::promise<long> started;
    std::promise<void> release;
    std::shared_future<void> released{release.get_future().share()};
    bool RunOn(TaskRunners& runners)
    {
        auto future = started.get_future();
        const bool accepted = runners.Run([this] {
            started.set_value(Tid());
            released.wait();
        });
        if (accepted && future.wait_for(kBound) == std::future_status::ready)
            thread = future.get();
        return accepted;
    }
    long thread = 0;
};

bool WaitFor(const std::function<bool()>& condition)
{
    const auto end = std::chrono::steady_clock::now() + kBound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

TEST(TaskRunners, AThreadServesTaskAfterTaskAndABusyOneGetsCompany)
{
    TaskRunners runners(u"Test", 1);
    long first = 0;
    long second = 0;
    std::promise<void> done;
    std::promise<void> ending;
    ASSERT_TRUE(runners.Run([&] {
        first = Tid();
        TaskRunners::CurrentTaskEnding();
        ending.set_value();
    }));
    ASSERT_EQ(ending.get_future().wait_for(kBound), std::future_status::ready);
    ASSERT_TRUE(runners.Run([&] {
        second = Tid();
        TaskRunners::CurrentTaskEnding();
        done.set_value();
    }));
    ASSERT_EQ(done.get_future().wait_for(kBound), std::future_status::ready);
    EXPECT_EQ(second, first);
    EXPECT_EQ(runners.ThreadCount(), 1u);

    // A task that does not end holds up no other; only one thread stays idle afterwards.
    HeldTask a, b;
    ASSERT_TRUE(a.RunOn(runners));
    ASSERT_TRUE(b.RunOn(runners));
    EXPECT_NE(a.thread, 0);
    EXPECT_NE(b.thread, 0);
    EXPECT_NE(a.thread, b.thread);
    EXPECT_EQ(runners.ThreadCount(), 2u);
    a.release.set_value();
    b.release.set_value();
    EXPECT_TRUE(WaitFor([&] { return runners.ThreadCount() == 1; }));
}

TEST(TaskRunners, IdleThreadsEndAndACloseWaitsForTheBusyOnes)
{
    TaskRunners runners(u"Test", 4, 30);
    ASSERT_TRUE(runners.Run([] {}));
    EXPECT_TRUE(WaitFor([&] { return runners.ThreadCount() == 0; }));

    HeldTask held;
    ASSERT_TRUE(held.RunOn(runners));
    EXPECT_FALSE(runners.Close(50));
    EXPECT_FALSE(runners.Run([] {})) << "closed";
    held.release.set_value();
    EXPECT_TRUE(runners.Close(10000));
    EXPECT_EQ(runners.ThreadCount(), 0u);

    runners.Open();
    std::promise<void> ran;
    ASSERT_TRUE(runners.Run([&] { ran.set_value(); }));
    EXPECT_EQ(ran.get_future().wait_for(kBound), std::future_status::ready);
}

TEST(TaskRunners, AnEndingTaskHandsItsNextTaskToItsOwnThreadAndLetsTheIdleOnesSleep)
{
    std::atomic<int> afterTask{0};
    TaskRunners plain(u"Test", 4);
    TaskRunners withHook(u"Test", 4, TaskRunners::kIdleMs, [&] { ++afterTask; });
    for (TaskRunners* runners : {&plain, &withHook}) {
        std::promise<void> go;
        std::promise<long> endingThread;
        std::promise<long> nextThread;
        ASSERT_TRUE(runners->Run([&] {
            endingThread.set_value(Tid());
            go.get_future().wait();
            EXPECT_FALSE(runners->OnEndingThread());
            TaskRunners::CurrentTaskEnding();
            EXPECT_TRUE(runners->OnEndingThread());
            EXPECT_TRUE(runners->Run([&] { nextThread.set_value(Tid()); }));
            // Its last steps still to take: an idle thread, if woken, would take the task.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }));
        auto ending = endingThread.get_future();
        ASSERT_EQ(ending.wait_for(kBound), std::future_status::ready);
        HeldTask other; // a second thread, idle once released
        ASSERT_TRUE(other.RunOn(*runners));
        other.release.set_value();
        ASSERT_TRUE(WaitFor([&] { return runners->IdleCount() == 1; }));
        go.set_value();
        auto next = nextThread.get_future();
        ASSERT_EQ(next.wait_for(kBound), std::future_status::ready);
        EXPECT_EQ(next.get(), ending.get());
    }
    EXPECT_TRUE(withHook.Close(10000));
    EXPECT_EQ(afterTask.load(), 3) << "once after each task, on its thread";
}

// Times the thread gave up the processor to wait (Linux's count for it).
long VoluntarySwitches(long tid)
{
    std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
            return std::stol(line.substr(line.find(':') + 1));
    return -1;
}

TEST(TaskRunners, EachTaskWakesOneIdleThreadOnly)
{
    // Four threads made busy at once, then idle: each task handed over after that wakes one of
    // them, not all four (a switch of every idle thread per file of a backup).
    TaskRunners runners(u"Test", 4);
    std::vector<HeldTask> held(4);
    std::vector<long> threads;
    for (HeldTask& task : held) {
        ASSERT_TRUE(task.RunOn(runners));
        threads.push_back(task.thread);
    }
    for (HeldTask& task : held)
        task.release.set_value();
    ASSERT_TRUE(WaitFor([&] {
        // All four back waiting: a short task is then run by one of them, no new thread.
        std::promise<void> ran;
        runners.Run([&] { ran.set_value(); });
        ran.get_future().wait();
        return runners.ThreadCount() == 4;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto switches = [&] {
        long total = 0;
        for (long tid : threads)
            total += VoluntarySwitches(tid);
        return total;
    };
    const long before = switches();
    constexpr int kTasks = 40;
    for (int i = 0; i < kTasks; ++i) {
        std::promise<void> ran;
        ASSERT_TRUE(runners.Run([&] { ran.set_value(); }));
        ASSERT_EQ(ran.get_future().wait_for(kBound), std::future_status::ready);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(runners.ThreadCount(), 4u);
    // One waking thread per task (with room for the odd extra switch), where waking every idle
    // thread costs four.
    EXPECT_LT(switches() - before, 2 * kTasks);
}

} // namespace
