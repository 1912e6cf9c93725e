#include "server/network_detector.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "foundation/thread_lib.h"
#include "foundation/thread_lib_test_support.h"
#include "server/proxy_settings.h"

namespace
{

class FakeProbe : public NetworkProbe
{
  public:
    bool IsNetworkAvailable() override
    {
        thread = ThreadLib::CurrentThreadId();
        ++samples;
        return available.load();
    }
    std::atomic<bool> available{false};
    std::atomic<int> samples{0};
    std::atomic<uint32_t> thread{0}; // the one that asked last
};

// Polls until the detector reports the value; generous bound.
bool Becomes(CNetworkDetector& detector, uint32_t value)
{
    for (int i = 0; i < 1000; ++i) {
        if (detector.IsConnected() == value)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

class NetworkDetectorTest : public ::testing::Test
{
  protected:
    static void SetUpTestSuite() { ThreadLib::Init(); }
};

TEST_F(NetworkDetectorTest, FollowsTheProbe)
{
    FakeProbe probe;
    probe.available = true;
    CNetworkDetector detector(probe, 20);
    // Readers that come before the thread get the network as it is, not a 0 that sends them
    // into an offline pause.
    EXPECT_EQ(detector.IsConnected(), 1u);
    EXPECT_EQ(probe.samples, 1);
    probe.available = false;
    CNetworkDetector offline(probe, 20);
    EXPECT_EQ(offline.IsConnected(), 0u);
    probe.available = true;
    ASSERT_TRUE(detector.Start());
    EXPECT_FALSE(detector.Start());
    EXPECT_TRUE(Becomes(detector, 1));
    probe.available = false;
    EXPECT_TRUE(Becomes(detector, 0));
    probe.available = true;
    EXPECT_TRUE(Becomes(detector, 1));
    EXPECT_EQ(detector.Stop(), 0);
    // The flag keeps its last value once the thread has ended.
    const int samples = probe.samples;
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_EQ(probe.samples, samples);
    EXPECT_EQ(detector.IsConnected(), 1u);
}

TEST_F(NetworkDetectorTest, StopWakesTheWait)
{
    FakeProbe probe;
    CNetworkDetector detector(probe, 3600 * 1000);
    ASSERT_TRUE(detector.Start());
    while (probe.samples < 2) // the thread's own sample, then its long wait
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Woken, the thread ends within the stop rather than outliving it in its hour's wait (how
    // soon: bench/stop_wait_bench.cpp).
    detector.Stop();
    EXPECT_FALSE(ThreadLib::FindThread(probe.thread.load()));
    // Stop without a thread, and a second stop, return at once.
    CNetworkDetector idle(probe);
    EXPECT_EQ(idle.Stop(), 0);
    EXPECT_EQ(detector.Stop(), 0);
}

// A probe that can be held inside its question, as a hanging system call would hold it.
class GatedProbe : public NetworkProbe
{
  public:
    bool IsNetworkAvailable() override
    {
        gate.Pass();
        return true;
    }
    TestGate gate;
};

TEST_F(NetworkDetectorTest, StartLeavesAThreadThatOutlivedItsStopToEnd)
{
    GatedProbe probe;
    CNetworkDetector detector(probe, 10);
    probe.gate.Shut();
    ASSERT_TRUE(detector.Start());
    const uint32_t held = probe.gate.WaitHeld();
    ASSERT_NE(held, 0u);

    // The stop gives up on the thread held in its probe. Starting again must not clear the
    // quit request that thread still has to see.
    detector.Stop();
    ASSERT_TRUE(ThreadLib::FindThread(held));
    EXPECT_FALSE(detector.Start());

    probe.gate.Open();
    bool ended = false;
    for (int i = 0; i < 1000 && !ended; ++i) {
        ended = !ThreadLib::FindThread(held);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(ended);
    ASSERT_TRUE(detector.Start());
    EXPECT_TRUE(Becomes(detector, 1));
    detector.Stop();
}

TEST(NetworkProbe, UsableNetworkNeedsAnUpIPv4InterfaceAndANameServer)
{
    const NetworkInterfaceState eth{true, false, true};
    const NetworkInterfaceState down{false, false, true};
    const NetworkInterfaceState loopback{true, true, true};
    const NetworkInterfaceState ipv6Only{true, false, false};
    const char* resolv = "# generated\nsearch example\nnameserver 192.0.2.53\n";
    EXPECT_TRUE(NetworkUsable({loopback, down, eth}, resolv));
    EXPECT_FALSE(NetworkUsable({eth}, "search example\n# nameserver 1.1.1.1\n"));
    EXPECT_FALSE(NetworkUsable({eth}, "nameserver\n"));
    EXPECT_FALSE(NetworkUsable({loopback, down, ipv6Only}, resolv));
    EXPECT_FALSE(NetworkUsable({}, resolv));
}

} // namespace
