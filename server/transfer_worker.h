#pragma once

#include <cstdint>

#include "server/transfer_job_slot.h"

class CTransferEngine;

// The per-job workers the engine's dispatcher starts: CUploadAdmin for uploads, the download
// admin for downloads; tests put fakes in their place.
//
// The contract with the engine:
// - The engine registers the worker before Start, so a removal can stop it at any moment,
//   even before Start begins (Start must then fail).
// - Start runs on the dispatcher thread. False: the worker never reports; the engine reports
//   the job by its start-failure rules. True: the worker reports exactly once, later (or from
//   another thread even before Start returns), through CTransferEngine::UploadAdminDone or
//   DownloadAdminDone (a download whose start goes on on its own thread and fails there:
//   DownloadStartFailed), and touches the slot no more after that.
// - Every write to the job goes under slot.jobLock (see TransferJobSlot).
// - Stop asks the worker to end and waits up to waitMs for its real end (its report made, or
//   Start returned false). It never waits for the engine's lock.
// - The engine destroys a worker only after its report, on a thread other than the worker's
//   own; the destructor joins the worker's threads.
class UploadWorker
{
  public:
    virtual ~UploadWorker() = default;
    virtual bool Start(UploadJobSlot& slot, CTransferEngine& engine) = 0;
    // 0 when the worker never received a job, else 1.
    virtual int Stop(uint32_t waitMs) = 0;
};

class DownloadWorker
{
  public:
    virtual ~DownloadWorker() = default;
    // On false the engine looks at the job's open-failure and path-too-long flags and at
    // GetStopFlag to choose the report.
    virtual bool Start(DownloadJobSlot& slot, CTransferEngine& engine) = 0;
    virtual int Stop(uint32_t waitMs) = 0;
    virtual bool GetStopFlag() = 0;
};
