/*
 * Pins down what a progress snapshot holds for each type. AllSources supplies one set of made-up
 * figures, each test passes it or an altered copy to FillProgressBarData, and the fields of a
 * fresh CProgressBarData are compared afterwards. The status mappings are also tested on their
 * own, with states outside the known ranges.
 */
#include "service/progress_snapshot.h"

#include <gtest/gtest.h>

#include "foundation/property_bag.h"
#include "platform/hresult.h"

namespace {

TEST(ProgressSnapshotTest, StatusMappingsOfRestoreAndDownload)
{
    // Each pair is a state and the status expected for it; 4, 7 and -1 lie outside 0 to 3 and must
    // give 0.
    const std::pair<int32_t, uint32_t> restore[] = {{0, 16}, {1, 17}, {2, 18}, {3, 19},
                                                    {4, 0},  {7, 0},  {-1, 0}};
    for (const auto& [state, status] : restore)
        EXPECT_EQ(RestoreProgressStatus(state), status) << state;
    // States 0, 2 and 7 have no status of their own, so the gap at 2 inside the range is tested
    // too.
    const std::pair<int32_t, uint32_t> download[] = {{0, 0},  {1, 18}, {2, 0},  {3, 16},
                                                     {4, 17}, {5, 28}, {6, 22}, {7, 0}};
    for (const auto& [state, status] : download)
        EXPECT_EQ(DownloadProgressStatus(state), status) << state;
}

// The figures differ from field to field where a mix-up would matter, such as 400 done of 1000 in
// total. waitingForServer stays empty, and the snapshots must still succeed without it.
ProgressSources AllSources()
{
    ProgressSources sources;
    sources.backup = [](CProgressBarData& data) {
        data.m_ullBackupTotalSize = 500;
        data.m_dwComputerDeletedFlag = 1; // cleared afterwards
    };
    sources.restore = [](RestoreProgress& progress) {
        progress.currentFilePath = u"/home/u/a";
        progress.state = 2;
        progress.totalSize = 1000;
        progress.doneSize = 400;
        progress.currentFileSize = 100;
        progress.currentDoneSize = 40;
        progress.compressedSize = 300;
        progress.totalCount = 5;
        progress.completeCount = 2;
        progress.cancelAccepted = 1;
        progress.noPermissionToWrite = 1;
    };
    sources.download = [](UpdateDownloadStatus& status) {
        status.path = u"/var/lib/velmo/VelmoUpdate/velmo.deb";
        status.status = 5;
        status.fileCount = 1;
        status.totalSize = 81920;
        status.fileSize = 81920;
        status.doneBytes = 40960;
        status.completed = 1;
        return true;
    };
    sources.currentSpeed = [] { return uint64_t{77}; };
    sources.remainingTime = [] { return uint64_t{9}; };
    return sources;
}

TEST(ProgressSnapshotTest, EachTypeFillsItsOwnFields)
{
    const ProgressSources sources = AllSources();
    // A value no source supplies, so an untouched extra can be told from one that was written.
    int32_t extra = -5;

    CProgressBarData backup;
    EXPECT_EQ(FillProgressBarData(backup, 0, extra, sources), S_OK);
    EXPECT_EQ(backup.m_ullBackupTotalSize, 500u);
    // The source set this flag to 1, so 0 proves that it is cleared after the source has run.
    EXPECT_EQ(backup.m_dwComputerDeletedFlag, 0u);
    EXPECT_EQ(backup.m_dwBackupStatus, 0u);
    EXPECT_EQ(backup.m_dwRestoreStatus, 0u);
    EXPECT_EQ(backup.m_ullCurrentSpeed, 77u);
    EXPECT_EQ(extra, -5);

    CProgressBarData restore;
    EXPECT_EQ(FillProgressBarData(restore, 1, extra, sources), S_OK);
    // Restore state 2 is shown as 18.
    EXPECT_EQ(restore.m_dwRestoreStatus, 18u);
    EXPECT_EQ(restore.m_strCurRestoreFilePath, u"/home/u/a");
    EXPECT_EQ(restore.m_ullRestoreCompressedSize, 300u);
    EXPECT_EQ(restore.m_ullCurRestoreFileDoneSize, 40u);
    EXPECT_EQ(restore.m_dwNoPermissionToWriteFlag, 1u);
    EXPECT_EQ(restore.m_ullRemainingTime, 9u);
    EXPECT_EQ(extra, 1);

    // The restore left 1 here; without the reset the last check could not show that a download
    // leaves extra alone.
    extra = -5;
    CProgressBarData download;
    EXPECT_EQ(FillProgressBarData(download, 2, extra, sources), S_OK);
    // Download state 5 gives 28, and it arrives in the restore fields, which the download shares.
    EXPECT_EQ(download.m_dwRestoreStatus, 28u);
    EXPECT_EQ(download.m_ullCurRestoreFileSize, 81920u);
    EXPECT_EQ(download.m_ullCurRestoreFileDoneSize, 40960u);
    EXPECT_EQ(download.m_dwRestoreCompleteCount, 1u);
    // The speed source offers 77, but a download must not take it.
    EXPECT_EQ(download.m_ullCurrentSpeed, 0u);
    EXPECT_EQ(extra, -5);
}

TEST(ProgressSnapshotTest, OtherTypesAndMissingSourcesLeaveTheSnapshotEmpty)
{
    const CProgressBarData empty;
    int32_t extra = 0;
    CProgressBarData other;
    // An unknown type is no error: it returns S_OK and changes nothing.
    EXPECT_EQ(FillProgressBarData(other, 3, extra, AllSources()), S_OK);
    // Comparing the serialised bytes covers whatever the snapshot writes out, without naming its
    // fields one by one.
    CPropertyBag a, b;
    ASSERT_EQ(other.WriteToList(a), 1);
    ASSERT_EQ(empty.WriteToList(b), 1);
    ASSERT_TRUE(a.Serialize() && b.Serialize());
    EXPECT_EQ(std::vector<uint8_t>(a.GetBlob(), a.GetBlob() + a.GetTotalSize()),
              std::vector<uint8_t>(b.GetBlob(), b.GetBlob() + b.GetTotalSize()));

    ProgressSources none;
    for (int32_t type : {0, 1, 2}) {
        CProgressBarData data;
        EXPECT_EQ(FillProgressBarData(data, type, extra, none), E_FAIL) << type;
    }
    ProgressSources noJob = AllSources();
    // A linked source that reports no job gives S_OK and an empty snapshot, unlike a source that
    // is not linked, which gives E_FAIL.
    noJob.download = [](UpdateDownloadStatus&) { return false; };
    CProgressBarData download;
    EXPECT_EQ(FillProgressBarData(download, 2, extra, noJob), S_OK);
    EXPECT_EQ(download.m_dwRestoreStatus, 0u);
    EXPECT_TRUE(download.m_strCurRestoreFilePath.empty());
}

} // namespace
