/*
 * Changes and queries the in-memory store state; nothing here locks or touches files. An open
 * upload's block marks and their count move together, and a finished upload leaves the open ones
 * to become a file version of its machine.
 */
#include "tools/testserver/store_state.h"

#include <algorithm>

namespace testserver
{

void Upload::ResetReceived(uint32_t blocks)
{
    received.assign(blocks, false);
    receivedCount = 0;
}

void Upload::MarkReceived(uint32_t index)
{
    // A repeated or out-of-range index changes nothing, so a block sent twice is counted once.
    if (index < received.size() && !received[index]) {
        received[index] = true;
        ++receivedCount;
    }
}

bool Upload::CompletedBy(uint32_t index) const
{
    // With 3 blocks in all and 0 and 2 received, index 1 gives 2 + 1 == 3 and true; index 0 gives
    // false, being there already.
    return index < received.size() && !received[index] && ReceivedCount() + 1 == totalBlocks;
}

std::string PackageName(int32_t uploadId)
{
    return std::to_string(uploadId) + ".pkg";
}

void PutRestorePoint(Machine& machine, const RestorePoint& point)
{
    for (auto& existing : machine.restorePoints) {
        if (existing.backupTime == point.backupTime) {
            // Replaced in place, so the point keeps its position; PutFolderList moves a replaced
            // list to the end.
            existing = point;
            return;
        }
    }
    machine.restorePoints.push_back(point);
}

void PutFolderList(Machine& machine, FolderSnapshot snapshot)
{
    auto& lists = machine.folderLists;
    lists.erase(std::remove_if(
                    lists.begin(), lists.end(),
                    [&](const FolderSnapshot& s) { return s.backupTime == snapshot.backupTime; }),
                lists.end());
    lists.push_back(std::move(snapshot));
}

bool RecordFinishedUpload(StoreState& state, int32_t uploadId)
{
    const auto upload = state.uploads.find(uploadId);
    if (upload == state.uploads.end())
        return false;
    const auto machine = state.machines.find(upload->second.machineGuid);
    if (machine == state.machines.end())
        return false;
    // Both lookups come before the first change, so a false return leaves the state as it was.
    FileVersion version = std::move(upload->second.version);
    version.package = PackageName(uploadId);
    state.usedSpace[machine->second.email] += version.assetSize;
    machine->second.files.push_back(std::move(version));
    state.uploads.erase(upload);
    return true;
}

} // namespace testserver
