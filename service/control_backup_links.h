#pragma once

#include <cstdint>

#include "service/control_links.h"

class CBackupOperationManager;
class CVykBackupSchedule;

// Points the backup entries at the backup run and the schedule: the state word, start (the
// user's, which resumes a paused scheduled run as scheduled), cancel and pause, the progress
// snapshot, the restore-point time while the run is not idle, and the schedule's entries.
void LinkBackupRun(ControlLinks& links, CBackupOperationManager& backup,
                   CVykBackupSchedule& schedule);

// The schedule's state and next time, and the options' apply step (slot 10), which takes "now"
// from the schedule's own clock: its stored times are on that scale, not the system's.
void LinkSchedule(ControlLinks& links, CVykBackupSchedule& schedule);

// Slot 54's answer for a schedule state: 1 for 1 and 2, 2 for 3, else 0.
int32_t ScheduleStateForDesktop(int32_t state);
