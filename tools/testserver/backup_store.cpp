/*
 * Keeps the store's state in memory and lets a restart rebuild it: changes to state_ are paired
 * with a numbered journal record, and Load applies the snapshot, then the records after it, then
 * settles uploads caught between a file operation and its record. An upload goes from NewUpload
 * through FilesOf and WriteBlock to FinishUpload, which turns its block file into a package, or
 * ends in DropUpload. Lookups of versions and restore points use indexes built on demand and
 * compared with the machine's lists before they are used. Block bytes can be written without the
 * store's lock, because the file objects are shared and carry a mutex of their own.
 */
#include "tools/testserver/backup_store.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string_view>
#include <system_error>
#include <unordered_map>

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tools/testserver/state_codec.h"

namespace testserver
{
namespace
{

namespace fs = std::filesystem;

// Open uploads whose files are kept open while no block is being written to them.
constexpr size_t kOpenUploadFiles = 32;
// Packages kept open for downloads (the client fetches a few files at a time).
constexpr size_t kOpenPackages = 32;

// Returns -1 with errno set on failure. The mode 0600 matters only when the flags hold O_CREAT.
int OpenRetrying(const fs::path& path, int flags)
{
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Continues after a short write from where it stopped. A write of zero bytes counts as failure, so
// the loop cannot spin without progress.
bool WriteAllAt(int fd, std::string_view bytes, off_t offset)
{
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done,
                                   offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// The journal is folded into a new snapshot once it is this large and larger than the snapshot,
// so the bytes written per change stay bounded whatever the state's size.
constexpr uint64_t kMinCompactionBytes = 1u << 20;

// The version value is left out on purpose of the match: an open upload is found again by path,
// signature, time and size, whatever number it was given.
bool SameVersion(const FileVersion& a, const FileVersion& b)
{
    return a.path == b.path && a.signature == b.signature && a.backupTime == b.backupTime &&
           a.assetSize == b.assetSize;
}

// Writes the file under a temporary name with mode 0600 (it holds session secrets), flushes it
// to disk and renames it into place.
bool WriteFileAtomically(const fs::path& target, std::string_view bytes)
{
    const fs::path temp = fs::path(target).concat(".tmp");
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    // The mode given to open applies only to a file it creates; a temporary file left by an
    // interrupted run would keep its old mode without this.
    bool ok = ::fchmod(fd, 0600) == 0;
    size_t done = 0;
    while (ok && done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        done += ok ? static_cast<size_t>(n) : 0;
    }
    // The data has to be on disk before the rename, or a crash could leave the target's name on
    // incomplete contents.
    ok = ok && ::fsync(fd) == 0;
    // The close comes first in the expression so that the descriptor is released even when an
    // earlier step failed.
    ok = ::close(fd) == 0 && ok;
    std::error_code ec;
    if (ok)
        fs::rename(temp, target, ec);
    return ok && !ec;
}

} // namespace

// Packs the six numbers into one integer in mixed radix, most significant first, so that comparing
// keys compares times. The order holds while months stay below 13, days below 32, hours below 24,
// and minutes and seconds below 60. Text after the sixth number is ignored.
std::optional<int64_t> TimeKey(std::string_view text)
{
    int values[6] = {};
    const std::string copy(text);
    if (std::sscanf(copy.c_str(), "%d-%d-%d %d:%d:%d", &values[0], &values[1], &values[2],
                    &values[3], &values[4], &values[5]) != 6)
        return std::nullopt;
    int64_t key = 0;
    const int64_t scale[6] = {13, 32, 24, 60, 60, 1};
    for (int i = 0; i < 6; ++i) {
        if (values[i] < 0)
            return std::nullopt;
        // Each step multiplies by the range of the field being added, which is scale[i - 1]. For
        // "2024-3-5 10:20:30" the key grows 2024, 26315, 842085, 20210050, 1212603020,
        // 72756181230.
        key = key * (i == 0 ? 1 : scale[i - 1]) + values[i];
    }
    return key;
}

BackupStore::BackupStore(fs::path folder) : folder_(std::move(folder)), journal_(folder_) {}

BackupStore::~BackupStore()
{
    // The background job calls Compact on this object, so it must have ended before members go. Do
    // not destroy the store with Mutex() held: a running compaction may be waiting for it.
    if (compaction_)
        compaction_->Stop();
}

// Call this without Mutex() held, since Compact takes it. On false, *error holds the reason and
// the store has no background compaction.
bool BackupStore::Load(std::string* error, const std::string& accountsFile)
{
    std::error_code ec;
    // The empty name stands for the folder itself, which comes first.
    for (const char* sub : {"", "uploads", "packages", "unchanged", "updates"}) {
        fs::create_directories(folder_ / sub, ec);
        if (ec) {
            *error = "cannot create " + (folder_ / sub).string() + ": " + ec.message();
            return false;
        }
    }
    fs::permissions(folder_, fs::perms::owner_all, ec);
    auto accounts = ReadAccountsFile(
        accountsFile.empty() ? (folder_ / "accounts.conf").string() : accountsFile, error);
    if (!accounts)
        return false;
    for (auto& account : *accounts)
        PutAccount(std::move(account));
    if (!ReadSavedState(error))
        return false;

    for (auto it = state_.uploads.begin(); it != state_.uploads.end();) {
        Upload& u = it->second;
        ++it; // the upload may be taken up below
        // Its data reached packages/ but the record of that was never written.
        const fs::path package = folder_ / "packages" / PackageName(u.id);
        // Copied because the upload may be gone once RecordFinishedUpload has run, and the id is
        // still needed to remove its notes.
        const int32_t id = u.id;
        // FinishUpload renames the block file before it writes the record. A missing .part
        // together with a package of exactly the expected size therefore means the upload was
        // complete, and only the bookkeeping is made up for here.
        if (!fs::exists(UploadPath(id, ".part"), ec) &&
            fs::file_size(package, ec) == u.version.assetSize && !ec &&
            RecordFinishedUpload(state_, id)) {
            fs::remove(UploadPath(id, ".blocks"), ec);
            continue;
        }
        std::ifstream blocks(UploadPath(id, ".blocks"));
        uint32_t index = 0;
        // Restores which blocks had arrived from the noted indexes. Without a notes file nothing
        // is marked, and the blocks count as still to come.
        while (blocks >> index) {
            u.MarkReceived(index);
        }
    }
    // Files of uploads the state does not hold (dropped, finished, or lost with a torn record)
    // go now, so a new upload's files never need clearing first.
    for (const auto& entry : fs::directory_iterator(folder_ / "uploads", ec)) {
        const std::string name = entry.path().filename().string();
        int32_t id = 0;
        // Splits a name such as "12.part" into the id 12 and the suffix ".part". A name that does
        // not begin with a number, has another suffix or belongs to no open upload is removed.
        const auto [end, parsed] = std::from_chars(name.data(), name.data() + name.size(), id);
        const std::string_view suffix(end, static_cast<size_t>(name.data() + name.size() - end));
        if (parsed == std::errc() && (suffix == ".part" || suffix == ".blocks") &&
            state_.uploads.count(id) != 0)
            continue;
        fs::remove(entry.path(), ec);
    }
    // What was read, repaired or cut off at a torn record becomes the new starting point.
    if (!Compact()) {
        *error = "cannot write " + (folder_ / "state.xml").string();
        return false;
    }
    // Created only after the first snapshot is written. Until then compaction_ is null, and Record
    // asks for no compaction.
    compaction_ = std::make_unique<BackgroundJob>([this] { Compact(); });
    return true;
}

bool BackupStore::ReadSavedState(std::string* error)
{
    // Number of the last change contained in state_. It stays 0 without a state.xml, so the replay
    // then expects record 1 first.
    uint64_t last = 0;
    std::ifstream in(folder_ / "state.xml", std::ios::binary);
    if (in) {
        const std::string text{std::istreambuf_iterator<char>(in), {}};
        auto state = ReadSnapshot(text, &last);
        if (!state) {
            *error = "state.xml does not parse";
            return false;
        }
        state_ = std::move(*state);
    }
    // What was worked out from the state before does not describe this one.
    versionIndex_.clear();
    pointFiles_.clear();
    // Records the snapshot holds are skipped; a gap or a record that does not apply ends the
    // replay, since what follows it was made on a state that is lost.
    for (const auto& record : journal_.ReadAll()) {
        if (record.number <= last)
            continue;
        // With a snapshot up to 10 and records 9, 10, 11, 12 and 14, the first two are skipped, 11
        // and 12 are applied, and 14 ends the replay. The next record then gets number 13.
        if (record.number != last + 1 || !ApplyRecord(state_, record.text))
            break;
        last = record.number;
    }
    nextRecord_ = last + 1;
    return true;
}

bool BackupStore::Compact()
{
    // One at a time: they share the temporary file.
    std::scoped_lock serial(compactionMutex_);
    std::string document;
    uint64_t first = 0;
    {
        std::scoped_lock lock(mutex_);
        // Cleared before the state is copied, so that changes made during the disk write, or after
        // a failed one, can ask for another compaction.
        compactionAsked_ = false;
        first = nextRecord_;
        // The copy and the new segment are made under one hold of the lock, so no change can fall
        // between them. If nextRecord_ is 51, the snapshot is marked as holding everything up to
        // 50 and the new segment starts at 51.
        document = SnapshotDocument(state_, first - 1);
        // Later records go to a new segment, so the old ones can go once the snapshot is in
        // place; a crash in between leaves both, and the record numbers tell what to skip.
        if (!journal_.StartSegment(first))
            return false;
    }
    // Written without mutex_, so the store stays usable during the disk write. When it fails, the
    // old snapshot and all segments remain, and they still give the full state together.
    if (!WriteFileAtomically(folder_ / "state.xml", document))
        return false;
    StateJournal::RemoveSegmentsBefore(folder_, first);
    std::scoped_lock lock(mutex_);
    snapshotBytes_ = document.size();
    return true;
}

// Needs Mutex() held. Some callers record a change just before they put it into state_; the lock
// keeps a compaction from copying the state between the two steps.
void BackupStore::Record(const std::string& text)
{
    // A change whose record could not be written is saved with the whole state by the next
    // compaction.
    if (!journal_.Append(nextRecord_, text)) {
        compactionAsked_ = compaction_ != nullptr;
        if (compactionAsked_)
            compaction_->Wake();
        return;
    }
    ++nextRecord_;
    // The flag keeps further records from waking the job again until Compact has started and
    // cleared it. With a 5 MiB snapshot the journal may grow to 5 MiB first; with a small one, to
    // 1 MiB.
    if (!compactionAsked_ && compaction_ &&
        journal_.SegmentBytes() > std::max(kMinCompactionBytes, snapshotBytes_)) {
        compactionAsked_ = true;
        compaction_->Wake();
    }
}

// Accounts are matched by exact email, and a later one replaces an earlier one whole. They are not
// journaled, so an account added this way has to be added again after a restart.
void BackupStore::PutAccount(AccountConfig account)
{
    for (auto& existing : accounts_) {
        if (existing.email == account.email) {
            existing = std::move(account);
            return;
        }
    }
    accounts_.push_back(std::move(account));
}

// The pointer leads into a vector, so it may dangle once PutAccount adds an account.
const AccountConfig* BackupStore::FindAccount(std::string_view email) const
{
    for (const auto& account : accounts_) {
        if (account.email == email)
            return &account;
    }
    return nullptr;
}

std::string BackupStore::UserIdOf(std::string_view email)
{
    const std::string key(email);
    auto& uid = state_.userIds[key];
    // An empty id means operator[] has just made the entry. Such a user gets the next number,
    // which is recorded so that the id stays the same after a restart.
    if (uid.empty()) {
        uid = std::to_string(state_.nextUserId++);
        Record(record::User(state_, key));
    }
    return uid;
}

uint64_t BackupStore::UsedSpace(std::string_view email) const
{
    const auto found = state_.usedSpace.find(std::string(email));
    return found == state_.usedSpace.end() ? 0 : found->second;
}

void BackupStore::AddUsedSpace(std::string_view email, uint64_t bytes)
{
    const std::string key(email);
    state_.usedSpace[key] += bytes;
    // Recorded after the addition, because the record is built from state_.
    Record(record::User(state_, key));
}

std::string BackupStore::RandomSecret()
{
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof(bytes)) != 1)
        return {};
    std::string secret;
    for (const unsigned char b : bytes)
        secret += kAlphabet[b % (sizeof(kAlphabet) - 1)];
    return secret;
}

int32_t BackupStore::RandomId()
{
    for (;;) {
        uint32_t value = 0;
        if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof(value)) != 1)
            value = static_cast<uint32_t>(state_.sessions.size() + 1);
        // Clearing the top bit keeps ids non-negative. Zero and ids of existing sessions are
        // refused and drawn again.
        const int32_t id = static_cast<int32_t>(value & 0x7FFFFFFF);
        if (id != 0 && state_.sessions.count(id) == 0)
            return id;
    }
}

Session& BackupStore::NewSession(std::string_view email, std::string_view machineGuid)
{
    Session session;
    session.id = RandomId();
    session.secret = RandomSecret();
    session.email = email;
    session.machineGuid = machineGuid;
    // Recorded before the session is moved into the map, since its fields may be empty afterwards.
    Record(record::NewSession(session));
    return state_.sessions[session.id] = std::move(session);
}

Session* BackupStore::FindSession(int32_t id)
{
    const auto found = state_.sessions.find(id);
    return found == state_.sessions.end() ? nullptr : &found->second;
}

void BackupStore::EndSession(int32_t id)
{
    if (state_.sessions.erase(id) != 0)
        Record(record::SessionEnded(id));
}

// Sessions are marked, not erased, so FindSession still finds them and a caller can tell an
// expired session from an unknown one. One record covers them all.
void BackupStore::ExpireAllSessions()
{
    for (auto& [id, session] : state_.sessions)
        session.expired = true;
    Record(record::SessionsExpired());
}

Machine* BackupStore::FindMachine(std::string_view guid)
{
    const auto found = state_.machines.find(std::string(guid));
    return found == state_.machines.end() ? nullptr : &found->second;
}

Machine& BackupStore::AddMachine(std::string_view guid, std::string_view email,
                                 std::string_view name)
{
    Machine& machine = state_.machines[std::string(guid)];
    machine.guid = guid;
    machine.email = email;
    machine.name = name;
    machine.backupSetGuid = guid; // the client names its backup set after its machine
    Record(record::MachineFields(machine));
    return machine;
}

std::vector<Machine*> BackupStore::MachinesOf(std::string_view email)
{
    std::vector<Machine*> result;
    for (auto& [guid, machine] : state_.machines) {
        if (machine.email == email)
            result.push_back(&machine);
    }
    return result;
}

void BackupStore::SetBackupSet(Machine& machine, std::string_view guid, std::string_view name)
{
    machine.backupSetGuid = guid;
    machine.backupSetName = name;
    Record(record::MachineFields(machine));
}

// Gives out the current number and records the advanced one: with nextVersion at 7 it returns "7"
// and saves 8, so a restart does not give 7 again.
std::string BackupStore::TakeVersionValue(Machine& machine)
{
    const int value = machine.nextVersion++;
    Record(record::MachineFields(machine));
    return std::to_string(value);
}

// Completion goes one way: a later call with `done` false leaves a finished point finished. A
// record is written only when something changed. The reference leads into the machine's list, so
// do not keep it while further points are added.
const RestorePoint& BackupStore::TouchRestorePoint(Machine& machine, std::string_view backupTime,
                                                   bool done)
{
    for (auto& point : machine.restorePoints) {
        if (point.backupTime != backupTime)
            continue;
        if (done && !point.done) {
            point.done = true;
            Record(record::RestorePointOf(machine, point));
        }
        return point;
    }
    RestorePoint point;
    point.backupTime = backupTime;
    // Points are numbered from 1 in the order they are added: with two present, the new one gets
    // 3.
    point.number = static_cast<int>(machine.restorePoints.size()) + 1;
    point.done = done;
    machine.restorePoints.push_back(point);
    Record(record::RestorePointOf(machine, point));
    return machine.restorePoints.back();
}

void BackupStore::PutFolderList(Machine& machine, FolderSnapshot snapshot)
{
    Record(record::FolderListOf(machine, snapshot));
    // The qualification is needed: inside the class the plain name means this member, not the
    // function of the namespace. The record comes first because the snapshot is moved away here.
    testserver::PutFolderList(machine, std::move(snapshot));
}

fs::path BackupStore::UploadPath(int32_t id, const char* suffix) const
{
    return folder_ / "uploads" / (std::to_string(id) + suffix);
}

Upload* BackupStore::FindUpload(int32_t id)
{
    const auto found = state_.uploads.find(id);
    return found == state_.uploads.end() ? nullptr : &found->second;
}

std::vector<Upload*> BackupStore::UploadsOf(std::string_view machineGuid)
{
    std::vector<Upload*> result;
    for (auto& [id, upload] : state_.uploads) {
        if (upload.machineGuid == machineGuid)
            result.push_back(&upload);
    }
    return result;
}

Upload* BackupStore::FindOpenUpload(std::string_view machineGuid, const FileVersion& version)
{
    for (auto& [id, upload] : state_.uploads) {
        if (upload.machineGuid == machineGuid && SameVersion(upload.version, version))
            return &upload;
    }
    return nullptr;
}

Upload& BackupStore::NewUpload(std::string_view machineGuid, FileVersion version,
                               uint32_t totalBlocks)
{
    Upload upload;
    upload.id = state_.nextUploadId++;
    upload.machineGuid = machineGuid;
    upload.version = std::move(version);
    upload.totalBlocks = totalBlocks;
    upload.ResetReceived(totalBlocks);
    // No files of its own yet (Load cleared what the state does not hold), and known to have no
    // notes file: a one-block upload then makes and deletes none.
    uploadFiles_[upload.id] = std::make_shared<UploadFiles>(UploadPath(upload.id, ".part"),
                                                            UploadPath(upload.id, ".blocks"), false);
    // The record carries the advanced counter too, so that a restart does not give this id to
    // another upload.
    Record(record::NewUpload(upload, state_.nextUploadId));
    return state_.uploads[upload.id] = std::move(upload);
}

UploadFiles::UploadFiles(fs::path partPath, fs::path notesPath, bool noted)
    : partPath(std::move(partPath)), notesPath(std::move(notesPath)), noted(noted)
{
}

UploadFiles::~UploadFiles()
{
    Close();
}

// Resetting each descriptor to -1 lets the destructor run after an explicit Close without closing
// a number that may by then belong to another file.
void UploadFiles::Close()
{
    for (int* fd : {&part, &notes}) {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
}

// Needs Mutex() held. Keep the returned pointer for as long as the files are written to: it is
// what marks them as in use and keeps their mutex alive.
std::shared_ptr<UploadFiles> BackupStore::FilesOf(const Upload& upload)
{
    std::shared_ptr<UploadFiles>& files = uploadFiles_[upload.id];
    if (files)
        return files;
    // Read back at the start, or closed while idle: a notes file may exist.
    files = std::make_shared<UploadFiles>(UploadPath(upload.id, ".part"),
                                          UploadPath(upload.id, ".blocks"), true);
    // Idle files of other uploads (a client may leave uploads unfinished) are closed.
    for (auto it = uploadFiles_.begin();
         uploadFiles_.size() > kOpenUploadFiles && it != uploadFiles_.end();) {
        // A use count of 1 means that only the map holds the files, so no write is going on. Files
        // in use are passed over, and the map may exceed its limit until they are let go. Erasing
        // other entries leaves the reference `files` valid.
        if (it->second.use_count() == 1 && it->first != upload.id)
            it = uploadFiles_.erase(it);
        else
            ++it;
    }
    return files;
}

BackupStore::BlockWrite BackupStore::WriteBlock(UploadFiles& files, uint32_t index,
                                                std::string_view bytes, bool note)
{
    // Has to come before the open below: once the block file has become a package, O_CREAT would
    // make a new, stray one under the old name.
    if (files.closed)
        return BlockWrite::Finished;
    if (files.part < 0)
        files.part = OpenRetrying(files.partPath, O_WRONLY | O_CREAT);
    // Blocks may arrive in any order, since each goes to its own offset: index 3 starts at byte
    // 122880.
    if (files.part < 0 || !WriteAllAt(files.part, bytes, static_cast<off_t>(index) * kBlockSize))
        return BlockWrite::Failed;
    // The bytes are written before the note, so a noted index stands for a block whose write has
    // succeeded.
    if (!note)
        return BlockWrite::Written;
    if (files.notes < 0) {
        files.notes = OpenRetrying(files.notesPath, O_WRONLY | O_APPEND | O_CREAT);
        // Set even if the open failed, because this only says that a notes file may exist and
        // should be removed later.
        files.noted = true;
    }
    if (files.notes < 0)
        return BlockWrite::Failed;
    // One line in one append.
    const std::string line = std::to_string(index) + '\n';
    ssize_t n;
    do {
        n = ::write(files.notes, line.data(), line.size());
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(line.size()) ? BlockWrite::Written : BlockWrite::Failed;
}

void BackupStore::ForgetBlock(const UploadFiles& files)
{
    // Upload ids are never given twice, so these names belong to the dropped upload alone.
    std::error_code ec;
    fs::remove(files.partPath, ec);
    fs::remove(files.notesPath, ec);
}

bool BackupStore::WriteBlock(Upload& upload, uint32_t index, std::string_view bytes)
{
    // Asked before the block is marked, while the upload still counts it as missing.
    const bool last = upload.CompletedBy(index);
    const std::shared_ptr<UploadFiles> files = FilesOf(upload);
    std::scoped_lock lock(files->mutex);
    if (WriteBlock(*files, index, bytes, !last) != BlockWrite::Written)
        return false;
    upload.MarkReceived(index);
    return true;
}

// False leaves the upload open: either its machine is unknown, so the version would have no owner,
// or the rename failed. On success the upload is taken out of use, so do not touch `upload` after
// this returns.
bool BackupStore::FinishUpload(Upload& upload)
{
    if (FindMachine(upload.machineGuid) == nullptr)
        return false;
    const int32_t id = upload.id;
    std::error_code ec;
    // The rename precedes the record, the order that Load can repair after a crash in between.
    fs::rename(UploadPath(id, ".part"), folder_ / "packages" / PackageName(id), ec);
    if (ec)
        return false;
    bool noted = true;
    if (const auto files = uploadFiles_.find(id); files != uploadFiles_.end()) {
        // Nothing more goes into what is now a package.
        files->second->closed = true;
        noted = files->second->noted;
        files->second->Close();
        // The map may hold the last reference but one. A caller that holds the files' mutex must
        // have its own shared_ptr, or the mutex would be destroyed while locked.
        uploadFiles_.erase(files);
    }
    RecordFinishedUpload(state_, id);
    Record(record::UploadFinished(id));
    if (noted)
        fs::remove(UploadPath(id, ".blocks"), ec);
    return true;
}

void BackupStore::DropUpload(int32_t id)
{
    // A block being written goes into the removed file; the upload is gone when it is marked.
    uploadFiles_.erase(id);
    std::error_code ec;
    fs::remove(UploadPath(id, ".part"), ec);
    fs::remove(UploadPath(id, ".blocks"), ec);
    // An unknown id adds nothing to the journal.
    if (state_.uploads.erase(id) != 0)
        Record(record::UploadDropped(id));
}

void BackupStore::DropUploadsOf(std::string_view machineGuid,
                                const std::function<bool(const Upload&)>& which)
{
    // Ids are gathered first, so `which` has judged all of the machine's uploads before the first
    // one is dropped.
    std::vector<int32_t> doomed;
    for (const Upload* upload : UploadsOf(machineGuid)) {
        if (which(*upload))
            doomed.push_back(upload->id);
    }
    for (const int32_t id : doomed)
        DropUpload(id);
}

struct BackupStore::OpenFile {
    int fd = -1;
    uint64_t size = 0; // when it was opened
    OpenFile() = default;
    // Copying is ruled out because two owners would close the same descriptor twice.
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    ~OpenFile()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

std::shared_ptr<BackupStore::OpenFile> BackupStore::OpenForReading(const fs::path& path)
{
    auto file = std::make_shared<OpenFile>();
    file->fd = OpenRetrying(path, O_RDONLY);
    struct stat info {
    };
    // Directories and other special files are refused. On every failure the OpenFile closes what
    // it had opened.
    if (file->fd < 0 || ::fstat(file->fd, &info) != 0 || !S_ISREG(info.st_mode))
        return nullptr;
    file->size = static_cast<uint64_t>(info.st_size);
    return file;
}

// Reads at an explicit offset and leaves the descriptor's position alone, so several threads can
// share one OpenFile. *totalSize is set even when the block lies past the end.
std::optional<std::string> BackupStore::ReadBlockOf(const OpenFile& file, uint32_t index,
                                                    uint64_t* totalSize)
{
    *totalSize = file.size;
    const uint64_t offset = uint64_t{index} * kBlockSize;
    if (offset >= file.size)
        return std::nullopt;
    // The last block is shorter: in a file of 100000 bytes, index 2 starts at 81920 and gives
    // 18080 bytes, while index 3 starts at 122880 and gives nothing. An empty file has no block at
    // all.
    std::string bytes(static_cast<size_t>(std::min<uint64_t>(kBlockSize, file.size - offset)), '\0');
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pread(file.fd, bytes.data() + done, bytes.size() - done,
                                  static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        // An end of file here means the file has shrunk since it was opened; nothing is returned
        // rather than a partly filled block.
        if (n <= 0)
            return std::nullopt;
        done += static_cast<size_t>(n);
    }
    return bytes;
}

// The pointer leads into the index, so use it before the machine's versions change or the index is
// made again.
const std::vector<size_t>* BackupStore::PositionsOf(const Machine& machine, std::string_view path)
{
    VersionIndex& index = versionIndex_[machine.guid];
    const std::vector<FileVersion>& files = machine.files;
    const std::string key(path);
    // A second pass starts afresh: the versions were not those the index was made from.
    for (int pass = 0; pass < 2; ++pass) {
        if (pass == 1 || files.size() < index.indexed)
            index = VersionIndex{};
        // Only versions added since the last call are indexed: with 100 indexed and 103 present,
        // just positions 100 to 102 are added.
        for (; index.indexed < files.size(); ++index.indexed)
            index.byPath[files[index.indexed].path].push_back(index.indexed);
        const auto found = index.byPath.find(key);
        if (found == index.byPath.end())
            return nullptr;
        const std::vector<size_t>& positions = found->second;
        // Each position must still lead to a version of this path. If one does not, the second
        // pass rebuilds the index from all versions.
        if (std::all_of(positions.begin(), positions.end(),
                        [&](size_t at) { return at < files.size() && files[at].path == path; }))
            return &positions;
    }
    return nullptr;
}

const FileVersion* BackupStore::FindVersion(const Machine& machine, std::string_view path,
                                            std::string_view versionValue)
{
    const std::vector<size_t>* positions = PositionsOf(machine, path);
    if (positions == nullptr)
        return nullptr;
    // Searched from the newest position back, which makes the last recorded of equal version
    // values win.
    for (auto at = positions->rbegin(); at != positions->rend(); ++at) {
        if (machine.files[*at].versionValue == versionValue)
            return &machine.files[*at];
    }
    return nullptr;
}

// The pointers lead into machine.files and hold only until that list changes.
std::vector<const FileVersion*> BackupStore::VersionsOf(const Machine& machine,
                                                        std::string_view path)
{
    std::vector<const FileVersion*> versions;
    if (const std::vector<size_t>* positions = PositionsOf(machine, path)) {
        for (const size_t at : *positions)
            versions.push_back(&machine.files[at]);
    }
    return versions;
}

std::optional<std::string> BackupStore::ReadPackageBlock(const std::string& package, uint32_t index,
                                                         uint64_t* totalSize)
{
    // A package never changes once made, so it stays open for the download's next blocks.
    std::shared_ptr<OpenFile> file;
    {
        std::scoped_lock lock(packagesMutex_);
        if (const auto found = openPackages_.find(package); found != openPackages_.end()) {
            // A running count serves as the clock for finding the least recently used package.
            found->second.lastUse = ++packageUses_;
            file = found->second.file;
        }
    }
    if (!file) {
        // Opened and read outside packagesMutex_, so a slow disk does not hold up other downloads.
        // Two threads may open the same package at once; the later entry replaces the earlier,
        // whose reader keeps its file through its own pointer.
        file = OpenForReading(folder_ / "packages" / package);
        if (!file)
            return std::nullopt;
        std::scoped_lock lock(packagesMutex_);
        openPackages_[package] = {file, ++packageUses_};
        if (openPackages_.size() > kOpenPackages) {
            // The entry just stored has the highest count and so is not the one chosen. A package
            // still being read stays open until its reader lets go.
            auto oldest = openPackages_.begin();
            for (auto it = openPackages_.begin(); it != openPackages_.end(); ++it) {
                if (it->second.lastUse < oldest->second.lastUse)
                    oldest = it;
            }
            openPackages_.erase(oldest);
        }
    }
    return ReadBlockOf(*file, index, totalSize);
}

std::optional<std::string> BackupStore::ReadUpdateBlock(std::string_view name, uint32_t index,
                                                        uint64_t* totalSize)
{
    // Only a plain file name: the name comes from a URL.
    if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..")
        return std::nullopt;
    // Opened anew for each block, unlike a package, so a replaced update file is seen at the next
    // request.
    const std::shared_ptr<OpenFile> file = OpenForReading(folder_ / "updates" / std::string(name));
    if (!file)
        return std::nullopt;
    return ReadBlockOf(*file, index, totalSize);
}

bool BackupStore::StoreUnchangedList(Machine& machine, std::string_view text)
{
    // The GUID comes from a client: letters, digits and '-' stay, every other byte becomes
    // '_' and two hex digits, so the name is safe and two GUIDs never share one.
    std::string safe;
    for (const char c : machine.guid) {
        // The character test takes only values of unsigned char, and a plain char may be negative.
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) || c == '-') {
            safe += c;
            continue;
        }
        static constexpr char kHex[] = "0123456789ABCDEF";
        // An underscore in the GUID is itself escaped, as "_5F", which keeps names distinct.
        // "{A-1}" becomes "_7BA-1_7D", and its first list is "_7BA-1_7D-1.txt".
        safe += '_';
        safe += kHex[byte >> 4];
        safe += kHex[byte & 0xF];
    }
    const std::string name =
        safe + "-" + std::to_string(machine.unchangedLists.size() + 1) + ".txt";
    std::ofstream out(folder_ / "unchanged" / name, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!out)
        return false;
    machine.unchangedLists.push_back(name);
    Record(record::UnchangedListOf(machine, name));
    // Kept as read at once, so the next restore listing need not open the file.
    unchangedRead_[name] = ReadUnchangedList(text);
    return true;
}

const UnchangedDocument* BackupStore::UnchangedListNamed(const std::string& name)
{
    auto found = unchangedRead_.find(name);
    if (found == unchangedRead_.end()) {
        std::ifstream in(folder_ / "unchanged" / name, std::ios::binary);
        const std::string text{std::istreambuf_iterator<char>(in), {}};
        // A list that does not read is kept as an empty optional, so it is not read again on each
        // request.
        found = unchangedRead_.emplace(name, ReadUnchangedList(text)).first;
    }
    return found->second ? &*found->second : nullptr;
}

const std::vector<const FileVersion*>& BackupStore::FilesOfRestorePoint(const Machine& machine,
                                                                        int64_t timeKey)
{
    PointFiles& known = pointFiles_[machine.guid];
    // The address catches a list that was moved, the counts catch additions. Any difference
    // discards all points kept for this machine, since their pointers may no longer be valid.
    if (known.versions != machine.files.data() || known.versionCount != machine.files.size() ||
        known.listCount != machine.unchangedLists.size()) {
        known = PointFiles{};
        known.versions = machine.files.data();
        known.versionCount = machine.files.size();
        known.listCount = machine.unchangedLists.size();
    }
    const auto found = known.byTime.find(timeKey);
    if (found != known.byTime.end())
        return found->second;
    ++pointsWorkedOut_;
    // Keyed by views of the kept versions' and lists' own paths: no path copied per file.
    std::map<std::string_view, const FileVersion*> files; // by path, in the listing's order
    std::unordered_map<std::string_view, std::vector<const FileVersion*>> before; // older ones
    for (const auto& version : machine.files) {
        const auto key = TimeKey(version.backupTime);
        if (!key || *key > timeKey)
            continue;
        // A later version of the same path and time overwrites the earlier one. Versions newer
        // than the point, or with an unreadable time, were skipped above.
        if (*key == timeKey)
            files[version.path] = &version;
        else
            before[version.path].push_back(&version);
    }
    for (const std::string& name : machine.unchangedLists) {
        const UnchangedDocument* list = UnchangedListNamed(name);
        // A list whose time does not parse gives an empty optional, which differs from every key
        // and is skipped too.
        if (list == nullptr || TimeKey(list->backupTime) != timeKey)
            continue;
        for (const UnchangedEntry& entry : list->files) {
            const auto versions = before.find(entry.path);
            // A version uploaded at this very time takes precedence over the list, and an entry
            // without an older version is left out.
            if (files.count(entry.path) != 0 || versions == before.end())
                continue;
            // With versions 3 and 5 on record, an entry naming 3 gets 3, and one naming 4 gets
            // whichever of the two has the later backup time; on equal times the one recorded last
            // wins.
            const FileVersion* chosen = nullptr;
            for (const FileVersion* version : versions->second) {
                if (version->versionValue == entry.versionValue) {
                    chosen = version;
                    break;
                }
                if (chosen == nullptr ||
                    *TimeKey(chosen->backupTime) <= *TimeKey(version->backupTime))
                    chosen = version;
            }
            files[entry.path] = chosen;
        }
    }
    std::vector<const FileVersion*> result;
    result.reserve(files.size());
    for (const auto& [path, version] : files)
        result.push_back(version);
    return known.byTime[timeKey] = std::move(result);
}

} // namespace testserver
