#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/testserver/account_config.h"
#include "tools/testserver/request_parser.h"

// Everything the server keeps, in one folder so that a restart loses nothing:
//   state.xml       accounts' used space, sessions, machines, restore points, folder lists,
//                   file versions and open uploads (rewritten whole, by temp file + rename)
//   accounts.conf   the account config (read at start)
//   uploads/<id>.part, uploads/<id>.blocks   blocks of an open upload and the indexes received
//   packages/<id>.pkg   assembled packages
//   unchanged/<machine>-<n>.txt   unchanged-file lists
//   updates/<name>  update packages offered to clients
// All members are used with Mutex() held.
namespace testserver
{

inline constexpr uint32_t kBlockSize = 40960;

struct Session {
    int32_t id = 0;
    std::string secret;
    std::string email;
    std::string machineGuid;
    bool expired = false;
};

struct RestorePoint {
    std::string backupTime;
    int number = 0;
    bool done = false; // BackingUpDone seen
};

struct FolderSnapshot {
    std::string backupTime;
    std::vector<RequestFolder> folders;
};

struct FileVersion {
    std::string path;
    std::string versionValue;
    std::string folderId;
    std::string signature;
    std::string zipPassword;
    std::string lastModifyTime;
    std::string backupTime;
    uint64_t backupFileSize = 0;
    uint64_t assetSize = 0;
    std::string package; // file name under packages/
};

struct Upload {
    int32_t id = 0;
    std::string machineGuid;
    FileVersion version; // what the finished upload becomes
    uint32_t totalBlocks = 0;
    std::vector<bool> received;
    uint32_t ReceivedCount() const;
};

// Blocks of one unchanged-file list, gathered until the last one arrives (not kept on disk).
struct PendingList {
    std::string text;
    int nextIndex = 0;
};

struct Machine {
    std::string guid;
    std::string email;
    std::string name;
    std::string backupSetGuid;
    std::string backupSetName;
    int nextVersion = 1;
    std::vector<RestorePoint> restorePoints;
    std::vector<FolderSnapshot> folderLists;
    std::vector<FileVersion> files;
    std::vector<std::string> unchangedLists; // file names under unchanged/
};

// Orders the protocol's "Y-M-D h:m:s" texts without any time zone: both sides write local
// time, so comparing the six numbers is enough. Nothing for a text that does not hold them.
std::optional<int64_t> TimeKey(std::string_view text);

class BackupStore
{
  public:
    explicit BackupStore(std::filesystem::path folder);

    // Creates the folder layout, reads the account config (accounts.conf in the folder unless
    // another file is named) and state.xml.
    bool Load(std::string* error, const std::string& accountsFile = {});
    // Adds or replaces an account (command-line seeds).
    void PutAccount(AccountConfig account);
    // Writes state.xml; false when the disk refused.
    bool Save();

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
    RestorePoint& TouchRestorePoint(Machine& machine, std::string_view backupTime);

    Upload* FindUpload(int32_t id);
    std::vector<Upload*> UploadsOf(std::string_view machineGuid);
    Upload* FindOpenUpload(std::string_view machineGuid, const FileVersion& version);
    Upload& NewUpload(std::string_view machineGuid, FileVersion version, uint32_t totalBlocks);
    // Stores one block at its offset and remembers it; false on a disk error.
    bool WriteBlock(Upload& upload, uint32_t index, std::string_view bytes);
    // Moves a complete upload's data to packages/ and records the version.
    bool FinishUpload(Upload& upload);
    void DropUpload(int32_t id);

    // Bytes of a stored package block (or of an update file), nothing when unreadable.
    std::optional<std::string> ReadPackageBlock(const std::string& package, uint32_t index,
                                                uint64_t* totalSize);
    std::optional<std::string> ReadUpdateBlock(std::string_view name, uint32_t index,
                                               uint64_t* totalSize);

    bool StoreUnchangedList(Machine& machine, std::string_view text);
    // Lists still arriving, by "<machine GUID>|<backup time>".
    std::map<std::string, PendingList>& PendingLists() { return pendingLists_; }

  private:
    std::filesystem::path UploadPath(int32_t id, const char* suffix) const;
    static std::string PackageName(int32_t id);
    // Adds the version of an upload whose data is in packages/; false without its machine.
    bool RecordFinished(const Upload& upload);
    std::optional<std::string> ReadBlockOf(const std::filesystem::path& path, uint32_t index,
                                           uint64_t* totalSize);
    std::string RandomSecret();
    int32_t RandomId();

    std::mutex mutex_;
    std::filesystem::path folder_;
    std::vector<AccountConfig> accounts_;
    std::map<std::string, std::string> userIds_; // email -> uid
    std::map<std::string, uint64_t> usedSpace_;  // email -> bytes
    std::map<int32_t, Session> sessions_;
    std::map<std::string, Machine> machines_; // guid -> machine
    std::map<int32_t, Upload> uploads_;
    std::map<std::string, PendingList> pendingLists_;
    int32_t nextUserId_ = 1001;
    int32_t nextUploadId_ = 1;
};

} // namespace testserver
