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

} // namespace
