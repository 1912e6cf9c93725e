// The restore manager's placing: the placing threads that unpack downloaded files, the batch
// thread that puts them in place, and what a stopped run left beside its targets.

#include "operations/restore_manager.h"

#include <sys/stat.h>

#include <utility>

#include "operations/restore_manager_parts.h"
#include "operations/restore_placing.h"
#include "platform/utf16.h"
#include "server/restore_folder.h"
#include "server/restore_paths.h"

using velmo::platform::ToUtf8;
using restore_manager_parts::SplitLast;

namespace
{

// The placing's word on a file, from its unpacked file to its report.
void TakeNotesOf(UnpackedFile& unpacked, RestoreReport& report)
{
    // The texts are moved, not copied, so the notes can be taken from an unpacked file only once.
    // The callers drop it or let it go out of scope right after.
    report.why = std::move(unpacked.why);
    report.ownerNote = std::move(unpacked.ownerNote);
    report.device = unpacked.device;
    report.kept = std::move(unpacked.kept);
}

// Why a file's placing failed, as the event log says it.
std::string WhyNotPlaced(int placed, const std::string& why)
{
    // Only a lack of space or quota joins fixed wording with the placing's own reason: a reason
    // "x" gives "the disk or the owner's quota is full (x)". An MD5 mismatch leaves the reason
    // out, and other results use it alone where there is one.
    switch (placed) {
    case kPlacingMd5Failed:
        return "what its package holds does not match the file's MD5";
    case kPlacingNoSpace:
        return "the disk or the owner's quota is full" + (why.empty() ? "" : " (" + why + ")");
    default:
        return why.empty() ? "its package is missing or damaged, or its password is wrong" : why;
    }
}

} // namespace

// ---- the placing threads ----

unsigned CRestoreManager::PlacingThreadFunc(void* manager)
{
    static_cast<CRestoreManager*>(manager)->RunPlacingThread();
    return 1;
}

// Each successful WorkBegins or TryWorkBegins must be answered exactly once: by WorkEnds when
// there was no file or it failed, or by Add when its unpacked file goes on to the batch thread. A
// new way out of the loop has to keep that pairing. Failed files skip the batch and go straight to
// the info queue.
void CRestoreManager::RunPlacingThread()
{
    for (;;) {
        std::unique_ptr<RestoreReport> reports[2];
        reports[0] = m_placingQueue.Dequeue();
        if (!reports[0] || m_started.load() == 0)
            return;
        if (!m_placingBatches.WorkBegins())
            return; // stopping: the package stays for a resume
        // A second file already waiting is unpacked with the first: the two are read together.
        if (m_placingQueue.Count() != 0 && m_placingBatches.TryWorkBegins()) {
            // Another placing thread may have taken the waiting file since the count was read.
            // Then nothing comes back, and the work announced for it is ended again.
            reports[1] = m_placingQueue.TryDequeue();
            if (!reports[1])
                m_placingBatches.WorkEnds();
        }
        const size_t count = reports[1] ? 2 : 1;
        PlacingRequest requests[2];
        // An entry stays null when the file's paths are refused. It keeps its place all the same,
        // so that requests, files and results match by index.
        const PlacingRequest* asked[2] = {};
        UnpackedFile* files[2] = {};
        int results[2] = {};
        for (size_t i = 0; i < count; ++i) {
            // The report owns the unpacked file on the heap, so the plain pointers to it stay good
            // while the report itself moves from queue to batch.
            reports[i]->unpacked = std::make_unique<UnpackedFile>();
            files[i] = reports[i]->unpacked.get();
            if (Util_PlacingRequestOf(*reports[i], requests[i]))
                asked[i] = &requests[i];
        }
        Util_UnpackRestoredFiles(asked, files, results, count);
        for (size_t i = 0; i < count; ++i) {
            std::unique_ptr<RestoreReport>& report = reports[i];
            // A package held in memory is done with: its room goes to the next downloads.
            report->m_package.reset();
            // The request holds a second reference to the same package. Its memory is freed only
            // when both are gone, and the requests would otherwise keep it until the end of this
            // round.
            requests[i].package.reset();
            report->followed.reset();
            requests[i].followed.reset();
            if (results[i] != kPlacingDone) {
                // The notes must be taken before the unpacked file is dropped, as they are moved
                // out of it.
                TakeNotesOf(*report->unpacked, *report);
                report->unpacked.reset();
                report->placing = results[i];
                m_placingBatches.WorkEnds();
                m_infoQueue.Append(std::move(report));
                continue;
            }
            // Read before Add, which may take the report over. When Add refuses, the report is
            // still here and its unpacked file is discarded.
            const uint64_t bytes = report->unpacked->size;
            if (!report->unpacked->inPlace)
                report->placedSize = bytes;
            if (!m_placingBatches.Add(report, bytes))
                Util_DiscardUnpackedFile(*report->unpacked); // stopping
        }
    }
}

unsigned CRestoreManager::PlacingBatchThreadFunc(void* manager)
{
    static_cast<CRestoreManager*>(manager)->RunPlacingBatchThread();
    return 1;
}

// Two batches are in hand at a time. With A and then B arriving, round one syncs A's data and puts
// A in place; round two syncs B's data and A's names, reports A and puts B in place; round three
// does the same for B, with or without new files.
void CRestoreManager::RunPlacingBatchThread()
{
    // One round of syncs makes a batch's data durable and the names of the batch before it,
    // which is reported only then: each file once it is in place and durable, in the order
    // added.
    std::vector<std::unique_ptr<RestoreReport>> placed, next;
    PlacingBatch placedFiles;
    const auto moreWaiting = [this] { return m_placingQueue.Count() != 0; };
    for (;;) {
        // With files placed, their folders' syncs are due at once; they take along what is
        // unpacked by then.
        const bool open = m_placingBatches.Take(next, moreWaiting, placed.empty());
        // A closed queue does not end the thread while files are placed but not yet reported: one
        // more round syncs their names and reports them.
        if (!open && placed.empty())
            break;
        // Filled in the order of next, so that results[i] belongs to the report at the same index.
        // The reports keep ownership of the files.
        PlacingBatch unpacked;
        for (const std::unique_ptr<RestoreReport>& report : next)
            unpacked.files.push_back(report->unpacked.get());
        Util_SyncPlacingBatch(unpacked, placedFiles, m_links.placingSyncs);
        for (size_t i = 0; i < placed.size(); ++i) {
            TakeNotesOf(*placed[i]->unpacked, *placed[i]);
            // The pointer to this file in placedFiles is dead from here on. Only the results may
            // be read until placedFiles is replaced at the end of the round.
            placed[i]->unpacked.reset();
            placed[i]->placing = Util_FinishPlacing(*placed[i], placedFiles.results[i]);
            m_infoQueue.Append(std::move(placed[i]));
        }
        // Comes after the sync, so that a file takes its target's name only once its data has been
        // through it.
        Util_PutBatchInPlace(unpacked);
        // The reports and their PlacingBatch must move on together, as the next round pairs them
        // by index. After the swap, next holds only the emptied pointers of the reports just sent.
        placed.swap(next);
        next.clear();
        placedFiles = std::move(unpacked);
    }
}

// The whole placing of one file on the info thread, for a completed report that no placing thread
// handled. It takes the same steps as the threads, without batching. A failed unpacking skips the
// placing, and its result is the one returned.
int CRestoreManager::Util_DealWithTempFile(RestoreReport& info)
{
    UnpackedFile unpacked;
    int result = Util_UnpackTempFile(info, unpacked);
    info.m_package.reset();
    info.followed.reset();
    if (result == kPlacingDone && !unpacked.inPlace)
        info.placedSize = unpacked.size;
    if (result == kPlacingDone)
        result = Util_PlaceUnpackedFile(unpacked, m_links.placingSyncs);
    TakeNotesOf(unpacked, info);
    return Util_FinishPlacing(info, result);
}

// A file listed with 100 bytes but placed with 4294967396 gets a high half of 1, and the batch
// total grows by 4294967296. HandleResult calls this before it adds the file's size to the done
// size, so that both sums use the corrected size.
void CRestoreManager::Util_TakePlacedSize(RestoreReport& info)
{
    // The placing matched the two on the listed bits: only the high half can be new.
    const uint64_t listed = info.RestoredFileSize();
    if (info.placedSize <= listed)
        return;
    info.m_dwFileSizeHigh = static_cast<uint32_t>(info.placedSize >> 32);
    m_batchTotalSize += info.RestoredFileSize() - listed;
}

// Besides filling the request, this sets the report's target path, which the messages, the history
// row and the move to a flat name read later. Refused paths return false and leave both untouched.
bool CRestoreManager::Util_PlacingRequestOf(RestoreReport& info, PlacingRequest& request)
{
    const RestorePaths paths =
        Util_RestorePathsOf(info.m_strSourcePath, info.m_strTargetFolder,
                            m_restoreInOneFolder.load() != 0, {info.m_strRestoreRoot});
    if (!paths.Valid())
        return false;
    request.root = paths.root;
    request.caller = info.m_dwCallerUid;
    request.homeOf = m_links.trashHomeOf;
    request.targetPath = paths.target;
    request.tempPath = paths.temp;
    request.signature = info.m_strSignature;
    request.zipPassword = info.m_strZipPassword;
    request.package = info.m_package;
    request.followed = info.followed;
    request.fileSize = info.RestoredFileSize();
    request.resumed = m_resumedRun.load();
    request.ledger = m_ledger.get();
    info.m_strTargetPath = paths.target;
    return true;
}

int CRestoreManager::Util_UnpackTempFile(RestoreReport& info, UnpackedFile& unpacked)
{
    PlacingRequest request;
    if (!Util_PlacingRequestOf(info, request))
        return kPlacingPackageUnusable;
    return Util_UnpackRestoredFile(request, unpacked);
}

// A job has at most one follower, and a newer one replaces it. One that cannot be started leaves
// the earlier one in the map.
void CRestoreManager::FollowPackage(const CDownloadJob& job, OwnedFd package,
                                    std::shared_ptr<WrittenPackage> written)
{
    if (m_started.load() == 0 || m_serviceStopping.load())
        return;
    RestoreReport info(job);
    PlacingRequest request;
    if (!Util_PlacingRequestOf(info, request))
        return;
    // Declared outside the locked block, so that a replaced follower is let go only after the lock
    // is released.
    std::shared_ptr<PackageFollower> replaced;
    {
        std::lock_guard<std::mutex> guard(m_followersLock);
        // With the map full, a job already in it may still replace its follower, while a new job
        // is turned away.
        if (m_followers.size() >= kMostFollowers && m_followers.count(job.m_dwJobID) == 0)
            return;
        std::shared_ptr<PackageFollower> follower =
            PackageFollower::Start(request, std::move(package), std::move(written));
        if (!follower)
            return;
        replaced = std::exchange(m_followers[job.m_dwJobID], std::move(follower));
    }
}

// Taking removes the entry, so a second call for the same job returns null, as does a job that
// never had a follower.
std::shared_ptr<PackageFollower> CRestoreManager::TakeFollower(uint32_t jobId)
{
    std::lock_guard<std::mutex> guard(m_followersLock);
    const auto found = m_followers.find(jobId);
    if (found == m_followers.end())
        return nullptr;
    std::shared_ptr<PackageFollower> follower = std::move(found->second);
    m_followers.erase(found);
    return follower;
}

void CRestoreManager::DropFollowers()
{
    std::map<uint32_t, std::shared_ptr<PackageFollower>> dropped;
    {
        std::lock_guard<std::mutex> guard(m_followersLock);
        dropped.swap(m_followers);
    }
    // Each stops at once and is waited for here, outside the lock.
    for (auto& [id, follower] : dropped)
        follower->Stop();
}

// The result passes through unchanged. If the move to a flat name fails, the file still counts as
// restored and keeps the path it was placed at.
int CRestoreManager::Util_FinishPlacing(CRestoreDownloadInfo& info, int result)
{
    if (result == kPlacingDone && m_restoreInOneFolder.load() != 0 &&
        !info.m_strTargetFolder.empty()) {
        const std::u16string flat =
            Util_MoveToFlatName(info.m_strTargetPath, info.m_strTargetFolder, info.m_dwCallerUid);
        if (!flat.empty())
            info.m_strTargetPath = flat;
    }
    return result;
}

// The paths are worked out from the same inputs as in Util_PlacingRequestOf, and must stay so, or
// the file removed would not be the one the placing uses. Refused paths remove nothing.
void CRestoreManager::Util_RemoveTempFile(const CRestoreDownloadInfo& info)
{
    const RestorePaths paths =
        Util_RestorePathsOf(info.m_strSourcePath, info.m_strTargetFolder,
                            m_restoreInOneFolder.load() != 0, {info.m_strRestoreRoot});
    if (paths.Valid())
        Util_RemoveFileNoFollow(paths.root, info.m_dwCallerUid, paths.temp);
}

// ---- what a stopped run left, and what the placing tells ----

void CRestoreManager::Util_ClearLeftoverOf(const PersistManager::RestoreListEntry& entry,
                                           const RestorePaths& paths)
{
    PlacingRequest request;
    request.root = paths.root;
    request.caller = m_callerUid.load();
    request.targetPath = paths.target;
    request.signature = entry.signature;
    request.fileSize = entry.fileSize;
    request.homeOf = m_links.trashHomeOf;
    request.ledger = m_ledger.get();
    PlacingLeftover kept = Util_ClearPlacingLeftover(request);
    // An own file that stays is told by the file's placing, which it fails.
    kept.notRemoved.clear();
    Util_ReportKeptFile(kept);
}

// BatchJobsDone calls this before it copies the final counts and closes the summary row, because a
// kept file adds to the failed count and writes a failed row.
void CRestoreManager::Util_ClearLeftoversOfStoppedRuns()
{
    if (!m_ledger)
        return;
    for (const PlacingLeftover& kept : Util_ClearRecordedLeftovers(*m_ledger, m_links.trashHomeOf))
        Util_ReportKeptFile(kept);
}

// The two parts are independent. A file that could not be removed is only logged; a kept file is
// also counted as failed and gets a history row.
void CRestoreManager::Util_ReportKeptFile(const PlacingLeftover& kept)
{
    if (!kept.notRemoved.empty())
        m_events.EventRecord("A stopped restore left a file beside its target: " + kept.notRemoved +
                                 ". It is tried again at the next start.",
                             OperationEvents::kEventError);
    if (kept.path.empty())
        return;
    m_events.EventRecord("The restore kept a file at " + ToUtf8(kept.path) +
                             ": it lay under the restore's own name beside the file restored "
                             "there, and no trash took it (" +
                             kept.why + "). Keep it or delete it as you see fit.",
                         OperationEvents::kEventError);
    ++m_batchFailedCount;
    CHistoryFileData row;
    row.m_dwKind = kRunKindRestore;
    row.m_dwResultCode = kRestoreDetailFailed;
    row.m_strTime = NowText();
    struct stat info {
    };
    // lstat gives a symbolic link's own size, not that of the file it points to. If it fails, the
    // row is written without a size.
    if (lstat(ToUtf8(kept.path).c_str(), &info) == 0)
        row.m_ullFileSize = static_cast<uint64_t>(info.st_size);
    // "/a/b.txt" gives the folder "/a" and the name "b.txt"; "/b.txt" keeps "/" as its folder.
    SplitLast(kept.path, row.m_strFolder, row.m_strFileName);
    Util_WriteDetailRow(row);
}

void CRestoreManager::Util_TellPlacing(const RestoreReport& info, int placed)
{
    if (!info.kept.path.empty())
        Util_ReportKeptFile(info.kept);
    const std::string target = ToUtf8(info.m_strTargetPath);
    // A file without an owner note does not mark its file system as told, so a later file there
    // that has one is still reported.
    if (placed == kPlacingDone) {
        // Once for each file system, as every file there keeps the owner it gives.
        if (!info.ownerNote.empty() && m_ownerNoted.insert(info.device).second)
            m_events.EventRecord("Files restored to the file system of " + target +
                                     " keep the owner that file system gives them: " +
                                     info.ownerNote + ".",
                                 OperationEvents::kEventWarning);
        return;
    }
    if (placed == kPlacingNoTrash) {
        // A file kept beside the target was told above.
        if (info.kept.path.empty())
            m_events.EventRecord("The file " + target +
                                     " was not restored: the file there could not be moved to "
                                     "a trash, so it was left as it is (" +
                                     info.why + ").",
                                 OperationEvents::kEventError);
        return;
    }
    m_events.EventRecord("The file " + target + " was not restored: " +
                             WhyNotPlaced(placed, info.why) + ".",
                         OperationEvents::kEventError);
}
