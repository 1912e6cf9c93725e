#include "catalogue/speed_detector.h"

#include <gtest/gtest.h>

#include <atomic>

#include "foundation/thread_lib_test_support.h"

namespace
{

// Virtual time: a wait that is not woken moves the clock by its whole length at once, after a
// short real pause. While held, waits pass real time only and the clock stands still.
class FakeClock : public SpeedDetectorClock
{
  public:
    uint32_t TickCount() override { return now.load(); }
    bool WaitForWake(CBinarySemaphore& wake, uint32_t milliseconds) override
    {
        while (held.load()) {
            if (wake.WaitFor(1))
                return true;
        }
        if (wake.WaitFor(1))
            return true;
        now += milliseconds;
        return false;
    }

    std::atomic<uint32_t> now{0xFFFFF000u}; // close to the wrap of the tick count
    std::atomic<bool> held{false};
};

class SpeedDetectorTest : public ThreadTableTest
{
  protected:
    // Zip bytes flow at 500 bytes per virtual millisecond: 500000 bytes per second.
    uint64_t Sent() const { return 500ull * (clock_->now.load() - 0xFFFFF000u); }

    SpeedStatisticsSource Source()
    {
        return {[this] {
                    BACKUPOPSTATISTICS s;
                    s.m_ullDoneZipSize = 1000 + Sent();
                    s.m_ullTotalSize = 10000000;
                    s.m_ullDoneSize = 4000000;
                    s.m_ullCurrentFileDoneSize = 1000000;
                    return s;
                },
                [this] {
                    RESTOREOPSTATISTICS s;
                    s.m_ullCompressedSize = 1000 + Sent();
                    s.m_ullTotalSize = 10000000;
                    s.m_ullDoneSize = 5000000;
                    return s;
                }};
    }

    std::unique_ptr<SpeedDetector> MakeDetector()
    {
        auto clock = std::make_unique<FakeClock>();
        clock_ = clock.get();
        return std::make_unique<SpeedDetector>(Source(), std::move(clock));
    }

    FakeClock* clock_ = nullptr;
};

TEST_F(SpeedDetectorTest, MeasuresSpeedAndRemainingTimeAlsoAfterARestart)
{
    for (uint32_t mode : {SpeedDetector::kModeBackup, SpeedDetector::kModeRestore}) {
        SCOPED_TRACE(mode);
        auto detector = MakeDetector();
        EXPECT_EQ(detector->GetCurrentSpeed(), SpeedDetector::kNoMeasurement);
        EXPECT_EQ(detector->GetRemainingTime(), 0u);

        detector->StartUp(mode);
        ASSERT_TRUE(Eventually([&] {
            return detector->GetCurrentSpeed() == 500000 && detector->GetRemainingTime() == 10;
        }));
        detector->Stop();
        EXPECT_EQ(detector->GetRemainingTime(), 10u);

        // A new start begins without a measurement and keeps the last remaining time until
        // it has one; the stop of the previous run leaves no signal behind.
        clock_->held = true;
        detector->StartUp(mode);
        EXPECT_EQ(detector->GetCurrentSpeed(), SpeedDetector::kNoMeasurement);
        EXPECT_EQ(detector->GetRemainingTime(), 10u);
        clock_->held = false;
        ASSERT_TRUE(Eventually([&] { return detector->GetCurrentSpeed() == 500000; }));
        EXPECT_EQ(detector->GetRemainingTime(), 10u);
        detector->Stop();
    }
}

TEST_F(SpeedDetectorTest, NothingMeasuredGivesNoSpeedAndNoDivision)
{
    struct Case {
        const char* what;
        BACKUPOPSTATISTICS stats;
    };
    BACKUPOPSTATISTICS idle;
    BACKUPOPSTATISTICS overDone;
    overDone.m_ullDoneZipSize = 1; // constant: zero speed
    for (const Case& c : {Case{"nothing sent", idle}, Case{"no progress", overDone}}) {
        SCOPED_TRACE(c.what);
        auto clock = std::make_unique<FakeClock>();
        FakeClock* fake = clock.get();
        SpeedDetector detector({[&] { return c.stats; }, {}}, std::move(clock));
        detector.StartUp(SpeedDetector::kModeBackup);
        const uint32_t start = fake->now;
        ASSERT_TRUE(Eventually([&] { return uint32_t(fake->now - start) > 20000; }));
        EXPECT_EQ(detector.GetCurrentSpeed(),
                  c.stats.m_ullDoneZipSize == 0 ? SpeedDetector::kNoMeasurement : 0u);
        EXPECT_EQ(detector.GetRemainingTime(), 0u);
        detector.Stop();
    }
}

TEST_F(SpeedDetectorTest, OtherModesAndStopEndTheThreadWithoutTouchingTheValues)
{
    auto detector = MakeDetector();
    detector->StartUp(5);
    const uint32_t start = clock_->now;
    ASSERT_TRUE(Eventually([&] { return clock_->now != start; }));
    detector->Stop();
    EXPECT_EQ(detector->GetCurrentSpeed(), SpeedDetector::kNoMeasurement);
    EXPECT_EQ(detector->GetRemainingTime(), 0u);

    // With the real clock the thread sits in its first wait; a stop wakes it.
    SpeedDetector real(Source());
    real.StartUp(SpeedDetector::kModeBackup);
    EXPECT_EQ(real.Stop(), 0);
    EXPECT_EQ(EventLog().find("still running"), std::string::npos);
}

} // namespace
