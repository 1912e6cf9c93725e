/*
 * Connects the control interface's restore and progress entries to their managers through lambdas
 * that hold references, so those objects must outlive the links' use. The start of a batch is
 * linked by a separate call, as it also needs the backup and scanning managers. The result code is
 * taken from an atomic word that the restore manager holds.
 */
#include "service/control_restore_links.h"

#include "catalogue/speed_detector.h"
#include "operations/backup_operation_manager.h"
#include "operations/restore_manager.h"
#include "operations/scanning_manager.h"
#include "platform/hresult.h"
#include "server/server_wait.h"

int32_t TakeRestoreResultCode(std::atomic<uint32_t>& word, int32_t& code)
{
    // A failed exchange, which the weak form may also report for no reason, reloads value, and the
    // loop tests it again. If another caller took the code first, value is now 0 and this call
    // returns S_FALSE with code untouched, so one set result is handed out just once.
    for (uint32_t value = word.load();;) {
        if (value != 2 && value != 3)
            return S_FALSE;
        if (word.compare_exchange_weak(value, 0)) {
            code = value == 3 ? 1 : 0;
            return S_OK;
        }
    }
}

void LinkRestoreManager(ControlLinks& links, CRestoreManager& restore, SpeedDetector& speed)
{
    links.restoreStateWord = [&restore] {
        return static_cast<uint32_t>(restore.GetRestoreStatus());
    };
    // A paused batch keeps its history row open as well; an ended one has written it before
    // its end is announced.
    AddRunInProgress(links, [&restore] {
        const int32_t state = restore.GetRestoreStatus();
        // The pause flag is tested apart from the state, so a paused batch counts even when its
        // state reads as one of the three below.
        return restore.GetPauseFlag() != 0 ||
               (state != RESTORE_STANDING_BY && state != RESTORE_FINISHED &&
                state != RESTORE_CANCELLED);
    });
    links.restoreCommand = [&restore](int32_t command) {
        // The sign is checked before the cast, since -1 would become 4294967295.
        return command > 0 && restore.PostCommand(static_cast<uint32_t>(command));
    };
    links.answerPathTooLong = [&restore](int32_t answer) {
        // Read before the answer goes in, so the return value describes the question as it stood
        // beforehand.
        const int32_t pending = restore.TakePathTooLong() ? 1 : 0;
        if (answer != 3) // 3 only asks
            restore.AnswerPathQuestion(static_cast<uint32_t>(answer));
        return pending;
    };
    links.takeRestoreResultCode = [&restore](int32_t& code) {
        return TakeRestoreResultCode(restore.m_restoreResultCode, code);
    };
    links.progress.restore = [&restore](RestoreProgress& progress) {
        restore.GetRestoreStatistics(progress.currentFilePath, progress.state, progress.totalSize,
                                     progress.doneSize, progress.currentFileSize,
                                     progress.compressedSize, progress.currentDoneSize,
                                     progress.totalCount, progress.completeCount,
                                     progress.stoppedCount, progress.failedCount);
        progress.cancelAccepted = restore.m_cancelAccepted.load();
        progress.noPermissionToWrite = restore.IsNoPermissionToWrite();
        progress.noEnoughSpace = restore.IsNoEnoughSpace();
    };
    links.progress.currentSpeed = [&speed] { return speed.GetCurrentSpeed(); };
    links.progress.remainingTime = [&speed] { return speed.GetRemainingTime(); };
    links.progress.waitingForServer = [] { return ServerWait::Shared().Waiting(); };
}

void LinkRestoreStart(ControlLinks& links, CBackupOperationManager& backup,
                      CScanningManager& scanning, CRestoreManager& restore)
{
    links.startRestore = [&backup, &scanning, &restore](const std::string& listPath,
                                                        const std::u16string& machineGuid,
                                                        const std::u16string& machineName,
                                                        uint32_t callerUid, int32_t& refused) {
        refused = 0;
        if (backup.IsAllFilesHandled() != 1)
            return S_FALSE;
        const uint32_t scan = scanning.GetScanState();
        if (scan != kScanIdle && scan != kScanDone)
            scanning.Stop();
        // A refusal still returns S_OK, so the caller has to look at refused as well.
        refused = restore.StartRestoreFromList(listPath, machineGuid, machineName, callerUid) == 0
                      ? 1
                      : 0;
        return S_OK;
    };
}
