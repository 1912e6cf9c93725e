/*
 * Checks what the service host shows to the outside: status texts, event records, the
 * interruptible sleep and notifications to the desktop side, together with the end-of-run rule and
 * the request counters. Tests that build a Global use a fixture that first points the data folder,
 * registry, event log and program folder into a fresh temporary directory. Two fakes replace the
 * outside world: one records status texts and answers with a chosen result, the other turns each
 * notification into a number. No test runs the start-up, so a constructed Global must already
 * report, sleep and notify by itself.
 */
#include "service/global.h"

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

// A file that cannot be opened reads as empty text, so tests that care whether it is there ask the
// file system instead.
std::string ReadText(const std::string& path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Keeps the texts in sending order and gives the same answer each time. The tests use 1 for a sent
// report, 0 for nobody listening and -111 for a failed send.
class FakeNotifier : public StatusNotifier
{
  public:
    explicit FakeNotifier(int result) : m_result(result) {}
    int Notify(const std::string& state) override
    {
        reports.push_back(state);
        return m_result;
    }
    std::vector<std::string> reports;

  private:
    int m_result;
};

// Counts what arrives; a notification while not published is a fault of the host.
class FakeEndpoint : public ControlEndpoint
{
  public:
    bool Publish() override { return published = true; }
    void Unpublish() override { published = false; }
    void NotifyStatusChanged(int32_t kind) override { Arrived(kind); }
    // The offsets keep the kinds of notification apart in one number: status kinds stay as they
    // are, and special case 4 arrives as 304.
    void NotifyScheduleBegin() override { Arrived(100); }
    void ScheduleTimeChanged() override { Arrived(200); }
    void NotifySpecialCase(int32_t code) override { Arrived(300 + code); }

    std::atomic<bool> published{false};
    // Atomic because the race test raises it from eight threads while the test thread reads it.
    std::atomic<int> calls{0};
    std::atomic<int> lastValue{0};

  private:
    // The count and the value are two separate steps, so they belong together only when a single
    // thread notifies.
    void Arrived(int value)
    {
        ++calls;
        lastValue = value;
    }
};

// Gives each test its own folder and environment. The constructor runs before the test body, so
// the variables are set by the time a Global is built there, and a Global local to the body is
// gone before the folder is removed.
class GlobalTest : public ::testing::Test
{
  protected:
    GlobalTest()
    {
        // A writable array, because mkdtemp replaces the X characters in place and returns a
        // pointer to this same buffer.
        char pattern[] = "/tmp/velmo-global-XXXXXX";
        m_folder = ::mkdtemp(pattern);
        ::setenv("VELMO_DATA_DIR", (m_folder + "/data").c_str(), 1);
        ::setenv("VELMO_REGISTRY", (m_folder + "/registry").c_str(), 1);
        ::setenv("VELMO_EVENTLOG", (m_folder + "/events").c_str(), 1);
        ::setenv("VELMO_PROGRAM_DIR", m_folder.c_str(), 1);
    }
    ~GlobalTest() override { std::filesystem::remove_all(m_folder); }

    std::string m_folder;
    // Global keeps a reference to the counters, so they live in the fixture and outlast it.
    RequestCounters m_counters;
};

TEST_F(GlobalTest, StatusReportsCarryTheirCheckPointsAndOnlyOutsideTheConsole)
{
    auto notifier = std::make_unique<FakeNotifier>(1);
    // Taken before the move: Global then owns the notifier, and this reference stays valid as long
    // as Global lives.
    FakeNotifier& sent = *notifier;
    Global global(m_counters, std::move(notifier));
    EXPECT_TRUE(global.ReportStatus(SERVICE_START_PENDING, 10000));
    EXPECT_TRUE(global.ReportStatus(SERVICE_START_PENDING, 10000));
    EXPECT_TRUE(global.ReportStatus(SERVICE_RUNNING, 0));
    EXPECT_TRUE(global.ReportStatus(SERVICE_STOP_PENDING, 60000));
    EXPECT_TRUE(global.ReportStatus(SERVICE_STOPPED, 0));
    // Five reports leave four texts, as the stopped state sends none. Only pending reports use up
    // a check point, and start and stop share the count: 1 and 2 while starting, then 3 while
    // stopping. The wait hint goes from milliseconds to microseconds, 10000 becoming 10000000.
    EXPECT_EQ(sent.reports, (std::vector<std::string>{
                                "STATUS=Starting (check point 1)\nEXTEND_TIMEOUT_USEC=10000000",
                                "STATUS=Starting (check point 2)\nEXTEND_TIMEOUT_USEC=10000000",
                                "READY=1",
                                "STOPPING=1\nSTATUS=Stopping (check point 3)\n"
                                "EXTEND_TIMEOUT_USEC=60000000",
                            }));

    global.SetConsoleMode(true);
    EXPECT_TRUE(global.ReportStatus(SERVICE_START_PENDING, 10000));
    // In console mode the report succeeds without reaching the notifier, so the count stays at
    // four.
    EXPECT_EQ(sent.reports.size(), 4u);
    EXPECT_FALSE(std::filesystem::exists(m_folder + "/events"));
}

TEST_F(GlobalTest, AFailedReportIsRecordedAndNoManagerMeansNoRecord)
{
    {
        Global global(m_counters, std::make_unique<FakeNotifier>(0)); // nobody listens
        EXPECT_TRUE(global.ReportStatus(SERVICE_RUNNING, 0));
    }
    EXPECT_FALSE(std::filesystem::exists(m_folder + "/events"));
    Global global(m_counters, std::make_unique<FakeNotifier>(-111));
    EXPECT_FALSE(global.ReportStatus(SERVICE_RUNNING, 0));
    // Comparing the whole file also proves that the failure left exactly one record.
    EXPECT_EQ(ReadText(m_folder + "/events"),
              "Velmo Backup Service\tERROR\tSetServiceStatus failed.\n");
}

TEST_F(GlobalTest, TheSleepWakesEverySleeperOnceStopped)
{
    Global global(m_counters, nullptr);
    // Before a stop the sleep runs its full time and says so.
    EXPECT_EQ(global.WaitSleepSemaphore(10), kSleepTimedOut);
    std::vector<std::thread> sleepers;
    std::atomic<int> woken{0};
    for (int i = 0; i < 4; ++i)
        sleepers.emplace_back([&] {
            if (global.WaitSleepSemaphore(60000) == kSleepStopped)
                ++woken;
        });
    // No need to wait until the four threads are asleep: the signal is latched, so a thread that
    // starts sleeping after it returns at once too.
    global.RequestStop();
    for (std::thread& sleeper : sleepers)
        sleeper.join();
    // A sleeper that missed the signal would time out after a minute and leave the count below 4.
    EXPECT_EQ(woken, 4);
    EXPECT_EQ(global.WaitSleepSemaphore(60000), kSleepStopped);
}

TEST_F(GlobalTest, NotificationsReachOnlyAPublishedEndpoint)
{
    Global global(m_counters, nullptr);
    auto endpoint = std::make_shared<FakeEndpoint>();
    std::shared_ptr<ControlEndpoint> connected;
    // Until an endpoint is attached there is nothing to connect to, and the notification that
    // follows is dropped without an error.
    EXPECT_EQ(global.m_resultProxy.Connect(&connected), kResultProxyNoObject);
    global.NotifyStatusChanged(1);
    EXPECT_EQ(endpoint->calls, 0);

    ASSERT_TRUE(endpoint->Publish());
    global.m_resultProxy.Attach(endpoint);
    // Lambdas without captures convert to plain function pointers, so each row can hold its call
    // beside the value the fake should see.
    const struct {
        void (*notify)(Global&);
        int value;
    } cases[] = {
        {[](Global& g) { g.NotifyStatusChanged(2); }, 2},
        {[](Global& g) { g.NotifyScheduleBegin(); }, 100},
        {[](Global& g) { g.NotifyScheduleTimeChanged(); }, 200},
        {[](Global& g) { g.NotifySpecialCase(4); }, 304},
    };
    int expected = 0;
    for (const auto& c : cases) {
        c.notify(global);
        // Raising the expected count by one per row shows that each call arrives once, neither
        // lost nor doubled.
        EXPECT_EQ(endpoint->calls, ++expected);
        EXPECT_EQ(endpoint->lastValue, c.value);
    }

    // Detached before it is unpublished, so the proxy has let go of the endpoint by the time it
    // goes out of service.
    global.m_resultProxy.Detach();
    endpoint->Unpublish();
    global.NotifySpecialCase(1);
    EXPECT_EQ(endpoint->calls, expected);
}

// Eight threads notify while the endpoint is published and unpublished over and over; every
// call either reaches a live endpoint or is dropped (run under ThreadSanitizer).
TEST_F(GlobalTest, NotifiersRaceSafelyWithPublishAndUnpublish)
{
    Global global(m_counters, nullptr);
    std::atomic<bool> done{false};
    std::vector<std::thread> notifiers;
    for (int i = 0; i < 8; ++i)
        notifiers.emplace_back([&, i] {
            while (!done) {
                global.NotifyStatusChanged(1 + i % 2);
                global.NotifySpecialCase(i);
            }
        });
    int delivered = 0;
    for (int round = 0; round < 300; ++round) {
        // A new endpoint per round starts its count at 0, so the sum below takes each round's
        // calls once.
        auto endpoint = std::make_shared<FakeEndpoint>();
        endpoint->Publish();
        global.m_resultProxy.Attach(endpoint);
        std::this_thread::yield();
        // On a loaded machine a yield may let no notifier run: the first round waits for one.
        for (int wait = 0; round == 0 && endpoint->calls == 0 && wait < 10000; ++wait)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        global.m_resultProxy.Detach();
        endpoint->Unpublish();
        delivered += endpoint->calls;
    }
    // Must come before the joins, since the notifiers loop until they see it.
    done = true;
    for (std::thread& notifier : notifiers)
        notifier.join();
    std::shared_ptr<ControlEndpoint> connected;
    EXPECT_EQ(global.m_resultProxy.Connect(&connected), kResultProxyNoObject);
    // With no delivery at all the race would have tested only the dropping path. The wait in the
    // first round, up to 10000 sleeps of a millisecond, is there to make this hold.
    EXPECT_GT(delivered, 0);
}

// The allocator gives back a run's freed pages on the last state each run announces at its
// end: 5 for a finished backup (which announces "1,2,3,4,5" and rests without a 0), 0 after a
// cancelled or failed backup, 0, 5 or 7 for a restore; never while a run goes on or is paused
// (a paused run keeps its lists).
TEST(ServiceOperationEventsTest, TheLastStateOfEveryEndingRunGivesMemoryBack)
{
    const int backup = OperationEvents::kBackupStatus;
    const int restore = OperationEvents::kRestoreStatus;
    struct Case {
        int kind;
        int32_t state;
        bool ends;
    };
    const Case cases[] = {
        {backup, BACKUP_FINISHED, true},     {backup, BACKUP_STANDING_BY, true},
        {backup, BACKUP_RUNNING, false},     {backup, BACKUP_CLEANING, false},
        {backup, BACKUP_PAUSED, false},      {restore, RESTORE_STANDING_BY, true},
        {restore, RESTORE_FINISHED, true},   {restore, RESTORE_CANCELLED, true},
        {restore, RESTORE_PAUSED, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ServiceOperationEvents::EndsARun(c.kind, c.state), c.ends)
            << c.kind << " " << c.state;
}

TEST(RequestCounterTest, NeverGoesBelowZero)
{
    CRequestCounter counter;
    // Lowering at zero must leave no debt: after two raises and one lowering the count is 1, where
    // a counter that had gone to -1 would show 0.
    counter.Lower();
    EXPECT_EQ(counter.Get(), 0u);
    counter.Raise();
    counter.Raise();
    counter.Lower();
    EXPECT_EQ(counter.Get(), 1u);
    counter.Lower();
    counter.Lower();
    EXPECT_EQ(counter.Get(), 0u);
}

// The network proxy moves only the counter of the list it was asked for.
TEST(RequestCounterTest, EachKindOfListMovesItsOwnCounter)
{
    // Pairs each request kind with a pointer to its counter member, so one loop can check the
    // counters on any object.
    const struct {
        NetworkRequestKind kind;
        CRequestCounter RequestCounters::*counter;
    } cases[] = {
        {NetworkRequestKind::MachineList, &RequestCounters::machineList},
        {NetworkRequestKind::RestorePointList, &RequestCounters::timestampList},
        {NetworkRequestKind::FolderList, &RequestCounters::folderList},
        {NetworkRequestKind::FileList, &RequestCounters::fileList},
    };
    for (const auto& c : cases) {
        RequestCounters counters;
        // Raised through the base interface, the side the network proxy sees, and read back
        // through the concrete counters.
        NetworkRequestCounters& proxySide = counters;
        proxySide.Raise(c.kind);
        proxySide.Raise(c.kind);
        // Two raises must show as 2 in the matching counter and 0 in the other three, which
        // catches crossed kinds as well as missing ones.
        for (const auto& other : cases)
            EXPECT_EQ((counters.*other.counter).Get(), other.kind == c.kind ? 2u : 0u)
                << static_cast<int>(c.kind) << " " << static_cast<int>(other.kind);
        proxySide.Lower(c.kind);
        proxySide.Lower(c.kind);
        EXPECT_EQ((counters.*c.counter).Get(), 0u) << static_cast<int>(c.kind);
    }
}

} // namespace
