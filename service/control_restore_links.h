#pragma once

#include <atomic>

#include "service/control_links.h"

class CBackupOperationManager;
class CRestoreManager;
class CScanningManager;
class SpeedDetector;

// Points the control interface's restore entries at the restore manager: its state word, the
// command entry (commands run in order, none lost), the path question, the result code and the
// progress snapshot with the speed and remaining time the detector measures. The start of a
// batch (slot 23) is linked by the host, which also checks that no backup is busy.
void LinkRestoreManager(ControlLinks& links, CRestoreManager& restore, SpeedDetector& speed);

// Slot 28's reading of the result word: 3 gives 1 and 2 gives 0, both clearing the word (S_OK);
// any other value leaves it (S_FALSE).
int32_t TakeRestoreResultCode(std::atomic<uint32_t>& word, int32_t& code);

// Slot 23: S_FALSE while the backup is not idle (files pending or the scan running); else a
// scan that is still busy is stopped and the checked list goes to the restore manager, which
// installs it only when it accepts the batch (*refused 1 when it did not).
void LinkRestoreStart(ControlLinks& links, CBackupOperationManager& backup,
                      CScanningManager& scanning, CRestoreManager& restore);
