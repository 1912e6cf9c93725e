#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tools/testserver/account_config.h"
#include "tools/testserver/background_job.h"
#include "tools/testserver/state_journal.h"
#include "tools/testserver/store_state.h"
#include "tools/testserver/unchanged_list_reader.h"

// Everything the server keeps, in one folder so that a restart loses nothing:
//   state.xml       a snapshot of accounts' used space, sessions, machines, restore points,
//                   folder lists, file versions and open uploads (written by temp file + rename)
//   journal-<n>.log the changes made since that snapshot, one small record each; the snapshot is
//                   written anew in the background once the journal outgrows it, and at Load
//   accounts.conf   the account config (read at start)
//   uploads/<id>.part, uploads/<id>.blocks   blocks of an open upload and the indexes received
//   packages/<id>.pkg   assembled packages
//   unchanged/<machine>-<n>.txt   unchanged-file lists
//   updates/<name>  update packages offered to clients
// All members are used with Mutex() held; each change records itself as it is made.
namespace testserver
{

inline constexpr uint32_t kBlockSize = 40960;

// Blocks of one unchanged-file list, gathered until the last one arrives (not kept on disk).
struct PendingList {
    std::string text;
    int nextIndex = 0;
    int totalBlocks = 0; // as the last block taken gave it
};

// An open upload's block file and notes, kept open from block to block so that a block costs
// one write of its bytes (and one of its note): no opening, closing or file creation under the
// store's lock. A block is written under `mutex` without the store's lock: the mutex is taken
// before the store's lock, never while that is held. The descriptors close once the upload is
// finished or the last user lets go.
struct UploadFiles {
    UploadFiles(std::filesystem::path partPath, std::filesystem::path notesPath, bool noted);
    UploadFiles(const UploadFiles&) = delete;
    UploadFiles& operator=(const UploadFiles&) = delete;
    ~UploadFiles();
    void Close();

    std::mutex mutex;
    const std::filesystem::path partPath;  // uploads/<id>.part
    const std::filesystem::path notesPath; // uploads/<id>.blocks
    int part = -1;
    int notes = -1; // opened for the first block that is noted
    // Set, with `mutex` held, when the upload was finished: its block file is now a package.
    bool closed = false;
    bool noted = false; // a notes file may exist
};

// Orders the protocol's "Y-M-D h:m:s" texts without any time zone: both sides write local
// time, so comparing the six numbers is enough. Nothing for a text that does not hold them.
std::optional<int64_t> TimeKey(std::string_view text);

class BackupStore
{
  public:
    explicit BackupStore(std::filesystem::path folder);
    ~BackupStore();
    BackupStore(const BackupStore&) = delete;
    BackupStore& operator=(const BackupStore&) = delete;

    // Creates the folder layout, reads the account config (accounts.conf in the folder unless
    // another file is named), state.xml and the journal, and writes them as a new snapshot.
    bool Load(std::string* error, const std::string& accountsFile = {});
    // Adds or replaces an account (command-line seeds).
    void PutAccount(AccountConfig account);
    // Writes the whole state as a new snapshot and drops the journal it holds; false when the
    // disk refused. Called without Mutex(): it takes it only while copying the state.
    bool Compact();

    std::mutex& Mutex() { return mutex_; }
    const std::filesystem::path& Folder() const { return folder_; }

    const AccountConfig* FindAccount(std::string_view email) const;
    std::string UserIdOf(std::string_view email);
    uint64_t UsedSpace(std::string_view email) const;
    void AddUsedSpace(std::string_view email, uint64_t bytes);

    Session& NewSession(std::string_view email, std::string_view machineGuid);
    Session* FindSession(int32_t id);
    void EndSession(int32_t id);
    void ExpireAllSessions();

    Machine* FindMachine(std::string_view guid);
    Machine& AddMachine(std::string_view guid, std::string_view email, std::string_view name);
    std::vector<Machine*> MachinesOf(std::string_view email);
    void SetBackupSet(Machine& machine, std::string_view guid, std::string_view name);
    // The version value the machine's next upload gets.
    std::string TakeVersionValue(Machine& machine);
    // Adds the restore point of that backup time unless it exists; `done` marks it complete.
    const RestorePoint& TouchRestorePoint(Machine& machine, std::string_view backupTime,
                                          bool done = false);
    void PutFolderList(Machine& machine, FolderSnapshot snapshot);

    Upload* FindUpload(int32_t id);
    std::vector<Upload*> UploadsOf(std::string_view machineGuid);
    Upload* FindOpenUpload(std::string_view machineGuid, const FileVersion& version);
    Upload& NewUpload(std::string_view machineGuid, FileVersion version, uint32_t totalBlocks);
    // The upload's files, to write a block into.
    std::shared_ptr<UploadFiles> FilesOf(const Upload& upload);
    // Without Mutex(), with the files' mutex held: stores one block at its offset and, when
    // `note` is set, notes its index (the block that completes an upload is not noted:
    // FinishUpload is to follow). The caller then marks the block received under Mutex(), or
    // calls ForgetBlock when the upload is gone by then.
    enum class BlockWrite { Written, Finished, Failed };
    static BlockWrite WriteBlock(UploadFiles& files, uint32_t index, std::string_view bytes,
                                 bool note);
    // The steps above in one, for the store's only user (tests): false on a disk error.
    bool WriteBlock(Upload& upload, uint32_t index, std::string_view bytes);
    // Removes what a block written for an upload dropped meanwhile may have made anew.
    void ForgetBlock(const UploadFiles& files);
    // Moves a complete upload's data to packages/ and records the version. Called with the
    // upload's files' mutex held when it has files (the block that completes it is written).
    bool FinishUpload(Upload& upload);
    void DropUpload(int32_t id);
    // Drops the machine's open uploads that `which` picks.
    void DropUploadsOf(std::string_view machineGuid,
                       const std::function<bool(const Upload&)>& which);

    // The machine's version of that path and version value (the last recorded when two are
    // alike), found through an index kept beside the versions, so a restore's block requests
    // cost the same however many files the machine has.
    const FileVersion* FindVersion(const Machine& machine, std::string_view path,
                                   std::string_view versionValue);
    // The machine's versions of one path in the order they were recorded, through that index.
    std::vector<const FileVersion*> VersionsOf(const Machine& machine, std::string_view path);
    // Bytes of a stored package block (or of an update file), nothing when unreadable.
    std::optional<std::string> ReadPackageBlock(const std::string& package, uint32_t index,
                                                uint64_t* totalSize);
    std::optional<std::string> ReadUpdateBlock(std::string_view name, uint32_t index,
                                               uint64_t* totalSize);

    bool StoreUnchangedList(Machine& machine, std::string_view text);
    // What a restore of the point at that time gets: the versions its run uploaded, and the
    // files its unchanged-file lists name (the named version, else the newest before it).
    // Worked out once per point and kept until the machine's versions or lists change, so a
    // listing asked for page by page costs the same per page however many files it holds; the
    // kept list itself is handed out (valid under the store's lock until the machine changes),
    // not a copy of it per page.
    const std::vector<const FileVersion*>& FilesOfRestorePoint(const Machine& machine,
                                                               int64_t timeKey);
    // How many times a point's files were worked out (not kept) since the start.
    uint64_t RestorePointsWorkedOut() const { return pointsWorkedOut_; }
    // Lists still arriving, by "<machine GUID>|<backup time>".
    std::map<std::string, PendingList>& PendingLists() { return pendingLists_; }

  private:
    std::filesystem::path UploadPath(int32_t id, const char* suffix) const;
    // A stored list as read, kept once read (nothing when it does not read).
    const UnchangedDocument* UnchangedListNamed(const std::string& name);
    struct OpenFile;
    static std::shared_ptr<OpenFile> OpenForReading(const std::filesystem::path& path);
    static std::optional<std::string> ReadBlockOf(const OpenFile& file, uint32_t index,
                                                  uint64_t* totalSize);
    // Applies the snapshot and the journal records that follow it.
    bool ReadSavedState(std::string* error);
    // Appends one change to the journal and wakes the compaction once it outgrows the snapshot.
    void Record(const std::string& text);
    std::string RandomSecret();
    int32_t RandomId();

    std::mutex mutex_;
    std::mutex compactionMutex_; // taken before mutex_, never while it is held
    std::filesystem::path folder_;
    std::vector<AccountConfig> accounts_;
    StoreState state_;
    std::map<std::string, PendingList> pendingLists_;
    std::map<std::string, std::optional<UnchangedDocument>> unchangedRead_; // by file name
    // Packages open for reading, by name, the least recently read closed beyond a few.
    struct OpenPackage {
        std::shared_ptr<OpenFile> file;
        uint64_t lastUse = 0;
    };
    std::mutex packagesMutex_; // guards the two below alone; nothing else is taken under it
    std::map<std::string, OpenPackage> openPackages_;
    uint64_t packageUses_ = 0;
    // Files of open uploads, by upload id; idle ones beyond kOpenUploadFiles are closed.
    std::map<int32_t, std::shared_ptr<UploadFiles>> uploadFiles_;
    // Positions of each path's versions in a machine's versions, which only grow; the first
    // `indexed` of them are in it.
    struct VersionIndex {
        size_t indexed = 0;
        std::unordered_map<std::string, std::vector<size_t>> byPath;
    };
    // The positions of the path's versions (null when none), checked against the versions: an
    // index that no longer matches them is made afresh.
    const std::vector<size_t>* PositionsOf(const Machine& machine, std::string_view path);
    std::map<std::string, VersionIndex, std::less<>> versionIndex_; // by machine GUID
    // The files of each restore point asked for, valid while the machine's versions (where they
    // lie and how many) and its number of unchanged-file lists are as they were.
    struct PointFiles {
        const FileVersion* versions = nullptr;
        size_t versionCount = 0;
        size_t listCount = 0;
        std::map<int64_t, std::vector<const FileVersion*>> byTime;
    };
    std::map<std::string, PointFiles, std::less<>> pointFiles_; // by machine GUID
    uint64_t pointsWorkedOut_ = 0;
    StateJournal journal_;
    uint64_t nextRecord_ = 1;
    uint64_t snapshotBytes_ = 0;
    bool compactionAsked_ = false;
    std::unique_ptr<BackgroundJob> compaction_; // last: stopped before the rest goes
};

} // namespace testserver
