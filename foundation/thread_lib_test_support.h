#pragma once

// Helpers for tests of code that runs on thread-table threads.

#include "foundation/thread_lib.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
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
