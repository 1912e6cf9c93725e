#include "tools/farnet/link_timing.h"

#include <gtest/gtest.h>

namespace
{

using farnet::Clock;
using farnet::LinkDirection;
using std::chrono::milliseconds;

TEST(LinkDirection, BytesComeOutAOneWayDelayLater)
{
    LinkDirection link;
    link.Set(milliseconds(50), 0);
    const Clock::time_point t0{};
    EXPECT_EQ(link.Deliver(t0, 1 << 20), t0 + milliseconds(50));
    EXPECT_EQ(link.Deliver(t0 + milliseconds(3), 10), t0 + milliseconds(53));
}

TEST(LinkDirection, ARateSharesOneLineAmongEverythingSent)
{
    LinkDirection link;
    link.Set(milliseconds(50), 1000); // 1000 bytes a second: a byte a millisecond
    const Clock::time_point t0{};
    // Two pieces entering together leave the line one after the other.
    EXPECT_EQ(link.Deliver(t0, 500), t0 + milliseconds(500 + 50));
    EXPECT_EQ(link.Deliver(t0, 250), t0 + milliseconds(750 + 50));
    // One entering while the line is busy waits for it; one entering after it is free does not.
    EXPECT_EQ(link.Deliver(t0 + milliseconds(700), 100), t0 + milliseconds(850 + 50));
    EXPECT_EQ(link.Deliver(t0 + milliseconds(2000), 100), t0 + milliseconds(2100 + 50));
}

} // namespace
