// The transfer manager and engine with fake workers: where jobs go, how each is reported once.

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/throttle_settings.h"
#include "server/transfer_manager.h"
#include "server/transfer_test_support.h"

namespace
{

using transfer_test::FakeDownloadWorker;
using transfer_test::FakeUploadWorker;
using transfer_test::FakeWorkers;
using transfer_test::Final;
using transfer_test::IsFinal;

// Set on a thread whose calls may still be under way when the manager shuts down: a removal
// that took its job first reports it within that call, which is not late.
thread_local bool t_callsBesideShutDown = false;

// Every final report by job id; a second report of one id is counted as a fault.
class Reports
{
  public:
    // Runs on whichever thread makes the job's callback, so all state here is kept under m_lock.
    void Add(uint32_t id, const Final& final)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // A second report does not replace the first: emplace leaves the entry as it is, so Of and
        // WaitFor go on giving the first result.
        if (!m_finals.emplace(id, final).second)
            ++m_duplicates;
        if (m_closed && !t_callsBesideShutDown)
            ++m_late;
        m_changed.notify_all();
    }
    std::optional<Final> Of(uint32_t id)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        auto it = m_finals.find(id);
        return it == m_finals.end() ? std::nullopt : std::optional<Final>(it->second);
    }
    // Gives up after 20 seconds and returns a default Final, so a job that is not reported fails
    // the caller's comparison instead of hanging the test run.
    Final WaitFor(uint32_t id)
    {
        std::unique_lock<std::mutex> lock(m_lock);
        m_changed.wait_for(lock, std::chrono::seconds(20), [&] { return m_finals.count(id) != 0; });
        auto it = m_finals.find(id);
        return it == m_finals.end() ? Final{} : it->second;
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_finals.size();
    }
    // Reports from now on are late.
    void Close()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_closed = true;
    }
    int Duplicates()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_duplicates;
    }
    int Late()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_late;
    }

  private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::map<uint32_t, Final> m_finals;
    int m_duplicates = 0;
    int m_late = 0;
    bool m_closed = false;
};

// Runs a real manager over fake workers. The callbacks built by Upload and Download put final
// states into m_reports, and tests steer the workers through m_workers.
class TransferManagerTest : public ::testing::Test
{
  protected:
    void SetUp() override { Start(); }
    // A test may already have reset the manager, hence the null check.
    void TearDown() override
    {
        if (m_manager)
            m_manager->ShutDown();
        m_manager.reset();
    }

    // Also called again by tests after a ShutDown. The new manager takes the place of the old one,
    // and m_mostRunning is read only here.
    void Start()
    {
        TransferSettings settings;
        settings.serverName = u"127.0.0.1:1";
        // Three uploads run at once, like the downloads; the tests count on it.
        settings.maxRunningUploads = m_mostRunning;
        settings.runningDownloads = m_mostRunning;
        // The session callbacks read the members at each call, so a test can change m_session or
        // m_signedIn after Start and the next enqueue sees it.
        settings.resumeSession = [this] { return m_session; };
        settings.signedInSession = [this] { return m_signedIn; };
        settings.makeUploadWorker = [this] {
            // The hook runs on the thread that makes the worker, before the worker exists. That is
            // the gap the removal test between dequeue and worker needs.
            if (m_onMakeWorker)
                m_onMakeWorker();
            return std::make_unique<FakeUploadWorker>(m_workers);
        };
        settings.makeDownloadWorker = [this] {
            return std::make_unique<FakeDownloadWorker>(m_workers);
        };
        m_manager = std::make_unique<COnlineTransferManager>(std::move(settings));
        m_manager->StartUp();
    }

    // Builds an upload whose callback captures this fixture, so the fixture must outlive the
    // manager's use of the job. Statuses that are not final are ignored.
    CUploadJob Upload(const std::u16string& name)
    {
        CUploadJob job;
        job.m_strFilePath = name;
        job.m_pUploadCallBackFunc = [this](CUploadJob& j) {
            if (IsFinal(j.m_nStatus)) {
                m_reports->Add(j.m_dwJobKey, {j.m_nStatus, j.m_nResultKind, j.m_dwErrorCode});
                // Called after Add has returned and released its lock, so the hook is free to
                // query the reports or the manager.
                if (m_onFinal)
                    m_onFinal(j.m_dwJobKey);
            }
            return 1;
        };
        return job;
    }
    // The tests pass 0 for a restore download and 1 for an update download. The flag also decides
    // which of the two sessions the enqueue depends on, as NoSessionRegistersNothing shows.
    CDownloadJob Download(uint32_t updateFlag = 0)
    {
        CDownloadJob job;
        job.m_dwUpdateFlag = updateFlag;
        job.m_pDownloadCallBackFunc = [this](CDownloadJob& j) {
            if (IsFinal(j.m_nStatus))
                m_reports->Add(j.m_dwJobID, {j.m_nStatus, j.m_nResultKind, j.m_dwErrorCode});
            return 1;
        };
        return job;
    }

    // Enqueues n uploads; their ids.
    std::vector<uint32_t> EnqueueUploads(size_t n, int expected = 1)
    {
        std::vector<CUploadJob> jobs;
        // The names run /fa, /fb, /fc and so on, one letter for each job.
        for (size_t i = 0; i < n; ++i)
            jobs.push_back(Upload(u"/f" + std::u16string(1, char16_t(u'a' + i))));
        EXPECT_EQ(m_manager->EnQueueMultiUploadJobs(jobs, 1), expected);
        // The manager writes ids and statuses back into the caller's jobs, so both are read from
        // the vector that was passed in.
        std::vector<uint32_t> ids;
        for (const auto& job : jobs)
            ids.push_back(job.m_dwJobKey);
        // Holds the statuses of the latest call only, as they stood when the enqueue returned.
        m_statuses.clear();
        for (const auto& job : jobs)
            m_statuses.push_back(job.m_nStatus);
        return ids;
    }
    uint32_t EnqueueDownload(uint32_t updateFlag = 0, int expected = 1)
    {
        CDownloadJob job = Download(updateFlag);
        EXPECT_EQ(m_manager->EnQueueMultiDownloadJobs(job, 1), expected);
        return job.m_dwJobID;
    }
    // Works on a copy of the manager's list. A job that is no longer registered is missing from
    // the map, and indexing it with [] gives 0.
    std::map<uint32_t, int32_t> RegisteredStatuses()
    {
        std::vector<CUploadJob> jobs;
        m_manager->Util_CopyRegisteredJobs(jobs);
        std::map<uint32_t, int32_t> statuses;
        for (const auto& job : jobs)
            statuses[job.m_dwJobKey] = job.m_nStatus;
        return statuses;
    }
    // Polls up to 4000 times with 5 ms between tries, so about 20 seconds at the least before it
    // gives up. The id may belong to an upload or a download.
    bool WaitWorker(uint32_t id)
    {
        for (int i = 0; i < 4000; ++i) {
            if (m_workers.Find<FakeUploadWorker>(id) != nullptr ||
                m_workers.Find<FakeDownloadWorker>(id) != nullptr)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    // Changing this has no effect on a running manager; shut it down and call Start again.
    uint32_t m_mostRunning = 3;
    TransferSession m_session{7, u"secret-of-sixteen", u"GUID-1"};
    TransferSession m_signedIn{9, u"secret-of-sixteen", u"user-1"};
    FakeWorkers m_workers;
    // Held by pointer so that the stress test can begin each round with an empty record.
    std::unique_ptr<Reports> m_reports = std::make_unique<Reports>();
    // Called for final uploads only; the download callback does not use it.
    std::function<void(uint32_t)> m_onFinal;
    std::function<void()> m_onMakeWorker;
    std::vector<int32_t> m_statuses;
    // Declared last and so destroyed first, while the workers, reports and hooks that its
    // callbacks reach are still there.
    std::unique_ptr<COnlineTransferManager> m_manager;
};

// The last value is the error code. An upload cancelled before its worker ran gives 1, while a
// running one that was stopped gives 0.
const Final kCancelledInQueue{DOWNLOAD_STATUS_STOPPED, kJobResultCancelled, 1};

// With a limit of three, the fourth job must stay pending without a worker until a place is free.
TEST_F(TransferManagerTest, ThreeUploadsRunAndTheFourthFollowsWhenOneEnds)
{
    const std::vector<uint32_t> ids = EnqueueUploads(4);
    EXPECT_EQ(m_statuses, (std::vector<int32_t>{3, 3, 3, 2}));
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(WaitWorker(ids[i]));
    EXPECT_EQ(m_workers.Find<FakeUploadWorker>(ids[3]), nullptr);
    EXPECT_EQ(RegisteredStatuses()[ids[3]], UPLOAD_STATUS_PENDING);

    // Ends the second job rather than the first: the place that opens need not be that of the
    // oldest job.
    m_workers.Find<FakeUploadWorker>(ids[1])->Finish(UPLOADTASK_RESULT_SUCCESS);
    EXPECT_EQ(m_reports->WaitFor(ids[1]), (Final{DOWNLOAD_STATUS_COMPLETED, kJobResultSuccess, 0}));
    ASSERT_TRUE(WaitWorker(ids[3]));
    // Each id is unique and went back into the caller's record.
    EXPECT_EQ(std::set<uint32_t>(ids.begin(), ids.end()).size(), 4u);
}

// With up to eight transfers of a side allowed at once, the bandwidth goes to those that run:
// a lone one takes a third of the session's 1 MiB per second, eight share it. Rates are the
// bytes each may move per second.
TEST_F(TransferManagerTest, TransfersRunningShareTheBandwidth)
{
    // The limit is fixed when a manager is made, so the one from SetUp is stopped and replaced by
    // one that allows eight.
    m_manager->ShutDown();
    m_mostRunning = 8;
    Start();
    Util_ReadThrottleSettings("/nonexistent/Options.ini"); // no throttling: the session's rate
    constexpr uint32_t kSessionRate = 0x100000;
    for (TransferDirection side : {TransferDirection::Upload, TransferDirection::Download}) {
        SCOPED_TRACE(side == TransferDirection::Upload ? "uploads" : "downloads");
        // The piece size is an output the calls require, but only the rate is compared.
        const auto rate = [side] {
            uint32_t piece = 0;
            uint32_t rate = 0;
            if (side == TransferDirection::Upload)
                Util_GetUploadRate(piece, rate, side);
            else
                Util_GetDownloadRate(piece, rate, side);
            return rate;
        };
        // Uploads go in as one call with n jobs, downloads as n calls with one job each. Both give
        // the ids in order.
        const auto enqueue = [&](size_t n) {
            if (side == TransferDirection::Upload)
                return EnqueueUploads(n);
            std::vector<uint32_t> ids;
            for (size_t i = 0; i < n; ++i)
                ids.push_back(EnqueueDownload());
            return ids;
        };
        // Waits for the report before returning, so the next rate is not read while the job is
        // still on its way out.
        const auto finish = [&](uint32_t id) {
            if (side == TransferDirection::Upload)
                m_workers.Find<FakeUploadWorker>(id)->Finish(UPLOADTASK_RESULT_SUCCESS);
            else
                m_workers.Find<FakeDownloadWorker>(id)->Finish(DOWNLOADTASK_RESULT_SUCCESS);
            m_reports->WaitFor(id);
        };

        std::vector<uint32_t> ids = enqueue(1);
        ASSERT_TRUE(WaitWorker(ids[0]));
        // 1,048,576 / 3 gives 349,525 bytes per second for a single transfer, not the whole rate.
        EXPECT_EQ(rate(), kSessionRate / 3);
        // The first transfer is still running, so these seven bring the number to eight.
        for (uint32_t id : enqueue(7)) {
            ASSERT_TRUE(WaitWorker(id));
            ids.push_back(id);
        }
        // An even share would be 1,048,576 / 8 = 131,072. The expected value is one less, and
        // eight times 131,071 is 1,048,568, which stays just under the session's rate.
        EXPECT_EQ(rate(), 131071u);
        EXPECT_LE(8 * uint64_t{rate()}, kSessionRate);
        // Starts at 1 to leave the first transfer running, which should then get the single share
        // again.
        for (size_t i = 1; i < ids.size(); ++i)
            finish(ids[i]);
        EXPECT_EQ(rate(), kSessionRate / 3);
        // Ends the last one too, so the other side starts with nothing running from this pass.
        finish(ids[0]);
    }
}

// Removes from the back of the line on purpose. If ids[2] went first, its place would be free for
// ids[3], which would then no longer be pending when its own removal is tested.
TEST_F(TransferManagerTest, RemovalWhereverTheJobIs)
{
    // The dispatcher holds the first job in its start; the next two wait in its queue.
    m_workers.HoldStarts(true);
    const std::vector<uint32_t> ids = EnqueueUploads(4);
    ASSERT_TRUE(m_workers.WaitStarts(1));

    // Pending: reported at once, never started.
    EXPECT_TRUE(m_manager->DeQueueUploadJob(ids[3]));
    EXPECT_EQ(m_reports->Of(ids[3]), kCancelledInQueue);
    // In the dispatching queue: reported at once, no worker ever sees it.
    EXPECT_TRUE(m_manager->DeQueueUploadJob(ids[2]));
    EXPECT_EQ(m_reports->Of(ids[2]), kCancelledInQueue);
    // In its worker's start: the start fails and the job is reported cancelled.
    EXPECT_TRUE(m_manager->DeQueueUploadJob(ids[0]));
    // The held start is let go only after the removal has been made, so the start is certain to
    // return with the job already cancelled.
    m_workers.HoldStarts(false);
    EXPECT_EQ(m_reports->WaitFor(ids[0]).resultKind, kJobResultCancelled);
    // Running: its worker is stopped and reports.
    ASSERT_TRUE(WaitWorker(ids[1]));
    EXPECT_TRUE(m_manager->DeQueueUploadJob(ids[1]));
    EXPECT_EQ(m_reports->WaitFor(ids[1]), (Final{DOWNLOAD_STATUS_STOPPED, kJobResultCancelled, 0}));

    EXPECT_FALSE(m_manager->DeQueueUploadJob(ids[1])) << "reported jobs are gone";
    // Only ids[0] and ids[1] got as far as a worker's start; the other two were taken out before.
    EXPECT_EQ(m_workers.Starts(), 2u);
    EXPECT_EQ(m_manager->UploadJobCount(), 0u);
}

// The removal is made from inside the worker factory, on the very thread that is starting the job,
// which fixes the timing without sleeps.
TEST_F(TransferManagerTest, RemovalBetweenDequeueAndWorkerStillStopsTheJob)
{
    // The dispatcher has taken the job and is making its worker when the removal comes.
    std::atomic<uint32_t> target{0};
    std::atomic<bool> removed{false};
    m_onMakeWorker = [&] {
        // The dispatcher can get here before EnqueueUploads has returned, so it spins until the
        // test has stored the id.
        while (target.load() == 0)
            std::this_thread::yield();
        // The exchange lets the removal happen once, even if the factory is called again.
        if (!removed.exchange(true))
            m_manager->DeQueueUploadJob(target.load());
    };
    const std::vector<uint32_t> ids = EnqueueUploads(1);
    target = ids[0];
    EXPECT_EQ(m_reports->WaitFor(ids[0]), kCancelledInQueue);
    EXPECT_EQ(m_workers.Starts(), 0u) << "a removed job reached its worker's start";
    // The hook holds references to locals of this test, while TearDown shuts the manager down only
    // after they are gone.
    m_onMakeWorker = nullptr;
}

// Removing several jobs must not refill places halfway through, or a pending job about to be
// removed in the same call could be started first.
TEST_F(TransferManagerTest, MultipleRemovalStartsNothingMeanwhileThenKicks)
{
    m_workers.HoldStarts(true);
    std::vector<uint32_t> ids = EnqueueUploads(5); // 0 in start, 1 and 2 queued, 3 and 4 pending
    ASSERT_TRUE(m_workers.WaitStarts(1));
    // The removed jobs' callbacks run inside the call and see the pending jobs still pending.
    std::vector<int32_t> seen;
    // Asks the manager for its jobs from within a report, so it also shows that a callback may
    // call back in. The vector needs no lock because both callbacks run inside the call below, on
    // this thread.
    m_onFinal = [&](uint32_t) { seen.push_back(RegisteredStatuses()[ids[3]]); };
    m_manager->DeQueueMultiUploadJobs({ids[1], ids[2]});
    m_onFinal = nullptr;
    // One entry for each removed job. Had the first removal refilled its place, the second entry
    // would already show ids[3] as starting.
    EXPECT_EQ(seen, (std::vector<int32_t>{UPLOAD_STATUS_PENDING, UPLOAD_STATUS_PENDING}));
    EXPECT_EQ(m_reports->Of(ids[1]), kCancelledInQueue);
    EXPECT_EQ(m_reports->Of(ids[2]), kCancelledInQueue);
    // Then the kick start hands both pending jobs over.
    std::map<uint32_t, int32_t> statuses = RegisteredStatuses();
    // One job is in its start and two places were freed, so with a limit of three both pending
    // jobs fit.
    EXPECT_EQ(statuses[ids[3]], UPLOAD_STATUS_STARTING);
    EXPECT_EQ(statuses[ids[4]], UPLOAD_STATUS_STARTING);
    m_workers.HoldStarts(false);
    ASSERT_TRUE(WaitWorker(ids[3]));
    ASSERT_TRUE(WaitWorker(ids[4]));
}

// Each enqueue is expected to return 0, leave no job registered and make no final report. The
// caller learns of the refusal from the return value alone.
TEST_F(TransferManagerTest, NoSessionRegistersNothing)
{
    m_session.sessionId = 0;
    EnqueueUploads(2, 0);
    EXPECT_EQ(m_manager->UploadJobCount(), 0u);
    // The session id is valid again but the last value is empty, which is enough to refuse a
    // restore download.
    m_session = {7, u"secret-of-sixteen", u""};
    EnqueueDownload(0, 0);
    // With the update flag set it is the signed-in session that counts, and its id is now 0.
    m_signedIn.sessionId = 0;
    EnqueueDownload(1, 0);
    EXPECT_EQ(m_manager->DownloadJobCount(), 0u);
    EXPECT_EQ(m_reports->Count(), 0u);
}

// Removal and break differ in what they report, and the result also depends on where the job is:
// pending, in the dispatcher's queue or running.
TEST_F(TransferManagerTest, DownloadRemovalAndBreak)
{
    m_workers.HoldStarts(true);
    std::vector<uint32_t> ids;
    for (int i = 0; i < 6; ++i)
        ids.push_back(EnqueueDownload()); // 0 in start, 1 and 2 queued, 3 to 5 pending
    ASSERT_TRUE(m_workers.WaitStarts(1));

    EXPECT_TRUE(m_manager->DeQueueDownloadJob(ids[5]));
    // A pending download that is removed carries error code 7, where a pending upload carries 1.
    EXPECT_EQ(m_reports->Of(ids[5]), (Final{DOWNLOAD_STATUS_STOPPED, kJobResultCancelled, 7}));
    // Breaking a pending job reports it as paused.
    EXPECT_TRUE(m_manager->BreakDownloadJob(ids[4]));
    EXPECT_EQ(m_reports->Of(ids[4]), (Final{DOWNLOAD_STATUS_STOPPED, kJobResultPaused, 1}));
    // A job already in the dispatcher's queue is reported as cancelled even though it was broken,
    // not removed.
    EXPECT_TRUE(m_manager->BreakDownloadJob(ids[2]));
    EXPECT_EQ(m_reports->Of(ids[2]), kCancelledInQueue);
    m_workers.HoldStarts(false);
    // A pending job took the freed place.
    ASSERT_TRUE(WaitWorker(ids[3]));
    // With its worker running, a break gives paused again, now by way of the worker, hence WaitFor
    // instead of Of.
    EXPECT_TRUE(m_manager->BreakDownloadJob(ids[3]));
    EXPECT_EQ(m_reports->WaitFor(ids[3]), (Final{DOWNLOAD_STATUS_STOPPED, kJobResultPaused, 1}));

    // The update download runs past three running restore downloads.
    const uint32_t update = EnqueueDownload(1);
    ASSERT_TRUE(WaitWorker(update));
    std::vector<CDownloadJob> running;
    m_manager->GetRunningDownloads(running);
    // The three are ids[0], ids[1] and the update; the other four restore jobs were taken out
    // above.
    EXPECT_EQ(running.size(), 3u);
}

// At the time of the call one job is held in its start, two are queued and three are pending, so a
// shutdown has to report jobs from each of these places.
TEST_F(TransferManagerTest, ShutDownReportsEveryJobHeldAndNothingAfter)
{
    m_workers.HoldStarts(true);
    const std::vector<uint32_t> ids = EnqueueUploads(6);
    ASSERT_TRUE(m_workers.WaitStarts(1));
    // Lets the held start go 50 ms later from a second thread, because this one is inside ShutDown
    // by then.
    std::thread release([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        m_workers.HoldStarts(false);
    });
    m_manager->ShutDown();
    // ShutDown has returned, so whatever is reported from here on counts as late.
    m_reports->Close();
    release.join();
    for (uint32_t id : ids)
        EXPECT_TRUE(m_reports->Of(id).has_value()) << id;
    EXPECT_EQ(m_reports->Duplicates(), 0);
    // A manager that has been shut down refuses new jobs.
    std::vector<uint32_t> none = EnqueueUploads(1, 0);
    // Destroyed before the late count is read, so that reports made during destruction would be
    // counted too.
    m_manager.reset();
    EXPECT_EQ(m_reports->Late(), 0);
}

// Many threads enqueue, remove, break, finish and shut down at once: every accepted job is
// reported exactly once, none after ShutDown but within a call made beside it.
TEST_F(TransferManagerTest, StressEveryAcceptedJobIsReportedOnce)
{
    // Each round uses a fresh manager and a fresh record, which repeats the race between ShutDown
    // and the six threads four times.
    for (int round = 0; round < 4; ++round) {
        m_workers.SelfFinish(true);
        std::mutex acceptedLock;
        std::set<uint32_t> accepted;
        std::atomic<bool> stop{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < 6; ++t) {
            threads.emplace_back([&, t] {
                // The flag is thread-local, so each thread has to set it for itself.
                t_callsBesideShutDown = true;
                // A fixed seed for each round and thread makes the choices repeatable; how the
                // threads interleave still varies.
                std::mt19937 random(static_cast<uint32_t>(round * 100 + t));
                while (!stop) {
                    // 0 and 1 enqueue two uploads, 2 enqueues a download, 3 removes uploads, 4
                    // breaks a download and 5 removes one.
                    const uint32_t choice = random() % 6;
                    if (choice <= 1) {
                        std::vector<CUploadJob> jobs{Upload(u"/a"), Upload(u"/b")};
                        m_manager->EnQueueMultiUploadJobs(jobs, 1);
                        // Taken after the enqueue has returned, so a job may be reported before
                        // its id is in the set. That does no harm, as the set is checked only
                        // after the threads are joined.
                        std::lock_guard<std::mutex> lock(acceptedLock);
                        for (const auto& job : jobs) {
                            // A refused job keeps the key 0 and must not be expected to report.
                            if (job.m_dwJobKey != 0)
                                accepted.insert(job.m_dwJobKey);
                        }
                    } else if (choice == 2) {
                        CDownloadJob job = Download(random() % 5 == 0 ? 1 : 0);
                        if (m_manager->EnQueueMultiDownloadJobs(job, 1) == 1) {
                            std::lock_guard<std::mutex> lock(acceptedLock);
                            accepted.insert(job.m_dwJobID);
                        }
                    } else {
                        uint32_t id = 0;
                        {
                            std::lock_guard<std::mutex> lock(acceptedLock);
                            // Picks among all accepted ids, so calls also hit jobs that have ended
                            // or belong to the other direction. While nothing is accepted the id
                            // stays 0, which tries an unknown job.
                            if (!accepted.empty())
                                id = *std::next(accepted.begin(), random() % accepted.size());
                        }
                        if (choice == 3)
                            m_manager->DeQueueMultiUploadJobs({id, id + 1});
                        else if (choice == 4)
                            m_manager->BreakDownloadJob(id);
                        else
                            m_manager->DeQueueDownloadJob(id);
                    }
                }
            });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // The threads are still running here: stop is set only afterwards, so calls go on during
        // and after the shutdown.
        m_manager->ShutDown();
        m_reports->Close();
        stop = true;
        for (auto& thread : threads)
            thread.join();
        // Must follow the joins, because the threads call through m_manager.
        m_manager.reset();
        // Upload and download ids share one counter, so every accepted id is reported once.
        for (uint32_t id : accepted)
            EXPECT_TRUE(m_reports->Of(id).has_value()) << id;
        EXPECT_EQ(m_reports->Duplicates(), 0);
        EXPECT_EQ(m_reports->Late(), 0);
        // Replaced only once the old manager is gone, since its callbacks write through this
        // pointer.
        m_reports = std::make_unique<Reports>();
        Start();
    }
}

} // namespace

namespace
{

// The kernel's number for the calling thread, used to tell whether two steps ran on the same one.
long CurrentTid()
{
    return ::syscall(SYS_gettid);
}

// Stands in for the download admin as the engine sees it: its task runs on the engine's
// download threads and reports from there as it ends.
class RunnerDownloadWorker final : public DownloadWorker
{
  public:
    // One log is shared by the test and all its workers. Its fields are guarded by lock, and
    // whoever changes one signals changed.
    struct Log {
        std::mutex lock;
        std::condition_variable changed;
        std::map<uint32_t, std::pair<long, long>> threads; // job: Start's thread, the task's
        std::set<uint32_t> started;                         // jobs whose Start was called
        bool release = false;
        bool holdAfterReport = false; // a task's last steps after its report wait for this
        int destroyed = 0;
    };

    explicit RunnerDownloadWorker(Log& log) : m_log(log) {}
    // Waits until the task has finished with this object. If Run did not take the task, nothing
    // would ever set m_ended, so the wait is skipped.
    ~RunnerDownloadWorker() override
    {
        if (m_started)
            m_ended.get_future().wait();
        std::lock_guard<std::mutex> lock(m_log.lock);
        ++m_log.destroyed;
        m_log.changed.notify_all();
    }
    bool Start(DownloadJobSlot& slot, CTransferEngine& engine) override
    {
        // Read before Run, because inside the task the same call would give the task's thread.
        const long starter = CurrentTid();
        const uint32_t id = slot.id;
        {
            // The lock is released before Run, since the task takes it as well.
            std::lock_guard<std::mutex> lock(m_log.lock);
            m_log.started.insert(id);
            m_log.changed.notify_all();
        }
        m_started = engine.DownloadRunners().Run([this, &engine, starter, id] {
            int32_t result = DOWNLOADTASK_RESULT_SUCCESS;
            {
                std::unique_lock<std::mutex> lock(m_log.lock);
                m_log.threads[id] = {starter, CurrentTid()};
                m_log.changed.notify_all();
                // Holds the task as a running download until the test releases it or Stop is
                // called.
                m_log.changed.wait(lock, [this] { return m_log.release || m_stop; });
                // Release wins over a stop: the task reports a pause only if it was stopped
                // without being released.
                if (!m_log.release)
                    result = DOWNLOADTASK_RESULT_PAUSE;
            }
            // Comes before the report, because the report can start the next download, whose task
            // is expected to follow on this thread.
            TaskRunners::CurrentTaskEnding();
            engine.DownloadAdminDone(*this, result, 0);
            {
                // Keeps the task unfinished after its report while the test asks for it, which
                // also keeps the destructor waiting.
                std::unique_lock<std::mutex> lock(m_log.lock);
                m_log.changed.wait(lock, [this] { return !m_log.holdAfterReport; });
            }
            // The last use of the worker: from here its destructor may go on.
            m_ended.set_value();
        });
        return m_started;
    }
    // Sets the flag under the lock, so a task that has just checked it and is about to sleep
    // cannot miss the signal.
    int Stop(uint32_t) override
    {
        std::lock_guard<std::mutex> lock(m_log.lock);
        m_stop = true;
        m_log.changed.notify_all();
        return 1;
    }
    bool GetStopFlag() override { return m_stop; }

  private:
    Log& m_log;
    bool m_started = false;
    // Atomic because GetStopFlag reads it without the lock.
    std::atomic<bool> m_stop{false};
    std::promise<void> m_ended;
};

// Runs the manager with RunnerDownloadWorker, so tasks use the engine's own download threads and a
// test can see which thread did what.
class TransferHandOff : public ::testing::Test
{
  protected:
    // Not part of SetUp, because each test needs its own limit on running downloads.
    void StartManager(uint32_t runningDownloads)
    {
        TransferSettings settings;
        settings.serverName = u"127.0.0.1:1";
        settings.runningDownloads = runningDownloads;
        settings.resumeSession = [] {
            return TransferSession{7, u"secret-of-sixteen", u"GUID-1"};
        };
        settings.makeDownloadWorker = [this] {
            return std::make_unique<RunnerDownloadWorker>(log);
        };
        manager = std::make_unique<COnlineTransferManager>(std::move(settings));
        manager->StartUp();
    }
    void TearDown() override
    {
        {
            std::lock_guard<std::mutex> lock(log.lock);
            // Must be cleared before ShutDown: a task still held after its report would keep its
            // worker's destructor waiting.
            log.holdAfterReport = false;
            log.changed.notify_all();
        }
        if (manager)
            manager->ShutDown();
        manager.reset();
    }
    uint32_t Enqueue()
    {
        CDownloadJob job;
        job.m_pDownloadCallBackFunc = [this](CDownloadJob& j) {
            if (IsFinal(j.m_nStatus))
                reports.Add(j.m_dwJobID, {j.m_nStatus, j.m_nResultKind, j.m_dwErrorCode});
            return 1;
        };
        EXPECT_EQ(manager->EnQueueMultiDownloadJobs(job, 1), 1);
        return job.m_dwJobID;
    }
    // The caller must hold log.lock through the lock passed in. It is released during the wait and
    // held again on return, so the log can be read straight away.
    bool WaitTask(std::unique_lock<std::mutex>& lock, uint32_t id)
    {
        return log.changed.wait_for(lock, std::chrono::seconds(10),
                                    [&] { return log.threads.count(id) != 0; });
    }

    // Declared before the manager and so destroyed after it, as workers write to the log until
    // they are gone.
    RunnerDownloadWorker::Log log;
    Reports reports;
    std::unique_ptr<COnlineTransferManager> manager;
};

const Final kDownloaded{DOWNLOAD_STATUS_COMPLETED, kJobResultSuccess, 0};

TEST_F(TransferHandOff, AFinishingDownloadStartsTheNextOnItsOwnThreadAndItsWorkerGoesThere)
{
    // With a limit of one, the second job can start only when the first has finished.
    StartManager(1);
    const std::vector<uint32_t> ids{Enqueue(), Enqueue()};
    {
        std::unique_lock<std::mutex> lock(log.lock);
        ASSERT_TRUE(WaitTask(lock, ids[0]));
        // Stays set, so the second task passes its wait without stopping.
        log.release = true;
        log.changed.notify_all();
        // Both workers go once their tasks are done, though no further job comes.
        ASSERT_TRUE(log.changed.wait_for(lock, std::chrono::seconds(10),
                                         [&] { return log.destroyed == 2; }));
        const long firstTask = log.threads[ids[0]].second;
        // The pair holds the thread that called Start and the thread that ran the task. Both must
        // be the first task's thread.
        EXPECT_EQ(log.threads[ids[1]], std::make_pair(firstTask, firstTask))
            << "the next job started and ran on the finishing task's thread";
    }
    EXPECT_EQ(reports.WaitFor(ids[0]), kDownloaded);
    EXPECT_EQ(reports.WaitFor(ids[1]), kDownloaded);
}

TEST_F(TransferHandOff, TheDispatcherDoesNotWaitForADownloadThreadToEndItsTask)
{
    // A limit of two leaves room for new jobs while the first task lingers.
    StartManager(2);
    const uint32_t first = Enqueue();
    std::unique_lock<std::mutex> lock(log.lock);
    ASSERT_TRUE(WaitTask(lock, first));
    // Set together with release under one lock, so the task cannot slip past the hold before it is
    // in place.
    log.holdAfterReport = true;
    log.release = true;
    log.changed.notify_all();
    // The task needs this lock to wake up and report, so waiting for the report with it held would
    // block both.
    lock.unlock();
    ASSERT_EQ(reports.WaitFor(first), kDownloaded);
    // The first task has reported but not ended: the next jobs' workers start all the same
    // (the dispatcher takes the first of them before it would free the reported worker).
    const uint32_t second = Enqueue();
    const uint32_t third = Enqueue();
    lock.lock();
    // Looks at started and not at threads: the claim is that the workers' Start is called, not
    // that their tasks already run.
    EXPECT_TRUE(log.changed.wait_for(lock, std::chrono::seconds(10), [&] {
        return log.started.count(second) != 0 && log.started.count(third) != 0;
    }));
}

} // namespace
