#pragma once

// Helpers for tests of code that runs on thread-table threads.

#include "foundation/thread_lib.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

// Generous bound for anything that should happen "at once".
constexpr int kTestLongMs = 10000;

// Polls until done() holds; false after kTestLongMs.
template <typename Predicate> bool Eventually(Predicate done)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTestLongMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A gate a thread can be held at, as a hanging call would hold it: Pass returns at once while
// the gate is open and waits while it is shut. The test learns which thread it holds.
class TestGate
{
  public:
    explicit TestGate(bool open = true) : m_open(open) {}

    void Pass()
    {
        std::unique_lock<std::mutex> lock(m_lock);
        if (m_open)
            return;
        if (m_held == 0)
            m_held = ThreadLib::CurrentThreadId();
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return m_open; });
    }
    void Shut()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_open = false;
    }
    void Open()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_open = true;
        m_changed.notify_all();
    }
    // The thread-table id of the first thread held; 0 when none came within kTestLongMs.
    std::uint32_t WaitHeld()
    {
        std::unique_lock<std::mutex> lock(m_lock);
        m_changed.wait_for(lock, std::chrono::milliseconds(kTestLongMs),
                           [this] { return m_held != 0; });
        return m_held;
    }

  private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_open;
    std::uint32_t m_held = 0;
};

// Registers the test's thread in the thread table and sends the event log to a file.
class ThreadTableTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        logPath_ = ::testing::TempDir() + "events_" + std::to_string(getpid());
        std::remove(logPath_.c_str());
        setenv("VELMO_EVENTLOG", logPath_.c_str(), 1);
        mainId_ = ThreadLib::Init();
        ASSERT_NE(mainId_, 0u);
    }
    void TearDown() override
    {
        EXPECT_TRUE(ThreadLib::Shutdown()) << "a thread did not end";
        unsetenv("VELMO_EVENTLOG");
        std::remove(logPath_.c_str());
    }
    std::string EventLog() const
    {
        std::ifstream in(logPath_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    std::string logPath_;
    std::uint32_t mainId_ = 0;
};
