#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "catalogue/transfer_job.h"

// Where an accepted job is in the transfer manager; changed only under its direction's lock.
enum class TransferStage {
    Pending,    // in the pending queue
    Queued,     // handed to the engine, still in its dispatching queue
    Dispatched, // taken by the dispatcher: an admin runs it, or is about to
};

// One accepted job as the transfer side holds it: the manager's own copy of the caller's job,
// known everywhere by its id. The slot lives until the job's one final report; whoever holds
// the job (the manager's tables, the dispatcher, an admin) holds the slot.
//
// Ownership of the job's fields: while an admin runs the job, the admin alone writes them, and
// only under jobLock; readers outside the admin (progress, copies) take jobLock. Before and
// after that the manager writes them under its direction lock and jobLock.
template <typename Job> struct TransferJobSlot {
    explicit TransferJobSlot(const Job& copy) : job(copy) {}
    TransferJobSlot(const TransferJobSlot&) = delete;
    TransferJobSlot& operator=(const TransferJobSlot&) = delete;

    uint32_t Id() const { return id; }

    Job job;
    uint32_t id = 0;
    std::mutex jobLock;
    // Set by a removal before anything else, so a job between dequeue and admin still stops.
    std::atomic<bool> cancelled{false};

    // Under the direction lock.
    TransferStage stage = TransferStage::Pending;
    bool reported = false;
    bool inRunningQueue = false;
};

using UploadJobSlot = TransferJobSlot<CUploadJob>;
using DownloadJobSlot = TransferJobSlot<CDownloadJob>;
