/*
 * Serves the requests of a signed-in client: backup sets, restore points, file versions, folder
 * lists, the unchanged list and the account's machines. HandleNetworkRequest locks the store,
 * checks the session and passes a Call with store, session and request to one handler per protocol
 * id. The handlers that work on a machine first get it through Call::OwnMachine, which ties it to
 * the session's account. They take no lock themselves and use plain pointers into the store, so
 * they must run under the lock taken at the entry. Uploads change the store, while the queries
 * build their XML reply from it.
 */
#include <algorithm>

#include "tools/testserver/payload_cipher.h"
#include "tools/testserver/protocol_handlers.h"
#include "tools/testserver/reply_builder.h"

namespace testserver
{
namespace
{

constexpr int kOk = 1;
constexpr int kFailed = 0;
constexpr int kComputerDeleted = 9;

// Holds references only, so it must not outlive the request or the lock under which the session
// was found.
struct Call {
    BackupStore& store;
    const Session& session;
    const ProtocolRequest& request;

    // The machine the request names, when it belongs to the signed-in account.
    Machine* OwnMachine() const
    {
        Machine* machine = store.FindMachine(request.Get("machine-guid"));
        // An unknown machine and one of another account both give null, so the callers answer both
        // cases alike.
        if (machine == nullptr || machine->email != session.email)
            return nullptr;
        return machine;
    }
    // The reply comes back unfinished, so a handler can add its own elements after the result code
    // before calling Finish.
    ReplyBuilder Reply(int code) const
    {
        ReplyBuilder reply(request.protocolName);
        reply.Add("action-result", code);
        return reply;
    }
};

void AddFile(ReplyBuilder& reply, const FileVersion& file, bool withFolder)
{
    reply.Open("file")
        .Add("version-value", file.versionValue)
        .Add("filefullpath", file.path)
        .Add("lastmodifytime", file.lastModifyTime)
        .Add("backupfilesize", file.backupFileSize)
        .Add("assetsize", file.assetSize)
        .Add("signature", file.signature)
        .Add("zip-passwd", file.zipPassword);
    if (withFolder)
        reply.Add("folder-id", file.folderId);
    reply.Close("file");
}

// Gives the restore points oldest first, as pointers into the machine's own list; they hold only
// while that list is unchanged. A point whose time cannot be read counts as time 0 and so sorts to
// the front.
std::vector<const RestorePoint*> SortedPoints(const Machine& machine)
{
    std::vector<const RestorePoint*> points;
    for (const auto& point : machine.restorePoints)
        points.push_back(&point);
    std::sort(points.begin(), points.end(), [](const RestorePoint* a, const RestorePoint* b) {
        return TimeKey(a->backupTime).value_or(0) < TimeKey(b->backupTime).value_or(0);
    });
    return points;
}

std::string BackupSet(const Call& call, bool create)
{
    Machine* machine = call.OwnMachine();
    if (machine == nullptr)
        return call.Reply(kComputerDeleted).Finish();
    // With create false, the request must name the set the machine already has, so the call can
    // change only its name. With create true, any current set is replaced.
    if (!create && machine->backupSetGuid != call.request.Get("backupsetguid"))
        return call.Reply(kFailed).Finish();
    call.store.SetBackupSet(*machine, call.request.Get("backupsetguid"),
                            call.request.Get("backupsetname"));
    return call.Reply(kOk).Finish();
}

std::string BusTimestamps(const Call& call)
{
    const Machine* machine = call.OwnMachine();
    if (machine == nullptr)
        return call.Reply(kComputerDeleted).Finish();
    const auto points = SortedPoints(*machine);
    const PageRange range =
        PageOf(points.size(), static_cast<int>(ParamInt(call.request, "page-number")),
               static_cast<int>(ParamInt(call.request, "perpage-rowcount")));
    ReplyBuilder reply = call.Reply(kOk);
    // The sum covers all points, not just the page, so the client can work out how many pages
    // there are.
    reply.Add("sum-versions", static_cast<uint64_t>(points.size()))
        .Add("page-number", range.page)
        .Open("timestamp-list");
    for (size_t i = range.begin; i < range.end; ++i)
        reply.Add("backupset-timestamp", points[i]->backupTime);
    reply.Close("timestamp-list");
    return reply.Finish();
}

std::string FileVersions(const Call& call)
{
    const Machine* machine = call.OwnMachine();
    if (machine == nullptr)
        return call.Reply(kComputerDeleted).Finish();
    const std::string path = call.request.Get("filefullpath");
    std::vector<const FileVersion*> versions = call.store.VersionsOf(*machine, path);
    // Newest first.
    std::stable_sort(
        versions.begin(), versions.end(), [](const FileVersion* a, const FileVersion* b) {
            return TimeKey(a->backupTime).value_or(0) > TimeKey(b->backupTime).value_or(0);
        });
    const PageRange range =
        PageOf(versions.size(), static_cast<int>(ParamInt(call.request, "page-number")),
               static_cast<int>(ParamInt(call.request, "perpage-rowcount")));
    const AccountConfig* account = call.store.FindAccount(call.session.email);
    ReplyBuilder reply = call.Reply(kOk);
    // The password sent is that of the newest version overall, whichever page was asked for. With
    // no versions it falls back to the account's password, or to an empty text if the account is
    // gone.
    reply.Add("sum-versions", static_cast<uint64_t>(versions.size()))
        .Add("page-number", range.page)
        .Add("zip-passwd", versions.empty() ? (account ? account->zipPassword : std::string())
                                            : versions.front()->zipPassword)
        .Open("version-list");
    for (size_t i = range.begin; i < range.end; ++i) {
        const FileVersion& v = *versions[i];
        reply.Open("version")
            .Add("version-value", v.versionValue)
            .Add("lastmodifytime", v.lastModifyTime)
            .Add("backuptime", v.backupTime)
            .Add("backupfilesize", v.backupFileSize)
            .Add("assetsize", v.assetSize)
            .Add("signature", v.signature)
            .Close("version");
    }
    reply.Close("version-list");
    return reply.Finish();
}

std::string FolderList(const Call& call)
{
    const Machine* machine = call.OwnMachine();
    if (machine == nullptr)
        return call.Reply(kComputerDeleted).Finish();
    const auto wanted = TimeKey(call.request.Get("timestamp"));
    if (!wanted)
        return call.Reply(kFailed).Finish();
    // The list uploaded with that backup, else the latest one before it.
    const FolderSnapshot* best = nullptr;
    // Keeps the latest snapshot not after the wanted time: with snapshots at 10, 20 and 30 and 25
    // wanted, the one at 20 is chosen. The list need not be sorted.
    for (const auto& snapshot : machine->folderLists) {
        const auto key = TimeKey(snapshot.backupTime);
        // Skipping unreadable times also makes the dereference of best's time below valid, since
        // best is only ever set to a snapshot that passed here.
        if (!key || *key > *wanted)
            continue;
        // On equal times the snapshot further down the list wins.
        if (best == nullptr || *TimeKey(best->backupTime) <= *key)
            best = &snapshot;
    }
    ReplyBuilder reply = call.Reply(kOk);
    // Having no snapshot early enough is not an error: the reply is a success with 0 items and an
    // empty list.
    reply.Add("list-items", static_cast<uint64_t>(best ? best->folders.size() : 0))
        .Open("folder-list");
    if (best != nullptr) {
        for (const auto& folder : best->folders)
            reply.Open("folder").Add("id", folder.id).Add("path", folder.path).Close("folder");
    }
    reply.Close("folder-list");
    return reply.Finish();
}

std::string UploadFolderList(const Call& call)
{
    Machine* machine = call.OwnMachine();
    if (machine == nullptr)
        return call.Reply(kComputerDeleted).Finish();
    const std::string backupTime = call.request.Get("backuptime");
    // Both checks come before the store is touched, so a refused upload leaves the folder lists
    // and restore points as they were.
    if (!TimeKey(backupTime) || !call.request.hasFolderList)
        return call.Reply(kFailed).Finish();
    call.store.PutFolderList(*machine, {backupTime, call.request.folders});
    call.store.TouchRestorePoint(*machine, backupTime);
    return call.Reply(kOk).Finish();
}

// Collects a text sent in numbered blocks and stores it once the last has arrived. The result goes
// out as "blockresult" instead of "action-result": 1 asks for the next block, 2 says the whole
// list is stored, and the failure codes are the usual ones.
std::string UnchangedList(const Call& call)
{
    auto blockReply = [&](int code) {
        ReplyBuilder reply(call.request.protocolName);
        reply.Add("blockresult", code);
        return reply.Finish();
    };
    Machine* machine = call.OwnMachine();
    if (machine == nullptr)
        return blockReply(kComputerDeleted);
    const std::string backupTime = call.request.Get("backuptime");
    const int64_t index = ParamInt(call.request, "blockindex");
    const int64_t total = ParamInt(call.request, "totalblocks");
    const int64_t assetSize = ParamInt(call.request, "assetsize");
    const auto payload = Base64Decode(call.request.Get("blockpayload"));
    // These checks run before the pending list is looked up, so a malformed block does not disturb
    // what has been collected. The block size is compared with the decoded bytes, not with the
    // Base64 text.
    if (!TimeKey(backupTime) || !payload || total < 1 || index < 0 || index >= total ||
        static_cast<int64_t>(payload->size()) != ParamInt(call.request, "blocksize"))
        return blockReply(kFailed);
    // Machine and backup time together name an upload, so blocks of different backups are
    // collected apart.
    const std::string key = machine->guid + "|" + backupTime;
    PendingList& pending = call.store.PendingLists()[key];
    // Block 0 always starts afresh, which lets a client repeat an upload that broke off halfway.
    if (index == 0)
        pending = PendingList{};
    // Blocks must come strictly in order. After blocks 0 and 1 only block 2 is accepted; block 3
    // is refused, and so is block 1 sent again.
    if (index != pending.nextIndex)
        return blockReply(kFailed); // a block went missing: the client starts again
    pending.text += *payload;
    pending.nextIndex++;
    pending.totalBlocks = static_cast<int>(total);
    // With 3 blocks in total, indexes 0 and 1 return here and index 2 goes on to finish the list.
    if (index + 1 < total)
        return blockReply(1);
    // The text must be moved out first, because pending refers to the entry that the erase
    // destroys. The entry goes before the checks below, so a list that fails them has to be sent
    // again from block 0.
    std::string text = std::move(pending.text);
    call.store.PendingLists().erase(key);
    // The announced size includes any zero bytes at the end, so it has to be compared before they
    // are stripped. A text of 13 characters padded to 16 must be announced as 16.
    if (static_cast<int64_t>(text.size()) != assetSize)
        return blockReply(kFailed);
    while (!text.empty() && text.back() == '\0')
        text.pop_back();
    if (!call.store.StoreUnchangedList(*machine, text))
        return blockReply(kFailed);
    // The restore point is touched only after the list has been stored, so a failed list does not
    // touch it.
    call.store.TouchRestorePoint(*machine, backupTime);
    return blockReply(2);
}

std::string MachineList(const Call& call)
{
    // The account comes from the session, so this request needs no machine of its own.
    const auto machines = call.store.MachinesOf(call.session.email);
    ReplyBuilder reply = call.Reply(kOk);
    reply.Add("list-items", static_cast<uint64_t>(machines.size())).Open("machine-list");
    for (const Machine* machine : machines) {
        reply.Open("machine")
            .Add("machine-guid", machine->guid)
            .Add("backupsetguid", machine->backupSetGuid)
            .Add("machine-name", machine->name)
            .Close("machine");
    }
    reply.Close("machine-list");
    return reply.Finish();
}

std::string TimestampList(const Call& call)
{
    const Machine* machine = call.OwnMachine();
    if (machine == nullptr)
        return call.Reply(kComputerDeleted).Finish();
    const auto points = SortedPoints(*machine);
    ReplyBuilder reply = call.Reply(kOk);
    reply.Add("list-items", static_cast<uint64_t>(points.size())).Open("timestamp-list");
    for (const RestorePoint* point : points) {
        // The size adds up only the files whose stored time text equals that of the point, while
        // the number below comes from the set of files the point restores. The two can therefore
        // cover different files.
        uint64_t size = 0;
        for (const auto& file : machine->files) {
            if (file.backupTime == point->backupTime)
                size += file.assetSize;
        }
        // The client takes the backup number as the count of files the point restores.
        const auto key = TimeKey(point->backupTime);
        // A point whose time cannot be read is still listed, with 0 files.
        const uint64_t files = key ? call.store.FilesOfRestorePoint(*machine, *key).size() : 0;
        reply.Open("timestamp")
            .Add("backuptime", point->backupTime)
            .Add("backup-number", files)
            .Add("backup-size", size)
            // The client reads 1 as still being prepared and 2 as ready to restore.
            .Add("status", point->done ? 2 : 1)
            .Close("timestamp");
    }
    reply.Close("timestamp-list");
    return reply.Finish();
}

std::string FileList(const Call& call, bool paged)
{
    const Machine* machine = call.OwnMachine();
    if (machine == nullptr)
        return call.Reply(kComputerDeleted).Finish();
    const auto wanted = TimeKey(call.request.Get("timestamp"));
    if (!wanted)
        return call.Reply(kFailed).Finish();
    const auto& files = call.store.FilesOfRestorePoint(*machine, *wanted);
    // Without paging, 0 is passed for both page number and row count, whatever the request says.
    const PageRange range =
        paged ? PageOf(files.size(), static_cast<int>(ParamInt(call.request, "page-number")),
                       static_cast<int>(ParamInt(call.request, "perpage-rowcount")))
              : PageOf(files.size(), 0, 0);
    ReplyBuilder reply = call.Reply(kOk);
    // The total covers the whole restore point and the row count only the rows sent: a range from
    // 10 to 13 reports 3.
    reply.Add("total-files", static_cast<uint64_t>(files.size()))
        .Add("page-number", range.page)
        .Add("page-rowcount", static_cast<uint64_t>(range.end - range.begin))
        .Open("file-list");
    for (size_t i = range.begin; i < range.end; ++i)
        AddFile(reply, *files[i], true);
    reply.Close("file-list");
    return reply.Finish();
}

std::string FileSignature(const Call& call)
{
    const Machine* machine = call.OwnMachine();
    if (machine == nullptr)
        return call.Reply(kComputerDeleted).Finish();
    const std::string path = call.request.Get("filefullpath");
    // A single pass finds the newest version without sorting. On equal times the one the store
    // returned last wins, and an unreadable time counts as 0, so it loses to any later time.
    const FileVersion* newest = nullptr;
    for (const FileVersion* version : call.store.VersionsOf(*machine, path)) {
        if (newest == nullptr ||
            TimeKey(newest->backupTime).value_or(0) <= TimeKey(version->backupTime).value_or(0))
            newest = version;
    }
    ReplyBuilder reply = call.Reply(kOk);
    // A path with no versions is answered as a success with 0 files, not as a failure. The entry
    // leaves out the folder id.
    reply.Add("total-files", newest ? 1 : 0).Open("file-list");
    if (newest != nullptr)
        AddFile(reply, *newest, false);
    reply.Close("file-list");
    return reply.Finish();
}

} // namespace

// The caller passes the session id it holds for the request, and the request has to carry the same
// one. An unknown session, an expired one and a mismatch all get the same session-expired reply.
std::string HandleNetworkRequest(BackupStore& store, int32_t sessionId,
                                 const ProtocolRequest& request)
{
    // Held until the reply is built, since the session and the machines, files and points the
    // handlers reach are used by pointer or reference.
    std::scoped_lock lock(store.Mutex());
    const Session* session = store.FindSession(sessionId);
    if (session == nullptr || session->expired || ParamInt(request, "session-id") != sessionId)
        return ResultOnlyReply(request, kSessionExpired);
    const Call call{store, *session, request};
    switch (request.protocolId) {
    case 213:
        return BackupSet(call, true);
    case 214:
        return BackupSet(call, false);
    case 215:
        return BusTimestamps(call);
    case 216:
        return FileVersions(call); // also 223: one name for both
    case 217:
        return FolderList(call);
    case 218:
        return UploadFolderList(call);
    case 219:
        return UnchangedList(call);
    case 220:
        return MachineList(call);
    case 221:
        return TimestampList(call);
    case 222:
        return FileList(call, request.Has("page-number")); // 224 pages, 222 does not
    case 225:
        return FileSignature(call);
    default:
        return ResultOnlyReply(request, kFailed);
    }
}

} // namespace testserver
