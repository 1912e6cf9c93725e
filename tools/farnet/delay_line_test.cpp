/*
 * Checks a real DelayLine through the kernel's own TCP: its round trip, the congestion control at
 * both ends, and bulk transfer with and without a rate limit. Each test starts a line through the
 * fixture, then hands it to the probes of line_probe.h to measure.
 */
#include "tools/farnet/delay_line.h"

#include <string>

#include <gtest/gtest.h>

#include "tools/farnet/line_probe.h"

namespace
{

using farnet::DelayLine;
using farnet::DelayLineOptions;
using farnet::LineSettings;
using farnet::LineWay;

class KernelDelayLine : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // Without root or the tun device the tests are skipped, not failed.
        const std::string why = DelayLine::Unavailable();
        if (!why.empty())
            GTEST_SKIP() << why;
    }
    void Start(const DelayLineOptions& options)
    {
        // Start returns true at once on a running line, so without this Stop the second congestion
        // control in a loop would never be applied.
        m_line.Stop();
        std::string why;
        ASSERT_TRUE(m_line.Start(options, &why)) << why;
    }

    DelayLine m_line;
};

// A loaded machine makes a round trip longer, never shorter: the least is checked closely, the
// median loosely.
TEST_F(KernelDelayLine, ARoundTripTakesWhatWasAsked)
{
    Start(DelayLineOptions{});
    for (const uint32_t asked : {50u, 100u, 200u}) {
        m_line.Set(LineSettings{asked, 0, 0, false});
        farnet::RoundTrips trips;
        std::string why;
        ASSERT_TRUE(farnet::MeasureRoundTrips(m_line, 5, &trips, &why)) << why;
        // For 100 ms asked, the least must reach 99.5 ms and the median may go up to 160 ms.
        EXPECT_GE(trips.least, asked - 0.5) << asked << " ms asked";
        EXPECT_LE(trips.median, asked * 1.5 + 10) << asked << " ms asked";
    }
}

TEST_F(KernelDelayLine, BothEndsUseTheCongestionControlAsked)
{
    for (const char* congestion : {"bbr", "cubic", "reno"}) {
        DelayLineOptions options;
        options.congestion = congestion;
        // The congestion control is part of the routes, which Set does not touch, so each one
        // needs a new line.
        Start(options);
        std::string nearSide, farSide, why;
        ASSERT_TRUE(farnet::CongestionAcrossLine(m_line, &nearSide, &farSide, &why)) << why;
        EXPECT_EQ(nearSide, congestion);
        EXPECT_EQ(farSide, congestion);
    }
}

TEST_F(KernelDelayLine, ConnectionsCarryEveryByteEachWayAndASlowLinkPacesThem)
{
    DelayLineOptions options;
    options.line.roundTripMs = 20;
    Start(options);
    double rate = 0;
    std::string why;
    for (const LineWay way : {LineWay::Out, LineWay::Back})
        EXPECT_TRUE(farnet::MeasureBulkRate(m_line, 4 << 20, way, &rate, &why)) << why;

    // 1 MB/s: every byte still across, no faster than the link.
    m_line.Set(LineSettings{20, 1000000, 0, false});
    ASSERT_TRUE(farnet::MeasureBulkRate(m_line, 2000000, LineWay::Out, &rate, &why)) << why;
    // Allows 5% over the link's rate; 2000000 bytes should take about two seconds.
    EXPECT_LE(rate, 1050000);
}

} // namespace
