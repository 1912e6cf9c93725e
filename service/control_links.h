#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "service/progress_snapshot.h"

// The control interface's way to the managers that the host links in as they are built (the
// backup run, the restore, the update download, the schedule, the network proxy). A link left
// empty makes its slot answer E_FAIL: nothing pretends to be a missing manager.
struct ControlLinks {
    // The state words that StatusChanged reports, each read under its owner's lock.
    std::function<uint32_t()> backupStateWord;
    std::function<uint32_t()> restoreStateWord;
    // True while a backup or restore run is in progress (its history record is still open).
    // Each manager adds its own test with AddRunInProgress.
    std::function<bool()> runInProgress;
    // While a backup is not idle: the time of the restore point it is making.
    std::function<std::optional<int64_t>()> backupRestorePointTime;

    // Slot 10: the next scheduled backup after applying the options (reload != 0 recomputes).
    std::function<int64_t(int32_t reload)> applyScheduleOptions;
    // The stored next scheduled backup.
    std::function<int64_t()> nextScheduleTime;
    // Slot 54: 1 for schedule states 1 and 2, 2 for state 3, else 0.
    std::function<int32_t()> scheduleState;

    // Slot 13: starts or resumes a backup. Slot 32: type 1 cancels, any other pauses; false
    // when a cancel could not be recorded (it is not taken then).
    std::function<void()> startBackup;
    std::function<bool(int32_t type)> stopBackup;

    // Slot 23: S_FALSE while a backup is busy; else *refused = 1 when the restore manager did
    // not take the batch. listPath is the checked list in the service's own data folder;
    // callerUid the user who asked for it, for whom the batch runs.
    std::function<int32_t(const std::string& listPath, const std::u16string& machineGuid,
                          const std::u16string& machineName, uint32_t callerUid, int32_t& refused)>
        startRestore;
    // Slot 29: queues a restore command (1 cancel, 2 pause, 3 resume); false when refused.
    std::function<bool(int32_t command)> restoreCommand;
    // Slot 25: the question pending before the answer.
    std::function<int32_t(int32_t answer)> answerPathTooLong;
    // Slot 28: S_OK with *code, or S_FALSE.
    std::function<int32_t(int32_t& code)> takeRestoreResultCode;

    // Slot 24: the package path and whether the start was refused. Slot 27: stops it.
    std::function<bool(const std::u16string& version, std::string& packagePath)> startUpdateDownload;
    std::function<void()> stopUpdateDownload;

    // Slot 30: the sources of the progress snapshots.
    ProgressSources progress;

    // The network proxy: slot 14 (and a successful sign-in) queue the machine list, slot 20 a
    // page of files (checking, raising the counter and queuing in one step), slot 22 a version
    // query, slot 31 takes the newest version result.
    std::function<void()> queryMachineList;
    std::function<void(const std::u16string& machineGuid, uint64_t time, int32_t page)>
        queryFileList;
    // Slot 20 also asks, once, for the folder list the server keeps with another computer's
    // restore point.
    std::function<void(const std::u16string& machineGuid, uint64_t time)> queryFolderList;
    // Slot 21: true when the restore point's last listing ended short (its files will not come
    // unless it is asked for again).
    std::function<bool(const std::u16string& machineGuid, uint64_t time)> fileListFailed;
    std::function<void(const std::u16string& machineGuid, const std::u16string& path, int32_t a,
                       int32_t b)>
        queryFileVersion;
    struct VersionResult {
        std::vector<uint8_t> list;
        int32_t a = 0, b = 0, c = 0;
        bool stackEmpty = true;
    };
    std::function<bool(VersionResult& result)> popVersionResult;
};

// Adds a manager's own in-progress test to the ones linked before.
inline void AddRunInProgress(ControlLinks& links, std::function<bool()> inProgress)
{
    links.runInProgress = [others = std::move(links.runInProgress),
                           inProgress = std::move(inProgress)] {
        return inProgress() || (others && others());
    };
}
