// The engine's result tables, the admin's quota rule, the retry pauses and the upload queue's
// speed and progress.

#include <memory>

#include <gtest/gtest.h>

#include "server/transfer_queues.h"
#include "server/transfer_results.h"
#include "server/upload_admin.h"

namespace
{

// Compares all three fields, so a row passes only when kind, status and code are right together.
bool operator==(const JobOutcome& a, const JobOutcome& b)
{
    return a.resultKind == b.resultKind && a.status == b.status && a.errorCode == b.errorCode;
}

TEST(TransferResults, UploadResultsMapOntoTheJob)
{
    struct Row {
        int32_t result;
        JobOutcome expected;
    };
    // Each expected triple is result kind, status, error code, written as plain numbers so that a
    // changed constant fails the test. The code passed in is 42: a row that expects 42 shows it is
    // handed on, and a row with another number shows it is replaced. 77 is no known result and
    // must land in the default case, as the thread hang does.
    const Row rows[] = {
        {UPLOADTASK_RESULT_FAILURE, {0, 0, 42}},
        {UPLOADTASK_RESULT_SUCCESS, {1, 1, 0}},
        {RESULT_TRANSFER_DELETECOMPUTER, {3, 5, 42}},
        {UPLOADTASK_RESULT_EXPIRED, {5, 5, 42}},
        {UPLOADTASK_RESULT_TIMESTAMP_EXPIRED, {6, 5, 42}},
        {UPLOADTASK_RESULT_CANCELLED, {2, 5, 42}},
        {UPLOADTASK_RESULT_EXCEED_MAXRETRIES, {0, 0, 5}},
        {UPLOADTASK_RESULT_SERVER_CONNECT_ERROR, {0, 0, 2}},
        {UPLOADTASK_RESULT_THREAD_HANG, {0, 0, 0}},
        {UPLOADTASK_RESULT_OUT_OF_STORAGE, {0, 0, 7}},
        {UPLOADTASK_RESULT_SERVER_API_ERROR, {0, 0, 8}},
        {77, {0, 0, 0}},
    };
    for (const Row& row : rows)
        EXPECT_TRUE(UploadOutcomeOf(row.result, 42) == row.expected) << row.result;
}

TEST(TransferResults, DownloadResultsMapOntoTheJob)
{
    struct Row {
        int32_t result;
        JobOutcome expected;
    };
    // 42 survives for the plain failure, the local directory error and the cancellation; the other
    // rows expect a fixed code. The two deletions share kind 3 and differ in code, 8 against 9.
    const Row rows[] = {
        {DOWNLOADTASK_RESULT_FAILURE, {0, 0, 42}},
        {DOWNLOADTASK_RESULT_SUCCESS, {1, 1, 0}},
        {DOWNLOADTASK_RESULT_DELETE_COMPUTER, {3, 0, 8}},
        {DOWNLOADTASK_RESULT_PAUSE, {4, 5, 1}},
        {DOWNLOADTASK_RESULT_EXPIRED, {5, 0, 12}},
        {DOWNLOADTASK_RESULT_LOCAL_DIRECTORY_ERROR, {0, 0, 42}},
        {DOWNLOADTASK_RESULT_DELETE_OTHER_COMPUTER, {3, 0, 9}},
        {DOWNLOADTASK_RESULT_CANCELLED, {2, 0, 42}},
        {DOWNLOADTASK_RESULT_EXCEED_MAXRETRIES, {0, 0, 5}},
        {DOWNLOADTASK_RESULT_SERVER_CONNECT_ERROR, {0, 0, 2}},
        {DOWNLOADTASK_RESULT_THREAD_HANG, {0, 0, 0}},
    };
    for (const Row& row : rows)
        EXPECT_TRUE(DownloadOutcomeOf(row.result, 42) == row.expected) << row.result;
}

TEST(TransferResults, FailedUploadStartsByTheJobsErrorCode)
{
    struct Row {
        uint32_t jobErrorCode;
        int32_t result;
        uint32_t errorCode;
        bool keepIndex;
    };
    // The first column is the job's own error code and the third the reported one, which can
    // differ: 7 is reported as 6, and 10 as 0. Code 0 has no case of its own and takes the
    // default.
    const Row rows[] = {
        {7, UPLOADTASK_RESULT_OUT_OF_STORAGE, 6, false},
        {9, RESULT_TRANSFER_DELETECOMPUTER, 9, false},
        {10, UPLOADTASK_RESULT_CANCELLED, 0, true},
        {11, UPLOADTASK_RESULT_EXPIRED, 11, true},
        {12, UPLOADTASK_RESULT_TIMESTAMP_EXPIRED, 12, true},
        {0, UPLOADTASK_RESULT_FAILURE, 6, false},
    };
    for (const Row& row : rows) {
        const StartFailureReport report = UploadStartFailureReport(row.jobErrorCode);
        EXPECT_EQ(report.result, row.result) << row.jobErrorCode;
        EXPECT_EQ(report.errorCode, row.errorCode) << row.jobErrorCode;
        EXPECT_EQ(report.keepUploadIndex, row.keepIndex) << row.jobErrorCode;
    }
    // An expired restore point ends as "restore point expired" with status stopped.
    const StartFailureReport expired = UploadStartFailureReport(12);
    EXPECT_TRUE(UploadOutcomeOf(expired.result, expired.errorCode) == (JobOutcome{6, 5, 12}));
}

TEST(UploadAdmin, QuotaOfTheAccount)
{
    EXPECT_TRUE(CUploadAdmin::QuotaAllows(u"", u"999", 5));       // absent: no limit
    EXPECT_TRUE(CUploadAdmin::QuotaAllows(u"0", u"999", 5));      // 0: no limit
    // The new size counts on top of the used space: 900 + 100 reaches 1000 and is allowed, while
    // 101 in the next line is one too many.
    EXPECT_TRUE(CUploadAdmin::QuotaAllows(u"1000", u"900", 100)); // exactly full
    EXPECT_FALSE(CUploadAdmin::QuotaAllows(u"1000", u"900", 101));
    EXPECT_FALSE(CUploadAdmin::QuotaAllows(u"1000", u"1200", 0));   // already over
    EXPECT_TRUE(CUploadAdmin::QuotaAllows(u"1000", u"junk", 1000)); // unreadable used: 0
    // Added in 64 bits, used + 1 would wrap to 0 and seem to fit, so this refusal guards against a
    // wrapping sum.
    EXPECT_FALSE(CUploadAdmin::QuotaAllows(u"18446744073709551615", u"18446744073709551615", 1));
    // Parsing stops at the first character that isn't a digit, which is also why "junk" above
    // counts as 0.
    EXPECT_EQ(ParseSpaceText(u"123abc"), 123u);
    // A number too large for 64 bits sticks at the maximum instead of wrapping to a small value.
    EXPECT_EQ(ParseSpaceText(u"99999999999999999999999"), UINT64_MAX);
}

TEST(UploadAdmin, JobLessAdminServesItsStopFlagAlone)
{
    CUploadAdmin admin;
    EXPECT_FALSE(admin.GetStopFlag());
    EXPECT_FALSE(admin.HasCurrentJob());
    admin.SetStopFlag(true);
    EXPECT_TRUE(admin.GetStopFlag());
    admin.SetStopFlag(false); // a new run clears it
    EXPECT_FALSE(admin.GetStopFlag());
    // With no job there is nothing to end, so the stop returns 0 and the cookie stays empty.
    EXPECT_EQ(admin.Stop(0), 0);
    EXPECT_TRUE(admin.JobCookie().empty());
}

TEST(TransferSettings, RetryPausesDoubleUpToAboutAMinute)
{
    TransferSettings settings;
    std::vector<uint32_t> pauses;
    // The pause is 100 ms doubled failures - 1 times: 8 failures give 100 * 128 = 12800 and 10
    // give 51200. The eleventh would give 102400 and is cut to 60000. Doubling ends once the cap
    // is reached, so four billion failures cost no more steps than eleven and can't overflow.
    for (uint32_t failures : {1u, 2u, 3u, 8u, 10u, 11u, 12u, 100u, 4000000000u})
        pauses.push_back(RetryPauseMs(settings, failures));
    EXPECT_EQ(pauses, (std::vector<uint32_t>{100, 200, 400, 12800, 51200, 60000, 60000, 60000,
                                             60000}));
}

// A server that is away is waited for without limit, the pauses growing with every failure;
// one that answers without taking is tried again after the first pause and given up on after
// its bound, counted since the last success: a file the server refuses fails within about a
// second.
TEST(TransferSettings, RetriesWaitOutAnOutageAndBoundAnsweredFailures)
{
    TransferSettings settings;
    // The lists below are built around a bound of ten; with another default their expected results
    // would mean nothing, so the test stops here.
    ASSERT_EQ(settings.maxAnsweredFailures, 10u);
    struct Case {
        const char* name;
        std::vector<bool> unreached; // the failures in order, true: the server was not reached
        bool succeedAfter;           // a success before the last failure
        std::optional<uint32_t> last; // the last failure's pause, nullopt: given up
    };
    std::vector<bool> outage(100000, true);
    std::vector<bool> answeredTen(10, false);
    std::vector<bool> answeredNine(9, false);
    // Nine answered failures, fifty unreached ones, then one more answered. The outage neither
    // adds to the answered count nor resets it, so the last failure is the tenth and ends the
    // step.
    std::vector<bool> mixed = answeredNine;
    mixed.insert(mixed.end(), 50, true); // an outage between the refusals
    mixed.push_back(false);
    const Case cases[] = {
        {"a long outage", outage, false, 60000u},
        {"ten answered failures", answeredTen, false, std::nullopt},
        {"nine answered failures", answeredNine, false, 100u},
        {"nine refusals, an outage, a tenth refusal", mixed, false, std::nullopt},
        {"a success in between", answeredTen, true, 100u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // TransferRetries keeps a reference to the settings, so they must outlive it. A new one
        // per case starts both counts at zero.
        TransferRetries retries(settings);
        std::optional<uint32_t> pause;
        for (size_t i = 0; i < c.unreached.size(); ++i) {
            // The success comes just before the last failure. Nine answered failures are
            // forgotten, and the tenth counts as the first again, giving 100 ms instead of giving
            // up.
            if (c.succeedAfter && i + 1 == c.unreached.size())
                retries.Succeeded();
            pause = retries.Failed(c.unreached[i]);
            // Giving up is allowed at the last failure alone; a nullopt any earlier means the
            // bound was reached too soon.
            if (i + 1 < c.unreached.size()) {
                ASSERT_TRUE(pause.has_value()) << "given up at failure " << i + 1;
            }
        }
        EXPECT_EQ(pause, c.last);
    }
}

TEST(TransferSettings, OnlyAServerNotReachedCountsAsAway)
{
    // Passed to TransferRetries::Failed as unreached, these results are retried without limit, so
    // a result wrongly added here would never fail for good.
    for (int32_t result : {NET_ERROR_CONNECT_FAILURE, NET_ERROR_POST_FAILURE,
                           NET_ERROR_REPLY_FAILURE, NET_ERROR_SERVER_ERROR})
        EXPECT_TRUE(ServerUnreached(result)) << result;
    // These must not count as away: a refusal or an undecipherable reply has to use up the bounded
    // tries.
    for (int32_t result : {NET_SUCCESS, NET_ERROR_UNKNOWN, NET_ERROR_SERVICE_STOP,
                           NET_ERROR_REFUSED, NET_ERROR_UNDECIPHERABLE})
        EXPECT_FALSE(ServerUnreached(result)) << result;
}

TEST(UploadQueue, SpeedAndProgressOfTheRunningJobs)
{
    CUploadQueue queue;
    queue.Open(3);
    // No sum has been made yet, so the empty list gives the initial 0.
    EXPECT_EQ(queue.GetTotalSpeed(), 0u);

    CUploadJob job;
    job.m_dwAssetSize = 100000;
    job.m_dwDoneBytes = 81920;
    job.m_dwElapsedMilliseconds = 2000;
    job.m_dwElapsedSeconds = 2;
    job.m_nStatus = UPLOAD_STATUS_RUNNING;
    job.m_strFilePath = u"/home/ann/a.txt";
    job.m_strPackagePath = u"/var/lib/velmo/a.zip";
    job.SetFileSize(123456);
    // The slot holds its own copy of the job, so the same variable can be altered for the second
    // slot without changing the first.
    auto first = std::make_shared<UploadJobSlot>(job);
    first->id = 1;
    job.m_dwDoneBytes = 1000;
    job.m_dwElapsedMilliseconds = 0; // just started: counted as 1 ms
    auto second = std::make_shared<UploadJobSlot>(job);
    second->id = 2;
    ASSERT_TRUE(queue.EnQueue(first));
    ASSERT_TRUE(queue.EnQueue(second));
    // 81920 bytes in 2 s give 40960, and 1000 bytes in the assumed 1 ms give 1000000.
    EXPECT_EQ(queue.GetTotalSpeed(), 40960u + 1000000u);
    // The queue shares the slot with the test, so the value written back while summing is visible
    // here.
    EXPECT_EQ(second->job.m_dwElapsedMilliseconds, 1u);

    std::vector<CBackupUploadInfo> progress;
    queue.GetAllProgress(progress);
    ASSERT_EQ(progress.size(), 2u);
    // Elements follow the order of queueing, so index 0 is the first slot, with its 81920 done
    // bytes and not the later 1000.
    EXPECT_EQ(progress[0].m_strFilePath, u"/home/ann/a.txt");
    EXPECT_EQ(progress[0].m_dwDoneBytes, 81920u);
    EXPECT_EQ(progress[0].m_dwAssetSize, 100000u);
    EXPECT_EQ(progress[0].m_dwFileSizeLow, 123456u);

    // With no job left the last speed stays.
    queue.RemoveJob(1);
    queue.RemoveJob(2);
    // This is 40960 + 1000000 from the earlier call: removing jobs leaves the stored sum alone,
    // and an empty list returns before it is recalculated.
    EXPECT_EQ(queue.GetTotalSpeed(), 1040960u);
}

} // namespace
