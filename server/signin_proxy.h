#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "foundation/sync.h"
#include "server/login_manager.h"

class PersistManager;

// Files and bytes of an unfinished backup or restore: done of all.
struct ResumeCounters {
    uint32_t successCount = 0;
    uint32_t totalCount = 0;
    uint64_t successSize = 0; // including the current file's done part
    uint64_t totalSize = 0;
};

// The backup operation manager as the sign-in sees it.
class SignInBackupOperation
{
  public:
    virtual ~SignInBackupOperation() = default;
    // The state word (0 standing by ... 9 paused), read under the manager's lock.
    virtual uint32_t StateWord() = 0;
    // A paused run found at sign-in: takes the run's scheduled-run value and sets the state
    // word to 9, under the manager's lock.
    virtual void MarkPaused(uint32_t backupSchedule) = 0;
    // An interrupted run found at sign-in: takes the scheduled-run value as its marks, clears
    // the third mark and starts the backup.
    virtual void Restart(uint32_t backupSchedule) = 0;
    // 1 when the folder selection could not be loaded at service start for a pending backup.
    virtual bool FolderFileLost() = 0;
    // 1 while packaging waits for local disk space.
    virtual bool DiskLow() = 0;
    // The figures of the run the manager holds, as its progress shows them; all 0 when none of
    // it ran in this service (a stored paused run that MarkPaused marked).
    virtual ResumeCounters LiveFigures() = 0;
};

// The restore manager as the sign-in sees it.
class SignInRestoreOperation
{
  public:
    virtual ~SignInRestoreOperation() = default;
    virtual uint32_t StateWord() = 0;
    // A paused restore found at sign-in: the state word becomes 3, under the manager's lock.
    virtual void MarkPaused() = 0;
    // Starts the restore of the files in the restore list file again.
    virtual void Restart(const std::string& restoreListPath) = 0;
    // The figures of the batch the manager holds, as its progress shows them; all 0 when none
    // of it ran in this service (a stored paused batch that MarkPaused marked).
    virtual ResumeCounters LiveFigures() = 0;
};

// The backup schedule as the sign-in sees it.
class SignInSchedule
{
  public:
    virtual ~SignInSchedule() = default;
    // While held, the schedule starts no backup (the server demands a newer client).
    virtual void SetUpdateHold(bool hold) = 0;
    // Seconds since 1970 of the next scheduled backup.
    virtual int64_t ReadNextScheduleDateTime() = 0;
};

// What the proxy needs of the rest of the service. Each pointer may be null (nothing to ask).
struct SignInProxyLinks {
    SignInBackupOperation* backup = nullptr;
    SignInRestoreOperation* restore = nullptr;
    SignInSchedule* schedule = nullptr;
    // The resume-state manager, created on first use (PersistManager::CreateInstance).
    std::function<PersistManager*()> resumeState;
    // Reads and clears the service's history-corrupted flag.
    std::function<bool()> takeHistoryCorrupted;
    // "total_restore_persist.dat" in the data folder.
    std::string restoreListPath;
    // Options.ini of the program folder.
    std::string optionsIniPath;
    // Folder that update packages are downloaded into.
    std::string updateFolder;
    // The installed version, dotted.
    std::u16string installedVersion;
    // Starts a user's sign-in as COnlineLoginManager::UserSignIn does (1 started, 0 refused,
    // 3 another runs). Empty: the login manager's.
    std::function<int(const std::u16string& userName, const std::u16string& password,
                      int32_t timeOutMs, SignInResultCallback callback)>
        startSignIn;
};

// The service's values for the links that are not managers: the resume-state singleton, the
// data and program folders and the built-in installed version.
SignInProxyLinks DefaultSignInProxyLinks();

// The sign-in code of a desktop's sign-in whose turn did not come within its time-out: another
// sign-in ran all that while.
inline constexpr int32_t OLM_CODE_BUSY = 16;

// The sign-in result the desktop program fetches. The zip password stays in the service.
struct SignInResultData {
    float actionResult = 0;
    float signInCode = 0;
    float resultNumber = 0;
    std::u16string userId;
    std::u16string profile;
    std::u16string errorDescription;
    // 0 nothing unfinished, 1 backup, 2 restore, 3 backup whose folder selection was lost,
    // 4 the history was found corrupt, 5 paused backup, 6 paused restore.
    int32_t stateCode = 0;
    int64_t nextScheduledBackup = 0;
    uint32_t serverVersion = 0;
    uint32_t installedVersion = 0;
    uint32_t checkForUpdate = 0;
    std::u16string downloadUrl;
    uint32_t successCount = 0;
    uint32_t totalCount = 0;
    uint64_t successSize = 0;
    uint64_t totalSize = 0;
    uint32_t diskSpaceFlag = 1;
};

// The update package the last sign-in offered.
struct UpdateOffer {
    std::u16string url;
    int32_t fileSize = 0;
    std::string filePath; // where the package is downloaded to; empty until a URL names one
};

// Counters of an unfinished backup or restore, copied from the resume state under its lock.
ResumeCounters Util_GetBackupPersistCounters(PersistManager& persist);
ResumeCounters Util_GetRestorePersistCounters(PersistManager& persist);

// The package file for an update URL: its last "/"-separated segment in the update folder.
// Empty when the URL has no such segment or it cannot be a plain file name.
std::string Util_BuildUpdateFilePath(const std::string& updateFolder, const std::u16string& url);

// Serves the desktop programs' sign-ins: starts each user sign-in, keeps its outcome for the
// caller that asked for it, publishes the update offer, resumes a backup or restore that a lost
// sign-in interrupted and hands the result over as a SignInResultData. The stored resume values
// are read back only while no manager holds a run; a sign-in in the middle of a run leaves it
// and its values alone and answers with its figures.
//
// Callers are told apart by a name (the bus connection's unique name). Each has at most one
// sign-in of its own: a newer one replaces the older one's claim, whose outcome then goes
// nowhere. A sign-in asked while another runs waits its turn: it starts at the first call of any
// caller after the running one ended, oldest first, with what is left of its time-out; one whose
// turn leaves it less than kLeastTurnMs ends OLM_CODE_BUSY without running. At most kMaxWaiting
// wait; past that a sign-in is answered busy at once. The service's automatic sign-in goes to the
// login manager directly and has no caller here.
//
// Lock order: the start lock (held across a start, never by a result callback) before the
// proxy's lock; the proxy's lock before the resume state's, the schedule's and the managers' own
// locks (the result record reads them under it), the resume state's before the managers' state
// locks; the callback holds the proxy's lock only to store the outcome, never while it calls
// the managers. The proxy must not outlive the login manager; its destructor stops a sign-in
// still running.
class CVELMOOnlineSignInProxy
{
  public:
    // Sign-ins waiting their turn at once.
    static constexpr size_t kMaxWaiting = 8;
    // Callers kept with their sign-in; past this the oldest ended one goes (else the oldest
    // running one; a waiting one never).
    static constexpr size_t kMaxCallers = 64;
    // The least time a sign-in that waited is started with: less would end it as a server that
    // cannot be reached.
    static constexpr int32_t kLeastTurnMs = 5000;

    CVELMOOnlineSignInProxy(COnlineLoginManager& loginManager, SignInProxyLinks links);
    ~CVELMOOnlineSignInProxy();
    CVELMOOnlineSignInProxy(const CVELMOOnlineSignInProxy&) = delete;
    CVELMOOnlineSignInProxy& operator=(const CVELMOOnlineSignInProxy&) = delete;

    // The caller's sign-in. 1 started or waiting its turn, 0 refused, 3 busy (kMaxWaiting wait).
    // A refused or busy one leaves the caller with no result.
    int SignIn(const std::string& caller, const std::u16string& userName,
               const std::u16string& password, int32_t timeOutMs);
    // The outcome of sign-in number ticket of the caller; runs on the sign-in thread. It lands
    // only in that sign-in's own record; the update offer, the update hold and the resume of an
    // interrupted run follow every outcome. 0.
    int SignInCallBack(const std::string& caller, uint64_t ticket, const COLMResult& result);
    // The outcome of the caller's latest sign-in; false while it waits or runs, and for a caller
    // that asked for none. Also starts the sign-in whose turn came.
    bool Com_SignInResult(const std::string& caller, SignInResultData* data);
    // The caller left (its bus connection closed): its sign-in is forgotten, a waiting one never
    // starts and a running one's outcome goes nowhere.
    void ForgetCaller(const std::string& caller);

    UpdateOffer GetUpdateOffer();

    // After any successful sign-in (a desktop's started here, the service's own): resumes the
    // backup or restore a stop interrupted, or marks a paused one, unless a manager holds a run.
    // Two sign-ins that end together resume it once.
    void ResumeInterruptedRun();

  private:
    using Clock = std::chrono::steady_clock;
    // One caller's latest sign-in.
    struct CallerSignIn {
        enum class Stage { Waiting, Running, Ended };
        uint64_t ticket = 0; // its number: an outcome of an older one finds another here
        Stage stage = Stage::Waiting;
        COLMResult result; // once ended
        // While it waits: what it starts with, and the end of its time-out.
        std::u16string userName;
        std::u16string password;
        Clock::time_point deadline;
    };

    // Whether a manager holds a run (its state word is not 0): then the resume values in
    // memory are that run's and ahead of the stored ones.
    bool Util_RunInMemory();
    int Start(const std::u16string& userName, const std::u16string& password, int32_t timeOutMs,
              const std::string& caller, uint64_t ticket);
    // Under the start lock: starts the oldest waiting sign-in when its turn came.
    void StartTurns();
    // Under m_lock: the caller's new record, one of another caller dropped past kMaxCallers.
    CallerSignIn& NewRecord(const std::string& caller);
    // Under m_lock: the sign-ins waiting, but for the caller's own.
    size_t WaitingCount(const std::string& except) const;

    COnlineLoginManager& m_loginManager;
    const SignInProxyLinks m_links;

    CECMutex m_startLock;
    CECMutex m_lock; // guards the callers' records, the ticket count and the update offer
    std::unordered_map<std::string, CallerSignIn> m_callers;
    uint64_t m_lastTicket = 0;
    UpdateOffer m_update;
    // Held across the look at the stored run and its resume, before every other lock.
    CECMutex m_resumeLock;
};
