#include "operations/scanning_manager.h"

#include <cerrno>
#include <chrono>
#include <thread>

#include "foundation/thread_lib.h"
#include "operations/file_access.h"
#include "operations/file_filter.h"
#include "platform/utf16.h"
#include "server/protocol_values.h"

namespace
{

bool SamePath(const std::u16string& a, const std::u16string& b)
{
    return Util_SlashToBackslash(a) == Util_SlashToBackslash(b);
}

// The folder path without the "/" a selected folder's may end in ("/" itself stays).
std::u16string WithoutTrailingSlashes(std::u16string path)
{
    while (path.size() > 1 && path.back() == u'/')
        path.pop_back();
    return path;
}

} // namespace

CScanningManager::CScanningManager(BackupRun& run, ScanNetwork& network, OperationEvents& events,
                                   ScanLinks links)
    : m_run(run), m_network(network), m_events(events), m_links(std::move(links)),
      m_random(std::random_device{}())
{
}

CScanningManager::~CScanningManager()
{
    ShutDown();
    // A thread that outlived the shut-down bound still uses this object.
    std::unique_lock<std::mutex> guard(m_waitLock);
    m_waitWake.wait(guard, [this] { return m_threadEnded; });
}

int CScanningManager::StartUp(unsigned md5Workers)
{
    if (m_threadId != 0)
        return 0;
    if (md5Workers == 0)
        md5Workers = std::max(1u, std::thread::hardware_concurrency());
    m_lookAhead = 2 * md5Workers;
    const uint32_t id = ThreadLib::Create(ScanThreadFunc, this, [this] {
        {
            std::lock_guard<CECMutex> state(m_stateLock);
            m_quit = 1;
        }
        std::lock_guard<std::mutex> guard(m_waitLock);
        m_waitWake.notify_all();
    });
    if (id == 0)
        return 0;
    ThreadLib::SetName(u"ScannningManager::Scanning Thread", id);
    {
        std::lock_guard<std::mutex> guard(m_waitLock);
        m_threadEnded = false;
    }
    m_threadId = id;
    if (!ThreadLib::Resume(id)) {
        ThreadLib::Kill(id, 0);
        m_threadId = 0;
        std::lock_guard<std::mutex> guard(m_waitLock);
        m_threadEnded = true;
        return 0;
    }
    return m_md5.StartUp(md5Workers) ? 1 : 0;
}

int CScanningManager::StartScanningBackupFiles()
{
    {
        // A stopped walk marks the scan done as it sees the stop, before it has left the folders:
        // cleared at once, the stop flag would let it go on with the old walk.
        std::unique_lock<std::mutex> guard(m_waitLock);
        if (!m_waitWake.wait_for(guard, std::chrono::milliseconds(kStoppedWalkWaitMs),
                                 [this] { return m_quit || !m_inFolders || !m_stop; }))
            return 0;
    }
    {
        std::lock_guard<CECMutex> state(m_stateLock);
        if (m_scanState != kScanIdle && m_scanState != kScanDone)
            return 0;
        if (m_quit)
            return 0; // shut down: no thread would take the start
        m_stop = 0;
        m_scanState = kScanStartRequested;
    }
    ResetScan();
    std::vector<CBackupFolderInfo> folders;
    if (m_links.backupFolderList)
        m_links.backupFolderList(folders);
    m_run.SetFolderInfos(folders);
    {
        std::lock_guard<CECMutex> state(m_stateLock);
        m_folderInfos = folders;
    }
    if (!folders.empty() && !m_run.IsFolderFileCorrupt()) {
        m_run.SetNoBackupFolder(false);
        std::lock_guard<std::mutex> guard(m_waitLock);
        m_startPending = true;
        m_waitWake.notify_all();
        return 1;
    }
    {
        std::lock_guard<CECMutex> state(m_stateLock);
        m_scanState = kScanDone;
    }
    m_events.SpecialCase(OperationEvents::kNoBackupFolder);
    m_run.SetNoBackupFolder(true);
    m_run.ScanningDoneNotify();
    m_run.SetNoBackupFolder(false);
    return 0;
}

int CScanningManager::Stop()
{
    m_md5.Abort();
    {
        std::lock_guard<CECMutex> state(m_stateLock);
        m_stop = 1;
    }
    m_network.CloseScanSockets();
    std::lock_guard<std::mutex> guard(m_waitLock);
    m_waitWake.notify_all();
    return 1;
}

int CScanningManager::ShutDown()
{
    {
        std::lock_guard<CECMutex> state(m_stateLock);
        m_quit = 1;
    }
    m_md5.ShutDown();
    {
        std::unique_lock<std::mutex> guard(m_waitLock);
        m_waitWake.notify_all();
        m_waitWake.wait_for(guard, std::chrono::milliseconds(kShutDownWaitMs),
                            [this] { return m_threadEnded; });
    }
    if (m_threadId != 0) {
        ThreadLib::Kill(m_threadId, kShutDownWaitMs);
        m_threadId = 0;
    }
    return 1;
}

int CScanningManager::IsQuit()
{
    std::lock_guard<CECMutex> state(m_stateLock);
    if (m_quit || m_stop) {
        m_scanState = kScanDone;
        return 1;
    }
    return 0;
}

bool CScanningManager::StopOrQuit()
{
    return IsQuit() != 0;
}

uint32_t CScanningManager::GetScanState()
{
    std::lock_guard<CECMutex> state(m_stateLock);
    return m_scanState;
}

ScanCounts CScanningManager::GetScanCounts()
{
    std::lock_guard<CECMutex> guard(m_countsLock);
    return m_counts;
}

UnchangedFileList CScanningManager::TakeUnchangedFiles()
{
    UnchangedFileList files = std::move(m_unchanged);
    m_unchanged.Clear();
    return files;
}

void CScanningManager::ResetScan()
{
    {
        std::lock_guard<CECMutex> guard(m_countsLock);
        m_counts = ScanCounts{};
    }
    // The unchanged list is the scan thread's, which may still be ending a stopped scan: it
    // empties the list when it takes the start.
    std::lock_guard<std::mutex> guard(m_waitLock);
    m_digests.clear();
    m_signatures.clear();
}

bool CScanningManager::SleepFor(uint32_t ms, bool wakeOnStop)
{
    std::unique_lock<std::mutex> guard(m_waitLock);
    m_waitWake.wait_for(guard, std::chrono::milliseconds(ms),
                        [&] { return m_quit || (wakeOnStop && m_stop); });
    return m_quit != 0;
}

bool CScanningManager::SleepOffline()
{
    std::unique_lock<std::mutex> guard(m_waitLock);
    m_waitWake.wait_for(guard, std::chrono::milliseconds(OfflinePauseMs()),
                        [this] { return m_quit || (m_startPending && m_stop); });
    return m_quit != 0;
}

bool CScanningManager::TakeStoppedStart()
{
    {
        std::lock_guard<std::mutex> guard(m_waitLock);
        if (!m_startPending || !m_stop)
            return false;
        m_startPending = false;
    }
    std::lock_guard<CECMutex> state(m_stateLock);
    m_scanState = kScanDone;
    return true;
}

uint32_t CScanningManager::OfflinePauseMs()
{
    // 1 to 14 s from one generator seeded once: never a zero pause that spins.
    return (1 + static_cast<uint32_t>(m_random() % 14)) * 1000;
}

unsigned CScanningManager::ScanThreadFunc(void* argument)
{
    auto* self = static_cast<CScanningManager*>(argument);
    self->Run();
    std::lock_guard<std::mutex> guard(self->m_waitLock);
    self->m_threadEnded = true;
    self->m_waitWake.notify_all();
    return 0;
}

void CScanningManager::Run()
{
    for (;;) {
        if (m_links.isConnected && !m_links.isConnected()) {
            // A start that a pause or cancel overtook is ended at once, network or not.
            if (SleepOffline())
                break;
            if (TakeStoppedStart())
                m_run.ScanningDoneNotify();
            continue;
        }
        {
            std::unique_lock<std::mutex> guard(m_waitLock);
            m_waitWake.wait(guard, [this] { return m_quit || m_startPending; });
            m_startPending = false;
        }
        bool stopped = false;
        {
            std::lock_guard<CECMutex> state(m_stateLock);
            if (m_quit) {
                m_scanState = kScanDone;
                break;
            }
            stopped = m_stop != 0;
            m_scanState = stopped ? kScanDone : kScanRunning;
        }
        if (stopped) {
            // The run waits for the end of every scan it started, stopped ones included.
            m_run.ScanningDoneNotify();
            continue;
        }
        std::vector<CBackupFolderInfo> folders;
        {
            std::lock_guard<CECMutex> state(m_stateLock);
            folders = m_folderInfos;
        }
        m_runEndedBySend = false;
        m_unchanged.Clear();
        const int sent = SendTimeStampAndFolder(folders);
        if (IsQuit()) {
            m_run.ScanningDoneNotify();
            continue;
        }
        if (!sent) {
            if (!m_runEndedBySend) {
                // Send again on the next pass, after a pause that a stop or shut-down ends.
                SleepFor(1000, true);
                std::lock_guard<std::mutex> guard(m_waitLock);
                m_startPending = true;
            }
            continue;
        }
        m_run.SetBackupFolderInfo();
        if (!folders.empty() && m_links.loadCatalogue && !m_links.loadCatalogue()) {
            if (m_links.closeCatalogue)
                m_links.closeCatalogue();
        }
        {
            std::lock_guard<std::mutex> guard(m_waitLock);
            m_inFolders = true;
        }
        ScanFolders(folders);
        if (!IsQuit()) {
            m_run.UploadUnchangedList(TakeUnchangedFiles(), m_run.GetRestorePointTime());
        }
        {
            std::lock_guard<CECMutex> state(m_stateLock);
            m_scanState = kScanDone;
        }
        {
            std::lock_guard<std::mutex> guard(m_waitLock);
            m_inFolders = false;
        }
        m_waitWake.notify_all();
        m_run.ScanningDoneNotify();
        m_unchanged.Clear();
        {
            std::lock_guard<std::mutex> guard(m_waitLock);
            m_digests.clear();
            m_signatures.clear();
        }
    }
}

void CScanningManager::ScanFolders(const std::vector<CBackupFolderInfo>& folders)
{
    for (const CBackupFolderInfo& folder : folders) {
        if (IsQuit())
            return;
        std::u16string filter;
        if (!FilterOffFolder(folder, filter))
            continue;
        ListAndProcess(folder.m_strFolderPath, filter, folder);
        for (const auto& [subfolder, checkFlag] : folder.m_subfolders) {
            (void)checkFlag; // a listed subfolder is scanned whatever its own flag
            if (IsQuit())
                return;
            ListAndProcess(subfolder, filter, folder);
        }
    }
}

void CScanningManager::ListAndProcess(const std::u16string& path, const std::u16string& filter,
                                      const CBackupFolderInfo& folder)
{
    // The subfolder map was made at the run's start; any folder in it may since have been
    // swapped for a link, so each is reached again from the selected folder.
    FolderListing listing;
    const bool selected = path == folder.m_strFolderPath;
    if (!EnumerateFolderFiles(
            folder.m_strFolderPath, path, m_run.GetRestorePointTime(),
            [this] { return IsQuit() != 0; }, listing)) {
        // A subfolder removed, or swapped for a file or a link, since the map was made holds
        // nothing to back up; a selected folder is expected to be there.
        const int error = listing.openError;
        if (selected || (error != ENOENT && error != ENOTDIR && error != ELOOP))
            RefusePath(path, 0,
                       selected ? "the selected folder cannot be opened"
                                : "the folder cannot be opened",
                       error);
        return;
    }
    if (listing.readError != 0)
        RefusePath(path, 0, "the folder could not be read to its end", listing.readError);
    const std::u16string parent = WithoutTrailingSlashes(path);
    uint32_t filtered = 0;
    for (const LeftOutEntry& entry : listing.leftOut) {
        // What the user's filter or choice of files leaves out is not missed.
        const std::u16string fullPath = (parent == u"/" ? parent : parent + u'/') + entry.name;
        if ((!entry.folder && IsFilteredByType(folder.m_dwFilterRuleFlag, filter, fullPath)) ||
            (folder.m_dwCheckFlag == kFolderPartly && folder.m_unCheckFiles.count(fullPath) == 0)) {
            ++filtered;
            continue;
        }
        if (entry.error != 0)
            Refuse(RefusedForError(parent, entry.name, entry.size,
                                   entry.folder ? "the folder's status cannot be read"
                                                : "its status cannot be read",
                                   entry.error));
        else
            Refuse({parent, entry.name, entry.size, kRefusedResultFailure,
                    entry.folder ? "the folder's name is not UTF-8; nothing in it is backed up"
                                 : "its name is not UTF-8"});
    }
    {
        std::lock_guard<CECMutex> guard(m_countsLock);
        m_counts.filtered += filtered;
    }
    ProcessEveryoneFiles(filter, folder, listing);
}

void CScanningManager::Refuse(RefusedEntry entry)
{
    if (StopOrQuit())
        return;
    {
        std::lock_guard<CECMutex> guard(m_countsLock);
        ++m_counts.refused;
    }
    m_run.ReportRefusedEntry(entry);
}

void CScanningManager::RefusePath(const std::u16string& path, uint64_t size,
                                  const std::string& what, int error)
{
    RefusedEntry at = RefusedAt(path, size);
    Refuse(RefusedForError(std::move(at.folder), std::move(at.name), size, what, error));
}

void CScanningManager::ProcessEveryoneFiles(const std::u16string& filterText,
                                            const CBackupFolderInfo& folder, FolderListing& listing)
{
    uint32_t filtered = 0;
    const bool skipLocked = !m_links.skipLockedFile || m_links.skipLockedFile();
    // Read from the registry store once per listing, not once per asked file.
    m_listingMachineGUID = m_links.localMachineGUID ? m_links.localMachineGUID() : u"";
    // Files between their listing and their decision, in listing order: the server and the MD5
    // workers work on all of them at once, the decisions are taken from the front.
    std::deque<PendingFile> pending;
    const size_t window = m_lookAhead + kSignatureAsks;
    size_t next = 0;
    size_t asks = 0;
    for (;;) {
        uint64_t seen;
        {
            // Read before anything is asked, so an answer to this pass's asks ends the wait.
            std::lock_guard<std::mutex> guard(m_waitLock);
            seen = m_arrivals;
        }
        bool ended = false;
        while (pending.size() < window && next < listing.files.size()) {
            if (StopOrQuit())
                break;
            CBackupFileInfoItem item = std::move(listing.files[next++]);
            item.m_strFolderGUID = folder.m_strGUID;
            item.m_strFolderName = folder.m_strName;
            item.m_strSelectedFolder = folder.m_strFolderPath;
            if (IsFilteredByType(folder.m_dwFilterRuleFlag, filterText, item.m_strFullPath) ||
                (folder.m_dwCheckFlag == kFolderPartly &&
                 folder.m_unCheckFiles.count(item.m_strFullPath) == 0)) {
                ++filtered;
                continue;
            }
            const int check =
                skipLocked ? CheckFileFreeToRead(velmo::platform::ToUtf8(item.m_strFullPath),
                                                 velmo::platform::ToUtf8(folder.m_strFolderPath))
                           : 0;
            if (check == EWOULDBLOCK) {
                ++filtered; // in use by another program: the option leaves it out
                continue;
            }
            if (check != 0) {
                // Removed, or swapped for a link or something else, since it was listed: there
                // is nothing of it to back up. Any other failure is reported.
                if (check != ENOENT && check != ENOTDIR && check != ELOOP)
                    RefusePath(item.m_strFullPath, item.m_ullFileSize, "the file cannot be opened",
                               check);
                continue;
            }
            PendingFile file;
            file.item = std::move(item);
            pending.push_back(std::move(file));
            if (!LookUp(pending.back())) {
                ended = true; // the workers are shut down: no digest will come
                break;
            }
        }
        if (ended || StopOrQuit())
            break;
        bool moved = false;
        for (PendingFile& file : pending) {
            moved = Advance(file, asks, ended) || moved;
            if (ended)
                break;
        }
        if (ended)
            break;
        while (!pending.empty() && pending.front().stage == PendingFile::Stage::Decided) {
            Decide(pending.front());
            pending.pop_front();
            moved = true;
        }
        if (pending.empty() && next >= listing.files.size())
            break;
        if (moved)
            continue;
        std::unique_lock<std::mutex> guard(m_waitLock);
        m_waitWake.wait(guard, [&] { return m_quit || m_stop || m_arrivals != seen; });
    }
    {
        std::lock_guard<CECMutex> guard(m_countsLock);
        m_counts.filtered += filtered;
    }
    Abandon(pending);
    listing.files.clear();
}

void CScanningManager::Abandon(const std::deque<PendingFile>& pending)
{
    std::lock_guard<std::mutex> guard(m_waitLock);
    for (const PendingFile& file : pending) {
        if (file.digestSequence != 0)
            m_digests.erase(file.digestSequence);
        if (file.askSequence != 0)
            m_signatures.erase(file.askSequence);
    }
}

uint64_t CScanningManager::RequestDigest(const std::u16string& path,
                                         const std::u16string& topFolder, uint64_t size)
{
    // The slot exists before a worker can answer, so no answer is lost.
    std::lock_guard<std::mutex> guard(m_waitLock);
    const uint64_t sequence = m_md5.RequestMD5(
        path,
        [this](uint64_t s, const std::u16string& digest, bool aborted) {
            // An aborted digest is no digest of the file: the stop that caused it ends the wait.
            return aborted ? 1 : MD5CallBack(s, digest);
        },
        topFolder, size);
    if (sequence != 0)
        m_digests.emplace(sequence, std::nullopt);
    return sequence;
}

int CScanningManager::MD5CallBack(uint64_t sequence, const std::u16string& digest)
{
    {
        std::lock_guard<std::mutex> guard(m_waitLock);
        const auto slot = m_digests.find(sequence);
        if (slot == m_digests.end())
            return 1;
        slot->second = digest;
        ++m_arrivals;
    }
    // Outside the lock: the scan thread takes the answer without blocking on it first.
    m_waitWake.notify_all();
    return 1;
}

bool CScanningManager::LookUp(PendingFile& file)
{
    CBackupFileInfoItem& item = file.item;
    file.resume = m_links.findResumeItem ? m_links.findResumeItem(item) : 0;
    if (file.resume == 2) {
        file.stage = PendingFile::Stage::Decided;
        return true;
    }
    if (file.resume == 1) {
        // The resume item keeps the server's upload id as its tag: the upload goes on under it.
        item.m_dwUploadID = item.m_dwUploadTag;
        // Begun files go again whatever their content. The item's signature is the digest of
        // the package it kept, which is what that package's upload sends; only an item without
        // one takes the file's digest, as it always did.
        if (!item.m_strSignature.empty()) {
            file.stage = PendingFile::Stage::Decided;
            return true;
        }
        return WantDigest(file, u"");
    }
    std::u16string stored;
    if (m_links.lookUpCatalogue && m_links.lookUpCatalogue(item.m_strFullPath, item.m_strZipPassword,
                                                           stored, item.m_strVersionValue) == 1) {
        if (!stored.empty())
            return WantDigest(file, std::move(stored));
        file.changed = true; // no signature to compare: a digest would decide nothing
        file.stage = PendingFile::Stage::Decided;
        return true;
    }
    file.stage = PendingFile::Stage::Ask; // the server is asked
    return true;
}

bool CScanningManager::WantDigest(PendingFile& file, std::u16string stored)
{
    const CBackupFileInfoItem& item = file.item;
    file.stored = std::move(stored);
    file.digestSequence =
        RequestDigest(item.m_strFullPath, item.m_strSelectedFolder, item.m_ullFileSize);
    file.stage = PendingFile::Stage::Digest;
    return file.digestSequence != 0;
}

bool CScanningManager::Advance(PendingFile& file, size_t& asksInFlight, bool& ended)
{
    using Stage = PendingFile::Stage;
    bool moved = false;
    if (file.stage == Stage::Ask && asksInFlight < kSignatureAsks) {
        if (AskSignature(file)) {
            ++asksInFlight;
            file.stage = Stage::Asked;
        } else {
            file.changed = true; // no answer: the file counts as new
            file.stage = Stage::Decided;
        }
        moved = true;
    }
    if (file.stage == Stage::Asked) {
        std::optional<CFileItem> found;
        {
            std::lock_guard<std::mutex> guard(m_waitLock);
            const auto slot = m_signatures.find(file.askSequence);
            if (slot == m_signatures.end() || !slot->second.replied)
                return moved;
            found = std::move(slot->second.found);
            m_signatures.erase(slot);
        }
        file.askSequence = 0;
        --asksInFlight;
        moved = true;
        if (found) {
            file.item.m_strZipPassword = found->m_strZipPassword;
            file.item.m_strVersionValue = found->m_strVersionValue;
        }
        if (found && !found->m_strSignature.empty()) {
            if (!WantDigest(file, std::move(found->m_strSignature))) {
                ended = true;
                return moved;
            }
        } else {
            file.changed = true; // new to the server: its packing digests it
            file.stage = Stage::Decided;
        }
    }
    if (file.stage == Stage::Digest) {
        std::optional<std::u16string> digest;
        {
            std::lock_guard<std::mutex> guard(m_waitLock);
            const auto slot = m_digests.find(file.digestSequence);
            if (slot == m_digests.end() || !slot->second)
                return moved;
            digest = std::move(slot->second);
            m_digests.erase(slot);
        }
        file.digestSequence = 0;
        TakeDigest(file, std::move(*digest));
        moved = true;
    }
    return moved;
}

void CScanningManager::TakeDigest(PendingFile& file, std::u16string digest)
{
    file.digestFailed = digest.empty();
    file.changed = file.stored != digest;
    file.item.m_strSignature = std::move(digest);
    file.stage = PendingFile::Stage::Decided;
}

bool CScanningManager::AskSignature(PendingFile& file)
{
    const std::u16string fullPath = file.item.m_strFullPath;
    uint64_t sequence;
    {
        std::lock_guard<std::mutex> guard(m_waitLock);
        sequence = ++m_signatureSequence;
        m_signatures.emplace(sequence, SignatureReply{});
    }
    file.askSequence = sequence;
    // The answer may come before the call returns: its slot exists already.
    const bool asked = m_network.QueryFileSignature(
        m_listingMachineGUID, fullPath, [this, sequence, fullPath](CONAccessResults* results) {
            return QueryFileSignatureCallBack(sequence, fullPath, results);
        });
    if (!asked) {
        std::lock_guard<std::mutex> guard(m_waitLock);
        m_signatures.erase(sequence);
        file.askSequence = 0;
    }
    return asked;
}

void CScanningManager::Decide(PendingFile& file)
{
    CBackupFileInfoItem& item = file.item;
    bool queue = false;
    bool useSessionPassword = false;
    if (file.resume == 2) {
        std::lock_guard<CECMutex> guard(m_countsLock);
        ++m_counts.repeated;
    } else if (file.digestFailed) {
        // Its packing reads it again and reports the file when that read fails too.
        std::lock_guard<CECMutex> guard(m_countsLock);
        ++m_counts.noDigest;
        queue = true;
    } else if (file.resume == 1 || file.changed) {
        queue = useSessionPassword = true;
    } else {
        m_unchanged.Add(item.m_strFullPath, item.m_strVersionValue, item.m_strFolderGUID);
        std::lock_guard<CECMutex> guard(m_countsLock);
        ++m_counts.unchanged;
    }
    if (queue) {
        if (useSessionPassword && item.m_strZipPassword.empty() && m_links.sessionZipPassword)
            item.m_strZipPassword = m_links.sessionZipPassword();
        {
            std::lock_guard<CECMutex> guard(m_countsLock);
            ++m_counts.queued;
        }
        EnqueuwBackUpJobs(item);
    }
    std::lock_guard<CECMutex> guard(m_countsLock);
    ++m_counts.scanned;
}

int CScanningManager::EnqueuwBackUpJobs(const CBackupFileInfoItem& item)
{
    const int added = m_run.AddOneBackupFile(item);
    if (added == 0)
        return 0;
    if (m_links.toPackaging)
        m_links.toPackaging(std::make_unique<CBackupFileInfoItem>(item));
    return added;
}

int CScanningManager::QueryFileSignatureCallBack(uint64_t sequence, const std::u16string& askedPath,
                                                 CONAccessResults* results)
{
    std::optional<CFileItem> found;
    if (results != nullptr && results->m_resultCode == 1 && results->m_pFileArray != nullptr) {
        for (const auto& file : *results->m_pFileArray) {
            if (file && SamePath(file->m_strFileFullPath, askedPath)) {
                found = *file;
                break;
            }
        }
    }
    {
        std::lock_guard<std::mutex> guard(m_waitLock);
        const auto slot = m_signatures.find(sequence);
        if (slot == m_signatures.end())
            return 0; // no longer awaited
        slot->second.replied = true;
        slot->second.found = found;
        ++m_arrivals;
    }
    m_waitWake.notify_all();
    if (found && m_links.enqueueCatalogue) {
        CDBBackUpFileInfo info;
        info.m_strFullPath = askedPath;
        info.m_strZipPassword = found->m_strZipPassword;
        info.m_ullFileSize = found->m_backupFileSize;
        info.m_ullLastModifyTime = found->m_lastModifyTime;
        info.m_strSignature = found->m_strSignature;
        info.m_strVersionValue = found->m_strVersionValue;
        info.m_ullAssetSize = found->m_assetSize;
        m_links.enqueueCatalogue(info);
    }
    return 0;
}

int CScanningManager::SendTimeStampAndFolderCallBack(uint64_t sequence, CONAccessResults* results)
{
    std::lock_guard<std::mutex> guard(m_waitLock);
    if (sequence != m_folderSequence)
        return 0;
    m_folderUploadError = results == nullptr || results->m_resultCode != 1;
    m_folderUnreached = results != nullptr && results->m_unreached;
    m_folderReplied = true;
    m_waitWake.notify_all();
    return 0;
}

int CScanningManager::EndRunBySend()
{
    {
        std::lock_guard<CECMutex> state(m_stateLock);
        m_scanState = kScanDone;
    }
    m_runEndedBySend = true;
    m_run.ScanningDoneNotify();
    return 0;
}

int CScanningManager::SendTimeStampAndFolder(const std::vector<CBackupFolderInfo>& folders)
{
    const uint64_t now = CurrentRunTime();
    m_run.SetStartTime(now);
    if (m_run.GetBackupSteps() >= 1) {
        if (m_run.IsResumeDataInconsistent() || m_run.IsFolderFileCorrupt())
            return EndRunBySend();
        return 1;
    }
    const uint64_t restorePointTime = m_run.ChooseRestorePointTime(now);
    bool send = true;
    int refusals = 0;
    for (;;) {
        uint64_t sequence = 0;
        if (send) {
            {
                std::lock_guard<std::mutex> guard(m_waitLock);
                sequence = ++m_folderSequence;
                m_folderReplied = false;
                m_folderUploadError = false;
            }
            const bool queued = m_network.UploadBackupFolder(
                restorePointTime, folders, [this, sequence](CONAccessResults* results) {
                    return SendTimeStampAndFolderCallBack(sequence, results);
                });
            if (!queued) {
                // No completion will come: fail now, the scan thread tries again.
                std::lock_guard<std::mutex> guard(m_waitLock);
                ++m_folderSequence;
                return 0;
            }
            send = false;
        }
        std::unique_lock<std::mutex> guard(m_waitLock);
        const bool replied =
            m_waitWake.wait_for(guard, std::chrono::milliseconds(kFolderReplyWaitMs),
                                [this] { return m_quit || m_stop || m_folderReplied; });
        if (m_quit || m_stop) {
            ++m_folderSequence;
            guard.unlock();
            std::lock_guard<CECMutex> state(m_stateLock);
            m_scanState = kScanDone;
            return 0;
        }
        if (!replied)
            continue; // no answer yet: wait again, nothing is sent again
        if (m_folderUploadError) {
            if (!m_folderUnreached && ++refusals >= kFolderListRefusals) {
                // Asking again gets the same answer: without its folder list no restore point
                // is made, and the run ends incomplete.
                ++m_folderSequence;
                guard.unlock();
                m_run.ReportServerRefusal("the server refused the backup's folder list");
                return EndRunBySend();
            }
            // The same request once more, after a pause: a refusal answers at once, a server
            // that is away is asked until it answers.
            guard.unlock();
            if (SleepFor(m_links.folderRetryMs, true) || m_stop) {
                ++m_folderSequence;
                std::lock_guard<CECMutex> state(m_stateLock);
                m_scanState = kScanDone;
                return 0;
            }
            send = true;
            continue;
        }
        return 1;
    }
}
