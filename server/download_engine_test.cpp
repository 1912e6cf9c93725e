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

// Every block a resume may skip is synced before its record; only a restore's last block,
// which a resume always fetches again, is left to the cache.
TEST(DownloadEngine, BlocksAResumeMaySkipAreSynced)
{
    struct Case {
        uint32_t update;
        uint32_t index;
        uint32_t count;
        bool sync;
    };
    const Case cases[] = {
        {0, 0, 1, false}, {0, 0, 3, true}, {0, 1, 3, true},
        {0, 2, 3, false}, {1, 0, 1, true}, {1, 2, 3, true},
    };
    for (const Case& c : cases) {
        CDownloadJob job;
        job.m_dwUpdateFlag = c.update;
        EXPECT_EQ(Util_BlockNeedsSync(job, c.index, c.count), c.sync)
            << c.update << ", " << c.index << " of " << c.count;
    }
}

} // namespace
