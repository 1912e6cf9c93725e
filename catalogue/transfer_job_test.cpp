/*
 * Checks the starting values, copy rules and snapshot constructors of the transfer job records,
 * then the status names and the path splitter. The copy tests fill a source job, copy or assign it
 * and then compare both sides, so a shared block array or a wrongly moved upload id shows up. Each
 * test builds its own objects, so their order does not matter.
 */
#include "catalogue/transfer_job.h"

#include <string>

#include <gtest/gtest.h>

namespace
{

TEST(TransferJob, FreshDownloadJob)
{
    CDownloadJob job;
    EXPECT_EQ(job.m_dwKind, kJobKindDownload);
    EXPECT_EQ(job.m_nResultKind, kJobResultNone);
    EXPECT_EQ(job.m_nStatus, DOWNLOAD_STATUS_INVALID);
    EXPECT_EQ(job.m_nStoredBlockIndex, -1);
    EXPECT_EQ(job.m_blockArray.GetCount(), 0u);
    // An array that was never allocated has no current block. Its cursor is the largest 32-bit
    // value and not 0, because 0 is the index of a real first block.
    EXPECT_EQ(job.m_blockArray.GetCursor(), 0xFFFFFFFFu);
    EXPECT_TRUE(job.m_strSourcePath.empty());
    EXPECT_TRUE(job.m_strZipPassword.empty());
    EXPECT_EQ(CUploadJob().m_dwKind, kJobKindUpload);
    EXPECT_EQ(CUploadJob().m_nPersistIndex, -3);
}

TEST(TransferJob, DownloadCopiesOwnTheirBlockStatuses)
{
    CDownloadJob source;
    source.m_strSourcePath = u"C:\\a\\b.txt";
    source.m_blockArray.Allocate(3);
    source.m_blockArray.SetBlockStatus(0, kBlockDone);
    source.m_blockArray.SetBlockStatus(2, kBlockInProgress);

    CDownloadJob target;
    target = source;
    CDownloadJob& same = target; // named apart: clang takes a plain self-assignment for a slip
    target = same;               // self-assignment changes nothing
    ASSERT_EQ(target.m_blockArray.GetCount(), 3u);
    EXPECT_EQ(target.m_blockArray.GetStatus(0), kBlockDone);
    EXPECT_EQ(target.m_blockArray.GetStatus(1), kBlockPending);
    EXPECT_EQ(target.m_blockArray.GetStatus(2), kBlockInProgress);
    // Only the target changes here. If the two jobs shared one status buffer, block 1 of the
    // source would turn done as well.
    target.m_blockArray.SetBlockDone(1);
    EXPECT_EQ(source.m_blockArray.GetStatus(1), kBlockPending);
    EXPECT_EQ(target.m_strSourcePath, source.m_strSourcePath);
}

TEST(TransferJob, UploadAssignmentKeepsTheTargetsClientUploadId)
{
    CUploadJob source;
    source.m_dwClientUploadID = 77;
    source.m_strFilePath = u"/home/u/a.txt";
    source.m_blockArray.Allocate(2);

    CUploadJob copied(source);
    EXPECT_EQ(uint32_t{copied.m_dwClientUploadID}, 77u);

    CUploadJob assigned;
    // The target starts with 5 and the source holds 77, so the result shows which id survived: 5
    // after assignment, 77 after copy construction.
    assigned.m_dwClientUploadID = 5;
    assigned = source;
    EXPECT_EQ(uint32_t{assigned.m_dwClientUploadID}, 5u);
    EXPECT_EQ(assigned.m_strFilePath, source.m_strFilePath);
    EXPECT_EQ(assigned.m_blockArray.GetCount(), 2u);

    // The result record still carries the job's own id.
    EXPECT_EQ(CBackupUploadInfo(source).m_dwClientUploadID, 77u);
}

TEST(TransferJob, RestoreSnapshotMirrorsTheJobAndResets)
{
    CDownloadJob job;
    job.m_strSourcePath = u"C:\\x.doc";
    job.m_strWorkingPath = u"/tmp/x.doc.Velmo";
    job.m_nStatus = DOWNLOAD_STATUS_COMPLETED;
    job.m_dwBrokenByPause = 1;
    CRestoreDownloadInfo info(job);
    EXPECT_EQ(info.m_strSourcePath, job.m_strSourcePath);
    EXPECT_EQ(info.m_nStatus, DOWNLOAD_STATUS_COMPLETED);
    EXPECT_EQ(info.m_dwBrokenByPause, 1u);
    EXPECT_TRUE(info.m_strWorkingPath.empty()); // left to the restore side's snapshot
    info.Reset();
    // Reset goes back to -1 and not to 0, since 0 is the status of a failed job.
    EXPECT_EQ(info.m_nStatus, DOWNLOAD_STATUS_INVALID);
    EXPECT_EQ(info.m_nResultKind, kJobResultNone);
    EXPECT_TRUE(info.m_strSourcePath.empty());
}

TEST(TransferJob, StatusNames)
{
    EXPECT_STREQ(JobStatusName(DOWNLOAD_STATUS_RUNNING), "DOWNLOAD_STATUS_RUNNING");
    EXPECT_STREQ(JobStatusName(-1), "DOWNLOAD_STATUS_INVALID");
    // 9 lies outside the defined range of -1 to 5.
    EXPECT_STREQ(JobStatusName(9), "DOWNLOAD_STATUS_NOFOUND");
}

TEST(FilePathParts, Splits)
{
    struct Case {
        std::u16string path, drive, dir, name, ext;
    };
    // The last dot counts, so img.2010.jpg gives img.2010 and .jpg. Dots before the last separator
    // belong to the directory, so plain has no extension.
    const Case cases[] = {
        {u"C:\\Restore\\photos\\img.2010.jpg", u"C:", u"\\Restore\\photos\\", u"img.2010", u".jpg"},
        {u"/home/ann/notes.tar.gz", u"", u"/home/ann/", u"notes.tar", u".gz"},
        {u"D:/mixed\\sep/file", u"D:", u"/mixed\\sep/", u"file", u""},
        {u"/dir.with.dots/plain", u"", u"/dir.with.dots/", u"plain", u""},
        {u"", u"", u"", u"", u""},
    };
    for (const Case& c : cases) {
        CFilePathParts parts(c.path);
        EXPECT_EQ(parts.GetDrive(), c.drive);
        EXPECT_EQ(parts.GetDir(), c.dir);
        EXPECT_EQ(parts.GetFileName(), c.name);
        EXPECT_EQ(parts.GetExt(), c.ext);
    }
    CFilePathParts none;
    EXPECT_TRUE(none.GetDir().empty());
    EXPECT_TRUE(none.GetFileName().empty());
}

TEST(FilePathParts, LongPathsAreNotCut)
{
    // The directory is 302 characters long, more than a buffer of Windows' MAX_PATH (260) could
    // hold.
    std::u16string dir = u"/" + std::u16string(300, u'd') + u"/";
    CFilePathParts parts(dir + u"name.txt");
    EXPECT_EQ(parts.GetDir(), dir);
    EXPECT_EQ(parts.GetFileName(), u"name");
    EXPECT_EQ(parts.GetExt(), u".txt");
}

} // namespace
