/*
 * Decides whether a restore may be requested, asks where the files go, and tells the user about
 * refusals. PrepareRestore checks the operation state, the checked rows, the destination and the
 * list records in that order, and stops at the first obstacle, so a returned request has passed
 * them all. What the restore thread reports later comes back through ReportRestoreStart, which
 * shares its list messages with ShowRestoreListFault.
 */
#include "desktop/pages/restore_prepare.h"

#include <algorithm>
#include <array>

#include "desktop/pages/restore_request_thread.h"
#include "desktop/pages/restore_texts.h"
#include "desktop/shell/window_texts.h"

namespace velmo::desktop
{

namespace
{

void Warn(Prompter& prompter, const UiTextEntry& text)
{
    prompter.ShowMessage(
        {UiText(text), UiText(wintext::IDS_WARNING), BoxIcon::Exclamation, BoxButtons::Ok});
}

void Warn(Prompter& prompter, std::u16string text)
{
    prompter.ShowMessage(
        {std::move(text), UiText(wintext::IDS_WARNING), BoxIcon::Exclamation, BoxButtons::Ok});
}

// The paths of the files left out, a line each; the first few only.
std::u16string JoinLeftOut(const std::vector<std::u16string>& paths)
{
    // With 7 paths the text has five of them and a sixth line with an ellipsis; with exactly 5
    // there is no ellipsis.
    constexpr size_t kNamed = 5;
    std::u16string joined;
    for (size_t i = 0; i < paths.size() && i < kNamed; ++i)
        joined += (i == 0 ? u"" : u"\n") + paths[i];
    if (paths.size() > kNamed)
        joined += u"\n\u2026";
    return joined;
}

} // namespace

std::u16string InsertAfterAngle(std::u16string text, std::u16string_view inserted)
{
    // Only the first "<" counts: "File <> is too long" with "a.txt" becomes "File <a.txt> is too
    // long". A text without one comes back unchanged.
    const size_t angle = text.find(u'<');
    if (angle != std::u16string::npos)
        text.insert(angle + 1, inserted);
    return text;
}

std::optional<CDownLoadData> PrepareRestore(int operationState, bool rowsLoaded,
                                            const std::vector<CRestoreBackupFileItem>& checkedFiles,
                                            bool localComputer, RestorePrepareSeams& seams)
{
    if (operationState == 0 || operationState == 1) {
        Warn(seams.prompter, restoretext::IDS_BACKUP_PROG);
        return std::nullopt;
    }
    if (operationState == 2 || operationState == 3) {
        Warn(seams.prompter, restoretext::IDS_RESTORE_PRO);
        return std::nullopt;
    }
    // Rows that are still loading are refused even if some are checked, since the list would be
    // incomplete.
    if (!rowsLoaded || checkedFiles.empty()) {
        Warn(seams.prompter, restoretext::IDS_LEAST_ONE_FILE);
        return std::nullopt;
    }

    CDownLoadData request;
    request.m_files = checkedFiles;
    RestoreSelectInfo info;
    // Summed as an integer so that the comparison with the free space is exact; only the dialog
    // gets a double.
    uint64_t total = 0;
    std::vector<std::u16string> paths;
    for (const CRestoreBackupFileItem& file : checkedFiles) {
        total += file.m_ullFileSize;
        paths.push_back(file.m_strFullPath);
    }
    info.totalSize = static_cast<double>(total);
    info.fileCount = static_cast<uint32_t>(checkedFiles.size());

    // Files of another computer always go into a folder: their former places are not here.
    int choice = kRestoreIntoFolder;
    if (localComputer) {
        // missingVolumes and freeBytes may be left empty and are then skipped. chooseDestination
        // and browseFolder are called without such a test, so they have to be set whenever their
        // branch can be reached.
        if (seams.missingVolumes)
            info.missingVolumes = seams.missingVolumes(paths);
        const std::optional<int> answer = seams.chooseDestination(info);
        if (!answer)
            return std::nullopt;
        choice = *answer;
    }
    if (choice == kRestoreToFormerPlaces) {
        request.m_dwOverwrite = 1;
    } else {
        request.m_dwOverwrite = 0;
        request.m_strDestination = seams.browseFolder();
        if (request.m_strDestination.empty())
            return std::nullopt;
        const std::optional<uint64_t> free =
            seams.freeBytes ? seams.freeBytes(request.m_strDestination) : std::nullopt;
        // Unknown free space does not stop the restore. An exact fit passes: 100 bytes into 100
        // free go on, 101 are refused.
        if (free && total > *free) {
            Warn(seams.prompter, restoretext::IDS_NO_ENOUGH_SPACE);
            return std::nullopt;
        }
    }

    // A file whose path does not fit its list record is left out and named; the others are
    // restored all the same.
    std::vector<std::u16string> leftOut;
    // The record is built in a scratch buffer just to learn whether it fits. Files with another
    // fault stay in the request, so that CheckRestoreList reports them.
    std::erase_if(request.m_files, [&leftOut](const CRestoreBackupFileItem& file) {
        std::array<uint8_t, kRestoreRecordSize> scratch;
        if (FillFileRecord(file, scratch) != RestoreListFault::RecordTooLong)
            return false;
        leftOut.push_back(file.m_strFullPath);
        return true;
    });
    // When no file is left, this warning is skipped, because the refusal further down names the
    // same paths.
    if (!leftOut.empty() && !request.m_files.empty())
        Warn(seams.prompter, InsertAfterAngle(UiText(restoretext::IDS_RESTORE_PATHS_LEFT_OUT),
                                              JoinLeftOut(leftOut)));
    const RestoreList check = CheckRestoreList(request);
    if (check.fault != RestoreListFault::None) {
        ShowRestoreListFault(seams.prompter, check);
        return std::nullopt;
    }
    // checkedFiles was not empty, so an empty list here means that each file was left out.
    if (request.m_files.empty()) {
        RestoreList refused;
        refused.fault = RestoreListFault::RecordTooLong;
        refused.faultPath = JoinLeftOut(leftOut);
        ShowRestoreListFault(seams.prompter, refused);
        return std::nullopt;
    }
    return request;
}

void ShowRestoreListFault(Prompter& prompter, const RestoreList& list)
{
    switch (list.fault) {
    case RestoreListFault::None:
        return;
    case RestoreListFault::SizeTooLarge:
        Warn(prompter,
             InsertAfterAngle(UiText(restoretext::IDS_RESTORE_FILE_TOO_LARGE), list.faultPath));
        return;
    // Both faults share one text; faultPath tells the user which path is meant.
    case RestoreListFault::RecordTooLong:
    case RestoreListFault::DestinationTooLong:
        Warn(prompter,
             InsertAfterAngle(UiText(restoretext::IDS_RESTORE_PATH_TOO_LONG), list.faultPath));
        return;
    case RestoreListFault::SystemError:
        Warn(prompter, restoretext::IDS_RESTORE_NOT_STARTED);
        return;
    }
}

bool ReportRestoreStart(Prompter& prompter, int outcome, int fault, const std::u16string& path)
{
    // The outcome and the fault arrive as plain integers and are turned back into their
    // enumerations here.
    switch (static_cast<RestoreStartOutcome>(outcome)) {
    case RestoreStartOutcome::Started:
        return true;
    case RestoreStartOutcome::BackupRunning:
        Warn(prompter, restoretext::IDS_BACKUP_PROG);
        return false;
    case RestoreStartOutcome::RestoreRunning:
        Warn(prompter, restoretext::IDS_RESTORE_PRO);
        return false;
    case RestoreStartOutcome::ListRefused: {
        RestoreList list;
        list.fault = static_cast<RestoreListFault>(fault);
        list.faultPath = path;
        ShowRestoreListFault(prompter, list);
        return false;
    }
    case RestoreStartOutcome::Failed:
        Warn(prompter, restoretext::IDS_RESTORE_NOT_STARTED);
        return false;
    }
    // Reached only by a number that matches none of the cases; it counts as not started.
    return false;
}

} // namespace velmo::desktop
