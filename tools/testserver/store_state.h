#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tools/testserver/request_parser.h"

// What the server keeps about accounts, sessions, machines and uploads, as plain data. Live
// requests and the replay of saved changes both change it through the functions below, so the
// two cannot drift apart.
namespace testserver
{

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
    // Kept in uploads/<id>.blocks, not in the saved state. Changed only through ResetReceived
    // and MarkReceived, which keep the count: a large upload asks for it at every block.
    std::vector<bool> received;
    void ResetReceived(uint32_t blocks);
    void MarkReceived(uint32_t index);
    uint32_t ReceivedCount() const { return receivedCount; }
    // True when that block is the only one still missing.
    bool CompletedBy(uint32_t index) const;

  private:
    uint32_t receivedCount = 0;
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

struct StoreState {
    std::map<std::string, std::string> userIds; // email -> uid
    std::map<std::string, uint64_t> usedSpace;  // email -> bytes
    std::map<int32_t, Session> sessions;
    std::map<std::string, Machine> machines; // guid -> machine
    std::map<int32_t, Upload> uploads;       // open uploads
    int32_t nextUserId = 1001;
    int32_t nextUploadId = 1;
};

std::string PackageName(int32_t uploadId);

// Adds the point, or replaces the one with the same backup time.
void PutRestorePoint(Machine& machine, const RestorePoint& point);
// The folder list of a backup time replaces an earlier one of the same time.
void PutFolderList(Machine& machine, FolderSnapshot snapshot);
// Turns an open upload whose data is in packages/ into a version of its machine and counts its
// size; false without the upload or its machine.
bool RecordFinishedUpload(StoreState& state, int32_t uploadId);

} // namespace testserver
