/*
 * Worker threads take files from a bounded list, pack each into a zip package and hand it to the
 * upload queue as a job. The scan fills the list and is held back while it is full; each worker
 * loops in Run through Take and PackOne. A file whose first packing fails is set aside and tried
 * again once the scan is over and no first attempt is in hand. Stops, low disk space and a full
 * upload queue have waits and locks of their own. InitializePackageManager clears the list and
 * sets its bound and the disk threshold, so it comes before the first file.
 */
#include "operations/backup_package_manager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "foundation/thread_lib.h"
#include "operations/file_access.h"
#include "platform/utf16.h"
#include "server/protocol_values.h"

using velmo::platform::ToUtf8;

namespace
{

// Packings of a file that changes while it is read, before the attempt counts as failed.
constexpr uint32_t kChangedFilePasses = 3;

// Both bounds are exclusive. The factor is the share of the volume that becomes the threshold.
struct ThresholdRow {
    uint64_t upperGiB;
    uint64_t lowerGiB;
    float factor;
};

constexpr ThresholdRow kThresholdRows[] = {
    {500, 400, 0.004f}, {400, 300, 0.005f}, {300, 200, 0.006f}, {200, 150, 0.01f},
    {150, 100, 0.012f}, {100, 80, 0.018f},  {80, 50, 0.02f},    {50, 30, 0.03f},
    {30, 20, 0.04f},    {20, 10, 0.06f},    {10, 0, 0.0f},
};

// Text that is no number counts as 0, which PackOne takes as "total unknown" and skips its storage
// check.
uint64_t ParseSpace(const std::u16string& text)
{
    return ParseReplyU64(text).value_or(0);
}

// "/a/b.txt" gives "b.txt"; a path without a slash comes back whole.
std::u16string FileNameOf(const std::u16string& fullPath)
{
    const size_t slash = fullPath.rfind(u'/');
    return slash == std::u16string::npos ? fullPath : fullPath.substr(slash + 1);
}

} // namespace

CBackupPackageManager::CBackupPackageManager(BackupRun& run, OperationEvents& events,
                                             DiskProbe& disk, PackageLinks links)
    : m_run(run), m_events(events), m_disk(disk), m_links(std::move(links))
{
}

CBackupPackageManager::~CBackupPackageManager()
{
    ShutDown();
    // A worker that outlived the shut-down bound still uses this object.
    std::unique_lock<std::mutex> guard(m_threadsLock);
    // No time limit here. The count falls in BackupPackagingThreadProc under this same lock, after
    // Run has returned, so members are not destroyed under a worker that still uses them.
    m_threadsEnded.wait(guard, [this] { return m_running == 0; });
}

// Gives the free space, in MiB, at or below which packing waits. A volume of unknown size gets
// 2048. One of 250 GiB is 256000 MiB and falls in the 300/200 row: 256000 * 0.006 = 1536. One of 5
// GiB has factor 0, so packing waits there only when less than 1 MiB is free.
uint32_t CBackupPackageManager::ComputeDiskThreshold(std::optional<uint64_t> totalBytes)
{
    if (!totalBytes)
        return 2048;
    const uint64_t total = *totalBytes >> 20;
    for (const ThresholdRow& row : kThresholdRows) {
        if (row.lowerGiB * 1024 < total && total < row.upperGiB * 1024)
            return static_cast<uint32_t>(static_cast<float>(total) * row.factor);
    }
    // Volumes above the table keep the factor of its top row: 1000 GiB gives 1024000 * 0.004 =
    // 4096.
    if (total > 500 * 1024)
        return static_cast<uint32_t>(static_cast<float>(total) * 0.004f);
    return 0;
}

// True when at least one worker runs; a later failure to start one ends the loop but keeps those
// already started.
bool CBackupPackageManager::InitializePackageManager(unsigned workers)
{
    {
        std::lock_guard<std::mutex> guard(m_listLock);
        m_list.clear();
    }
    const auto figures = m_disk.Read(m_links.dataFolder);
    // Computed once from the total size, while free space is read anew for each file.
    m_diskThreshold =
        ComputeDiskThreshold(figures ? std::optional<uint64_t>(figures->totalBytes) : std::nullopt);
    // hardware_concurrency may return 0 when the count is unknown, hence the floor of one.
    if (workers == 0)
        workers = std::max(1u, std::thread::hardware_concurrency());
    // Eight files per worker, but at least 64: 4 workers give 64, 16 give 128.
    m_listBound = std::max<size_t>(64, 8 * workers);
    unsigned started = 0;
    for (unsigned i = 0; i < workers; ++i) {
        // The callback handed over with the thread sets the same flag and wakes the same two waits
        // as the first step of ShutDown.
        const uint32_t id = ThreadLib::Create(BackupPackagingThreadProc, this, [this] {
            std::lock_guard<std::mutex> guard(m_listLock);
            m_quit = true;
            m_listWake.notify_all();
            m_itemWake.notify_all();
        });
        if (id == 0)
            break;
        ThreadLib::SetName(u"BackupPackagingThread::Packaging Thread", id);
        ThreadLib::LowerPriority(id);
        {
            // Counted before Resume: a worker that ends at once would otherwise lower the count
            // before it was raised.
            std::lock_guard<std::mutex> guard(m_threadsLock);
            ++m_running;
            m_threads.push_back(id);
        }
        // A thread that was never resumed does not reach the end of its procedure, so its count
        // and id are taken back here.
        if (!ThreadLib::Resume(id)) {
            ThreadLib::Kill(id, 0);
            std::lock_guard<std::mutex> guard(m_threadsLock);
            --m_running;
            m_threads.pop_back();
            break;
        }
        ++started;
    }
    return started > 0;
}

// Sets the quit flag first, then wakes each kind of wait while holding that wait's own lock. The
// second call, from the destructor, finds no thread ids left.
int CBackupPackageManager::ShutDown()
{
    {
        std::lock_guard<std::mutex> guard(m_listLock);
        m_quit = true;
        m_listWake.notify_all();
        m_itemWake.notify_all();
    }
    {
        // WaitForDiskSpace tests Quit under this lock, so the wake cannot fall between its test
        // and its sleep. The same holds for m_queueLock and WaitForResume below.
        std::lock_guard<std::mutex> guard(m_waitingLock);
        m_diskWake.notify_all();
    }
    {
        std::lock_guard<CECMutex> guard(m_queueLock);
        m_uploadRoomWake.notify_all();
    }
    std::vector<uint32_t> threads;
    {
        std::unique_lock<std::mutex> guard(m_threadsLock);
        m_threadsEnded.wait_for(guard, std::chrono::milliseconds(kShutDownWaitMs),
                                [this] { return m_running == 0; });
        // Swapped out so that Kill runs without m_threadsLock, which an ending worker needs to
        // lower the count.
        threads.swap(m_threads);
    }
    for (uint32_t id : threads)
        ThreadLib::Kill(id, kShutDownWaitMs);
    // The packages stay: a resumed run sends the rest of each begun upload from its own
    // package, where a package made anew would send every block again. The run's end sweeps
    // what no upload took up.
    return 1;
}

// Takes ownership of the item and blocks the caller while the list is full; null is ignored. An
// item is appended even after a stop, and a worker's Drain then reports it as stopped.
void CBackupPackageManager::SetBackupFilePointToPackagingList(
    std::unique_ptr<CBackupFileInfoItem> item)
{
    if (!item)
        return;
    std::unique_lock<std::mutex> guard(m_listLock);
    // The scan stays at most a list ahead; a stop or shut-down lets it through at once.
    while (m_list.size() >= m_listBound && !m_quit) {
        // The lock is open while the stop is tested. A wake that comes in that gap is missed,
        // which costs at most the 200 ms of the wait below.
        guard.unlock();
        const bool stopped = Stopped();
        guard.lock();
        if (stopped)
            break;
        m_listWake.wait_for(guard, std::chrono::milliseconds(200));
    }
    m_list.push_back(std::move(item));
    // One item wakes one idle worker; the rest of the list's waiters (a stopped worker that
    // drains it) are not among the workers that wait for items.
    m_itemWake.notify_one();
    m_listWake.notify_all();
}

// Returns null on an empty list instead of waiting. Unlike Take, it does not count a first attempt
// in m_firstAttemptsInHand.
std::unique_ptr<CBackupFileInfoItem> CBackupPackageManager::GetBackupFileFromPackagingList()
{
    std::lock_guard<std::mutex> guard(m_listLock);
    if (m_list.empty())
        return nullptr;
    auto item = std::move(m_list.front());
    m_list.pop_front();
    NoteRoom();
    return item;
}

// Stores a copy, as the worker's own item ends with its pass through Run. The wake lets a resting,
// stopped worker drain the new entry.
void CBackupPackageManager::InsertOnePackageErrorFile(const CBackupFileInfoItem& item)
{
    std::lock_guard<std::mutex> guard(m_listLock);
    m_packageErrorFileEntityArray.push_back(item);
    m_listWake.notify_all();
}

void CBackupPackageManager::SetStopWord(uint32_t word)
{
    {
        std::lock_guard<CECMutex> guard(m_stopLock);
        m_stopWord = word;
    }
    std::lock_guard<std::mutex> guard(m_listLock);
    // Raised after the word is stored, while Run reads the count before the word. A worker that
    // still saw the old word therefore finds the count changed and does not rest.
    ++m_stopChanges;
    m_listWake.notify_all();
}

uint32_t CBackupPackageManager::GetStopWord()
{
    std::lock_guard<CECMutex> guard(m_stopLock);
    return m_stopWord;
}

// The flag stays set until the idle wait in Take clears it, so a call made while all workers are
// busy is not lost.
void CBackupPackageManager::SetResumeEvent()
{
    std::lock_guard<std::mutex> guard(m_listLock);
    m_resumeEvent = true;
    m_listWake.notify_all();
    m_itemWake.notify_all();
}

// The caller holds m_listLock. With a bound of 64 the wake comes at 32 files or fewer; before that
// the scan's own 200 ms timeout can let it add files.
void CBackupPackageManager::NoteRoom()
{
    // The scan waits while the list is full; it is woken once half of it is free, so it hands
    // on files in runs rather than one per packed file.
    if (m_list.size() <= m_listBound / 2)
        m_listWake.notify_all();
}

bool CBackupPackageManager::IsWaitingForDiskSpace()
{
    std::lock_guard<std::mutex> guard(m_waitingLock);
    return m_waitingFlag != 0;
}

// Cuts the current round of the disk wait short so that free space is read at once; the wait goes
// on if there is still too little. A call made before the wait has begun has no effect, as
// WaitForDiskSpace clears the flag on entry.
void CBackupPackageManager::WakeDiskSpaceWait()
{
    std::lock_guard<std::mutex> guard(m_waitingLock);
    m_diskWakePending = true;
    m_diskWake.notify_all();
}

// Takes m_stopLock before m_queueLock, as ReleasePackaging does; the opposite order in one of them
// could deadlock. The change count stays as it is, so this word does not end a rest in
// RestWhileStopped.
void CBackupPackageManager::HoldPackaging()
{
    std::lock_guard<CECMutex> stop(m_stopLock);
    m_stopWord = kPackagingUploadQueueFull;
    std::lock_guard<CECMutex> queue(m_queueLock);
    m_pausePending = 1;
    m_uploadRoom = false;
}

// Room is signalled only while a hold is pending. Once WaitForResume has ended and cleared the
// hold, this changes just the stop word.
void CBackupPackageManager::ReleasePackaging()
{
    std::lock_guard<CECMutex> stop(m_stopLock);
    m_stopWord = kPackagingUploadQueueRoom;
    std::lock_guard<CECMutex> queue(m_queueLock);
    if (m_pausePending == 1) {
        m_uploadRoom = true;
        m_uploadRoomWake.notify_all();
    }
}

// True when shut-down ended the sleep, false when the full time passed. Other wakes of m_listWake
// do not shorten it.
bool CBackupPackageManager::SleepFor(uint32_t ms)
{
    std::unique_lock<std::mutex> guard(m_listLock);
    return m_listWake.wait_for(guard, std::chrono::milliseconds(ms), [this] { return Quit(); });
}

// The argument is the change count read before the stop word was tested. If the count has moved
// on, or a file is already pending, this returns without sleeping. True means quit.
bool CBackupPackageManager::RestWhileStopped(uint64_t seen)
{
    std::unique_lock<std::mutex> guard(m_listLock);
    m_listWake.wait_for(guard, std::chrono::milliseconds(m_stoppedRestMs), [&] {
        return Quit() || m_stopChanges != seen || !m_list.empty() ||
               !m_packageErrorFileEntityArray.empty();
    });
    return Quit();
}

unsigned CBackupPackageManager::BackupPackagingThreadProc(void* argument)
{
    auto* self = static_cast<CBackupPackageManager*>(argument);
    self->Run();
    std::lock_guard<std::mutex> guard(self->m_threadsLock);
    --self->m_running;
    // Notified with the lock held, so the destructor cannot leave its wait and destroy the
    // condition variable during this call.
    self->m_threadsEnded.notify_all();
    return 0;
}

void CBackupPackageManager::Run()
{
    std::mt19937 random(std::random_device{}());
    while (!Quit()) {
        // A missing callback counts as connected. This test comes before the stop test, so an
        // offline worker neither packs nor drains.
        if (m_links.isConnected && !m_links.isConnected()) {
            // 1 to 14 s from a generator seeded once, woken by shut-down.
            if (SleepFor((1 + static_cast<uint32_t>(random() % 14)) * 1000))
                break;
            continue;
        }
        uint64_t seen;
        {
            // Read before the stop word: a word set after this ends the rest below.
            std::lock_guard<std::mutex> guard(m_listLock);
            seen = m_stopChanges;
        }
        if (Stopped()) {
            bool pending;
            {
                std::lock_guard<std::mutex> guard(m_listLock);
                pending = !m_list.empty() || !m_packageErrorFileEntityArray.empty();
            }
            if (pending)
                Drain();
            else if (RestWhileStopped(seen))
                break;
            continue;
        }
        // Take can come back empty after a bounded wait; the loop then tests quit, connection and
        // stop again before the next try.
        TakenItem taken = Take();
        if (!taken.item)
            continue;
        PackOne(*taken.item);
        // Lowered after PackOne, which by then has put a failed file on the error list, so Take
        // cannot start the retries too early. The flag was noted at the take because PackOne
        // changes the attempt count.
        if (taken.firstAttempt) {
            std::lock_guard<std::mutex> guard(m_listLock);
            --m_firstAttemptsInHand;
            m_listWake.notify_all();
        }
    }
}

// Tries the sources in order: listed files, the scan's next file, the retries, then an idle wait.
// Returns either an item or nothing, and nothing means "go round again".
CBackupPackageManager::TakenItem CBackupPackageManager::Take()
{
    TakenItem taken;
    // Asked before m_listLock is taken, so the callback does not run under it. States 0 and 3
    // count as not scanning, as does a missing callback.
    const uint32_t scan = m_links.scanState ? m_links.scanState() : 0;
    const bool scanning = scan != 0 && scan != 3;
    std::unique_lock<std::mutex> guard(m_listLock);
    if (!m_list.empty()) {
        taken.item = std::move(m_list.front());
        m_list.pop_front();
        taken.firstAttempt = taken.item->m_dwPackageAttempts == 0;
        if (taken.firstAttempt)
            ++m_firstAttemptsInHand;
        NoteRoom();
        return taken;
    }
    if (scanning) {
        // The scan still produces files: wait for one, bounded.
        m_itemWake.wait_for(guard, std::chrono::milliseconds(200),
                            [this] { return Quit() || !m_list.empty(); });
        return taken;
    }
    if (!m_packageErrorFileEntityArray.empty()) {
        // Retries only once no first attempt is in hand: it could still add to them.
        if (m_firstAttemptsInHand == 0) {
            // The copies carry an attempt count of 1, so a second failure is reported rather than
            // set aside again. This worker returns empty and takes one of them on its next pass.
            for (const CBackupFileInfoItem& item : m_packageErrorFileEntityArray)
                m_list.push_back(std::make_unique<CBackupFileInfoItem>(item));
            m_packageErrorFileEntityArray.clear();
            m_listWake.notify_all();
            m_itemWake.notify_all();
        } else {
            m_listWake.wait_for(guard, std::chrono::milliseconds(200));
        }
        return taken;
    }
    if (m_firstAttemptsInHand > 0) {
        m_listWake.wait_for(guard, std::chrono::milliseconds(200));
        return taken;
    }
    // Nothing to do until the next run (or a file) arrives.
    m_itemWake.wait(guard, [this] { return Quit() || m_resumeEvent || !m_list.empty(); });
    m_resumeEvent = false;
    return taken;
}

// A failed read counts as no free space, so a new package waits rather than being written to a
// disk in an unknown state.
uint64_t CBackupPackageManager::FreeMiB()
{
    const auto figures = m_disk.Read(m_links.dataFolder);
    return figures ? figures->freeBytes >> 20 : 0;
}

// Builds a fresh entry from the fields that name the file and its run, leaving out the password,
// package path and upload state. Callers pass 2 as the failure value for a file a stop caught
// inside PackOne, and 1 otherwise.
void CBackupPackageManager::Report(const CBackupFileInfoItem& item, uint32_t failed, uint32_t code)
{
    CBackupFileInfoItem report;
    report.m_strFolderGUID = item.m_strFolderGUID;
    report.m_strFullPath = item.m_strFullPath;
    report.m_ullFileSize = item.m_ullFileSize;
    report.m_ullRunTimestamp = item.m_ullRunTimestamp;
    report.m_dwFailed = failed;
    report.m_dwErrorCode = code;
    m_run.ReportPackageInfo(report);
}

// Both lists are swapped out under the lock and reported without it. When several workers drain at
// once, each entry lands in one worker's swap and is reported once.
void CBackupPackageManager::Drain()
{
    std::deque<std::unique_ptr<CBackupFileInfoItem>> listed;
    std::vector<CBackupFileInfoItem> retries;
    {
        std::lock_guard<std::mutex> guard(m_listLock);
        listed.swap(m_list);
        retries.swap(m_packageErrorFileEntityArray);
        m_listWake.notify_all();
    }
    for (const auto& item : listed)
        Report(*item, 1, BACKUPFILE_STOPPED_BACKUP_FALIED);
    for (const CBackupFileInfoItem& item : retries)
        Report(item, 1, BACKUPFILE_STOPPED_BACKUP_FALIED);
}

void CBackupPackageManager::WaitForDiskSpace()
{
    // One worker waits and reports at a time. The others queue here and test the space again when
    // let in, so one shortage does not raise an event per worker.
    std::lock_guard<std::mutex> serial(m_diskWaitSerial);
    if (FreeMiB() > m_diskThreshold || Stopped() || Quit())
        return; // another worker has waited already
    m_run.SetDiskSpaceLow(true);
    m_events.SpecialCase(OperationEvents::kDiskSpaceLow);
    {
        std::lock_guard<std::mutex> guard(m_waitingLock);
        m_waitingFlag = 1;
        m_diskWakePending = false;
    }
    for (;;) {
        {
            std::unique_lock<std::mutex> guard(m_waitingLock);
            // A stop does not notify this condition; it is noticed when the round ends, after at
            // most m_diskWaitMs.
            m_diskWake.wait_for(guard, std::chrono::milliseconds(m_diskWaitMs),
                                [this] { return m_diskWakePending || Quit(); });
            m_diskWakePending = false;
        }
        if (Stopped() || Quit() || FreeMiB() > m_diskThreshold)
            break;
    }
    // Also sent when a stop or shut-down ended the wait, so that each low-space event has its
    // counterpart.
    m_events.SpecialCase(OperationEvents::kDiskSpaceRecovered);
    m_run.SetDiskSpaceLow(false);
    std::lock_guard<std::mutex> guard(m_waitingLock);
    m_waitingFlag = 0;
}

// Returns 1 when no hold is pending or room came, and 0 on timeout or shut-down. Either way a
// pending hold is used up, so the next call returns at once unless HoldPackaging ran again.
int CBackupPackageManager::WaitForResume()
{
    std::unique_lock<CECMutex> guard(m_queueLock);
    if (m_pausePending == 0)
        return 1;
    const bool room = m_uploadRoomWake.wait_for(guard, std::chrono::milliseconds(kUploadRoomWaitMs),
                                                [this] { return m_uploadRoom || Quit(); });
    m_pausePending = 0;
    return room && m_uploadRoom ? 1 : 0;
}

// Takes one file to its end: handed to the upload, reported as failed, or set aside for one retry.
// A shut-down during the hand-over leaves it in none of these. The order matters: the cheap tests
// of space come before the packing.
void CBackupPackageManager::PackOne(CBackupFileInfoItem& item)
{
    uint64_t freeMiB = FreeMiB();
    const uint64_t sizeMiB = item.m_ullFileSize >> 20;
    const std::string dataFolder = m_links.dataFolder;

    // A package kept by the resume state is used again when it is still ours, present and
    // whole: one a stop cut short while it was written (it went to its upload as it was
    // written) is made anew.
    bool existing = false;
    if (item.m_nPersistIndex != kPersistIndexNew && !item.m_strPackagePath.empty() &&
        Util_IsPackagePath(item.m_strPackagePath, dataFolder)) {
        const std::string path = ToUtf8(item.m_strPackagePath);
        struct stat info {
        };
        // lstat does not follow a symbolic link, so a link in the package's place is not a regular
        // file and the file is packed anew.
        existing = ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
                   Util_IsWholePackage(path);
    }

    // A reused package needs no new room, so it skips this wait and also passes the disk test
    // below.
    if (freeMiB <= m_diskThreshold && !existing) {
        WaitForDiskSpace();
        freeMiB = FreeMiB(); // the figure after the wait, not the one before it
        if (Stopped()) {
            Report(item, 2, BACKUPFILE_STOPPED_BACKUP_FALIED);
            Drain();
            return;
        }
    }

    if (m_links.spaceInfo) {
        std::u16string totalText, usedText;
        m_links.spaceInfo(totalText, usedText);
        const uint64_t total = ParseSpace(totalText);
        // Capped at the total so that the subtraction below cannot wrap: total 100 and used 120
        // leave 0, and a file that is not empty is refused.
        const uint64_t used = std::min(ParseSpace(usedText), total);
        if (total != 0 && item.m_ullFileSize > total - used) {
            Report(item, 1, BACKUPFILE_NOENOUGH_STORAGESPACE);
            return;
        }
    }

    // A fifth of the threshold must stay free after the file, counted at its unpacked size. With
    // threshold 1536 the margin is 307: 2000 MiB free takes a file of 1690 (310 left) but not one
    // of 1700 (300 left). The size comparison comes first so that the subtraction cannot wrap.
    const uint64_t margin = static_cast<uint64_t>(m_diskThreshold * 0.2);
    const bool fits = (sizeMiB < freeMiB && freeMiB - sizeMiB >= margin) || existing;
    if (!fits) {
        Report(item, 1, BACKUPFILE_NOENOUGH_DISKSPACE);
        return;
    }

    std::u16string packagePath = item.m_strPackagePath;
    std::u16string signature = item.m_strSignature;
    uint64_t packageSize = 0;
    // A reused package keeps what the resume state recorded with it; a new one is described
    // by the bytes it holds, not by the listing, which the file may have outgrown since.
    uint64_t fileSize = item.m_ullFileSize;
    uint64_t modifyTime = item.m_ullLastModifyTime;
    if (existing) {
        struct stat info {
        };
        if (::lstat(ToUtf8(packagePath).c_str(), &info) == 0)
            packageSize = static_cast<uint64_t>(info.st_size);
    } else {
        // The item's own password wins. The session's is stored in the item, so that the job and a
        // retry carry the one the package was made with.
        if (item.m_strZipPassword.empty() && m_links.sessionZipPassword)
            item.m_strZipPassword = m_links.sessionZipPassword();
        const bool openFiles = m_links.backupOpenFile && m_links.backupOpenFile();
        const std::u16string top =
            item.m_strSelectedFolder.empty() ? u"/" : item.m_strSelectedFolder;
        // A large file to be stored goes to its upload as soon as its package's first bytes
        // are written: the upload then reads the rest as it is written.
        PackageHandOver handOver;
        if (item.m_ullFileSize >= m_handOverEarlyFrom.load()) {
            // Runs in the middle of the packing, and HandOn can block it until the queue accepts
            // the job. A stop or a package over the limit declines the early hand-over.
            handOver = [this, &item](const ZipPackageResult& described,
                                     const std::shared_ptr<PackageGrowth>& growth) {
                if (Stopped() || described.packageSize > m_packageLimit.load())
                    return false;
                CUploadJob job =
                    JobOf(item, described, RunTimeFromUtc(described.sourceModifyTime));
                job.m_packageGrowth = growth;
                return HandOn(job);
            };
        }
        // The locked-file test runs on the descriptor the file is packed from.
        ZipPackageResult packed;
        for (uint32_t pass = 1;; ++pass) {
            packed = ZipFileWithPassword(dataFolder, FileNameOf(item.m_strFullPath),
                                         item.m_strFullPath, item.m_strZipPassword, m_progress, top,
                                         !openFiles, m_packageLimit.load(), handOver);
            // Only a source that changed is packed again at once, up to the pass limit. After a
            // hand-over there is no further pass, as a job already names this package.
            if (packed.value != kZipSourceChanged || pass >= kChangedFilePasses || Stopped() ||
                packed.handedOver)
                break;
        }
        // Its upload ends the file, whole or not.
        if (packed.handedOver) {
            if (packed.value == kZipSucceeded)
                ++m_packagedCount;
            return;
        }
        const int value = packed.value;
        packagePath = packed.packagePath;
        signature = packed.signature;
        packageSize = packed.packageSize;
        fileSize = packed.sourceSize;
        modifyTime = RunTimeFromUtc(packed.sourceModifyTime);
        if (value == kZipPackageTooLarge) {
            // Refused for good: a second packing would make the same package.
            Report(item, 1, BACKUPFILE_PACKAGE_TOO_LARGE);
            return;
        }
        if (value != kZipSucceeded) {
            if (item.m_dwPackageAttempts == 0) {
                // Set before the copy is made: an entry still at 0 would count as a first attempt
                // each time and be retried without end.
                item.m_dwPackageAttempts = 1;
                InsertOnePackageErrorFile(item);
                return;
            }
            // A file that kept changing while it was read is in use by whatever writes it.
            const bool inUse = value == kZipFileInUse || value == kZipSourceChanged;
            const uint32_t code = inUse                      ? BACKUPFILE_OPENED_FAILED
                                  : value == kZipPathTooLong ? BACKUPFILE_TOO_LONG_FAILED
                                                             : BACKUPFILE_PACKAGE_FAILED;
            Report(item, 1, code);
            return;
        }
    }

    // A stop that came after the packing: the package has no job yet, so it is deleted along with
    // the report.
    if (Stopped()) {
        Report(item, 2, BACKUPFILE_STOPPED_BACKUP_FALIED);
        ::unlink(ToUtf8(packagePath).c_str());
        return;
    }
    // A reused package has not been through the limit passed to ZipFileWithPassword, so it is
    // tested here.
    if (packageSize > m_packageLimit.load()) {
        // Transfers count in 32 bits: such a package can be neither sent nor fetched back.
        Report(item, 1, BACKUPFILE_PACKAGE_TOO_LARGE);
        ::unlink(ToUtf8(packagePath).c_str());
        return;
    }

    ZipPackageResult described;
    described.packagePath = packagePath;
    described.signature = signature;
    described.packageSize = packageSize;
    described.sourceSize = fileSize;
    CUploadJob job = JobOf(item, described, modifyTime);
    // The index and upload text belong to the package the resume state recorded, so a package made
    // anew does not get them.
    if (existing) {
        job.m_nPersistIndex = item.m_nPersistIndex;
        job.m_dwSavedClientUploadID = item.m_dwUploadID;
        job.m_strVersionValue = item.m_strVersionValue;
        job.m_strUploadText = item.m_strUploadText;
    }
    if (HandOn(job))
        ++m_packagedCount;
}

// Serves both the early hand-over and the normal one, so that both jobs are filled alike.
CUploadJob CBackupPackageManager::JobOf(const CBackupFileInfoItem& item,
                                        const ZipPackageResult& packed, uint64_t modifyTime) const
{
    CUploadJob job;
    job.m_strPackagePath = packed.packagePath;
    job.m_strFolderID = item.m_strFolderGUID;
    job.m_strFilePath = item.m_strFullPath;
    job.m_strZipPassword = item.m_strZipPassword;
    job.m_strSignature = packed.signature;
    job.m_ullBackupTime = item.m_ullRunTimestamp;
    job.m_ullLastModifyTime = modifyTime;
    job.SetFileSize(packed.sourceSize);
    // Narrowed to 32 bits: 4 GiB plus 1 byte would become 1. Both callers compare the size with
    // m_packageLimit first.
    job.m_dwAssetSize = static_cast<uint32_t>(packed.packageSize);
    if (item.m_nPersistIndex != kPersistIndexNew && item.m_dwUploadID != 0) {
        job.m_dwSavedClientUploadID = item.m_dwUploadID;
        job.m_strVersionValue = item.m_strVersionValue;
    }
    return job;
}

// Blocks until the queue accepts the job; false means shut-down. Quit is tested after a refusal,
// so the job is offered at least once. A missing callback counts as accepted.
bool CBackupPackageManager::HandOn(CUploadJob& job)
{
    m_events.EventRecord("Insert Upload File to UploadManager", OperationEvents::kEventInformation);
    bool refused = false;
    for (;;) {
        const int accepted =
            m_links.enqueueBackupJob ? m_links.enqueueBackupJob(job, kEnqueueMode) : 1;
        if (accepted != 0)
            break;
        m_events.EventRecord("EnQueue Backup Job Fail", OperationEvents::kEventInformation);
        refused = true;
        // The result is not needed: after room, a timeout or no hold at all, the job is simply
        // offered again.
        WaitForResume();
        if (Quit())
            return false; // the service stops; the package stays for a resumed run
    }
    if (refused)
        m_events.EventRecord("EnQueue Backup Job Sucess", OperationEvents::kEventInformation);
    return true;
}
