#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "desktop/pages/restore_list.h"
#include "desktop/shell/seams.h"

namespace velmo::desktop
{

// What the destination dialog is told about the chosen files.
struct RestoreSelectInfo {
    std::vector<std::u16string> missingVolumes;
    double totalSize = 0;
    uint32_t fileCount = 0;
};

inline constexpr int kRestoreToFormerPlaces = 0;
inline constexpr int kRestoreIntoFolder = 1;

// The parts of the desktop the checks ask.
struct RestorePrepareSeams {
    Prompter& prompter;
    // The destination dialog: kRestoreToFormerPlaces, kRestoreIntoFolder, or none on Cancel.
    std::function<std::optional<int>(const RestoreSelectInfo&)> chooseDestination;
    // The folder dialog titled "Select Restore Folder:"; empty when none was chosen.
    std::function<std::u16string()> browseFolder;
    std::function<std::optional<uint64_t>(const std::u16string&)> freeBytes;
    std::function<std::vector<std::u16string>(const std::vector<std::u16string>&)> missingVolumes;
};

// The checks and the destination of a restore, on the main thread. checkedFiles are copies of
// the checked rows' records, top to bottom; localComputer is true for the first computer of the
// list. Answers the request to hand to the restore thread, or none when the user was told why
// nothing is requested (or cancelled).
std::optional<CDownLoadData> PrepareRestore(int operationState, bool rowsLoaded,
                                            const std::vector<CRestoreBackupFileItem>& checkedFiles,
                                            bool localComputer, RestorePrepareSeams& seams);

// Tells the user why a restore list was refused.
void ShowRestoreListFault(Prompter& prompter, const RestoreList& list);

// Tells the user why the restore thread's request did not start (a RestoreStartOutcome with
// the list's fault and file); true when it started.
bool ReportRestoreStart(Prompter& prompter, int outcome, int fault, const std::u16string& path);

} // namespace velmo::desktop
