#include "server/download_engine.h"

#include <gtest/gtest.h>

#include "server/transfer_results.h"

namespace
{

TEST(DownloadEngine, TaskResultsMerge)
{
    struct Case {
        int32_t current;
        int32_t task;
        int32_t merged;
    };
    const Case cases[] = {
        {DOWNLOADTASK_RESULT_PAUSE, DOWNLOADTASK_RESULT_FAILURE, DOWNLOADTASK_RESULT_FAILURE},
        {DOWNLOADTASK_RESULT_PAUSE, DOWNLOADTASK_RESULT_CANCELLED, DOWNLOADTASK_RESULT_CANCELLED},
        {DOWNLOADTASK_RESULT_SUCCESS, DOWNLOADTASK_RESULT_PAUSE, DOWNLOADTASK_RESULT_PAUSE},
        {DOWNLOADTASK_RESULT_SUCCESS, DOWNLOADTASK_RESULT_SUCCESS, DOWNLOADTASK_RESULT_SUCCESS},
        {DOWNLOADTASK_RESULT_SUCCESS, DOWNLOADTASK_RESULT_EXPIRED, DOWNLOADTASK_RESULT_EXPIRED},
        {DOWNLOADTASK_RESULT_CANCELLED, DOWNLOADTASK_RESULT_FAILURE, DOWNLOADTASK_RESULT_FAILURE},
        {DOWNLOADTASK_RESULT_SUCCESS, DOWNLOADTASK_RESULT_SERVER_CONNECT_ERROR,
         DOWNLOADTASK_RESULT_SERVER_CONNECT_ERROR},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MergeDownloadResult(c.current, c.task), c.merged) << c.current << ", " << c.task;
}

TEST(DownloadEngine, SafeLocalPaths)
{
    EXPECT_TRUE(Util_IsSafeLocalPath(u"/home/ann/a_txt.Velmo"));
    EXPECT_TRUE(Util_IsSafeLocalPath(u"/"));
    for (const char16_t* bad : {u"", u"a/b", u"/a//b", u"/a/./b", u"/a/../b", u"/a/b/", u"/a/.."})
        EXPECT_FALSE(Util_IsSafeLocalPath(bad));
    EXPECT_FALSE(Util_IsSafeLocalPath(std::u16string(u"/a\0b", 4)));
}

TEST(DownloadEngine, NewStartFetchesInProgressAndLastBlocksAgain)
{
    CBlockArray statuses;
    statuses.Allocate(4);
    for (uint32_t i = 0; i < 4; ++i)
        statuses.SetBlockStatus(i, i == 2 ? kBlockInProgress : kBlockDone);
    Util_PrepareBlockStatuses(statuses);
    EXPECT_EQ(statuses.GetStatus(0), kBlockDone);
    EXPECT_EQ(statuses.GetStatus(1), kBlockDone);
    EXPECT_EQ(statuses.GetStatus(2), kBlockPending);
    EXPECT_EQ(statuses.GetStatus(3), kBlockPending);
}

// A file's extra lanes: three whatever else runs (as many as its blocks call for, one per four),
// more only out of the lanes idle, seven at most.
TEST(DownloadEngine, ExtraLanesTakeOnlyIdleLanesBeyondTheFirstThree)
{
    struct Case {
        uint32_t blocksLeft, started, idle, lanes;
    };
    const Case cases[] = {
        {3, 0, 7, 0},    // too few blocks for a lane
        {16, 0, 0, 3},   // the first three whatever runs
        {8, 0, 0, 2},    // as many as the blocks call for
        {16, 0, 7, 4},   // one per four blocks
        {100, 0, 7, 7},  // a file alone takes every idle lane
        {100, 0, 4, 4},  // the first three take of the idle ones too
        {100, 3, 2, 2},  // more as lanes fall idle
        {100, 3, 0, 0},
        {100, 7, 5, 0},  // seven at most
        {100, 1, 0, 2},  // the rest of the first three
    };
    for (const Case& c : cases)
        EXPECT_EQ(Util_LanesToStart(c.blocksLeft, c.started, c.idle), c.lanes)
            << c.blocksLeft << " blocks left, " << c.started << " started, " << c.idle << " idle";
}

} // namespace
