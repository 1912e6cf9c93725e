#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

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
};

// The service's values for the links that are not managers: the resume-state singleton, the
// data and program folders and the built-in installed version.
SignInProxyLinks DefaultSignInProxyLinks();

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

// Serves the desktop program's sign-in: starts the user sign-in, keeps its outcome, publishes
// the update offer, resumes a backup or restore that a lost sign-in interrupted and hands the
// result over as a SignInResultData. The stored resume values are read back only while no
// manager holds a run; a sign-in in the middle of a run leaves it and its values alone and
// answers with its figures.
//
// Lock order: the proxy's lock before the resume state's, the schedule's and the managers' own
// locks (the result record reads them under it), the resume state's before the managers' state
// locks; the callback holds the proxy's lock only to store the outcome, never while it calls
// the managers. The proxy must not outlive the login manager; its destructor stops a sign-in
// still running.
class CVELMOOnlineSignInProxy
{
  public:
    CVELMOOnlineSignInProxy(COnlineLoginManager& loginManager, SignInProxyLinks links);
    ~CVELMOOnlineSignInProxy();
    CVELMOOnlineSignInProxy(const CVELMOOnlineSignInProxy&) = delete;
    CVELMOOnlineSignInProxy& operator=(const CVELMOOnlineSignInProxy&) = delete;

    // 1 started, 0 refused, 3 a sign-in runs.
    int SignIn(const std::u16string& userName, const std::u16string& password, int32_t timeOutMs);
    // The outcome of a sign-in started here; runs on the sign-in thread. 0.
    int SignInCallBack(const COLMResult& result);
    // False while no outcome of a sign-in started here is ready.
    bool Com_SignInResult(SignInResultData* data);

    UpdateOffer GetUpdateOffer();

    // After any successful sign-in (a desktop's started here, the service's own): resumes the
    // backup or restore a stop interrupted, or marks a paused one, unless a manager holds a run.
    // Two sign-ins that end together resume it once.
    void ResumeInterruptedRun();

  private:
    // Whether a manager holds a run (its state word is not 0): then the resume values in
    // memory are that run's and ahead of the stored ones.
    bool Util_RunInMemory();

    COnlineLoginManager& m_loginManager;
    const SignInProxyLinks m_links;

    CECMutex m_lock; // guards the result, the ready flag and the update offer
    COLMResult m_result;
    bool m_resultReady = false;
    UpdateOffer m_update;
    // Held across the look at the stored run and its resume, before every other lock.
    CECMutex m_resumeLock;
};
