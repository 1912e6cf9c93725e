#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "catalogue/block_array.h"
#include "catalogue/transfer_job.h"
#include "foundation/sync.h"
#include "server/http_request_target.h"
#include "server/restore_folder.h"
#include "server/socket_tcp.h"
#include "server/transfer_settings.h"
#include "server/transfer_worker.h"

class ProtocolEnvironment;

// What one DownloadBlock (or DownloadUpdateFile) exchange gave: the server's "blockresult" as
// it came, or one of the task's own values.
enum : int32_t {
    DOWNLOAD_BLOCK_RESULT_FAILURE_UNKNOWN = 0,  // transport, decoding, no data or a wrong size
    DOWNLOAD_BLOCK_RESULT_SUCCESS_NOT_LAST = 1, // the block was written
    DOWNLOAD_BLOCK_RESULT_EXPIRED = 6,
    DOWNLOAD_BLOCK_RESULT_DELETE_COMPUTER = 9,
    DOWNLOAD_BLOCK_RESULT_DELETE_OTHER_COMPUTER = 10,
    DOWNLOAD_BLOCK_RESULT_LOCAL_WRITE_ERROR = -1,
    DOWNLOAD_BLOCK_RESULT_STOP = -100, // a stop ended the exchange
};

// How much of a restore package its download has written, from its first byte without a gap:
// what a reader that unpacks the package as it comes may read. The download only grows it and
// ends it once; the reader waits on it, and gives up its wait for good with Abandon.
class WrittenPackage
{
  public:
    struct Seen {
        uint64_t written = 0;
        bool ended = false; // the download ended; with whole, every byte is written
        bool whole = false;
        bool abandoned = false;
    };

    void Grew(uint64_t written);
    void Ended(bool whole);
    void Abandon();
    // Waits until more than have bytes are written, the download ended or the reader abandoned.
    Seen WaitBeyond(uint64_t have);

  private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    Seen m_seen;
};

// The restore manager's side of a restore download (its service-wide flags and resume file);
// tests fake it. Empty members do nothing (or answer false).
struct RestoreDownloadLinks {
    // Records a written block for resumption (CRestoreManager::StoreRestoreJobs): the block's
    // size, the job's request version value and the block index (-1: none of the file is on
    // the disk). 1 stored, 0 not.
    std::function<int(uint32_t blockSize, const std::u16string& version, int32_t blockIndex,
                      const CDownloadJob& job)>
        storeRestoreJobs;
    // The option RestoreInOneFolder of the running batch.
    std::function<bool()> restoreInOneFolder;
    // A local path is too long: raises the path-too-long flag and, when the batch has not
    // asked yet, marks the question asked and armed.
    std::function<void()> raisePathTooLong;
    // True while the path question waits for the user's answer.
    std::function<bool()> pathPromptArmed;
    // The temporary file of a job without target folder could not be opened.
    std::function<void()> setNoPermissionToWrite;
    // A block could not be written for lack of disk space (or quota).
    std::function<void()> setNoEnoughSpace;
    // Nobody answered the path question in time: taken as "Skip", so the batch goes on.
    std::function<void()> pathQuestionUnanswered;
    // A package of followFrom bytes or more is about to be downloaded into its file: the restore
    // may unpack it as its blocks come, reading package (the file, open for reading) no further
    // than written tells.
    std::function<void(const CDownloadJob& job, OwnedFd package,
                       std::shared_ptr<WrittenPackage> written)>
        followPackage;
    uint64_t followFrom = 1u << 20;

    // Step of the wait for the path answer, and how long a stop that timed out waits for the
    // task once more before the job is reported without it.
    uint32_t pathWaitStepMs = 1000;
    // How long a download waits for the path answer; no desktop program may be running.
    uint32_t pathAnswerWaitMs = 300000;
    uint32_t forceStopWaitMs = 200;
    // How often a running download brings the blocks it wrote to the disk and records them for
    // a resume (0: after every block). Each record costs the disk a sync; a download that stops
    // short records what it wrote. A finished file is recorded once it is placed.
    uint32_t resumeRecordMs = 3000;
    // How often a running download tells its owner its progress (0: after every block).
    uint32_t progressCallMs = 500;
};

// A restore package of at most this many bytes (one block) is received into memory and placed
// from there, with no temporary file made and removed for it.
inline constexpr uint32_t kPackageInMemoryMost = kTransferBlockSize;
// The most bytes of such packages held at once, received or waiting for placing; beyond it a
// package goes to its temporary file as a large one does.
inline constexpr uint64_t kPackagesInMemoryBudget = 16u << 20;
// A buffer of size bytes for a package received into memory, counted in the budget until its
// last holder lets it go; null when the budget has no room.
std::shared_ptr<std::vector<uint8_t>> Util_PackageMemory(uint32_t size);
// Bytes of such buffers held now.
uint64_t Util_PackageMemoryHeld();

// An absolute POSIX path none of whose components is empty, "." or "..".
bool Util_IsSafeLocalPath(std::u16string_view path);
// The merge of a task result into the admin's result: failure beats cancel, cancel beats
// pause, pause beats the rest; a delete-computer or expired result replaces it first.
int32_t MergeDownloadResult(int32_t current, int32_t task);
// Marks the statuses for a new start: in progress and the last block become pending.
void Util_PrepareBlockStatuses(CBlockArray& statuses);

// Fetches one block of a job into its block file: encodes DownloadBlock (DownloadUpdateFile for
// an update job), exchanges it over the socket, decodes the reply, takes the block from the
// reply's data part or its Base64 "blockpayload", checks its size and writes it. Changes
// nothing of the job. The stop event ends the exchange.
struct BlockExchange {
    const CDownloadJob& job;
    const CHTTPRequestTarget& target;
    CBlockArrayFile& blockFile;
    int32_t blockIndex;
    CTCPSocket& socket;
    CEvent* stop;
    uint32_t timeOutMs;
    ProtocolEnvironment* environment;
    bool* noSpace = nullptr; // set when the block's write failed for lack of space
    size_t* replyBytes = nullptr; // the reply's size once it came
    bool* unreached = nullptr; // set when the server was not reached (ServerUnreached)
};
int32_t Util_ExchangeBlock(const BlockExchange& exchange);
// The same in two steps, for requests pipelined on one connection: the request sent (true once
// it went out), and later its reply read and its block written.
bool Util_SendBlockRequest(const BlockExchange& exchange);
int32_t Util_ReceiveBlockReply(const BlockExchange& exchange);
// Whether a fetched block is synced as it is written: an update's are. A restore's blocks are
// synced in batches by their task, each batch before the resume record that names it.
bool Util_BlockSyncedOnWrite(const CDownloadJob& job);

// "/client/transfermanager.php?qvp=1-1-0&sid=<id>" on the job's server with its session key.
CHTTPRequestTarget DownloadTargetOf(const CDownloadJob& job);

// How many more lanes a file's download starts beside its own, with blocksLeft blocks still to
// come after the current one and started lanes started already: as many as the blocks call for
// (one per CDownloadTask::kBlocksPerLane, CDownloadTask::kMaxExtraLanes at most), the first
// CDownloadTask::kBaseLanes whatever else runs, and those beyond only out of idle, the lanes of
// the downloads that run at once that neither a running download nor another lane holds. So a
// large file alone takes every lane, and many files at once keep to their own few.
uint32_t Util_LanesToStart(uint32_t blocksLeft, uint32_t started, uint32_t idle);

struct DownloadRun;
class CDownloadAdmin;

// Fetches one job's pending blocks on its own thread, "DownloadTaskThreadFunc": first the
// admin's preparation when it was started so, then one request per block over a kept-alive
// connection (one the engine kept from an earlier file when there is one, handed back when the
// file is done), a failed attempt retried after a growing pause on a new connection, the
// written blocks synced and recorded through the restore manager now and then (and when it
// stops short), its progress told to the job's owner now and then, and one DOWNLOADTASK_RESULT
// for its admin at the end.
//
// A large file has up to eight blocks in flight: once the first block came, more lanes (see
// Util_LanesToStart), each on its own runner thread and connection, take blocks from the same
// cursor, so one file's round trips overlap; far from the server they are one lane that keeps
// that many blocks asked on its connection (kPipelinedFromRoundTripMs). A lane only fetches and
// writes; a block it cannot fetch goes back to the task, which handles every failure as before.
// A record names only blocks written without a gap before them, and every lane has ended before
// the task reports.
//
// The task shares the run (block file, job access, links) with its admin. An admin that gave
// the task up (its stop timed out) is no longer called: the task then ends on its own and
// touches neither the job nor the links.
class CDownloadTask : public std::enable_shared_from_this<CDownloadTask>
{
  public:
    // The first block value that has the thread run its admin's preparation first.
    static constexpr int32_t kPrepareFirst = -3;

    // preparer: the admin whose preparation a kPrepareFirst start runs.
    explicit CDownloadTask(std::shared_ptr<DownloadRun> run, CDownloadAdmin* preparer = nullptr);
    ~CDownloadTask();
    CDownloadTask(const CDownloadTask&) = delete;
    CDownloadTask& operator=(const CDownloadTask&) = delete;

    // Starts the thread at firstBlock, or with the preparation (kPrepareFirst, which needs a
    // preparer); false (no thread) otherwise.
    bool Start(int32_t firstBlock);
    // Any thread: stop flag, socket broken off, waits woken.
    void Stop();
    // Stop, then waits up to waitMs for the task to end. True when it ended.
    bool ForceStop(uint32_t waitMs);
    // Waits until the task has ended on its thread (never on that thread itself).
    void Join();

    // Lanes beside the task's own, and the blocks still to come after the current one for
    // each of them. The first kBaseLanes a file always gets; the ones beyond only while the
    // engine's downloads leave lanes idle (see Util_LanesToStart).
    static constexpr uint32_t kMaxExtraLanes = 7;
    static constexpr uint32_t kBaseLanes = 3;
    static constexpr uint32_t kBlocksPerLane = 4;
    // From this round trip to the server on, the lanes' blocks go pipelined on one connection
    // of their own instead of one block each on a connection each. A server whose TCP paces by
    // what it delivered (bbr) holds a connection that carries one reply per round trip at the
    // pace of that reply alone, each reply sent over about half a round trip; one that carries
    // the replies of many is paced at their sum. Nearer, the server's work per block, and the
    // client's, bound a connection, and several share it out.
    static constexpr uint32_t kPipelinedFromRoundTripMs = 5;

  private:
    static void DownloadTaskThreadFunc(const std::shared_ptr<CDownloadTask>& task);
    int32_t Run();
    // unreached: a failure was the server's not being reached.
    int32_t Util_DownloadCurrentBlock(bool& unreached);
    // One block's exchange over socket, written and counted in the job; the result of
    // Util_ExchangeBlock (asked: its request went out already, only its reply is read). While
    // other lanes run, the lanes share the file's rate evenly.
    int32_t FetchBlock(int32_t index, CTCPSocket& socket, bool* unreached = nullptr,
                       bool asked = false);
    // The request of a block pipelined behind those before it on socket.
    bool SendBlock(int32_t index, CTCPSocket& socket);
    void BlockFetched(int32_t index, int32_t result, bool noSpace, size_t replyBytes,
                      std::chrono::steady_clock::time_point began);
    // Counts a failed attempt and waits before the next; false when the block is given up
    // (answered failures only) or a stop came.
    bool Backoff(TransferRetries& retries, bool unreached);
    bool Stopping() const;
    void RefreshAndCallBack();
    // Syncs the blocks written since the last record, then records the last block of the
    // written run from block 0.
    void RecordWritten();
    // The last block of the run of written blocks from block 0, -1 none.
    int32_t WrittenPrefix();
    // The next block for the task: one its lane gave back, else the next pending one; with
    // none left, waits for a running lane to end and looks again. -1 when none is left.
    int32_t NextBlock();
    // Starts the extra lanes the blocks left from next call for and the engine has room for;
    // each lane once, more of them as other downloads end.
    void StartLanes(int32_t next);
    // pipelined: the lane keeps as many blocks asked for on its connection as m_pipeDepth
    // allows, and goes on after a failure; otherwise one at a time, and a failure ends it.
    void RunLane(size_t lane, bool pipelined);
    // The task's connection has the round trip of a far server (kPipelinedFromRoundTripMs).
    bool FarFromServer();
    // A lane has ended (or never started): its share of the engine's lanes goes back.
    void LaneEnded();
    // Stops the running lanes and waits for them to end.
    void EndLanes();
    bool WaitLanesEnded();

    std::shared_ptr<DownloadRun> m_run;
    CDownloadAdmin* const m_preparer;
    int32_t m_nCurrentBlock = -1;
    int32_t m_nRecorded = -1; // the last block recorded for a resume, -1 none
    std::chrono::steady_clock::time_point m_lastRecord;
    std::chrono::steady_clock::time_point m_lastProgress;
    CTCPSocket m_socket;
    std::atomic<bool> m_bStop{false};
    CEvent m_wake{CEvent::ResetMode::Manual, false};
    CEvent m_exited{CEvent::ResetMode::Manual, false};
    std::atomic<bool> m_bStarted{false};

    // The extra lanes: their connections, their stop flag, how many were started (the task's
    // thread's), how many run (changed under m_laneLock with the event, set when none does),
    // and the blocks they took but did not write (under m_laneLock).
    CTCPSocket m_laneSockets[kMaxExtraLanes];
    std::atomic<bool> m_laneStop{false};
    uint32_t m_lanesStarted = 0;
    std::atomic<uint32_t> m_lanesRunning{0};
    CEvent m_laneEnded{CEvent::ResetMode::Manual, true};
    std::mutex m_laneLock;
    std::vector<int32_t> m_laneReturned;
    // Far from the server: one pipelined lane holds every extra block in flight, m_pipeDepth of
    // them (under m_laneLock); set before the first lane starts.
    bool m_pipelined = false;
    uint32_t m_pipeDepth = 0;
};

// Runs one restore download for the transfer engine: works out and creates the target folder,
// asks the job's owner through its callback, prepares the block statuses, holds the start while
// the path question waits, opens the temporary file as a block file (without following a link)
// at the place the stored block index gives, and runs one CDownloadTask. Reports the job once.
//
// Threads: Start runs on the engine's dispatcher and only starts the task; the preparation
// (folders, callback, the temporary file) runs on the task's thread, so the dispatcher goes on to
// the next job at once and the preparations of the running downloads overlap. A preparation
// that fails reports the job by the engine's start-failure rules. Stop runs on a removal thread
// or at shut-down. The admin's lock guards its state and result; no lock of ours is held
// while a callback, the resume store or the engine's report runs.
class CDownloadAdmin : public DownloadWorker
{
  public:
    // The transfer settings are the engine's, taken at Start.
    explicit CDownloadAdmin(RestoreDownloadLinks links);
    // Joins the task's thread unless the task was given up.
    ~CDownloadAdmin() override;
    CDownloadAdmin(const CDownloadAdmin&) = delete;
    CDownloadAdmin& operator=(const CDownloadAdmin&) = delete;

    // DownloadWorker
    bool Start(DownloadJobSlot& slot, CTransferEngine& engine) override;
    int Stop(uint32_t waitMs) override;
    bool GetStopFlag() override { return m_bStop.load(); }

    // Called by the task thread as it ends. True when this was the last task.
    bool DownloadTaskDone(int32_t result, CDownloadTask& task);
    // On the task's thread before its first block: the first block to fetch, or -1 when the
    // download cannot start (the job is then reported).
    int32_t PrepareOnTaskThread();

  private:
    enum class State { Idle, Starting, Running, Ended };

    int32_t Util_Prepare();
    // Hands the package to the restore's follower, with what of it is written already.
    void FollowPackage(const CBlockArray& prepared);
    bool WaitWhilePathQuestion();
    void Report(int32_t result);
    void SetJobFlag(uint32_t CDownloadJob::*flag);

    const RestoreDownloadLinks m_links;
    std::mutex m_lock;
    std::condition_variable m_stateChanged;
    State m_state = State::Idle;
    std::atomic<bool> m_bStop{false};
    int32_t m_nResult = 1;
    bool m_bTaskGivenUp = false;
    CEvent m_stopEvent{CEvent::ResetMode::Manual, false};
    std::shared_ptr<DownloadRun> m_run;
    std::shared_ptr<CDownloadTask> m_task;
    OwnedFd m_followed; // the package for its follower, between its open and the hand-over
    DownloadJobSlot* m_slot = nullptr;
    CTransferEngine* m_pEngine = nullptr;
};
