// The host in-process: the run loop publishes the control interface and takes it away again,
// and a clean-up that leaves a thread running deletes nothing a thread may still use.

#include "service/service_module.h"

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "catalogue/history_manager.h"
#include "catalogue/persist_manager.h"
#include "foundation/thread_lib.h"
#include "service/global.h"

namespace {

// A file that cannot be opened reads as empty text, not as an error.
std::string ReadText(const std::string& path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Plays the control interface and counts what the host calls on it. The members are atomic because
// the run thread changes them while the test thread polls them.
class RecordingEndpoint : public ControlEndpoint
{
  public:
    explicit RecordingEndpoint(bool publishes) : m_publishes(publishes) {}
    bool Publish() override
    {
        ++publishCalls;
        published = m_publishes;
        return m_publishes;
    }
    void Unpublish() override
    {
        ++unpublishCalls;
        published = false;
    }
    // The four kinds of notification share one counter, so an exact count in a test also rules out
    // the other kinds.
    void NotifyStatusChanged(int32_t) override { ++notifications; }
    void NotifyScheduleBegin() override { ++notifications; }
    void ScheduleTimeChanged() override { ++notifications; }
    void NotifySpecialCase(int32_t) override { ++notifications; }

    std::atomic<int> publishCalls{0};
    std::atomic<int> unpublishCalls{0};
    std::atomic<bool> published{false};
    std::atomic<int> notifications{0};

  private:
    // The answer to every Publish call: true plays a successful offer, false a refused one.
    const bool m_publishes;
};

class ServiceModuleTest : public ::testing::Test
{
  protected:
    // Gives each test a folder of its own. The variables are set here so that they are in place
    // before a test body creates its Global.
    ServiceModuleTest()
    {
        // mkdtemp replaces the six X characters in place, so this must be a writable array.
        char pattern[] = "/tmp/velmo-module-XXXXXX";
        m_folder = ::mkdtemp(pattern);
        ::setenv("VELMO_DATA_DIR", (m_folder + "/data").c_str(), 1);
        ::setenv("VELMO_REGISTRY", (m_folder + "/registry").c_str(), 1);
        ::setenv("VELMO_EVENTLOG", (m_folder + "/events").c_str(), 1);
        ::setenv("VELMO_PROGRAM_DIR", m_folder.c_str(), 1);
    }
    ~ServiceModuleTest() override { std::filesystem::remove_all(m_folder); }

    // Runs the console mode on its own thread until the endpoint was offered, then stops it.
    int RunUntilOffered(Global& global, RecordingEndpoint& endpoint)
    {
        CVelmoServiceModule module;
        // Read only after join(), which makes the run thread's write visible here; -1 is left only
        // if no exit code was stored.
        int code = -1;
        std::thread run([&] { code = module.RunDebugMode(global); });
        // One deadline covers both loops below, so neither can wait forever when the offer or the
        // notification does not come.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (endpoint.publishCalls == 0 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Notifies until one gets through (the endpoint is attached right after its offer);
        // one try when the offer fails.
        do {
            global.NotifyStatusChanged(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        } while (endpoint.published && endpoint.notifications == 0 &&
                 std::chrono::steady_clock::now() < end);
        // Reached after a timeout as well: without the request, join() would wait for a run loop
        // that nobody had told to end.
        global.RequestStop();
        run.join();
        return code;
    }

    std::string m_folder;
    // Outlives the Global that takes it, since that is a local of the test body and is gone before
    // the fixture's members are destroyed.
    RequestCounters m_counters;
};

// Follows one complete run. RunUntilOffered stops notifying as soon as one notification has been
// counted, which is why exactly 1 is expected and not merely some.
TEST_F(ServiceModuleTest, TheRunLoopOffersTheInterfaceAndTakesItAwayBeforeTheCleanup)
{
    Global global(m_counters, nullptr);
    auto endpoint = std::make_shared<RecordingEndpoint>(true);
    global.SetControlEndpoint(endpoint);
    EXPECT_EQ(RunUntilOffered(global, *endpoint), 0);
    EXPECT_EQ(endpoint->publishCalls, 1);
    EXPECT_EQ(endpoint->unpublishCalls, 1);
    EXPECT_EQ(endpoint->notifications, 1);
    // The run is over and the interface withdrawn, so this notification must not reach the
    // endpoint and the count stays at 1.
    global.NotifyStatusChanged(1);
    EXPECT_EQ(endpoint->notifications, 1);
    EXPECT_EQ(ReadText(m_folder + "/events").find("Start COM Service failed"), std::string::npos);
}

// A refused offer must leave the exit code at 0. As published stays false, RunUntilOffered
// notifies just once, and the count of 0 shows that a refused endpoint receives nothing; there is
// also nothing to withdraw, so Unpublish must not be called.
TEST_F(ServiceModuleTest, AFailedOfferIsRecordedAndTheServiceRunsOn)
{
    Global global(m_counters, nullptr);
    auto endpoint = std::make_shared<RecordingEndpoint>(false);
    global.SetControlEndpoint(endpoint);
    EXPECT_EQ(RunUntilOffered(global, *endpoint), 0);
    EXPECT_EQ(endpoint->unpublishCalls, 0);
    EXPECT_EQ(endpoint->notifications, 0);
    const std::string events = ReadText(m_folder + "/events");
    // The tab and the newline pin the record down: the level must be ERROR and the text must end
    // the line.
    EXPECT_NE(events.find("ERROR\tStart COM Service failed\n"), std::string::npos);
    EXPECT_NE(events.find("Release all resource"), std::string::npos);
}

// A thread that ignores its stop for a while.
std::atomic<bool> g_stubbornDone{false};
unsigned StubbornThread(void*)
{
    // Has to outlast the time Cleanup waits for threads, or Cleanup would succeed and the test
    // would lose its case.
    std::this_thread::sleep_for(std::chrono::milliseconds(2800));
    g_stubbornDone = true;
    return 0;
}

TEST_F(ServiceModuleTest, ACleanupThatLeavesAThreadKeepsTheSharedStores)
{
    Global global(m_counters, nullptr);
    global.SetConsoleMode(true);
    ASSERT_TRUE(global.PrepareClientDataFolder());
    ASSERT_TRUE(global.Init());
    const uint32_t stubborn = ThreadLib::Create(StubbornThread, nullptr);
    ThreadLib::Resume(stubborn);
    PersistManager::CreateInstance();

    EXPECT_FALSE(global.Cleanup());
    EXPECT_NE(CHistoryManager::GetInstance(), nullptr);
    EXPECT_NE(PersistManager::GetInstance(), nullptr);
    EXPECT_NE(ReadText(m_folder + "/events").find("Release all resource"), std::string::npos);

    // The thread must have finished before the stores go. Cleanup left them in place, so the test
    // destroys them itself and later tests in this process start without them.
    while (!g_stubbornDone)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ThreadLib::Join(stubborn, 5000);
    CHistoryManager::DestroyInstance();
    PersistManager::DestroyInstance();
}

} // namespace
