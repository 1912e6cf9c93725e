#include "server/signin_proxy.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include "catalogue/persist_manager.h"
#include "platform/registry_store.h"
#include "server/login_test_server.h"

namespace
{

using signin_test::TempFolder;
using velmo::platform::RegistryStore;

// The managers' marks of a stored paused run set their state words, as the real ones do.
class FakeBackup : public SignInBackupOperation
{
  public:
    uint32_t StateWord() override { return state; }
    void MarkPaused(uint32_t backupSchedule) override
    {
        pausedWith = backupSchedule;
        state = 9;
    }
    // As the real start: the run shows in the state word by the time the start returns.
    void Restart(uint32_t backupSchedule) override
    {
        if (++restarts == 1)
            restartedWith = backupSchedule;
        std::this_thread::sleep_for(restartTakes);
        state = 1;
    }
    bool FolderFileLost() override { return folderLost; }
    bool DiskLow() override { return diskLow; }
    ResumeCounters LiveFigures() override { return figures; }

    std::atomic<uint32_t> state{0};
    bool folderLost = false;
    bool diskLow = false;
    ResumeCounters figures;
    std::optional<uint32_t> pausedWith;
    std::optional<uint32_t> restartedWith;
    std::atomic<int> restarts{0};
    std::chrono::milliseconds restartTakes{0};
};

class FakeRestore : public SignInRestoreOperation
{
  public:
    uint32_t StateWord() override { return state; }
    void MarkPaused() override
    {
        paused = true;
        state = 3;
    }
    void Restart(const std::string& restoreListPath) override { restartedWith = restoreListPath; }
    ResumeCounters LiveFigures() override { return figures; }

    std::atomic<uint32_t> state{0};
    bool paused = false;
    ResumeCounters figures;
    std::optional<std::string> restartedWith;
};

class FakeSchedule : public SignInSchedule
{
  public:
    void SetUpdateHold(bool hold) override { this->hold = hold; }
    int64_t ReadNextScheduleDateTime() override { return 1767225600; }

    std::optional<bool> hold;
};

// The login manager's start as the proxy sees it: one sign-in runs at a time (another start
// answers 3) until its outcome is handed over; the test hands it over when it likes.
struct FakeStarts {
    struct Started {
        std::u16string userName;
        int32_t timeOutMs = 0;
        SignInResultCallback callback;
    };
    std::mutex lock;
    std::vector<Started> started;
    bool running = false;
    int refuseNext = 0; // starts answered 0 from now on

    int Start(const std::u16string& userName, int32_t timeOutMs, SignInResultCallback callback)
    {
        std::lock_guard<std::mutex> guard(lock);
        if (refuseNext > 0) {
            --refuseNext;
            return 0;
        }
        if (running)
            return 3;
        running = true;
        started.push_back({userName, timeOutMs, std::move(callback)});
        return 1;
    }
    // The manager is free again (it is before it calls back).
    void Free()
    {
        std::lock_guard<std::mutex> guard(lock);
        running = false;
    }
    // Sign-in number i (from 0) ends with the outcome.
    void End(size_t i, const COLMResult& outcome)
    {
        Free();
        SignInResultCallback callback;
        {
            std::lock_guard<std::mutex> guard(lock);
            callback = started.at(i).callback;
        }
        callback(outcome);
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> guard(lock);
        return started.size();
    }
};

// One service's worth of sign-in proxy over a temporary registry and data folder.
struct ProxyFixture {
    TempFolder folder{"signin-proxy"};
    std::string registryPath = folder.File("registry");
    PersistManager persist{folder.Path().string(), registryPath};
    FakeBackup backup;
    FakeRestore restore;
    FakeSchedule schedule;
    bool historyCorrupted = false;
    COnlineLoginManager manager{LoginManagerSettings{}, LoginManagerLinks{}};
    FakeStarts starts;
    std::unique_ptr<CVELMOOnlineSignInProxy> proxy;

    ProxyFixture()
    {
        SignInProxyLinks links;
        links.backup = &backup;
        links.restore = &restore;
        links.schedule = &schedule;
        links.resumeState = [this] { return &persist; };
        links.takeHistoryCorrupted = [this] { return std::exchange(historyCorrupted, false); };
        links.restoreListPath = folder.File("total_restore_persist.dat");
        links.optionsIniPath = folder.File("Options.ini");
        links.updateFolder = folder.File("VelmoUpdate");
        links.installedVersion = u"1.2.3";
        links.startSignIn = [this](const std::u16string& user, const std::u16string&,
                                   int32_t timeOutMs, SignInResultCallback callback) {
            return starts.Start(user, timeOutMs, std::move(callback));
        };
        proxy = std::make_unique<CVELMOOnlineSignInProxy>(manager, std::move(links));
    }

    // A desktop's sign-in that ends with the outcome.
    void SignedIn(const COLMResult& outcome, const std::string& caller = ":1.7")
    {
        ASSERT_EQ(proxy->SignIn(caller, u"ann@example.com", u"pw", 30000), 1);
        starts.End(starts.Count() - 1, outcome);
    }
    std::optional<SignInResultData> Result(const std::string& caller = ":1.7")
    {
        SignInResultData data;
        if (!proxy->Com_SignInResult(caller, &data))
            return std::nullopt;
        return data;
    }

    void WriteNumber(const char* key, const char* name, uint32_t number)
    {
        ASSERT_TRUE(RegistryStore(registryPath).WriteDword(key, name, number));
    }
};

COLMResult Outcome(int32_t actionResult, int32_t code)
{
    COLMResult result;
    result.m_nActionResult = actionResult;
    result.m_nSignInCode = code;
    result.m_strUserID = u"uid-7";
    result.m_nServerVersion = 1020004;
    result.m_strDownloadURL = u"https://updates.example/pkg/VelmoSetup.bin";
    result.m_strUpdateURL = result.m_strDownloadURL;
    result.m_nDownloadSize = 4096;
    return result;
}

// The service's own sign-in and a desktop's that end together resume an interrupted backup
// once: the second finds the run the first started in memory.
TEST(SignInProxyTest, TwoSignInsEndingTogetherResumeTheRunOnce)
{
    ProxyFixture f;
    f.WriteNumber(kStatusKey, "CurrentStatus", 1);
    f.WriteNumber(kStatusKey, "Pause", 0);
    f.WriteNumber(kBackupKey, "BackupSchedule", 0);
    f.backup.restartTakes = std::chrono::milliseconds(200);
    std::thread own([&] { f.proxy->ResumeInterruptedRun(); });
    f.SignedIn(Outcome(1, 0));
    own.join();
    EXPECT_EQ(f.backup.restarts.load(), 1);
    EXPECT_EQ(f.backup.state.load(), 1u);
}

TEST(SignInProxyTest, ResultCodesAndTheRestartOfAnInterruptedRun)
{
    constexpr uint32_t kNone = 0, kBackup = 1, kRestore = 2;
    struct Case {
        const char* name;
        int32_t actionResult;
        int32_t code;
        uint32_t currentStatus;
        uint32_t pause;
        uint32_t backupState;
        uint32_t restoreState;
        bool folderLost;
        bool historyCorrupted;
        // expected
        int32_t stateCode;
        bool hold;
        bool backupRestarted;
        bool backupPaused;
        bool restoreRestarted;
        bool restorePaused;
    };
    const Case cases[] = {
        {"signed in, nothing unfinished", 1, 0, kNone, 0, 0, 0, false, false, 0, false, false,
         false, false, false},
        {"backup interrupted, manager standing by", 1, 0, kBackup, 0, 0, 0, false, false, 1, false,
         true, false, false, false},
        {"backup interrupted, manager busy", 1, 0, kBackup, 0, 2, 0, false, false, 1, false, false,
         false, false, false},
        {"backup paused", 1, 0, kBackup, 1, 0, 0, false, false, 5, false, false, true, false,
         false},
        {"restore interrupted, manager standing by", 1, 0, kRestore, 0, 0, 0, false, false, 2,
         false, false, false, true, false},
        {"restore interrupted, manager busy", 1, 0, kRestore, 0, 0, 3, false, false, 2, false,
         false, false, false, false},
        {"restore paused", 1, 0, kRestore, 1, 0, 0, false, false, 6, false, false, false, false,
         true},
        {"newer client demanded", 5, 10, kBackup, 0, 0, 0, false, false, 1, true, false, false,
         false, false},
        {"wrong password", 2, 5, kRestore, 0, 0, 0, false, false, 2, false, false, false, false,
         false},
        {"no reply", 0, 3, kNone, 0, 0, 0, false, false, 0, false, false, false, false, false},
        {"backup whose folder selection was lost", 1, 0, kBackup, 0, 1, 0, true, false, 3, false,
         false, false, false, false},
        {"history found corrupt", 1, 0, kNone, 0, 0, 0, false, true, 4, false, false, false, false,
         false},
        {"corrupt history does not hide a backup", 1, 0, kBackup, 0, 1, 0, false, true, 1, false,
         false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProxyFixture f;
        f.WriteNumber(kStatusKey, "CurrentStatus", c.currentStatus);
        f.WriteNumber(kStatusKey, "Pause", c.pause);
        f.WriteNumber(kBackupKey, "BackupSchedule", 7);
        f.backup.state = c.backupState;
        f.backup.folderLost = c.folderLost;
        f.restore.state = c.restoreState;
        f.historyCorrupted = c.historyCorrupted;
        // A busy manager's run holds its values in memory.
        if (c.backupState != 0 || c.restoreState != 0)
            f.persist.ReadStatusRegister();

        EXPECT_FALSE(f.Result()); // nothing until a sign-in ended
        f.SignedIn(Outcome(c.actionResult, c.code));
        const std::optional<SignInResultData> result = f.Result();
        ASSERT_TRUE(result);
        const SignInResultData& data = *result;

        EXPECT_EQ(data.actionResult, static_cast<float>(c.actionResult));
        EXPECT_EQ(data.signInCode, static_cast<float>(c.code));
        EXPECT_EQ(data.stateCode, c.stateCode);
        EXPECT_EQ(f.schedule.hold, std::optional<bool>(c.hold));
        EXPECT_EQ(f.backup.restartedWith.has_value(), c.backupRestarted);
        EXPECT_EQ(f.backup.pausedWith.has_value(), c.backupPaused);
        EXPECT_EQ(f.backup.restartedWith.value_or(7), 7u);
        EXPECT_EQ(f.backup.pausedWith.value_or(7), 7u);
        EXPECT_EQ(f.restore.restartedWith.has_value(), c.restoreRestarted);
        if (c.restoreRestarted) {
            EXPECT_EQ(*f.restore.restartedWith, f.folder.File("total_restore_persist.dat"));
        }
        EXPECT_EQ(f.restore.paused, c.restorePaused);
        // The corruption is reported once.
        EXPECT_EQ(f.historyCorrupted, c.historyCorrupted && c.stateCode != 4);
    }
}

TEST(SignInProxyTest, RecordCarriesTheResultVersionsCountersAndSchedule)
{
    ProxyFixture f;
    f.WriteNumber(kStatusKey, "CurrentStatus", 1);
    f.WriteNumber(kBackupKey, "BackupSuccessCount", 3);
    f.WriteNumber(kBackupKey, "BackupScanningCount", 10);
    f.WriteNumber(kBackupKey, "BackupSuccessSize", 1000);
    f.WriteNumber(kBackupKey, "BackupCurrentDoneFileSize", 24);
    f.WriteNumber(kBackupKey, "BackupScanningSize", 5000);
    // Interrupted: restarted (the fake runs nothing), its stored counters reported.
    f.backup.diskLow = true;
    {
        std::ofstream ini(f.folder.File("Options.ini"));
        ini << "[Advanced]\nCheckForUpdate=false\n"; // only the exact text FALSE turns it off
    }
    COLMResult outcome = Outcome(-1, 1);
    outcome.m_nActionResult = 1;
    outcome.m_nSignInCode = 0;
    outcome.m_strProfile = u"<profile><level>2</level></profile>";
    outcome.m_strErrorDescription = u"none";
    f.SignedIn(outcome);

    SignInResultData data;
    ASSERT_TRUE(f.proxy->Com_SignInResult(":1.7", &data));
    EXPECT_EQ(data.userId, u"uid-7");
    EXPECT_EQ(data.profile, outcome.m_strProfile);
    EXPECT_EQ(data.errorDescription, u"none");
    EXPECT_EQ(data.serverVersion, 1020004u);
    EXPECT_EQ(data.installedVersion, 1020003u);
    EXPECT_EQ(data.checkForUpdate, 1u);
    EXPECT_EQ(data.downloadUrl, u"https://updates.example/pkg/VelmoSetup.bin");
    EXPECT_EQ(data.stateCode, 1);
    EXPECT_EQ(data.successCount, 3u);
    EXPECT_EQ(data.totalCount, 10u);
    EXPECT_EQ(data.successSize, 1024u);
    EXPECT_EQ(data.totalSize, 5000u);
    EXPECT_EQ(data.diskSpaceFlag, 0u);
    EXPECT_EQ(data.nextScheduledBackup, 1767225600);

    // A numeric -1 travels as the float of its unsigned value.
    f.SignedIn(Outcome(-1, 1));
    ASSERT_TRUE(f.proxy->Com_SignInResult(":1.7", &data));
    EXPECT_EQ(data.actionResult, 4294967295.0f);
    EXPECT_EQ(data.checkForUpdate, 1u);
    std::remove(f.folder.File("Options.ini").c_str());
    ASSERT_TRUE(f.proxy->Com_SignInResult(":1.7", &data));
    EXPECT_EQ(data.checkForUpdate, 0u); // no option: the default "FALSE"
}

// A run a manager holds keeps values in memory ahead of those it last stored (by up to a flush
// interval, and sizes past the registry's 32 bits): a sign-in in the middle of it reads nothing
// back, marks and restarts nothing, and answers with the figures the run shows. A stored paused
// run that an earlier sign-in marked has no figures of its own: its resume values answer.
TEST(SignInProxyTest, ASignInDuringARunLeavesItAloneAndAnswersWithItsFigures)
{
    constexpr uint64_t kGiB = uint64_t{1} << 30;
    struct Case {
        const char* name;
        uint32_t kind;  // stored and in memory: 1 backup, 2 restore
        uint32_t state; // the manager's state word
        uint32_t pause;
        bool ownFigures; // the manager shows figures of its run
        int32_t stateCode;
    };
    const Case cases[] = {
        {"backup starting", 1, 1, 0, true, 1},
        {"backup running", 1, 3, 0, true, 1},
        {"backup cleaning", 1, 4, 0, true, 1},
        {"backup cancelling", 1, 6, 0, true, 1},
        {"backup pausing", 1, 8, 1, true, 5},
        {"backup paused", 1, 9, 1, true, 5},
        {"backup paused, marked at an earlier sign-in", 1, 9, 1, false, 5},
        {"restore starting", 2, 1, 0, true, 2},
        {"restore running", 2, 3, 0, true, 2},
        {"restore pausing", 2, 8, 1, true, 6},
        {"restore paused", 2, 9, 1, true, 6},
        {"restore paused, marked at an earlier sign-in", 2, 3, 1, false, 6},
    };
    CResumeValues live;
    live.BackupSteps = 2;
    live.BackupSchedule = 1;
    live.BackupScanningCount = 40;
    live.BackupScanningSize = 6 * kGiB;
    live.RecordCount = 30;
    live.RecordSize = 5 * kGiB;
    live.SuccessCount = 25;
    live.SuccessSize = 5 * kGiB;
    live.SuccessZipSize = 4 * kGiB;
    live.CurrentDoneFileSize = 4096;
    live.RestoreTotalCount = 40;
    live.RestoreTotalSize = 6 * kGiB;
    const auto numbers = [](const CResumeValues& v) {
        return std::make_tuple(v.CurrentStatus, v.Pause, v.Cancel, v.BackupSteps,
                               v.BackupSchedule, v.BackupScanningCount, v.BackupScanningSize,
                               v.RecordCount, v.RecordSize, v.SuccessCount, v.SuccessSize,
                               v.SuccessZipSize, v.CurrentDoneFileSize, v.RestoreTotalCount,
                               v.RestoreTotalSize);
    };
    const ResumeCounters shown{26, 40, 5 * kGiB + 300, 6 * kGiB};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProxyFixture f;
        // Stored at the last flush, well behind.
        f.WriteNumber(kStatusKey, "CurrentStatus", c.kind);
        f.WriteNumber(kStatusKey, "Pause", c.pause);
        f.WriteNumber(kBackupKey, "BackupSteps", 1);
        f.WriteNumber(kBackupKey, "BackupSuccessCount", 3);
        f.WriteNumber(kBackupKey, "BackupScanningCount", 4);
        f.WriteNumber(kRestoreKey, "RestoreSuccessCount", 3);
        f.WriteNumber(kRestoreKey, "RestoreTotalCount", 40);
        CResumeValues values = live;
        values.CurrentStatus = c.kind;
        values.Pause = c.pause;
        {
            std::lock_guard<CECMutex> lock(f.persist.GetPersistLock());
            f.persist.Values() = values;
        }
        (c.kind == 1 ? f.backup.state : f.restore.state) = c.state;
        if (c.ownFigures)
            (c.kind == 1 ? f.backup.figures : f.restore.figures) = shown;

        f.SignedIn(Outcome(1, 0));
        SignInResultData data;
        ASSERT_TRUE(f.proxy->Com_SignInResult(":1.7", &data));
        {
            std::lock_guard<CECMutex> lock(f.persist.GetPersistLock());
            EXPECT_EQ(numbers(f.persist.Values()), numbers(values)) << "the run's values changed";
        }
        EXPECT_FALSE(f.backup.pausedWith.has_value());
        EXPECT_FALSE(f.backup.restartedWith.has_value());
        EXPECT_FALSE(f.restore.paused);
        EXPECT_FALSE(f.restore.restartedWith.has_value());
        EXPECT_EQ((c.kind == 1 ? f.backup.state : f.restore.state).load(), c.state);
        EXPECT_EQ(data.stateCode, c.stateCode);
        ResumeCounters expected = shown;
        if (!c.ownFigures)
            expected = {25, 40, 5 * kGiB + 4096, 6 * kGiB}; // the resume values
        EXPECT_EQ(std::make_tuple(data.successCount, data.totalCount, data.successSize,
                                  data.totalSize),
                  std::make_tuple(expected.successCount, expected.totalCount,
                                  expected.successSize, expected.totalSize));
    }
}

TEST(SignInProxyTest, UpdateOfferFollowsEveryResultAndItsFileStaysInTheUpdateFolder)
{
    ProxyFixture f;
    f.SignedIn(Outcome(5, 10));
    UpdateOffer offer = f.proxy->GetUpdateOffer();
    EXPECT_EQ(offer.url, u"https://updates.example/pkg/VelmoSetup.bin");
    EXPECT_EQ(offer.fileSize, 4096);
    EXPECT_EQ(offer.filePath, f.folder.File("VelmoUpdate") + "/VelmoSetup.bin");

    // A result without an offer replaces URL and size but keeps the last file path.
    COLMResult none = Outcome(1, 0);
    none.m_strUpdateURL.clear();
    none.m_nDownloadSize = 0;
    f.SignedIn(none, ":1.8"); // another caller's: the offer is the service's
    offer = f.proxy->GetUpdateOffer();
    EXPECT_TRUE(offer.url.empty());
    EXPECT_EQ(offer.fileSize, 0);
    EXPECT_EQ(offer.filePath, f.folder.File("VelmoUpdate") + "/VelmoSetup.bin");

    const std::pair<std::u16string, std::string> paths[] = {
        {u"https://h.example/a/setup.exe", "/up/setup.exe"},
        {u"setup.exe", ""},               // no "/"
        {u"https://h.example/a/", ""},    // no name
        {u"https://h.example/a/..", ""},  // not a plain file name
        {u"https://h.example/a\\..", ""}, // nor with a backslash
    };
    for (const auto& [url, path] : paths)
        EXPECT_EQ(Util_BuildUpdateFilePath("/up", url), path);
}

COLMResult Refused()
{
    COLMResult result = Outcome(2, 5);
    result.m_strUserID.clear();
    return result;
}

// Two desktops sign in at once: the second waits its turn, runs after the first ended and each
// reads only its own outcome, before and after the other's; one that asked nothing reads none.
TEST(SignInProxyTest, TwoCallersInterleavedEachReadTheirOwnOutcome)
{
    ProxyFixture f;
    ASSERT_EQ(f.proxy->SignIn(":1.7", u"ann@example.com", u"right", 60000), 1);
    EXPECT_EQ(f.proxy->SignIn(":1.8", u"bob@example.com", u"wrong", 60000), 1)
        << "the second sign-in was not taken";
    EXPECT_EQ(f.starts.Count(), 1u) << "two sign-ins ran at once";
    EXPECT_FALSE(f.Result(":1.8")) << "a waiting sign-in has an outcome";

    f.starts.End(0, Outcome(1, 0));
    EXPECT_FALSE(f.Result(":1.8")) << "the first caller's outcome reached the second";
    std::optional<SignInResultData> first = f.Result(":1.7");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->actionResult, 1.0f);
    EXPECT_EQ(first->userId, u"uid-7");

    // The second started at a call after the first ended, with about its whole time-out.
    ASSERT_EQ(f.starts.Count(), 2u);
    EXPECT_EQ(f.starts.started[1].userName, u"bob@example.com");
    EXPECT_GT(f.starts.started[1].timeOutMs, 50000);
    EXPECT_LE(f.starts.started[1].timeOutMs, 60000);
    EXPECT_FALSE(f.Result(":1.8"));
    f.starts.End(1, Refused());

    const std::optional<SignInResultData> second = f.Result(":1.8");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->signInCode, 5.0f);
    EXPECT_TRUE(second->userId.empty());
    first = f.Result(":1.7");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->signInCode, 0.0f) << "the first caller was told the second's refusal";
    EXPECT_FALSE(f.Result(":1.9"));
}

// A start the manager refuses, and one past the waiting line (busy), answer that caller alone:
// the outcome another caller waits to read stays.
TEST(SignInProxyTest, ARefusedOrBusyStartKeepsTheOtherCallersRecord)
{
    ProxyFixture f;
    f.SignedIn(Outcome(1, 0), ":1.7");

    f.starts.refuseNext = 1;
    EXPECT_EQ(f.proxy->SignIn(":1.8", u"bob@example.com", u"pw", 60000), 0);
    EXPECT_FALSE(f.Result(":1.8"));
    ASSERT_TRUE(f.Result(":1.7")) << "a refused start cleared another caller's outcome";

    ASSERT_EQ(f.proxy->SignIn(":1.20", u"bob@example.com", u"pw", 60000), 1); // runs
    for (size_t i = 0; i < CVELMOOnlineSignInProxy::kMaxWaiting; ++i)
        ASSERT_EQ(f.proxy->SignIn(":1." + std::to_string(30 + i), u"bob@example.com", u"pw", 60000),
                  1);
    EXPECT_EQ(f.proxy->SignIn(":1.8", u"bob@example.com", u"pw", 60000), 3);
    EXPECT_FALSE(f.Result(":1.8"));
    const std::optional<SignInResultData> kept = f.Result(":1.7");
    ASSERT_TRUE(kept) << "a busy start cleared another caller's outcome";
    EXPECT_EQ(kept->userId, u"uid-7");
}

// A caller's newer sign-in replaces the older one's claim: the older's outcome, whether it
// comes before the newer one started or after it ended, never lands in the newer one's record.
TEST(SignInProxyTest, AReplacedSignInsOutcomeNeverLandsInTheNewerRecord)
{
    {
        ProxyFixture f;
        ASSERT_EQ(f.proxy->SignIn(":1.7", u"ann@example.com", u"old", 60000), 1);
        ASSERT_EQ(f.proxy->SignIn(":1.7", u"ann@example.com", u"new", 60000), 1); // waits
        f.starts.End(0, Outcome(1, 0));
        EXPECT_FALSE(f.Result(":1.7")) << "the replaced sign-in's outcome was answered";
        ASSERT_EQ(f.starts.Count(), 2u);
        f.starts.End(1, Refused());
        const std::optional<SignInResultData> newer = f.Result(":1.7");
        ASSERT_TRUE(newer);
        EXPECT_EQ(newer->signInCode, 5.0f);
    }
    {
        // The manager is free before it calls back: the newer one runs and ends first.
        ProxyFixture f;
        ASSERT_EQ(f.proxy->SignIn(":1.7", u"ann@example.com", u"old", 60000), 1);
        f.starts.Free();
        ASSERT_EQ(f.proxy->SignIn(":1.7", u"ann@example.com", u"new", 60000), 1);
        ASSERT_EQ(f.starts.Count(), 2u);
        f.starts.End(1, Refused());
        f.starts.End(0, Outcome(1, 0)); // late
        const std::optional<SignInResultData> newer = f.Result(":1.7");
        ASSERT_TRUE(newer);
        EXPECT_EQ(newer->signInCode, 5.0f) << "the late outcome of the replaced sign-in landed";
        EXPECT_TRUE(newer->userId.empty());
    }
}

// A sign-in whose turn leaves it too little of its time-out ends busy without running; one whose
// caller left never runs, and a running one's outcome goes nowhere once its caller left.
TEST(SignInProxyTest, ATurnTooLateEndsBusyAndACallerThatLeftIsForgotten)
{
    ProxyFixture f;
    ASSERT_EQ(f.proxy->SignIn(":1.7", u"ann@example.com", u"pw", 60000), 1);
    ASSERT_EQ(f.proxy->SignIn(":1.8", u"bob@example.com", u"pw",
                              CVELMOOnlineSignInProxy::kLeastTurnMs - 1),
              1);
    ASSERT_EQ(f.proxy->SignIn(":1.9", u"cid@example.com", u"pw", 60000), 1);
    f.proxy->ForgetCaller(":1.9");
    f.proxy->ForgetCaller(":1.7");
    f.starts.End(0, Outcome(1, 0));
    EXPECT_FALSE(f.Result(":1.7"));
    const std::optional<SignInResultData> late = f.Result(":1.8");
    ASSERT_TRUE(late);
    EXPECT_EQ(late->signInCode, static_cast<float>(OLM_CODE_BUSY));
    EXPECT_TRUE(late->userId.empty());
    EXPECT_FALSE(f.Result(":1.9"));
    EXPECT_EQ(f.starts.Count(), 1u) << "a sign-in ran for a caller too late or gone";

    // A flood of callers keeps a bounded number of records: the oldest ended one goes first.
    for (size_t i = 0; i <= CVELMOOnlineSignInProxy::kMaxCallers; ++i)
        f.SignedIn(Outcome(1, 0), ":2." + std::to_string(i));
    EXPECT_FALSE(f.Result(":2.0"));
    EXPECT_TRUE(f.Result(":2." + std::to_string(CVELMOOnlineSignInProxy::kMaxCallers)));
}

TEST(SignInProxyTest, UserSignInThroughTheProxyAgainstTheLoopbackServer)
{
    ASSERT_TRUE(signin_test::SharedCas().ok);
    signin_test::LoopbackServer server({signin_test::Account("ann@example.com", "right horse")});
    ASSERT_TRUE(server.Started()) << server.Error();

    TempFolder folder("signin-proxy-e2e");
    LoginManagerSettings settings;
    settings.serverName = server.Host();
    settings.installedVersion = u"1.0.0";
    settings.registryPath = folder.File("registry");
    settings.caFile = signin_test::SharedCas().serverCa;
    settings.retryPauseMs = 5;
    COnlineLoginManager manager(settings, LoginManagerLinks{});
    manager.Start();
    PersistManager persist(folder.Path().string(), settings.registryPath);
    SignInProxyLinks links;
    links.resumeState = [&persist] { return &persist; };
    links.optionsIniPath = folder.File("Options.ini");
    links.updateFolder = folder.File("VelmoUpdate");
    CVELMOOnlineSignInProxy proxy(manager, links);

    ASSERT_EQ(proxy.SignIn(":1.7", u"ann@example.com", u"right horse", 30000), 1);
    SignInResultData data;
    bool ready = false;
    for (int i = 0; i < 6000 && !(ready = proxy.Com_SignInResult(":1.7", &data)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(ready);
    EXPECT_EQ(data.actionResult, 1.0f);
    EXPECT_EQ(data.signInCode, 0.0f);
    EXPECT_EQ(data.userId, manager.GetUserID());
    EXPECT_FALSE(data.profile.empty());
    EXPECT_EQ(data.profile.find(u"zip-secret-1"), std::u16string::npos);

    // After a restart of the service the automatic sign-in succeeds, but the desktop program
    // still has no result to fetch until a sign-in of its own ended.
    manager.ShutDown();
    manager.Start();
    CVELMOOnlineSignInProxy restarted(manager, links);
    EXPECT_EQ(manager.AutoSignIn(), 1);
    EXPECT_FALSE(restarted.Com_SignInResult(":1.7", &data));
    manager.ShutDown();
}

} // namespace
