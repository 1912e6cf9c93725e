#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "catalogue/key_lists.h"
#include "server/update_download.h"

// The restore's figures, read in one locked step.
struct RestoreProgress {
    std::u16string currentFilePath;
    int32_t state = 0;
    uint64_t totalSize = 0;
    uint64_t doneSize = 0;
    uint64_t currentFileSize = 0;
    uint64_t compressedSize = 0;
    uint64_t currentDoneSize = 0;
    uint32_t totalCount = 0;
    uint32_t completeCount = 0;
    uint32_t stoppedCount = 0;
    uint32_t failedCount = 0;
    uint32_t cancelAccepted = 0;
    uint32_t noPermissionToWrite = 0;
    uint32_t noEnoughSpace = 0;
};

// Where a snapshot's figures come from; a source left empty has no manager yet.
struct ProgressSources {
    std::function<void(CProgressBarData& data)> backup;
    std::function<void(RestoreProgress& progress)> restore;
    // False without an update job.
    std::function<bool(UpdateDownloadStatus& status)> download;
    std::function<uint64_t()> currentSpeed;
    std::function<uint64_t()> remainingTime;
    // Whether the service waits for a server it cannot reach (backup and restore snapshots).
    std::function<bool()> waitingForServer;
};

// The status the desktop program shows: restore states 0 to 3 as 16 to 19, download states
// 1, 3, 4, 5, 6 as 18, 16, 17, 28, 22; anything else 0.
uint32_t RestoreProgressStatus(int32_t state);
uint32_t DownloadProgressStatus(int32_t state);

// Fills the snapshot of type 0 (backup), 1 (restore) or 2 (update download); *extra is written
// for the restore only. S_OK; E_FAIL when the type's source is not linked (the snapshot then
// stays as constructed). Other types leave it as constructed.
int32_t FillProgressBarData(CProgressBarData& data, int32_t type, int32_t& extra,
                            const ProgressSources& sources);
