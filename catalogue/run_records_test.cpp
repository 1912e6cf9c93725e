/*
 * Checks the starting values of the run records and the special copy rule of the backup
 * statistics. The copy test gives the source distinct nonzero values, then sends it through
 * assignment and copy construction and holds both results to the same expectations.
 */
#include "catalogue/run_records.h"

#include <gtest/gtest.h>

namespace
{

TEST(RunRecords, InitialValues)
{
    CBackupFileInfoItem item;
    EXPECT_EQ(item.m_nPersistIndex, kPersistIndexNew);
    EXPECT_EQ(item.m_dwResumeBlock, 0u);
    EXPECT_TRUE(item.m_strFullPath.empty());
    EXPECT_TRUE(item.m_strVersionValue.empty());

    CSummaryFileData summary;
    EXPECT_EQ(summary.m_dwKind, kRunKindRestore);
    EXPECT_EQ(summary.m_dwStatus, 0u);
    EXPECT_EQ(summary.m_dwSummaryID, 0u);
}

TEST(RunRecords, StatisticsCopiesDropTheRemainingTime)
{
    BACKUPOPSTATISTICS source;
    source.m_ullTotalSize = 1000;
    source.m_ullDoneSize = 400;
    source.m_dwFailedCount = 2;
    // The last slot of the array, so a copy loop that ends early would fail the test.
    source.m_dwReserved[3] = 9;
    source.m_strCurrentFilePath = u"/home/u/big.iso";
    source.m_dwRemainingTime = 120;

    BACKUPOPSTATISTICS assigned;
    // A nonzero start shows that assignment clears the target's own value, not merely that it
    // skips the source's 120.
    assigned.m_dwRemainingTime = 7;
    assigned = source;
    BACKUPOPSTATISTICS constructed(source);
    for (const BACKUPOPSTATISTICS* copy : {&assigned, &constructed}) {
        EXPECT_EQ(copy->m_ullTotalSize, 1000u);
        EXPECT_EQ(copy->m_ullDoneSize, 400u);
        EXPECT_EQ(copy->m_dwFailedCount, 2u);
        EXPECT_EQ(copy->m_dwReserved[3], 9u);
        EXPECT_EQ(copy->m_strCurrentFilePath, source.m_strCurrentFilePath);
        EXPECT_EQ(copy->m_dwRemainingTime, 0u);
    }

    source.Reset();
    EXPECT_EQ(source.m_ullTotalSize, 0u);
    EXPECT_EQ(source.m_dwRemainingTime, 0u);
    EXPECT_TRUE(source.m_strCurrentFilePath.empty());
}

} // namespace
