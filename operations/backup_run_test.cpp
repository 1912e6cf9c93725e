// The backup run's control: start, pause and cancel by state, the outcome of each file result,
// the end decision, completion, progress and the command thread, with fakes for the stages.

#include "operations/backup_operation_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "catalogue/history_manager.h"
#include "catalogue/persist_manager.h"
#include "operations/backup_package_manager.h"
#include "operations/backup_run_wiring.h"
#include "operations/file_filter.h"
#include "operations/operations_test_support.h"
#include "operations/scanning_manager.h"
#include "platform/utf16.h"
#include "server/backup_upload_manager.h"
#include "server/protocol_ids.h"
#include "server/signin_proxy.h"

namespace
{

constexpr uint64_t kRestorePoint = 1767225600;

class TestableRun : public CBackupOperationManager
{
  public:
    using CBackupOperationManager::CBackupOperationManager;
    using CBackupOperationManager::SetState;
};

// Polls the predicate for up to 30 s. Named apart from the restore tests' wait: a batch of test
// files compiled as one would otherwise pick one wait for both.
template <typename P> bool PollUntil(P predicate)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

class BackupRunTest : public ::testing::Test
{
  protected:
    BackupRunTest() : persist(folder.Path(), folder.Path() + "/registry"), history(folder.Path())
    {
        BackupOperationLinks links;
        links.persist = &persist;
        links.history = &history;
        links.localMachineGUID = [] { return std::u16string(u"GUID-1"); };
        run = std::make_unique<TestableRun>(events, links, Stages());
    }
    ~BackupRunTest() override
    {
        hangCancelReports = false;
        StopRun();
    }

    // A new manager over cleared resume data, for the next case of a table.
    void FreshRun()
    {
        StopRun();
        BackupOperationLinks links;
        links.persist = &persist;
        links.history = &history;
        run = std::make_unique<TestableRun>(events, links, Stages());
        persist.ClearAllPersistData();
    }

    // Shuts the manager down (its pause and cancel threads end), then the fake scan ends.
    void StopRun()
    {
        run->ShutDown();
        JoinScanEnds();
    }

    void JoinScanEnds()
    {
        std::vector<std::thread> ends;
        {
            std::lock_guard<std::mutex> guard(reportLock);
            ends.swap(scanEnds);
        }
        for (std::thread& t : ends)
            t.join();
    }

    BackupRunStages Stages()
    {
        BackupRunStages stages;
        stages.startScanning = [this] {
            ++scanStarts;
            if (!scannerAccepts)
                return 0;
            scanState = kScanRunning;
            return 1;
        };
        // A stopped scan reports its end from its own thread, as the scanner does.
        stages.stopScanning = [this] {
            while (holdStop)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (scanState.exchange(kScanDone) == kScanRunning) {
                std::lock_guard<std::mutex> guard(reportLock);
                scanEnds.emplace_back([this] { run->ScanningDoneNotify(); });
            }
            ++stopsDone;
        };
        stages.scanState = [this] { return scanState.load(); };
        stages.loginSession = [this](uint32_t&, std::u16string&) {
            if (duringLogin)
                duringLogin();
        };
        stages.restoreState = [this] { return restoreState.load(); };
        stages.scheduleWait = [this] { ++scheduleWaits; };
        stages.clearCatalogue = [this] { ++catalogueClears; };
        // Holds the run in its closing state (cleaning or cancelling) while set.
        stages.deletePackages = [this] {
            while (holdClose)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        };
        stages.runReport = [this](uint16_t id) {
            {
                std::lock_guard<std::mutex> guard(reportLock);
                reports.push_back(id);
            }
            while (id == PROTOCOL_ID_BACKINGCANCEL && hangCancelReports)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return id == PROTOCOL_ID_BACKINGUPDONE ? doneAnswer.load() : cancelAnswer.load();
        };
        stages.uploadProgress = [this](std::vector<CBackupUploadInfo>& out) { out = uploads; };
        stages.uploadSpeed = [] { return 0u; };
        stages.firstRetryMs = 1;
        stages.maxRetryMs = 4;
        stages.restartWaitMs = 1;
        stages.expiredWaitMs = 1;
        return stages;
    }

    // Events are kept from the start; a mark counts those seen so far.
    size_t Mark() { return events.Take().size(); }
    std::vector<std::string> Statuses(size_t since = 0)
    {
        std::vector<std::string> out;
        const std::vector<std::string> all = events.Take();
        for (size_t i = since; i < all.size(); ++i)
            if (all[i].rfind("status 1 ", 0) == 0)
                out.push_back(all[i].substr(9));
        return out;
    }
    std::string StatusText(size_t since = 0)
    {
        std::string out;
        for (const std::string& s : Statuses(since))
            out += (out.empty() ? "" : ",") + s;
        return out;
    }
    std::vector<uint16_t> Reports()
    {
        std::lock_guard<std::mutex> guard(reportLock);
        return reports;
    }

    // A running run: started, its summary row inserted, steps 2 (list handled).
    void StartRun()
    {
        ASSERT_EQ(run->StartUp(), 1);
        ASSERT_EQ(run->StartBackupOperation(), 1);
        run->SetStartTime(kRestorePoint);
        run->SetRestorePointTime(kRestorePoint);
        run->SetBackupFolderInfo();
        run->SetBackupSteps(2);
    }

    static CBackupFileInfoItem File(const std::string& name, uint64_t size = 100)
    {
        CBackupFileInfoItem item;
        item.m_strFullPath = u"/data/" + std::u16string(name.begin(), name.end());
        item.m_strSignature = u"0123456789abcdef0123456789abcdef";
        item.m_strVersionValue = u"-1";
        item.m_ullFileSize = size;
        item.m_dwAssetSize = static_cast<uint32_t>(size / 2);
        return item;
    }
    static CBackupFileInfoItem Outcome(CBackupFileInfoItem item, uint32_t code)
    {
        item.m_dwFailed = code == 0 ? 0 : 1;
        item.m_dwErrorCode = code;
        return item;
    }
    CSummaryFileData Summary()
    {
        return history.FindSummaryData(u"2026-01-01 00:00:00").value_or(CSummaryFileData{});
    }

    TempFolder folder;
    PersistManager persist;
    CHistoryManager history;
    RecordingEvents events;
    std::unique_ptr<TestableRun> run;
    std::atomic<uint32_t> scanState{kScanIdle};
    std::atomic<int32_t> restoreState{0};
    std::atomic<bool> scannerAccepts{true};
    std::atomic<int> scanStarts{0};
    std::atomic<int> scheduleWaits{0};
    std::atomic<int> catalogueClears{0};
    std::atomic<bool> holdClose{false};
    // Holds a pause or cancel thread in its stop steps while set.
    std::atomic<bool> holdStop{false};
    std::atomic<int> stopsDone{0};
    std::atomic<int> doneAnswer{1};
    std::atomic<int> cancelAnswer{1};
    // A server that takes a cancel report and never answers, while set.
    std::atomic<bool> hangCancelReports{false};
    std::vector<CBackupUploadInfo> uploads;
    std::mutex reportLock;
    std::vector<uint16_t> reports;
    std::vector<std::thread> scanEnds;
    // Runs while a start prepares its run, before it asks for its scan.
    std::function<void()> duringLogin;
};

TEST_F(BackupRunTest, CommandsAreTakenOnlyInTheStatesThatAllowThem)
{
    struct Case {
        int command;
        int32_t state;
        int result;
    };
    std::vector<Case> cases;
    for (int32_t state = 0; state <= 9; ++state) {
        cases.push_back({kBackupCmdStart, state, state == 0 || state == 9 ? 1 : 0});
        cases.push_back({kBackupCmdPause, state, state >= 1 && state <= 3 ? 1 : 0});
        cases.push_back({kBackupCmdCancel, state, (state >= 1 && state <= 3) || state == 9});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE("command " + std::to_string(c.command) + " in state " +
                     std::to_string(c.state));
        FreshRun();
        scanState = kScanRunning;
        ASSERT_EQ(run->StartUp(), 1);
        run->SetState(c.state);
        const size_t before = events.Take().size();
        int result = 0;
        if (c.command == kBackupCmdStart)
            result = run->StartBackupOperation();
        else if (c.command == kBackupCmdPause)
            result = run->PauseBackupOperation();
        else
            result = run->CancelBackupOperation();
        EXPECT_EQ(result, c.result);
        const std::vector<std::string> all = events.Take();
        if (c.result == 0) {
            EXPECT_EQ(all.size(), before) << "a refused command announces nothing";
            EXPECT_EQ(run->GetBackupStatus(), c.state);
            continue;
        }
        const std::string first = all.at(before);
        if (c.command == kBackupCmdStart) {
            EXPECT_EQ(first, "status 1 1");
        }
        if (c.command == kBackupCmdPause) {
            EXPECT_EQ(first, "status 1 8");
            scanState = kScanDone;
            run->ScanningDoneNotify();
            EXPECT_EQ(run->GetBackupStatus(), BACKUP_PAUSED);
        }
        if (c.command == kBackupCmdCancel) {
            EXPECT_EQ(first, "status 1 6");
            scanState = kScanDone;
            run->ScanningDoneNotify();
            EXPECT_TRUE(PollUntil([&] {
                const std::vector<std::string> now = events.Take();
                return now.back() == "status 1 0";
            }));
            EXPECT_EQ(run->GetBackupStatus(), BACKUP_STANDING_BY);
        }
    }
}

TEST_F(BackupRunTest, ARunThatFinishesShowsFiveThenRestsAndClearsItsResumeData)
{
    StartRun();
    ASSERT_EQ(run->AddOneBackupFile(File("a.txt")), 1);
    ASSERT_TRUE(std::filesystem::exists(persist.BackupPersistPath()));
    scanState = kScanDone;
    run->ScanningDoneNotify(); // a file is still in flight: nothing ends
    EXPECT_EQ(run->GetBackupStatus(), BACKUP_RUNNING);
    run->ReportBackupInfo(Outcome(File("a.txt"), 0));
    ASSERT_TRUE(PollUntil([&] { return run->GetBackupStatus() == BACKUP_STANDING_BY; }));
    // The scan's end may reach the quiet point too: the run ends once.
    run->ScanningDoneNotify();
    EXPECT_EQ(StatusText(), "1,2,3,4,5");
    EXPECT_EQ(Reports(), std::vector<uint16_t>{PROTOCOL_ID_BACKINGUPDONE});
    EXPECT_EQ(Summary().m_dwStatus, 3u);
    EXPECT_EQ(Summary().m_dwFileCount, 1u);
    EXPECT_FALSE(std::filesystem::exists(persist.BackupPersistPath()));
    std::lock_guard<CECMutex> guard(persist.GetPersistLock());
    persist.ReadStatusRegister();
    EXPECT_EQ(persist.Values().CurrentStatus, 0u);
}

// A client reads the progress until the run's end signal reaches it. The signal goes out on the
// bus apart from the client's progress calls, so it may reach the client after the run has
// settled: the client's reads up to then never see the figures fall.
TEST_F(BackupRunTest, TheProgressNeverFallsBeforeTheEndSignalReachesAClient)
{
    constexpr int kFiles = 24;
    StartRun();
    uint64_t bytes = 0;
    for (int i = 0; i < kFiles; ++i) {
        const uint64_t size = 245660 + static_cast<uint64_t>(i);
        bytes += size;
        ASSERT_EQ(run->AddOneBackupFile(File("f" + std::to_string(i), size)), 1);
    }
    scanState = kScanDone;
    run->ScanningDoneNotify();

    std::atomic<bool> delivered{false};
    std::atomic<int> reads{0};
    std::vector<std::string> falls;
    CProgressBarData last;
    std::thread client([&] {
        while (!delivered.load()) {
            CProgressBarData now;
            run->GetBackupProgress(now);
            if (now.m_dwBackupFileCount < last.m_dwBackupFileCount ||
                now.m_dwBackupCompleteCount < last.m_dwBackupCompleteCount ||
                now.m_ullBackupDoneSize < last.m_ullBackupDoneSize ||
                now.m_ullBackupTotalSize < last.m_ullBackupTotalSize)
                falls.push_back(std::to_string(last.m_dwBackupCompleteCount) + " files, " +
                                std::to_string(last.m_ullBackupDoneSize) + " bytes, then " +
                                std::to_string(now.m_dwBackupCompleteCount) + " files, " +
                                std::to_string(now.m_ullBackupDoneSize) + " bytes");
            last = now;
            ++reads;
        }
    });
    for (int i = 0; i < kFiles; ++i)
        run->ReportBackupInfo(Outcome(File("f" + std::to_string(i), 245660 + i), 0));
    // The run has announced 5 and settled (its state word rests at 0); the signal is still on
    // its way to the client, which reads on meanwhile.
    ASSERT_TRUE(PollUntil([&] {
        return StatusText().find(",5") != std::string::npos &&
               run->GetBackupStatus() == BACKUP_STANDING_BY;
    }));
    const int settled = reads.load();
    ASSERT_TRUE(PollUntil([&] { return reads.load() > settled + 2; }));
    delivered = true;
    client.join();
    EXPECT_TRUE(falls.empty()) << falls.front();
    EXPECT_EQ(last.m_dwBackupCompleteCount, static_cast<uint32_t>(kFiles));
    EXPECT_EQ(last.m_dwBackupFileCount, static_cast<uint32_t>(kFiles));
    EXPECT_EQ(last.m_ullBackupDoneSize, bytes);

    // The next run starts from nothing.
    ASSERT_EQ(run->StartBackupOperation(), 1);
    CProgressBarData fresh;
    run->GetBackupProgress(fresh);
    EXPECT_EQ(fresh.m_dwBackupCompleteCount, 0u);
    EXPECT_EQ(fresh.m_ullBackupDoneSize, 0u);
}

// A service stop ends the files in flight as stopped; the last of them must not make the run
// look finished, or a restart finds nothing to resume and those files are never sent.
TEST_F(BackupRunTest, FilesTheServiceStopEndsLeaveTheRunToResume)
{
    StartRun();
    ASSERT_EQ(run->AddOneBackupFile(File("a.txt")), 1);
    ASSERT_EQ(run->AddOneBackupFile(File("b.txt")), 1);
    scanState = kScanDone;
    run->ScanningDoneNotify();
    run->ReportBackupInfo(Outcome(File("a.txt"), 0));
    ASSERT_TRUE(PollUntil([&] { return run->BackupTableSize() == 1; }));
    run->ServiceStopping();
    run->ReportBackupInfo(Outcome(File("b.txt"), BACKUPFILE_STOPPED_BACKUP_FALIED));
    ASSERT_TRUE(PollUntil([&] { return run->BackupTableSize() == 0; }));
    run->ShutDown(); // the result thread is done with the stopped file

    EXPECT_TRUE(Reports().empty()) << "no done report";
    EXPECT_NE(Summary().m_dwStatus, 3u);
    EXPECT_TRUE(std::filesystem::exists(persist.BackupPersistPath()));
    std::lock_guard<CECMutex> guard(persist.GetPersistLock());
    persist.ReadStatusRegister();
    EXPECT_EQ(persist.Values().CurrentStatus, 1u);
}

TEST_F(BackupRunTest, EachOutcomeCountsRecordsAndLeavesTheTableAsItShould)
{
    struct Case {
        const char* name;
        uint32_t code;
        uint32_t completed, stopped, failed;
        uint32_t historyCode; // ~0u: no row
        int resumeItem;       // FindBackupPersistItem: 0 none, 2 finished
    };
    const Case cases[] = {
        {"ok", 0, 1, 0, 0, 0, 2},
        {"stopped", BACKUPFILE_STOPPED_BACKUP_FALIED, 0, 1, 0, ~0u, 0},
        {"too-long", BACKUPFILE_TOO_LONG_FAILED, 0, 0, 1, 10, 2},
        {"too-large", BACKUPFILE_PACKAGE_TOO_LARGE, 0, 0, 1, 12, 2},
        {"failed", 0xfff4, 0, 0, 1, 1, 0},
        {"no-disk", BACKUPFILE_NOENOUGH_DISKSPACE, 0, 0, 1, 3, 0},
        {"network", 0xfff7, 0, 0, 1, 5, 0},
    };
    StartRun();
    for (const Case& c : cases)
        ASSERT_EQ(run->AddOneBackupFile(File(c.name)), 1);
    // A second hand-over of a path in flight is refused.
    EXPECT_EQ(run->AddOneBackupFile(File("ok")), 0);
    for (const Case& c : cases)
        run->ReportBackupInfo(Outcome(File(c.name), c.code));
    ASSERT_TRUE(PollUntil([&] { return run->BackupTableSize() == 0; }));
    const BACKUPOPSTATISTICS s = run->WatchCurrentStatistics();
    EXPECT_EQ(s.m_dwTotalCount, 7u);
    EXPECT_EQ(s.m_dwCompletedCount, 1u);
    EXPECT_EQ(s.m_dwStoppedCount, 1u);
    EXPECT_EQ(s.m_dwFailedCount, 5u);
    EXPECT_EQ(s.m_ullDoneSize, 100u);
    EXPECT_EQ(s.m_ullDoneZipSize, 50u);

    std::vector<CHistoryFileData> rows;
    history.ReadDetailData(u"2026-01-01 00:00:00", 1, 0, rows);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::u16string name(c.name, c.name + strlen(c.name));
        const auto row = std::find_if(rows.begin(), rows.end(), [&](const CHistoryFileData& r) {
            return r.m_strFileName == name;
        });
        if (c.historyCode == ~0u) {
            EXPECT_EQ(row, rows.end());
        } else {
            ASSERT_NE(row, rows.end());
            EXPECT_EQ(row->m_dwResultCode, c.historyCode);
            EXPECT_EQ(row->m_strFolder, u"/data");
        }
        CBackupFileInfoItem probe = File(c.name);
        EXPECT_EQ(persist.FindBackupPersistItem(probe), c.resumeItem);
    }
    EXPECT_EQ(run->GetBackupStatus(), BACKUP_RUNNING) << "the scan still runs";
}

// An entry the scan leaves out for a reason of its own is a failed row of the run, with the
// name as shown and the code for its reason, counted failed and in the total, and named in the
// event log; the run that backed everything else up ends incomplete, its summary counting the
// files and bytes it took up.
TEST_F(BackupRunTest, ARefusedEntryIsAFailedRowAndTheRunEndsIncomplete)
{
    StartRun();
    ASSERT_EQ(run->AddOneBackupFile(File("a.txt")), 1);
    run->ReportRefusedEntry(
        {u"/data", u"caf\\xE9.txt", 5, kRefusedResultFailure, "its name is not UTF-8"});
    run->ReportRefusedEntry(
        RefusedForError(u"/data", u"deep", 0, "the folder cannot be opened", ENAMETOOLONG));
    run->ReportRefusedEntry(
        RefusedForError(u"/data", u"closed", 0, "the folder cannot be opened", EACCES));
    const BACKUPOPSTATISTICS s = run->WatchCurrentStatistics();
    EXPECT_EQ(s.m_dwTotalCount, 4u);
    EXPECT_EQ(s.m_dwFailedCount, 3u);
    EXPECT_EQ(s.m_ullTotalSize, 100u) << "a refused entry's bytes are never taken up";
    std::vector<CHistoryFileData> rows;
    history.ReadDetailData(u"2026-01-01 00:00:00", 1, 0, rows);
    std::set<std::string> shown;
    for (const CHistoryFileData& row : rows)
        shown.insert(velmo::platform::ToUtf8(row.m_strFolder + u"|" + row.m_strFileName) + "|" +
                     std::to_string(row.m_ullFileSize) + "|" + std::to_string(row.m_dwResultCode) +
                     "|" + std::to_string(row.m_dwKind));
    EXPECT_EQ(shown, (std::set<std::string>{"/data|caf\\xE9.txt|5|1|0", "/data|deep|0|10|0",
                                            "/data|closed|0|1|0"}));
    std::vector<std::string> records;
    for (const std::string& e : events.Take())
        if (e.rfind("record Not backed up", 0) == 0)
            records.push_back(e);
    EXPECT_EQ(records,
              (std::vector<std::string>{
                  "record Not backed up: /data/caf\\xE9.txt: its name is not UTF-8",
                  "record Not backed up: /data/deep: the folder cannot be opened: File name too "
                  "long",
                  "record Not backed up: /data/closed: the folder cannot be opened: Permission "
                  "denied"}));

    run->ReportBackupInfo(Outcome(File("a.txt"), 0));
    scanState = kScanDone;
    run->ScanningDoneNotify();
    ASSERT_TRUE(PollUntil([&] { return run->GetBackupStatus() == BACKUP_STANDING_BY; }));
    EXPECT_EQ(StatusText(), "1,2,3,4,5");
    EXPECT_EQ(Summary().m_dwStatus, 4u);
    // The summary's files and bytes are what the run took up; the refused entries are rows.
    EXPECT_EQ(Summary().m_dwFileCount, 1u);
    EXPECT_EQ(Summary().m_ullSize, 100u);
    EXPECT_EQ(Summary().m_dwDetailCount, 4u);
}

TEST_F(BackupRunTest, TheEndDecisionFollowsTheRunsMarks)
{
    // The account expired: the last such file pauses the run and it ends at 9.
    StartRun();
    ASSERT_EQ(run->AddOneBackupFile(File("x")), 1);
    scanState = kScanDone;
    run->ReportBackupInfo(Outcome(File("x"), BACKUPFILE_EXPIRED));
    ASSERT_TRUE(PollUntil([&] { return run->GetBackupStatus() == BACKUP_PAUSED; }));
    EXPECT_EQ(StatusText(), "1,2,3,8,9");
    EXPECT_EQ(events.Specials(), std::vector<std::string>{"special 3"});
    EXPECT_TRUE(std::filesystem::exists(persist.BackupPersistPath())) << "resumable later";
}

TEST_F(BackupRunTest, ADeletedComputerCancelsWithoutReportAndStaysStandingBy)
{
    StartRun();
    ASSERT_EQ(run->AddOneBackupFile(File("x")), 1);
    ASSERT_EQ(run->AddOneBackupFile(File("y")), 1);
    run->ReportBackupInfo(Outcome(File("x"), BACKUPFILE_DELETECOMPUTER));
    run->ReportBackupInfo(Outcome(File("y"), BACKUPFILE_DELETECOMPUTER));
    ASSERT_TRUE(PollUntil([&] { return run->BackupTableSize() == 0; }));
    ASSERT_TRUE(PollUntil([&] { return run->GetBackupStatus() == BACKUP_STANDING_BY; }));
    EXPECT_EQ(events.Specials(), std::vector<std::string>{"special 2"});
    EXPECT_TRUE(Reports().empty()) << "no cancel report for a deleted computer";
    EXPECT_EQ(catalogueClears.load(), 1);
    EXPECT_EQ(scanStarts.load(), 1) << "no fresh run";
    EXPECT_EQ(Summary().m_dwStatus, 2u);
}

TEST_F(BackupRunTest, AnExpiredRestorePointCancelsThenStartsAFreshRun)
{
    StartRun();
    ASSERT_EQ(run->AddOneBackupFile(File("x")), 1);
    scanState = kScanDone;
    run->ReportBackupInfo(Outcome(File("x"), BACKUPFILE_TIMESTAMP_EXPIRED));
    ASSERT_TRUE(PollUntil([&] { return scanStarts.load() == 2; })) << StatusText();
    // The fresh run may pass through its states faster than a poll looks: its states as told.
    ASSERT_TRUE(PollUntil([&] { return StatusText().find("0,1,2,3") != std::string::npos; }))
        << StatusText() << "; now " << run->GetBackupStatus();
    const std::string text = StatusText();
    EXPECT_NE(text.find("1,2,3,6"), std::string::npos) << text;
    EXPECT_NE(text.find("0,1,2,3"), std::string::npos) << text;
    // The kept report goes out on its own thread.
    EXPECT_TRUE(PollUntil([&] { return !Reports().empty(); }));
    EXPECT_EQ(Reports(), std::vector<uint16_t>{PROTOCOL_ID_BACKINGCANCEL});
}

TEST_F(BackupRunTest, StartsAreRefusedBesideARestoreAndPutTheScheduleOnHold)
{
    ASSERT_EQ(run->StartUp(), 1);
    restoreState = 3;
    EXPECT_EQ(run->StartBackupOperation(), 0);
    EXPECT_EQ(run->StartScheduledBackup(true), 0);
    EXPECT_EQ(scheduleWaits.load(), 1);
    restoreState = 0;
    {
        // An unfinished restore owns the one resume record.
        std::lock_guard<CECMutex> guard(persist.GetPersistLock());
        persist.Values().CurrentStatus = 2;
        persist.WriteBackupRegister();
    }
    EXPECT_EQ(run->StartBackupOperation(), 0);
    EXPECT_EQ(run->GetBackupStatus(), BACKUP_STANDING_BY);
    EXPECT_TRUE(Statuses().empty());
    EXPECT_EQ(scanStarts.load(), 0);
}

// Once the service's stop began, a start asked for before it (a bus call still queued, the
// schedule, a sign-in's restart) starts nothing; a paused run stays paused for the next start.
TEST_F(BackupRunTest, NoRunStartsOnceTheServiceStopBegan)
{
    ASSERT_EQ(run->StartUp(), 1);
    run->ServiceStopping();
    run->StartBackupCmd(kBackupCmdStart);
    ASSERT_TRUE(run->WaitCommandsIdle(10000));
    EXPECT_EQ(run->StartScheduledBackup(true), 0);
    EXPECT_EQ(run->RestartInterruptedRun(0), 0);
    EXPECT_EQ(run->GetBackupStatus(), BACKUP_STANDING_BY);
    run->MarkPaused(0);
    const size_t mark = Mark();
    run->StartBackupCmd(kBackupCmdStart);
    ASSERT_TRUE(run->WaitCommandsIdle(10000));
    EXPECT_EQ(run->GetBackupStatus(), BACKUP_PAUSED);
    EXPECT_EQ(StatusText(mark), "");
    EXPECT_EQ(scanStarts.load(), 0);
    EXPECT_EQ(scheduleWaits.load(), 0);
}

TEST_F(BackupRunTest, ScheduledStartsMeetPausedRunsByTheirKind)
{
    ASSERT_EQ(run->StartUp(), 1);
    run->MarkPaused(0); // a paused normal run
    EXPECT_EQ(run->StartScheduledBackup(false), 0);
    EXPECT_EQ(scheduleWaits.load(), 1);
    run->MarkPaused(1); // a paused scheduled run
    EXPECT_EQ(run->StartScheduledBackup(true), 0) << "a new occurrence waits";
    EXPECT_EQ(scheduleWaits.load(), 2);
    EXPECT_EQ(run->StartScheduledBackup(false), 1) << "its own occurrence resumes it";
    EXPECT_EQ(run->GetBackupStatus(), BACKUP_RUNNING);
    EXPECT_EQ(run->GetBackupSchedule(), 1u);
}

TEST_F(BackupRunTest, AUserStartResumesAPausedScheduledRunAsScheduled)
{
    ASSERT_EQ(run->StartUp(), 1);
    run->MarkPaused(1);
    run->StartBackupCmd(kBackupCmdStart);
    ASSERT_TRUE(run->WaitCommandsIdle(10000));
    EXPECT_EQ(run->GetBackupStatus(), BACKUP_RUNNING);
    EXPECT_EQ(run->GetBackupSchedule(), 1u);
    EXPECT_EQ(scheduleWaits.load(), 0);
}

// A user's start that comes while the last run is still closing is taken once it has closed,
// not dropped: a run that finishes, one cancelled and one pausing. A pause or cancel thread
// that has not yet run its stop steps is waited for too: run late, they would stop the new
// run's scan and end it early.
TEST_F(BackupRunTest, AStartWhileTheLastRunClosesIsTakenOnceItHasClosed)
{
    enum class End { Finish, Cancel, Pause };
    struct Case {
        End end;
        int32_t closing;
        const char* settled; // the last run's end, before the new run's 1,2,3
    };
    const Case cases[] = {
        {End::Finish, BACKUP_CLEANING, "5,"},
        {End::Cancel, BACKUP_CANCELLING, "7,"},
        {End::Pause, BACKUP_PAUSING, "9,"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.end));
        FreshRun();
        scanStarts = 0;
        StartRun();
        ASSERT_EQ(run->AddOneBackupFile(File("a.txt")), 1);
        holdClose = true;
        holdStop = c.end != End::Finish;
        stopsDone = 0;
        if (c.end == End::Cancel) {
            ASSERT_EQ(run->CancelBackupOperation(), 1);
        } else if (c.end == End::Pause) {
            ASSERT_EQ(run->PauseBackupOperation(), 1);
        }
        scanState = kScanDone;
        run->ScanningDoneNotify();
        if (c.end == End::Finish)
            run->ReportBackupInfo(Outcome(File("a.txt"), 0));
        else if (c.end == End::Cancel)
            run->ReportBackupInfo(Outcome(File("a.txt"), BACKUPFILE_STOPPED_BACKUP_FALIED));
        ASSERT_TRUE(PollUntil([&] { return run->GetBackupStatus() == c.closing; }));
        const size_t mark = Mark();
        run->StartBackupCmd(kBackupCmdStart);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(run->GetBackupStatus(), c.closing) << "the closing run is not disturbed";
        holdClose = false;
        if (c.end == End::Pause)
            run->ReportBackupInfo(Outcome(File("a.txt"), BACKUPFILE_STOPPED_BACKUP_FALIED));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        holdStop = false;
        ASSERT_TRUE(run->WaitCommandsIdle(10000));
        if (c.end != End::Finish) {
            // The stop steps and any scan end they report have run before the new run is judged.
            ASSERT_TRUE(PollUntil([&] { return stopsDone.load() == 1; }));
            JoinScanEnds();
        }
        EXPECT_EQ(run->GetBackupStatus(), BACKUP_RUNNING);
        EXPECT_EQ(scanStarts.load(), 2);
        // The cancel thread may announce standing-by (0) before the new run starts.
        const std::string after = StatusText(mark);
        EXPECT_EQ(after.rfind(c.settled, 0), 0u) << after;
        EXPECT_TRUE(after.ends_with(",1,2,3")) << after;
    }
}

TEST_F(BackupRunTest, ABusyScannerPutsTheStateBack)
{
    ASSERT_EQ(run->StartUp(), 1);
    scannerAccepts = false;
    EXPECT_EQ(run->StartBackupOperation(), 0);
    EXPECT_EQ(StatusText(), "1,0");
    run->MarkPaused(0);
    const size_t mark = Mark();
    EXPECT_EQ(run->StartBackupOperation(), 0);
    EXPECT_EQ(StatusText(mark), "1,9");
}

TEST_F(BackupRunTest, StartUpAndShutDownTwice)
{
    EXPECT_EQ(run->StartUp(), 1);
    EXPECT_EQ(run->StartUp(), 0);
    EXPECT_EQ(run->ShutDown(), 1);
    EXPECT_EQ(run->ShutDown(), 1);
    EXPECT_EQ(run->StartUp(), 1);
}

TEST_F(BackupRunTest, CommandsRunInTheOrderGiven)
{
    ASSERT_EQ(run->StartUp(), 1);
    run->StartBackupCmd(kBackupCmdStart);
    run->StartBackupCmd(kBackupCmdPause);
    ASSERT_TRUE(run->WaitCommandsIdle(10000));
    // The stopped scan reports its end from its own thread, which settles the pause.
    ASSERT_TRUE(PollUntil([&] { return run->GetBackupStatus() == BACKUP_PAUSED; }));
    EXPECT_EQ(StatusText(), "1,2,3,8,9");
    std::lock_guard<CECMutex> guard(persist.GetPersistLock());
    persist.ReadStatusRegister();
    EXPECT_EQ(persist.Values().CurrentStatus, 1u);
    EXPECT_EQ(persist.Values().Pause, 1u);
}

// Several uploads in flight: the current file's done size is its own share, never past its size.
TEST_F(BackupRunTest, CurrentFileProgressStaysWithinItsSize)
{
    StartRun();
    CBackupUploadInfo first;
    first.m_strFilePath = u"/home/u/big.log";
    first.m_dwFileSizeLow = 5000000;
    first.m_dwAssetSize = 5323876;
    first.m_dwDoneBytes = 5323876; // every package byte sent
    CBackupUploadInfo second;
    second.m_dwFileSizeLow = 800;
    second.m_dwAssetSize = 1000;
    second.m_dwDoneBytes = 1200; // a block sent again
    uploads = {first, second};
    const BACKUPOPSTATISTICS s = run->WatchCurrentStatistics();
    EXPECT_EQ(s.m_ullCurrentFileSize, 5000000u);
    EXPECT_EQ(s.m_ullCurrentFileDoneSize, 5000000u);
    uploads[0].m_dwDoneBytes = 2661938; // half
    EXPECT_EQ(run->WatchCurrentStatistics().m_ullCurrentFileDoneSize, 2500000u);
}

TEST_F(BackupRunTest, AResumedRunStartsFromItsRecordedSuccesses)
{
    StartRun();
    ASSERT_EQ(run->AddOneBackupFile(File("done")), 1);
    ASSERT_EQ(run->AddOneBackupFile(File("left")), 1);
    run->ReportBackupInfo(Outcome(File("done"), 0));
    ASSERT_TRUE(PollUntil([&] { return run->BackupTableSize() == 1; }));
    ASSERT_EQ(run->PauseBackupOperation(), 1);
    scanState = kScanDone;
    run->ReportBackupInfo(Outcome(File("left"), BACKUPFILE_STOPPED_BACKUP_FALIED));
    ASSERT_TRUE(PollUntil([&] { return run->GetBackupStatus() == BACKUP_PAUSED; }));
    EXPECT_EQ(Summary().m_dwStatus, 1u);

    ASSERT_EQ(run->StartBackupOperation(), 1);
    const BACKUPOPSTATISTICS s = run->WatchCurrentStatistics();
    EXPECT_EQ(s.m_dwTotalCount, 1u);
    EXPECT_EQ(s.m_dwCompletedCount, 1u);
    EXPECT_EQ(s.m_ullDoneSize, 100u);
    EXPECT_EQ(run->GetBackupSteps(), 2);
    CBackupFileInfoItem probe = File("done");
    EXPECT_EQ(persist.FindBackupPersistItem(probe), 2) << "the finished file is skipped";
}

// The restore point is stored before the folder list goes out: a run stopped before step 1
// (the server may have stored the list) is resumed by the next process at step 0 with the same
// point, which it sends its folder list for again; a later choice keeps it.
TEST_F(BackupRunTest, ARunStoppedBeforeStepOneResumesWithItsRestorePoint)
{
    ASSERT_EQ(run->StartUp(), 1);
    ASSERT_EQ(run->StartBackupOperation(), 1);
    ASSERT_EQ(run->GetBackupSteps(), 0);
    EXPECT_EQ(run->ChooseRestorePointTime(kRestorePoint), kRestorePoint);
    EXPECT_EQ(run->ChooseRestorePointTime(kRestorePoint + 5), kRestorePoint);

    run->ServiceStopping();
    StopRun();
    BackupOperationLinks links;
    links.persist = &persist;
    links.history = &history;
    run = std::make_unique<TestableRun>(events, links, Stages());
    scanState = kScanIdle;
    ASSERT_EQ(run->StartUp(), 1);
    ASSERT_EQ(run->StartBackupOperation(), 1);
    EXPECT_EQ(run->GetBackupSteps(), 0);
    EXPECT_EQ(run->GetRestorePointTime(), kRestorePoint);
    EXPECT_EQ(run->ChooseRestorePointTime(kRestorePoint + 60), kRestorePoint);
}

// A stop may fall between a file's history row and its finished resume item: the resumed run
// sends the file again, and its history still holds one row for it.
TEST_F(BackupRunTest, AFileRecordedBeforeAStopIsNotRecordedAgainByTheResumedRun)
{
    StartRun();
    ASSERT_EQ(run->AddOneBackupFile(File("a")), 1);
    ASSERT_EQ(run->AddOneBackupFile(File("b")), 1);
    run->ReportBackupInfo(Outcome(File("a"), 0));
    ASSERT_TRUE(PollUntil([&] { return run->BackupTableSize() == 1; }));
    ASSERT_EQ(run->PauseBackupOperation(), 1);
    scanState = kScanDone;
    run->ReportBackupInfo(Outcome(File("b"), BACKUPFILE_STOPPED_BACKUP_FALIED));
    ASSERT_TRUE(PollUntil([&] { return run->GetBackupStatus() == BACKUP_PAUSED; }));

    // The next segment, under its own start time, gets "a" again and then "b".
    ASSERT_EQ(run->StartBackupOperation(), 1);
    run->SetStartTime(kRestorePoint + 60);
    run->SetBackupFolderInfo();
    ASSERT_EQ(run->AddOneBackupFile(File("a")), 1);
    ASSERT_EQ(run->AddOneBackupFile(File("b")), 1);
    run->ReportBackupInfo(Outcome(File("a"), 0));
    run->ReportBackupInfo(Outcome(File("b"), 0));
    ASSERT_TRUE(PollUntil([&] { return run->BackupTableSize() == 0; }));
    scanState = kScanDone;
    run->ScanningDoneNotify();
    ASSERT_TRUE(PollUntil([&] { return run->GetBackupStatus() == BACKUP_STANDING_BY; }));

    std::vector<CHistoryFileData> rows;
    history.ReadDetailData(u"2026-01-01 00:01:00", 1, 0, rows);
    std::map<std::u16string, int> perFile;
    for (const CHistoryFileData& row : rows)
        ++perFile[row.m_strFileName];
    EXPECT_EQ(perFile, (std::map<std::u16string, int>{{u"a", 1}, {u"b", 1}}));
    const auto last = history.FindSummaryData(u"2026-01-01 00:01:00");
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->m_dwStatus, 3u);
    EXPECT_EQ(last->m_dwDetailCount, 1u) << "the resumed segment recorded only b";
}

// The stopped scan's end may reach the run only while the next segment is being prepared
// (its thread was slow): the run it ends is over, and the new segment waits for its own scan.
TEST_F(BackupRunTest, ALateEndOfThePausedRunsScanDoesNotEndTheResumedRun)
{
    StartRun();
    ASSERT_EQ(run->PauseBackupOperation(), 1);
    ASSERT_TRUE(PollUntil([&] { return run->GetBackupStatus() == BACKUP_PAUSED; }));
    JoinScanEnds();
    std::thread lateEnd;
    duringLogin = [&] {
        std::promise<void> ended;
        std::future<void> endSeen = ended.get_future();
        lateEnd = std::thread([&, ended = std::move(ended)]() mutable {
            run->ScanningDoneNotify();
            ended.set_value();
        });
        // Ended or held by the start's command lock (the fault): either way on with the start.
        endSeen.wait_for(std::chrono::seconds(2));
    };

    ASSERT_EQ(run->StartBackupOperation(), 1);
    lateEnd.join();
    duringLogin = nullptr;
    EXPECT_EQ(run->GetBackupStatus(), BACKUP_RUNNING) << "the resumed run ended before its scan";

    run->SetStartTime(kRestorePoint + 60);
    run->SetBackupFolderInfo();
    ASSERT_EQ(run->AddOneBackupFile(File("a")), 1);
    run->ReportBackupInfo(Outcome(File("a"), 0));
    ASSERT_TRUE(PollUntil([&] { return run->BackupTableSize() == 0; }));
    scanState = kScanDone;
    run->ScanningDoneNotify();
    ASSERT_TRUE(PollUntil([&] { return run->GetBackupStatus() == BACKUP_STANDING_BY; }));
    EXPECT_EQ(Reports(), std::vector<uint16_t>{PROTOCOL_ID_BACKINGUPDONE});
    const auto last = history.FindSummaryData(u"2026-01-01 00:01:00");
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->m_dwDetailCount, 1u);
}

// An upload may hold the resume lock across its durable writes: the scan hands its files on
// without waiting for it, and the count it could not store reaches the resume values at the
// scan's end.
TEST_F(BackupRunTest, TheScanDoesNotWaitForABusyResumeLockAndItsCountIsStoredAtItsEnd)
{
    StartRun();
    std::promise<void> held, release;
    std::thread holder([&] {
        std::lock_guard<CECMutex> guard(persist.GetPersistLock());
        held.set_value();
        release.get_future().wait();
    });
    held.get_future().wait();
    std::future<int> added = std::async(std::launch::async, [&] {
        return run->AddOneBackupFile(File("a", 100)) + run->AddOneBackupFile(File("b", 50));
    });
    const bool prompt = added.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    release.set_value();
    holder.join();
    ASSERT_TRUE(prompt) << "the scan waited for the resume lock";
    EXPECT_EQ(added.get(), 2);

    run->ScanningDoneNotify();
    std::lock_guard<CECMutex> guard(persist.GetPersistLock());
    EXPECT_EQ(persist.Values().BackupScanningCount, 2u);
    EXPECT_EQ(persist.Values().BackupScanningSize, 150u);
}

// A desktop program that signs in while the run pauses (the pause stored already) leaves the
// pause to end it: the run turns paused once its stages stopped, its segment closed as paused.
TEST_F(BackupRunTest, ASignInWhileTheRunPausesLeavesThePauseToItsEnd)
{
    StartRun();
    holdStop = true;
    ASSERT_EQ(run->PauseBackupOperation(), 1);
    ASSERT_EQ(run->GetBackupStatus(), BACKUP_PAUSING);

    BackupRunSignIn signIn(*run);
    SignInProxyLinks links;
    links.backup = &signIn;
    links.resumeState = [this] { return &persist; };
    COnlineLoginManager login(LoginManagerSettings{}, LoginManagerLinks{});
    CVELMOOnlineSignInProxy proxy(login, links);
    COLMResult signedIn;
    signedIn.m_nActionResult = 1;
    proxy.SignInCallBack({}, 0, signedIn); // a sign-in with no caller to answer
    EXPECT_EQ(run->GetBackupStatus(), BACKUP_PAUSING) << "paused before its stages stopped";

    holdStop = false;
    ASSERT_TRUE(PollUntil([&] { return run->GetBackupStatus() == BACKUP_PAUSED; }));
    EXPECT_EQ(Summary().m_dwStatus, 1u) << "the segment's end";
}

TEST_F(BackupRunTest, CancelOfAPausedRunEndsWithoutAnyFileResult)
{
    StartRun();
    ASSERT_EQ(run->PauseBackupOperation(), 1);
    scanState = kScanDone;
    run->ScanningDoneNotify();
    ASSERT_EQ(run->GetBackupStatus(), BACKUP_PAUSED);
    cancelAnswer = 0; // the server never accepts: the cancel still completes here
    ASSERT_EQ(run->CancelBackupOperation(), 1);
    ASSERT_TRUE(PollUntil([&] { return run->GetBackupStatus() == BACKUP_STANDING_BY; }));
    ASSERT_TRUE(PollUntil([&] { return Reports().size() == 10u; }));
    bool recorded = false;
    for (const std::string& e : events.Take())
        recorded = recorded || e.rfind("record ", 0) == 0;
    EXPECT_TRUE(recorded);
    EXPECT_EQ(catalogueClears.load(), 1);
    EXPECT_FALSE(std::filesystem::exists(persist.BackupPersistPath()));
}

// The registry as a stop of the service would leave it: whether the next start would resume
// the run (a run to go on, no cancel asked) or end it as cancelled.
class StoredRun
{
  public:
    explicit StoredRun(const std::string& folder) : m_persist(folder, folder + "/registry")
    {
        m_persist.ReadStatusRegister();
    }
    bool Resumes()
    {
        std::lock_guard<CECMutex> guard(m_persist.GetPersistLock());
        return m_persist.Values().CurrentStatus == 1 && m_persist.Values().Cancel == 0;
    }
    bool Cancelled()
    {
        std::lock_guard<CECMutex> guard(m_persist.GetPersistLock());
        return m_persist.Values().CurrentStatus == 1 && m_persist.Values().Cancel == 1;
    }

  private:
    PersistManager m_persist;
};

// A cancel asked while a pause is under way is answered only once it is on disk, stays there
// through the pause's own writes, and ends the run once the pause has settled.
TEST_F(BackupRunTest, ACancelAskedWhileThePauseIsUnderWayEndsTheRunOnceItIsPaused)
{
    StartRun();
    const size_t mark = Mark();
    holdStop = true; // the pause's stop steps wait: the run stays pausing
    ASSERT_EQ(run->PauseBackupOperation(), 1);
    ASSERT_EQ(run->GetBackupStatus(), BACKUP_PAUSING);
    ASSERT_TRUE(run->StartBackupCmd(kBackupCmdCancel));
    EXPECT_TRUE(StoredRun(folder.Path()).Cancelled()) << "answered, but a stop would resume it";

    holdClose = true; // the cancel's end waits before it clears the resume values
    holdStop = false;
    ASSERT_TRUE(PollUntil([&] { return run->GetBackupStatus() == BACKUP_CANCELLING; }))
        << "the cancel was dropped: " << StatusText(mark);
    EXPECT_TRUE(StoredRun(folder.Path()).Cancelled()) << "the pause's writes forgot the cancel";
    holdClose = false;
    ASSERT_TRUE(PollUntil([&] { return run->GetBackupStatus() == BACKUP_STANDING_BY; }));
    EXPECT_EQ(StatusText(mark), "8,9,6,7,0");
    std::vector<CSummaryFileData> rows;
    history.ReadSummaryData(rows);
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.back().m_dwStatus, 2u) << "the run's last segment: user cancelled";
    EXPECT_FALSE(StoredRun(folder.Path()).Resumes());
}

// A cancel asked between a start's announcement (1) and the run's resume values: the answer
// waits until the cancel is stored with them, so no moment after it leaves a run to resume.
TEST_F(BackupRunTest, ACancelAskedAsTheRunStartsIsStoredBeforeItIsAnswered)
{
    std::atomic<bool> answered{false};
    std::atomic<bool> taken{false};
    std::atomic<int> resumableAfterAnswer{0};
    std::thread asker;
    BackupRunStages stages = Stages();
    // Right after the start stored its resume values.
    stages.startSpeedDetector = [&] {
        if (answered && StoredRun(folder.Path()).Resumes())
            ++resumableAfterAnswer;
    };
    run->SetStages(stages);
    duringLogin = [&] {
        asker = std::thread([&] {
            taken = run->StartBackupCmd(kBackupCmdCancel);
            answered = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    };
    ASSERT_EQ(run->StartUp(), 1);
    run->StartBackupOperation();
    asker.join();
    EXPECT_TRUE(taken);
    EXPECT_FALSE(StoredRun(folder.Path()).Resumes()) << "answered, but a stop would resume it";
    EXPECT_EQ(resumableAfterAnswer.load(), 0) << "answered before the run's values had it";
    scanState = kScanDone;
    run->ScanningDoneNotify();
    EXPECT_TRUE(PollUntil([&] { return run->GetBackupStatus() == BACKUP_STANDING_BY; }));
}

// A cancel whose mark cannot be written is answered as not taken, and the run goes on as if
// it had not been asked.
TEST_F(BackupRunTest, ACancelThatCannotBeRecordedIsNotTaken)
{
    StartRun();
    // A store file it cannot read is never written over.
    std::ofstream(folder.Path() + "/registry", std::ios::trunc) << "not a registry store\n";
    EXPECT_FALSE(run->StartBackupCmd(kBackupCmdCancel));
    EXPECT_TRUE(run->WaitCommandsIdle(1000));
    EXPECT_EQ(run->GetBackupStatus(), BACKUP_RUNNING);
    {
        std::lock_guard<CECMutex> guard(persist.GetPersistLock());
        EXPECT_EQ(persist.Values().Cancel, 0u);
    }
    const std::vector<std::string> all = events.Take();
    EXPECT_NE(std::find(all.begin(), all.end(),
                        "record The backup was not cancelled: the cancel could not be recorded."),
              all.end());
}

// The progress tells whether the scan still adds to the total: its phase, 5 once it ended.
TEST_F(BackupRunTest, TheProgressTellsWhetherTheScanStillCountsTheTotal)
{
    StartRun();
    const auto shown = [&] {
        CProgressBarData progress;
        run->GetBackupProgress(progress);
        return progress.m_dwScanningStatus;
    };
    EXPECT_EQ(shown(), 2u);
    scanState = kScanDone;
    EXPECT_EQ(shown(), kScanningStatusEnded);
}

TEST_F(BackupRunTest, ADoneReportThatKeepsFailingTurnsIntoThePauseAskedMeanwhile)
{
    StartRun();
    doneAnswer = 0;
    scanState = kScanDone;
    std::thread end([&] { run->ScanningDoneNotify(); });
    ASSERT_TRUE(PollUntil([&] { return Reports().size() >= 3; }));
    ASSERT_EQ(run->PauseBackupOperation(), 1);
    end.join();
    EXPECT_EQ(run->GetBackupStatus(), BACKUP_PAUSED);
    EXPECT_TRUE(std::filesystem::exists(persist.BackupPersistPath()));
}

// The done report is tried again while the server cannot be reached, however often; a server
// that answers without taking it ends the run after a few tries, incomplete: each selected
// folder gets a failed row and an event-log line that says why. A file whose upload the server
// refused is named in the event log beside its row.
class DoneReportAnswers : public BackupRunTest
{
  protected:
    // Runs a run of one refused file to its end, the done report answered unreachedFirst
    // times as not reached, then answer every time.
    void RunToItsEnd(int unreachedFirst, int answer)
    {
        BackupRunStages stages = Stages();
        stages.runReport = [this, unreachedFirst, answer](uint16_t id) {
            std::lock_guard<std::mutex> guard(reportLock);
            reports.push_back(id);
            return static_cast<int>(reports.size()) <= unreachedFirst ? 0 : answer;
        };
        run->SetStages(stages);
        StartRun();
        CBackupFolderInfo folder;
        folder.m_strFolderPath = u"/data/photos/";
        run->SetFolderInfos({folder});
        ASSERT_EQ(run->AddOneBackupFile(File("a.txt")), 1);
        run->ReportBackupInfo(Outcome(File("a.txt"), kBackupOutcomeUploadFailed));
        scanState = kScanDone;
        run->ScanningDoneNotify();
        ASSERT_TRUE(PollUntil([&] { return run->GetBackupStatus() == BACKUP_STANDING_BY; }));
        EXPECT_EQ(Summary().m_dwStatus, 4u) << "the refused file alone makes it incomplete";
    }
    std::set<std::string> Rows()
    {
        std::vector<CHistoryFileData> rows;
        history.ReadDetailData(u"2026-01-01 00:00:00", 1, 0, rows);
        std::set<std::string> shown;
        for (const CHistoryFileData& row : rows)
            shown.insert(velmo::platform::ToUtf8(row.m_strFolder + u"|" + row.m_strFileName) +
                         "|" + std::to_string(row.m_dwResultCode));
        return shown;
    }
    std::vector<std::string> NotBackedUp()
    {
        std::vector<std::string> records;
        for (const std::string& e : events.Take())
            if (e.rfind("record Not backed up", 0) == 0)
                records.push_back(e);
        return records;
    }
    const std::string refusedFile =
        "record Not backed up: /data/a.txt: the server did not take its upload (it refused it, "
        "or answered in a way that could not be read, each time it was tried)";
};

TEST_F(DoneReportAnswers, AServerAwayIsWaitedForHoweverManyTries)
{
    RunToItsEnd(15, 1);
    EXPECT_EQ(Reports().size(), 16u);
    EXPECT_EQ(Rows(), (std::set<std::string>{"/data|a.txt|1"}));
    EXPECT_EQ(NotBackedUp(), std::vector<std::string>{refusedFile});
}

TEST_F(DoneReportAnswers, ARefusingServerEndsTheRunAfterTenTries)
{
    RunToItsEnd(0, kDoneReportRefused);
    EXPECT_EQ(Reports().size(), 10u);
    EXPECT_EQ(Rows(), (std::set<std::string>{"/data|a.txt|1", "/data|photos|1"}));
    EXPECT_EQ(NotBackedUp(),
              (std::vector<std::string>{refusedFile,
                                        "record Not backed up: /data/photos: the server refused "
                                        "the report that the backup is done"}));
}

// A cancel ends the run at once whatever the server does; here it never answers. The report
// is kept in the registry with the run's restore point, which no fresh run takes meanwhile,
// across a stop of the service, and the next start makes it.
TEST_F(BackupRunTest, ACancelEndsAtOnceAndItsReportIsKeptUntilTheServerTakesIt)
{
    StartRun();
    ASSERT_EQ(run->AddOneBackupFile(File("a.txt")), 1);
    hangCancelReports = true;
    cancelAnswer = kCancelReportUnreached;
    ASSERT_EQ(run->CancelBackupOperation(), 1);
    scanState = kScanDone;
    run->ScanningDoneNotify();
    run->ReportBackupInfo(Outcome(File("a.txt"), BACKUPFILE_STOPPED_BACKUP_FALIED));
    EXPECT_TRUE(PollUntil([&] { return run->GetBackupStatus() == BACKUP_STANDING_BY; }))
        << "still " << run->GetBackupStatus() << " while the server does not answer";
    const std::string statuses = StatusText();
    EXPECT_NE(statuses.find("6,7"), std::string::npos) << statuses;
    EXPECT_EQ(Summary().m_dwStatus, 2u);
    EXPECT_EQ(catalogueClears.load(), 1);
    EXPECT_FALSE(std::filesystem::exists(persist.BackupPersistPath()));
    EXPECT_EQ(persist.ReadCancelReports(), u"2026-01-01 00:00:00|GUID-1");
    ASSERT_TRUE(PollUntil([&] { return !Reports().empty(); })) << "the report was not tried";
    EXPECT_EQ(run->ChooseRestorePointTime(kRestorePoint), kRestorePoint + 1)
        << "a fresh run took the point of a cancel still to report";

    // The service stops before the server answers: the next start reports the cancel.
    hangCancelReports = false;
    FreshRun();
    EXPECT_EQ(persist.ReadCancelReports(), u"2026-01-01 00:00:00|GUID-1");
    const size_t tried = Reports().size();
    cancelAnswer = 1;
    ASSERT_EQ(run->StartUp(), 1);
    EXPECT_TRUE(PollUntil([&] { return persist.ReadCancelReports().empty(); }));
    EXPECT_EQ(Reports().size(), tried + 1);
    EXPECT_EQ(Reports().back(), PROTOCOL_ID_BACKINGCANCEL);
}

// A done report the server keeps failing waits a growing pause before it goes again; a pause or
// cancel asked for meanwhile ends that wait at once, not after it.
TEST_F(BackupRunTest, APauseOrCancelEndsTheWaitOfAFailingDoneReportAtOnce)
{
    for (const int command : {kBackupCmdPause, kBackupCmdCancel}) {
        SCOPED_TRACE(command);
        StopRun();
        BackupOperationLinks links;
        links.persist = &persist;
        links.history = &history;
        BackupRunStages stages = Stages();
        stages.firstRetryMs = 120000;
        stages.maxRetryMs = 120000;
        run = std::make_unique<TestableRun>(events, links, stages);
        persist.ClearAllPersistData();
        {
            std::lock_guard<std::mutex> guard(reportLock);
            reports.clear();
        }
        StartRun();
        doneAnswer = 0;
        scanState = kScanDone;
        std::thread end([&] { run->ScanningDoneNotify(); });
        ASSERT_TRUE(PollUntil([&] { return !Reports().empty(); }));
        if (command == kBackupCmdPause)
            ASSERT_EQ(run->PauseBackupOperation(), 1);
        else
            ASSERT_EQ(run->CancelBackupOperation(), 1);
        const int32_t ended = command == kBackupCmdPause ? BACKUP_PAUSED : BACKUP_STANDING_BY;
        EXPECT_TRUE(PollUntil([&] { return run->GetBackupStatus() == ended; }))
            << "still " << run->GetBackupStatus();
        end.join();
        EXPECT_EQ(Reports().front(), PROTOCOL_ID_BACKINGUPDONE);
    }
}

TEST_F(BackupRunTest, ProgressOfAFiveGigabyteUploadHalfSent)
{
    StartRun();
    CBackupUploadInfo job;
    const uint64_t size = 5ull << 30;
    job.m_dwFileSizeHigh = static_cast<uint32_t>(size >> 32);
    job.m_dwFileSizeLow = static_cast<uint32_t>(size);
    job.m_dwAssetSize = 0xF0000000u;
    job.m_dwDoneBytes = 0x78000000u;
    job.m_strFilePath = u"/data/big.iso";
    uploads = {job};
    CProgressBarData progress;
    EXPECT_EQ(run->GetBackupProgress(progress), 0);
    EXPECT_EQ(progress.m_ullCurBackupFileSize, size);
    EXPECT_EQ(progress.m_ullCurBackupFileDoneSize, size / 2);
    EXPECT_EQ(progress.m_ullCurBackupZipSize, 0x78000000u);
    EXPECT_EQ(progress.m_strCurBackupFilePath, u"/data/big.iso");
    uploads.clear();
    run->GetBackupProgress(progress);
    EXPECT_EQ(progress.m_ullCurBackupFileDoneSize, 0u);
    EXPECT_EQ(progress.m_strCurBackupFilePath, u"/data/big.iso") << "keeps the last path";
}

// The scan side of a run driven by the real scanner, which never reaches the network here.
class OfflineScanNetwork : public ScanNetwork
{
  public:
    bool UploadBackupFolder(uint64_t, const std::vector<CBackupFolderInfo>&, Completion) override
    {
        return false;
    }
    bool QueryFileSignature(const std::u16string&, const std::u16string&, Completion) override
    {
        return false;
    }
    void CloseScanSockets() override {}
};

// At service start the network reads as down, so the scan thread is still in its offline
// pause when a start arrives; a pause or cancel given then must still end the run.
TEST_F(BackupRunTest, APauseOrCancelBeforeTheScanTakesTheStartEndsTheRun)
{
    struct Case {
        int command;
        int32_t settled;
    } cases[] = {{kBackupCmdPause, BACKUP_PAUSED}, {kBackupCmdCancel, BACKUP_STANDING_BY}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        StopRun();
        persist.ClearAllPersistData();
        OfflineScanNetwork network;
        RecordingEvents scanEvents;
        std::unique_ptr<CScanningManager> scan;
        BackupRunStages stages = Stages();
        stages.startScanning = [&] { return scan->StartScanningBackupFiles(); };
        stages.stopScanning = [&] { scan->Stop(); };
        stages.scanState = [&] { return scan->GetScanState(); };
        BackupOperationLinks links;
        links.persist = &persist;
        links.history = &history;
        run = std::make_unique<TestableRun>(events, links, stages);

        ScanLinks scanLinks;
        scanLinks.isConnected = [] { return false; };
        scanLinks.backupFolderList = [&](std::vector<CBackupFolderInfo>& out) {
            CBackupFolderInfo folder;
            folder.m_strFolderPath = u"/nonexistent";
            folder.m_dwCheckFlag = kFolderWhole;
            out = {folder};
            return out.size();
        };
        scan = std::make_unique<CScanningManager>(*run, network, scanEvents, scanLinks);
        ASSERT_EQ(scan->StartUp(1), 1);
        ASSERT_EQ(run->StartUp(), 1);
        ASSERT_EQ(run->StartBackupOperation(), 1);
        EXPECT_EQ(scan->GetScanState(), kScanStartRequested);
        ASSERT_EQ(c.command == kBackupCmdPause ? run->PauseBackupOperation()
                                               : run->CancelBackupOperation(),
                  1);
        EXPECT_TRUE(PollUntil([&] { return run->GetBackupStatus() == c.settled; }))
            << "status " << run->GetBackupStatus();
        EXPECT_EQ(scan->GetScanState(), kScanDone);
        // The next start is taken again.
        EXPECT_EQ(run->StartBackupOperation(), 1);
        run->ShutDown();
        scan->ShutDown();
        run = std::make_unique<TestableRun>(events, links, Stages());
    }
}

TEST(BackupRunHistory, ResultCodesOfTheHistory)
{
    const std::pair<std::pair<uint32_t, uint32_t>, uint32_t> table[] = {
        {{0, 0xfff6}, 0},   {{1, 0xfff3}, 0}, {{1, 0xfff5}, 3},
        {{1, 0xfff6}, 4},   {{1, 0xfff7}, 5}, {{1, 0xfff8}, 8},
        {{1, 0xffff1}, 10}, {{1, 0xfff4}, 1}, {{1, 0xffff4}, 12},
    };
    for (const auto& [in, out] : table)
        EXPECT_EQ(CBackupOperationManager::HistoryResultCode(in.first, in.second), out);
}

} // namespace
