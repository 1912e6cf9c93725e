/*
 * Takes packed files from the packaging, passes them to the transfer manager as upload jobs and
 * turns each finished upload into a report for the backup operation. The hand-over and the job
 * callback run on their callers' threads; the callback puts a copy of the finished job on the
 * result queue, and one worker thread reports it, deletes the package where due and takes the job
 * out of the table. Both sides share that table under its lock, and its size decides when the
 * packaging is held and released. StartUp must run before results are handled.
 */
#include "server/backup_upload_manager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>

#include "catalogue/database.h"
#include "foundation/file_util.h"
#include "foundation/thread_lib.h"
#include "platform/config_utils.h"
#include "platform/event_log.h"
#include "platform/locations.h"
#include "platform/registry_read_cache.h"
#include "platform/utf16.h"
#include "server/login_manager.h"
#include "server/transfer_manager.h"

using velmo::platform::EventType;
using velmo::platform::ReportEvent;
using velmo::platform::ToUtf8;

namespace
{

constexpr char kEventSource[] = "Velmo Backup Service";
constexpr uint32_t kNetworkWaitUnits = 15;

void DebugOutput(const char* text)
{
    std::fputs(text, stderr);
}

} // namespace

// The lambdas keep references to the three managers, so all three must outlive whatever holds
// these links. Call this before the links go to the CBackupUploadManager constructor, which stores
// its own constant set: a link filled in later would not reach it.
void BackupUploadServerLinks(BackupUploadLinks& links, COnlineTransferManager& transfer,
                             CDataBase& database, COnlineLoginManager& login,
                             std::function<bool()> networkConnected)
{
    links.enqueueUploadJobs = [&transfer](std::vector<CUploadJob>& jobs, int firstJob) {
        return transfer.EnQueueMultiUploadJobs(jobs, firstJob);
    };
    links.dequeueUploadJobs = [&transfer](const std::vector<uint32_t>& keys) {
        return transfer.DeQueueMultiUploadJobs(keys);
    };
    links.copyRegisteredJobs = [&transfer](std::vector<CUploadJob>& jobs) {
        transfer.Util_CopyRegisteredJobs(jobs);
    };
    links.recomputeTotalSpeed = [&transfer] { transfer.GetTotalSpeed(); };
    links.enqueueBackUpFile = [&database](const CDBBackUpFileInfo& row) {
        return database.EnQueueBackUpFile(row);
    };
    links.writeProfileInt = [&login](const std::u16string& profile, std::string_view element,
                                     std::u16string_view valueName) {
        return login.Util_WriteProfileInt(profile, element, valueName);
    };
    links.networkConnected = std::move(networkConnected);
    // Read for every file handed over: the registry is parsed again only after it changed.
    links.localMachineGuid = [] {
        return RegistryReadCache::Shared().String(u"LocalMachineGUID", u"SOFTWARE\\Velmo\\SignIn");
    };
    links.dataFolder = velmo::platform::DataDir();
}

CBackupUploadManager::CBackupUploadManager(BackupUploadLinks links)
    : m_links(std::move(links)), m_resultQueue(kResultQueueMax)
{
}

// The worker runs on a raw pointer to this object, so it has to be joined before the members go.
// After an earlier ShutDown the call finds m_bStarted false and returns at once.
CBackupUploadManager::~CBackupUploadManager()
{
    ShutDown();
}

bool CBackupUploadManager::IsStarted()
{
    std::lock_guard<std::mutex> lock(m_managerLock);
    return m_bStarted;
}

size_t CBackupUploadManager::JobCount()
{
    std::lock_guard<std::mutex> lock(m_jobTableLock);
    return m_jobTable.size();
}

bool CBackupUploadManager::StopRequested()
{
    return m_stop.IsSet();
}

// The length alone decides whether the file is kept; its content is not compared, so 204800 bytes
// of another letter stay as they are.
uint32_t CBackupUploadManager::Util_MakeSampleFile(const std::string& path, char fill,
                                                   uint32_t size)
{
    CSimpleFile file;
    if (!file.Open(CSimpleFile::kModeReadWrite, path, CSimpleFile::Share::DenyNone,
                   CSimpleFile::Follow::RegularOnly))
        return 0;
    uint64_t length = 0;
    if (file.GetSize(length) && length == size)
        return size;
    const std::string bytes(size, fill);
    // Cut as well, so a longer file does not stay longer.
    if (!file.WriteAt(0, bytes.data(), bytes.size()) || !file.Truncate(size))
        return 0;
    return size;
}

// An empty path counts as done, so a job without a package needs no check by the caller. lstat
// looks at a link itself and not at what it points to, so a link fails the regular-file test and
// stays, as does its target.
int CBackupUploadManager::Util_DeleteFile(const std::u16string& path)
{
    if (path.empty())
        return 1;
    const std::string local = ToUtf8(path);
    struct stat st {
    };
    // Only the package itself: a link or anything else put in its place stays.
    if (lstat(local.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || unlink(local.c_str()) != 0) {
        std::printf("DeleteFile failed (%d)\n", errno);
        return 0;
    }
    return 1;
}

bool CBackupUploadManager::StartUp()
{
    std::string folder = m_links.dataFolder;
    if (!folder.empty() && folder.back() != '/')
        folder += '/';
    // Done before the started test, so a second StartUp checks the file too. The result is not
    // used: the thread starts even when the file could not be made.
    if (!m_links.dataFolder.empty())
        Util_MakeSampleFile(folder + "sample.txt", 'a', kSampleFileSize);

    std::lock_guard<std::mutex> lock(m_managerLock);
    if (m_bStarted)
        return false;
    // ShutDown closes the queue, so a restart has to open it again. The events below are
    // manual-reset and stay set from the last stop; a stop still set would end the new thread at
    // its first check.
    if (!m_resultQueue.IsActive())
        m_resultQueue.Open(kResultQueueMax);
    m_stop.Reset();
    m_threadExit.Reset();
    const uint32_t id = ThreadLib::Create(HandleBackupInfoThreadFunc, this, [this] {
        m_stop.Set();
        {
            // The stop is set without the table lock, so the notify takes it: WaitHandOver is then
            // either before its test, and sees the stop, or already asleep, and is woken. Without
            // the lock the notify could fall between test and sleep and be lost.
            std::lock_guard<std::mutex> table(m_jobTableLock);
            m_handOverDone.notify_all();
        }
        m_resultQueue.Close();
    });
    if (id == 0)
        return false;
    ThreadLib::SetName(u"BackupManager::BackupManager Thread", id);
    m_dwThread = id;
    m_bStarted = true;
    ThreadLib::Resume(id);
    return true;
}

// The manager lock is held to the end, so a StartUp or IsStarted on another thread waits until the
// stop is complete. A result already past WaitHandOver is finished; those behind it in the
// worker's run are dropped without a report.
int CBackupUploadManager::ShutDown()
{
    std::lock_guard<std::mutex> lock(m_managerLock);
    if (!m_bStarted)
        return 0;
    DebugOutput("CBackupUploadManager::ShutDown --> close the upload queue \n");
    m_resultQueue.Close();
    DebugOutput("CBackupUploadManager::ShutDown --> Terminate the upload work thread \n");
    m_stop.Set();
    {
        std::lock_guard<std::mutex> table(m_jobTableLock);
        m_handOverDone.notify_all();
    }
    // Every wait of the thread ends on the stop; it uses this object, so it is waited for.
    if (!ThreadLib::Join(m_dwThread, kStopWaitMs)) {
        ReportEvent(kEventSource, EventType::Warning,
                    "Backup upload manager: its thread is still busy; waiting for it");
        while (!ThreadLib::Join(m_dwThread, 60000)) {
        }
    }
    m_dwThread = 0;
    DebugOutput("CBackupUploadManager::ShutDown --> Terminate the upload work thread OK \n");
    DebugOutput("CBackupUploadManager::ShutDown --> Cleanr the table buffer \n");
    {
        std::lock_guard<std::mutex> table(m_jobTableLock);
        m_jobTable.clear();
        m_bPackagingHeld = false;
    }
    m_bStarted = false;
    return 0;
}

// The jobs to remove come from the transfer manager's list, not from this class's table. The table
// entries stay until the stopped results pass through the worker.
int CBackupUploadManager::PauseBackupJob()
{
    // The packaging must see the pause instead of waiting for room.
    Util_ReleasePackaging();
    std::vector<CUploadJob> jobs;
    if (m_links.copyRegisteredJobs)
        m_links.copyRegisteredJobs(jobs);
    std::vector<uint32_t> keys;
    for (const CUploadJob& job : jobs)
        keys.push_back(job.m_dwJobKey);
    if (keys.empty() || !m_links.dequeueUploadJobs)
        return 0;
    return m_links.dequeueUploadJobs(keys);
}

int CBackupUploadManager::EnQueueBackupJob(const CUploadJob& job, int firstJob)
{
    if (m_links.isRunStopping && m_links.isRunStopping()) {
        // This branch runs on the caller's thread and bypasses queue and table. Flag 2 sets a
        // package refused before upload apart from the 0 and 1 that OutcomeOf gives.
        CBackupFileInfoItem item;
        item.m_strFolderGUID = job.m_strFolderID;
        item.m_strFullPath = job.m_strFilePath;
        item.m_ullFileSize = job.GetFileSize();
        item.m_ullRunTimestamp = job.m_ullBackupTime;
        item.m_dwFailed = 2;
        item.m_dwErrorCode = kBackupOutcomeStopped;
        const int result = m_links.reportPackageInfo ? m_links.reportPackageInfo(item) : 0;
        Util_DeleteFile(job.m_strPackagePath);
        return result;
    }
    DebugOutput(
        ("CBackupUploadManager::EnQueueBackupJob " + ToUtf8(job.m_strFilePath) + "\n").c_str());
    std::vector<CUploadJob> jobs{job};
    return EnQueueMultiBackupJobs(jobs, firstJob);
}

int CBackupUploadManager::EnQueueMultiBackupJobs(std::vector<CUploadJob>& jobs, int firstJob)
{
    ReportEvent(kEventSource, EventType::Information, "run EnQueueMultiBackupJobs func");
    bool hold = false;
    {
        std::lock_guard<std::mutex> table(m_jobTableLock);
        // The whole batch is taken or refused as one. With 999 jobs in the table one more makes
        // 1000 and passes; with 1000 it would make 1001, and the packaging is held.
        if (m_jobTable.size() + jobs.size() > kMaxJobsInFlight) {
            hold = true;
            m_bPackagingHeld = true;
        }
    }
    if (hold) {
        // "backup queue is full, wait": the packaging offers the job again once there is room.
        if (m_links.holdPackaging)
            m_links.holdPackaging();
        return 0;
    }
    const std::u16string guid = m_links.localMachineGuid ? m_links.localMachineGuid() : u"";
    // All the callback needs must be in place before the hand-over, since a job can finish before
    // the enqueue call returns. The callback and m_pOwner hold a raw pointer to this manager, so
    // it must outlive the jobs it handed over.
    for (CUploadJob& job : jobs) {
        job.m_strBackupSetGUID = guid;
        job.m_strMachineGUID = guid;
        job.m_pUploadCallBackFunc = [this](CUploadJob& done) { return BackupJobCallBack(done); };
        job.m_pOwner = this;
        job.m_strMetadata = u"XMLMetadata";
    }
    {
        std::lock_guard<std::mutex> table(m_jobTableLock);
        // Counted before the jobs leave, so a worker that meets an early result finds the count
        // above zero and waits for the table entry.
        ++m_handOvers;
    }
    // A result of these jobs that comes before they are in the table waits for them.
    const int accepted = m_links.enqueueUploadJobs ? m_links.enqueueUploadJobs(jobs, firstJob) : 0;
    {
        std::lock_guard<std::mutex> table(m_jobTableLock);
        if (accepted != 0) {
            for (const CUploadJob& job : jobs)
                m_jobTable[job.m_dwJobKey] = job;
        }
        // The count drops under the same lock that covered the inserts, and after a refusal too. A
        // waiting worker thus sees either its job in the table or, once no hand-over is left, that
        // there is nothing to wait for.
        --m_handOvers;
        m_handOverDone.notify_all();
    }
    return accepted != 0 ? 1 : 0; // 0: "send to backup queue error"
}

// The owner stored in the job decides which manager takes the result, not the object the call is
// made on.
int CBackupUploadManager::BackupJobCallBack(CUploadJob& job)
{
    if (job.m_pOwner == nullptr)
        return 0;
    return BackupJobStatusCallBack(static_cast<CBackupUploadManager*>(job.m_pOwner), job);
}

int CBackupUploadManager::BackupJobStatusCallBack(CBackupUploadManager* manager, CUploadJob& job)
{
    if (manager == nullptr)
        return 0;
    if (job.m_nStatus != DOWNLOAD_STATUS_FAILED && job.m_nStatus != DOWNLOAD_STATUS_COMPLETED &&
        job.m_nStatus != DOWNLOAD_STATUS_STOPPED)
        return 1;
    auto info = std::make_unique<CBackupUploadInfo>(job);
    if (job.m_nStatus == DOWNLOAD_STATUS_COMPLETED && manager->m_links.recomputeTotalSpeed)
        manager->m_links.recomputeTotalSpeed();
    manager->m_resultQueue.Append(std::move(info));
    return 1;
}

// Failed uploads are told apart by errorCode and stopped ones by resultKind; the other argument is
// ignored. Failed with error 7 gives flag 1 and kBackupOutcomeNoStorage, whatever the kind.
void CBackupUploadManager::OutcomeOf(int32_t status, uint32_t errorCode, int32_t resultKind,
                                     uint32_t& failedFlag, uint32_t& code)
{
    failedFlag = 1;
    switch (status) {
    case DOWNLOAD_STATUS_COMPLETED:
        failedFlag = 0;
        code = 0;
        return;
    case DOWNLOAD_STATUS_FAILED:
        code = errorCode == 2   ? kBackupOutcomeUploadFailedConnect
               : errorCode == 7 ? kBackupOutcomeNoStorage
                                : kBackupOutcomeUploadFailed;
        return;
    case DOWNLOAD_STATUS_STOPPED:
        code = resultKind == kJobResultComputerDeleted    ? kBackupOutcomeComputerDeleted
               : resultKind == kJobResultExpired          ? kBackupOutcomeExpired
               : resultKind == kJobResultTimestampExpired ? kBackupOutcomeTimestampExpired
                                                          : kBackupOutcomeStopped;
        return;
    default:
        code = kBackupOutcomeInvalid;
        return;
    }
}

unsigned CBackupUploadManager::HandleBackupInfoThreadFunc(void* manager)
{
    auto* self = static_cast<CBackupUploadManager*>(manager);
    self->RunHandleBackupInfo();
    self->m_threadExit.Set();
    return 1;
}

// Returns false once the stop is set, even if the job was found. With key 7 absent and one
// hand-over running it sleeps, and each hand-over that ends wakes it to test again. With none
// running an absent key passes at once, so a result without a table entry is still handled.
bool CBackupUploadManager::WaitHandOver(uint32_t key)
{
    // Only the result's own job is waited for: other packagers' hand-overs go on meanwhile.
    std::unique_lock<std::mutex> lock(m_jobTableLock);
    m_handOverDone.wait(lock, [this, key] {
        return m_handOvers == 0 || m_jobTable.count(key) != 0 || StopRequested();
    });
    return !StopRequested();
}

bool CBackupUploadManager::WaitForNetwork(unsigned& seed)
{
    while (m_links.networkConnected && !m_links.networkConnected()) {
        // Gives 0 to 14 units, so 0 to 14 seconds at the default 1000 ms; a draw of 0 asks the
        // network link again at once. Waiting on the stop event lets ShutDown cut the pause short.
        const uint32_t units = static_cast<uint32_t>(rand_r(&seed)) % kNetworkWaitUnits;
        if (m_stop.WaitFor(units * m_links.networkWaitUnitMs) || StopRequested())
            return false; // "receive shut down command"
    }
    return true;
}

int CBackupUploadManager::RunHandleBackupInfo()
{
    unsigned seed = static_cast<unsigned>(std::time(nullptr));
    // The results are taken in runs: one wake-up and one flush of the log for every run of
    // finished uploads, each result still handled in the order it came.
    std::vector<std::unique_ptr<CBackupUploadInfo>> batch;
    for (;;) {
        if (!WaitForNetwork(seed))
            return 1;
        batch.clear();
        if (!m_resultQueue.DequeueAll(batch) || StopRequested())
            return 1;
        for (size_t at = 0; at < batch.size(); ++at) {
            // The first result has passed the checks above. Each later one repeats them, so a stop
            // or a lost connection takes effect between two results of a long run.
            if (at > 0 && (!WaitForNetwork(seed) || StopRequested()))
                return 1;
            CBackupUploadInfo* info = batch[at].get();
            // Kept across results: one without a profile leaves the last in place, and the space
            // and account values are then written from that.
            if (!info->m_strProfile.empty() && info->m_strProfile != m_strLastProfile)
                m_strLastProfile = info->m_strProfile;
            if (!WaitHandOver(info->m_dwJobKey))
                return 1;
            if (info->m_dwSkipMark == 1) {
                Util_UnregisterBackupJob(info->m_dwJobKey);
                continue; // the next result of the run
            }
            const std::string path = ToUtf8(info->m_strFilePath);
            switch (info->m_nStatus) {
            case DOWNLOAD_STATUS_FAILED:
                Util_ReportBackupInfo(*info);
                // Must come before Util_ReleaseCheck, which reads the table's size: at 951 jobs
                // the removal gives 950, and the check can release. The package is left on disk in
                // this branch.
                Util_UnregisterBackupJob(info->m_dwJobKey);
                std::printf("The file %s upload failure", path.c_str());
                Util_ReleaseCheck();
                break;
            case DOWNLOAD_STATUS_COMPLETED:
                // The record is queued before the run hears of the file, so the file's "finished"
                // resume mark can never be flushed ahead of it.
                Util_UpdateBackupDB(*info);
                // The server holds every block: the package is of no further use (a resumed run
                // that misses it packs the file afresh). Going now keeps the data folder to the
                // packages in flight and leaves the run's end nothing to sweep.
                Util_DeleteFile(info->m_strPackagePath);
                Util_ReportBackupInfo(*info);
                Util_WriteSpaceValues();
                Util_UnregisterBackupJob(info->m_dwJobKey);
                std::printf("The file %s upload complete\n", path.c_str());
                Util_ReadAccountValues();
                Util_ReleaseCheck();
                break;
            case DOWNLOAD_STATUS_STARTING:
            case DOWNLOAD_STATUS_RUNNING:
            case DOWNLOAD_STATUS_STOPPED:
                Util_ReportBackupInfo(*info);
                // A package never recorded for resumption is of no further use.
                if (info->m_nPersistIndex == kPersistIndexNew)
                    Util_DeleteFile(info->m_strPackagePath);
                Util_UnregisterBackupJob(info->m_dwJobKey);
                Util_ReleaseCheck();
                break;
            default:
                break; // "Get the invalid upload state"
            }
        }
        std::fflush(stdout);
    }
}

void CBackupUploadManager::Util_WriteSpaceValues()
{
    if (!m_links.writeProfileInt)
        return;
    // The sign-in manager keeps both figures in memory: it stores the used space at most
    // every few seconds and the total space only when it changed.
    m_links.writeProfileInt(m_strLastProfile, "used-space", u"Usedspace");
    m_links.writeProfileInt(m_strLastProfile, "total-space", u"Totalspace");
}

void CBackupUploadManager::Util_ReleaseCheck()
{
    {
        std::lock_guard<std::mutex> table(m_jobTableLock);
        // Releasing at 950 and not just below 1000 leaves a gap of 50 jobs, so the packaging does
        // not switch between held and released with every job at the limit.
        if (!m_bPackagingHeld || m_jobTable.size() > kReleaseAtJobs)
            return;
    }
    // The table lock is free again here: Util_ReleasePackaging takes it itself, and one thread
    // must not lock a std::mutex twice.
    std::printf("open backup\n");
    Util_ReleasePackaging();
}

void CBackupUploadManager::Util_ReleasePackaging()
{
    {
        std::lock_guard<std::mutex> table(m_jobTableLock);
        m_bPackagingHeld = false;
    }
    if (m_links.releasePackaging)
        m_links.releasePackaging();
}

int CBackupUploadManager::Util_UnregisterBackupJob(uint32_t key)
{
    if (key == 0)
        return 0; // "dwKey is 0."
    std::lock_guard<std::mutex> table(m_jobTableLock);
    m_jobTable.erase(key);
    return 1;
}

int CBackupUploadManager::Util_UpdateBackupDB(const CBackupUploadInfo& info)
{
    CDBBackUpFileInfo row;
    row.m_strFullPath = info.m_strFilePath;
    row.m_strZipPassword = info.m_strZipPassword;
    // The high half is widened to 64 bits before the shift, since shifting a 32-bit value by 32 is
    // undefined. High 1 and low 5 give 4294967301.
    row.m_ullFileSize = (uint64_t{info.m_dwFileSizeHigh} << 32) | info.m_dwFileSizeLow;
    row.m_ullLastModifyTime = info.m_ullLastModifyTime;
    row.m_strSignature = info.m_strSignature;
    row.m_strVersionValue = info.m_strVersionValue;
    row.m_ullAssetSize = info.m_dwAssetSize;
    if (m_links.enqueueBackUpFile)
        m_links.enqueueBackUpFile(row);
    ReportEvent(kEventSource, EventType::Information, "run Util_UpdateBackupDB func");
    return 1;
}

int CBackupUploadManager::Util_ReportBackupInfo(const CBackupUploadInfo& info)
{
    CBackupFileInfoItem item;
    item.m_strFullPath = info.m_strFilePath;
    item.m_strFolderGUID = info.m_strFolderID;
    item.m_strPackagePath = info.m_strPackagePath;
    item.m_strSignature = info.m_strSignature;
    item.m_strZipPassword = info.m_strZipPassword;
    item.m_strVersionValue = info.m_strVersionValue;
    item.m_strUploadText = info.m_strUploadText;
    item.m_ullFileSize = (uint64_t{info.m_dwFileSizeHigh} << 32) | info.m_dwFileSizeLow;
    item.m_ullLastModifyTime = info.m_ullLastModifyTime;
    item.m_ullRunTimestamp = info.m_ullBackupTime;
    item.m_dwAssetSize = info.m_dwAssetSize;
    item.m_nPersistIndex = info.m_nPersistIndex;
    item.m_dwUploadID = info.m_dwClientUploadID;
    OutcomeOf(info.m_nStatus, info.m_dwErrorCode, info.m_nResultKind, item.m_dwFailed,
              item.m_dwErrorCode);
    if (m_links.reportBackupInfo)
        m_links.reportBackupInfo(item);
    return 1;
}

// Returns 0 without a write as long as no result has brought a profile. The profile used is the
// newest one seen, which may come from an earlier result.
int CBackupUploadManager::Util_ReadAccountValues()
{
    if (m_strLastProfile.empty() || !m_links.writeProfileInt)
        return 0;
    // The profile's level becomes the account level the user is shown.
    m_links.writeProfileInt(m_strLastProfile, "level", u"");
    return 1;
}
