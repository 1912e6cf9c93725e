#include <cctype>
#include <cstdlib>

#include <libdeflate.h>

#include "tools/testserver/payload_cipher.h"
#include "tools/testserver/protocol_handlers.h"
#include "tools/testserver/reply_builder.h"
#include "tools/testserver/text_fields.h"

namespace testserver
{
namespace
{

constexpr int kComputerDeleted = 9;

// Block results of an upload.
constexpr int kBlockStored = 1;
constexpr int kLastBlockStored = 2;
constexpr int kNoSpace = 3;
constexpr int kStartAgain = 10;
constexpr int kBadCrc = 11;

struct Call {
    BackupStore& store;
    const Session& session;
    const ProtocolRequest& request;
    std::string_view data;
    uint32_t dataCrc; // CRC-32 of data, worked out before the store's lock was taken
    const TransferOptions& options;

    Machine* OwnMachine() const
    {
        Machine* machine = store.FindMachine(request.Get("machine-guid"));
        if (machine == nullptr || machine->email != session.email)
            return nullptr;
        return machine;
    }
    TransferBody Result(int code) const { return {ResultOnlyReply(request, code), {}}; }
};

uint32_t BlockCount(uint64_t size)
{
    return static_cast<uint32_t>((size + kBlockSize - 1) / kBlockSize);
}

uint64_t BlockSizeOf(uint64_t total, uint32_t index)
{
    const uint64_t offset = uint64_t{index} * kBlockSize;
    return offset >= total ? 0 : std::min<uint64_t>(kBlockSize, total - offset);
}

std::optional<uint32_t> ReadCrc(const std::string& text)
{
    if (text.size() != 8)
        return std::nullopt;
    uint32_t value = 0;
    for (const char c : text) {
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return std::nullopt;
        value = value * 16 + static_cast<uint32_t>(std::isdigit(static_cast<unsigned char>(c))
                                                       ? c - '0'
                                                       : std::tolower(c) - 'a' + 10);
    }
    return value;
}

TransferBody CreateUpload(const Call& call)
{
    Machine* machine = call.OwnMachine();
    if (machine == nullptr)
        return call.Result(kComputerDeleted);
    const ProtocolRequest& r = call.request;
    FileVersion version;
    version.path = r.Get("filefullpath");
    version.folderId = r.Get("folder-id");
    version.signature = r.Get("signature");
    version.zipPassword = r.Get("zip-passwd");
    version.lastModifyTime = r.Get("lastmodifytime");
    version.backupTime = r.Get("backuptime");
    version.backupFileSize = static_cast<uint64_t>(ParamInt(r, "backupfilesize"));
    // The client writes the size as an unsigned 32-bit number; a sign or more digits would
    // also make the quota sum wrap.
    const auto assetSize = ReadDecimal(r.Get("assetsize"), 10);
    version.assetSize = assetSize && *assetSize <= UINT32_MAX ? *assetSize : 0;
    const int64_t totalBlocks = ParamInt(r, "totalblocks");
    // A request that does not describe a package gets no upload id: the client's reader then
    // fails the request instead of sending blocks into nothing.
    if (version.path.empty() || !TimeKey(version.backupTime) || version.assetSize == 0 ||
        ParamInt(r, "blocksize") != kBlockSize || totalBlocks != BlockCount(version.assetSize))
        return call.Result(0);
    const AccountConfig* account = call.store.FindAccount(call.session.email);
    Upload* upload = call.store.FindOpenUpload(machine->guid, version);
    if (upload == nullptr) {
        if (account == nullptr ||
            call.store.UsedSpace(call.session.email) + version.assetSize > account->quota)
            return call.Result(2); // no space
        version.versionValue = call.store.TakeVersionValue(*machine);
        upload = &call.store.NewUpload(machine->guid, version, static_cast<uint32_t>(totalBlocks));
    }
    call.store.TouchRestorePoint(*machine, version.backupTime);
    ReplyBuilder reply(r.protocolName);
    reply.Add("action-result", 1)
        .Add("clientupload-id", upload->id)
        .Add("version-value", upload->version.versionValue);
    return {reply.Finish(), {}};
}

// A checked upload block, written after the store's lock is let go: blocks of different
// uploads are written side by side, and requests of every other kind do not wait for disks.
struct BlockToWrite {
    std::shared_ptr<UploadFiles> files;
    int32_t uploadId = 0;
    uint32_t index = 0;
    bool note = false;
};

std::optional<TransferBody> CheckUploadBlock(const Call& call, BlockToWrite& block)
{
    const ProtocolRequest& r = call.request;
    Machine* machine = call.OwnMachine();
    if (machine == nullptr)
        return call.Result(kComputerDeleted);
    Upload* upload = call.store.FindUpload(static_cast<int32_t>(ParamInt(r, "clientupload-id")));
    if (upload == nullptr || upload->machineGuid != machine->guid)
        return call.Result(kStartAgain);
    const int64_t index = ParamInt(r, "blockindex");
    if (index < 0 || index >= upload->totalBlocks ||
        ParamInt(r, "totalblocks") != upload->totalBlocks ||
        static_cast<uint64_t>(ParamInt(r, "assetsize")) != upload->version.assetSize ||
        ParamInt(r, "start-offset") != index * kBlockSize)
        return call.Result(kStartAgain);
    const uint64_t expected = BlockSizeOf(upload->version.assetSize, static_cast<uint32_t>(index));
    if (ParamInt(r, "blocksize") != static_cast<int64_t>(expected) || call.data.size() != expected)
        return call.Result(kStartAgain);
    const auto crc = ReadCrc(r.Get("blockCRC"));
    if (!crc || *crc != call.dataCrc)
        return call.Result(kBadCrc);
    block.uploadId = upload->id;
    block.index = static_cast<uint32_t>(index);
    // The block that completes the upload is not noted: FinishUpload follows at once and drops
    // the notes (a restart before it finds the block missing, and the client sends it again).
    block.note = !upload->CompletedBy(block.index);
    block.files = call.store.FilesOf(*upload);
    return std::nullopt;
}

// With the block written: marks it received and finishes the upload when it was the last.
TransferBody StoreUploadBlock(const Call& call, const BlockToWrite& block,
                              BackupStore::BlockWrite written)
{
    const ProtocolRequest& r = call.request;
    Machine* machine = call.OwnMachine();
    if (machine == nullptr)
        return call.Result(kComputerDeleted);
    // Dropped or finished meanwhile: the block went nowhere that counts.
    Upload* upload = call.store.FindUpload(block.uploadId);
    if (upload == nullptr) {
        if (written != BackupStore::BlockWrite::Finished)
            call.store.ForgetBlock(*block.files);
        return call.Result(kStartAgain);
    }
    if (upload->machineGuid != machine->guid || written == BackupStore::BlockWrite::Finished)
        return call.Result(kStartAgain);
    if (written != BackupStore::BlockWrite::Written)
        return call.Result(0);
    upload->MarkReceived(block.index);
    if (upload->ReceivedCount() < upload->totalBlocks)
        return call.Result(kBlockStored);

    const AccountConfig* account = call.store.FindAccount(call.session.email);
    const uint64_t quota = account ? account->quota : 0;
    const uint64_t assetSize = upload->version.assetSize;
    if (call.store.UsedSpace(call.session.email) + assetSize > quota) {
        call.store.DropUpload(upload->id);
        return call.Result(kNoSpace);
    }
    const std::string versionValue = upload->version.versionValue;
    if (!call.store.FinishUpload(*upload))
        return call.Result(0);
    ReplyBuilder reply(r.protocolName);
    reply.Add("blockresult", kLastBlockStored)
        .Add("remain-space", quota - std::min(quota, call.store.UsedSpace(call.session.email)))
        .Add("version-value", versionValue)
        .Add("profile", ProfileOf(call.store, call.session.email));
    return {reply.Finish(), {}};
}

// BackingUpDone and BackingCancel: the run's restore point is complete or stays unfinished;
// a cancelled run's unfinished uploads will never be taken up again.
TransferBody EndOfRun(const Call& call, bool done)
{
    Machine* machine = call.OwnMachine();
    if (machine == nullptr)
        return call.Result(kComputerDeleted);
    const std::string backupTime = call.request.Get("backuptime");
    const auto run = TimeKey(backupTime);
    if (!run)
        return call.Result(0);
    call.store.TouchRestorePoint(*machine, backupTime, done);
    if (!done) {
        call.store.DropUploadsOf(machine->guid, [&](const Upload& upload) {
            return TimeKey(upload.version.backupTime) == run;
        });
    }
    ReplyBuilder reply(call.request.protocolName);
    reply.Add("action-result", 1).Add("profile", ProfileOf(call.store, call.session.email));
    return {reply.Finish(), {}};
}

const FileVersion* VersionAt(const Machine& machine, const std::string& path,
                             std::optional<int64_t> timeKey)
{
    const FileVersion* best = nullptr;
    for (const auto& version : machine.files) {
        const auto key = TimeKey(version.backupTime);
        if (version.path != path || !key || (timeKey && *key > *timeKey))
            continue;
        if (best == nullptr || *TimeKey(best->backupTime) <= *key)
            best = &version;
    }
    return best;
}

TransferBody QueryPhysicalSize(const Call& call)
{
    const Machine* machine = call.OwnMachine();
    if (machine == nullptr)
        return call.Result(kComputerDeleted);
    const FileVersion* version = VersionAt(*machine, call.request.Get("filefullpath"),
                                           TimeKey(call.request.Get("backuptime")));
    if (version == nullptr)
        return call.Result(0);
    ReplyBuilder reply(call.request.protocolName);
    reply.Add("action-result", 1).Add("assetsize", version->assetSize);
    return {reply.Finish(), {}};
}

TransferBody UploadOverStatus(const Call& call)
{
    const Machine* machine = call.OwnMachine();
    if (machine == nullptr)
        return call.Result(kComputerDeleted);
    const std::string path = call.request.Get("filefullpath");
    const std::string value = call.request.Get("version-value");
    int status = 0;
    int progress = 0;
    for (const auto& version : machine->files) {
        if (version.path == path && version.versionValue == value) {
            status = 1;
            progress = 100;
        }
    }
    for (const Upload* upload : call.store.UploadsOf(machine->guid)) {
        if (status == 0 && upload->version.path == path && upload->version.versionValue == value &&
            upload->totalBlocks > 0)
            progress = static_cast<int>(upload->ReceivedCount() * 100 / upload->totalBlocks);
    }
    ReplyBuilder reply(call.request.protocolName);
    reply.Add("action-result", 1)
        .Add("status", status)
        .Add("move-result", status)
        .Add("progress", progress);
    return {reply.Finish(), {}};
}

TransferBody DeleteFile(const Call& call)
{
    const Machine* machine = call.OwnMachine();
    if (machine == nullptr)
        return call.Result(kComputerDeleted);
    const std::string path = call.request.Get("filefullpath");
    const std::string value = call.request.Get("version-value");
    // Drops what an unfinished upload of the file left; finished versions stay.
    call.store.DropUploadsOf(machine->guid, [&](const Upload& upload) {
        return upload.version.path == path &&
               (value.empty() || upload.version.versionValue == value);
    });
    return call.Result(1);
}

TransferBody BlockReply(const ProtocolRequest& request, const TransferOptions& options,
                        const std::optional<std::string>& bytes)
{
    ReplyBuilder reply(request.protocolName);
    if (!bytes) {
        reply.Add("blockresult", 0);
        return {reply.Finish(), {}};
    }
    reply.Add("blockresult", 1);
    if (options.blocksInDataPart) {
        reply.Add("blockpayload", "");
        return {std::move(reply).Finish(), *bytes};
    }
    reply.AddBase64("blockpayload", *bytes);
    return {std::move(reply).Finish(), {}};
}

// The package and block a download asks for, found under the store's lock; the block itself
// is read after it, so downloads running side by side do not wait on each other's disk reads.
struct BlockToRead {
    std::string package;
    uint32_t index = 0;
};

std::optional<TransferBody> FindDownloadBlock(const Call& call, BlockToRead& block)
{
    const Machine* machine = call.OwnMachine();
    if (machine == nullptr)
        return call.Result(kComputerDeleted);
    const int64_t index = ParamInt(call.request, "blockindex");
    const FileVersion* found = call.store.FindVersion(*machine, call.request.Get("filefullpath"),
                                                      call.request.Get("version-value"));
    if (found == nullptr || index < 0 || index > UINT32_MAX)
        return BlockReply(call.request, call.options, std::nullopt);
    block.package = found->package;
    block.index = static_cast<uint32_t>(index);
    return std::nullopt;
}

TransferBody DownloadUpdate(const Call& call)
{
    const AccountConfig* account = call.store.FindAccount(call.session.email);
    const std::string url = call.request.Get("filefullpath");
    const int64_t index = ParamInt(call.request, "blockindex");
    if (account == nullptr || account->update.url.empty() || url != account->update.url ||
        index < 0 || index > UINT32_MAX)
        return BlockReply(call.request, call.options, std::nullopt);
    const std::string name = url.substr(url.rfind('/') + 1);
    uint64_t total = 0;
    return BlockReply(call.request, call.options,
                      call.store.ReadUpdateBlock(name, static_cast<uint32_t>(index), &total));
}

} // namespace

TransferBody HandleTransferRequest(BackupStore& store, int32_t sessionId,
                                   const ProtocolRequest& request, std::string_view data,
                                   const TransferOptions& options)
{
    BlockToRead toRead;
    BlockToWrite toWrite;
    // Every upload's blocks pass the one lock below: their CRC is not worked out under it.
    const uint32_t dataCrc =
        request.protocolId == 205
            ? libdeflate_crc32(0, data.data(), data.size())
            : 0;
    // Runs `answer` with the request's session under the store's lock; the expired answer when
    // the session is unknown, ended or expired.
    auto underLock = [&](auto answer) -> TransferBody {
        std::scoped_lock lock(store.Mutex());
        const Session* session = store.FindSession(sessionId);
        if (session == nullptr || session->expired || ParamInt(request, "session-id") != sessionId)
            return {ResultOnlyReply(request, kSessionExpired), {}};
        return answer(Call{store, *session, request, data, dataCrc, options});
    };
    bool answered = true;
    TransferBody reply = underLock([&](const Call& call) -> TransferBody {
        switch (request.protocolId) {
        case 204:
            return CreateUpload(call);
        case 205:
            if (std::optional<TransferBody> refused = CheckUploadBlock(call, toWrite))
                return std::move(*refused);
            break;
        case 206:
            return EndOfRun(call, true);
        case 207:
            return QueryPhysicalSize(call);
        case 208:
            return EndOfRun(call, false);
        case 209:
            return UploadOverStatus(call);
        case 210:
            return DeleteFile(call);
        case 211:
            if (std::optional<TransferBody> found = FindDownloadBlock(call, toRead))
                return std::move(*found);
            break;
        case 212:
            return DownloadUpdate(call);
        default:
            return call.Result(0);
        }
        answered = false;
        return {};
    });
    if (answered)
        return reply;
    if (request.protocolId == 205) {
        // One block of an upload at a time, its lock taken before the store's: the block that
        // completes the upload is written, marked and the package made before another block
        // of it can be written.
        std::scoped_lock uploadLock(toWrite.files->mutex);
        const BackupStore::BlockWrite written =
            BackupStore::WriteBlock(*toWrite.files, toWrite.index, data, toWrite.note);
        return underLock(
            [&](const Call& call) { return StoreUploadBlock(call, toWrite, written); });
    }
    // Stored packages never change, so their blocks are read without the lock.
    uint64_t total = 0;
    return BlockReply(request, options,
                      store.ReadPackageBlock(toRead.package, toRead.index, &total));
}

} // namespace testserver
