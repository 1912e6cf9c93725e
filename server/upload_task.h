#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/sync.h"
#include "server/http_request_target.h"
#include "server/socket_tcp.h"
#include "server/transfer_job_slot.h"
#include "server/transfer_settings.h"

class CBinaryBlock;
class CBlockArrayFile;
class CUploadAdmin;
class UploadAhead;

// Sends one upload job's package block by block on one of the engine's upload task threads,
// "UploadTaskThreadFunc" (kept for the next task):
// first (when started so) the admin's checks and creation, then one UploadBlock request per
// block over one kept-alive connection (taken from the engine's kept connections when one
// waits there, and left there after the last block), up to eight requests in order ahead of
// their replies (UploadWindow; the next blocks read and enciphered while the server has
// these), sending a failed block again after a growing pause on a new connection, recording
// the acknowledged prefix for resumption, and ending with one UPLOADTASK_RESULT reported to
// its admin.
class CUploadTask
{
  public:
    // The first block of a task whose thread runs the admin's start first.
    static constexpr int32_t kPrepareFirst = -2;

    CUploadTask();
    ~CUploadTask();
    CUploadTask(const CUploadTask&) = delete;
    CUploadTask& operator=(const CUploadTask&) = delete;

    // Runs the task on a thread of the admin's runners at firstBlock (or kPrepareFirst); false
    // (not run) for a null admin, block -1 or runners that take no task.
    bool Start(CUploadAdmin* admin, CBlockArrayFile* blockFile, int32_t firstBlock);
    // Any thread: stop flag, socket broken off, waits woken.
    void RequestStop();
    // Waits until the task's run has ended (never on the task's own thread).
    void Join();

    // Sends the request of one block over the task's connection without its reply: the
    // SUCCESS_NOT_LAST value when it went out, FAILURE_UNKNOWN when the connection failed,
    // STOP.
    int32_t Util_SendBlock(const CHTTPRequestTarget& target, const std::vector<uint8_t>& body);
    // Reads the reply to the oldest request on the connection, that of block blockIndex; an
    // UPLOAD_BLOCK_RESULT (an acknowledged block is marked done).
    int32_t Util_ReadBlockResult(const CHTTPRequestTarget& target, int32_t blockIndex);

    // How a CreateUpload that gave no upload id went.
    enum class CreateFailure {
        None,
        Refused,   // the job's error code tells why (7, 9, 11, 12), or the session is gone
        Unreached, // the server was not reached: no connection, no usable reply
        Other,     // a stop, a request not made, a reply without an id
    };
    // Results of DeleteFile.
    static constexpr int kReleased = 0;
    static constexpr int kReleaseStopped = 5;
    static constexpr int kReleaseUnreached = -3;
    static constexpr int kReleaseNotMade = -1;

    // The two one-shot requests that frame an upload, on the caller's thread and socket (which
    // takes a kept connection when one waits, and leaves a good one kept afterwards).
    // CreateUpload: the client upload id, 0 on failure (failure then says how).
    static uint32_t Util_CreateUploadJob(CUploadAdmin& admin, UploadJobSlot& slot,
                                         CTCPSocket& socket, CBlockArrayFile& blockFile,
                                         CreateFailure& failure);
    // DeleteFile: one of the release results above.
    static int Util_ReleaseTheFileInfoFromServer(CUploadAdmin& admin, UploadJobSlot& slot,
                                                 CTCPSocket& socket, CBlockArrayFile& blockFile);
    // "/client/transfermanager.php?qvp=1-1-0&sid=<id>" on the job's server with its key.
    static CHTTPRequestTarget TargetOf(const CUploadJob& job, const std::u16string& serverName);
    // One connect attempt that waits up to timeOutMs, however far the server is; the caller
    // paces retries. A stop (the event or the service stop) ends it at once.
    static bool ConnectOnce(const CHTTPRequestTarget& target, CTCPSocket& socket,
                            uint32_t timeOutMs, CEvent* stop);

  private:
    static int32_t OneShotExchange(CUploadAdmin& admin, const CUploadJob& job, CTCPSocket& socket,
                                   const CBinaryBlock& body, std::vector<uint8_t>& reply);
    static void UploadTaskThreadFunc(CUploadTask* task);
    int32_t Run();
    // Counts a failed attempt and waits before the next; false when the block is given up
    // (answered failures only) or a stop came. Waits for a network that is down first.
    bool Backoff(TransferRetries& retries, bool unreached);
    bool WaitForNetwork();
    // After the connection ended in a failure: a new one at once, or after the pause;
    // false when the block is given up or a stop came.
    bool AfterFailedConnection(TransferRetries& retries, bool transportFailed, bool heard);
    // The blocks from 0 on that the block file holds done, as the last one's index.
    int32_t AcknowledgedPrefix();
    void RecordProgress(int32_t blockIndex);
    void UpdateElapsed();

    CUploadAdmin* m_pAdmin = nullptr;
    CBlockArrayFile* m_pBlockFile = nullptr;
    int32_t m_nBlockIndex = -1;
    // The next blocks' bodies, made while the current block is with the server (the run's).
    std::unique_ptr<UploadAhead> m_ahead;
    std::vector<uint8_t> m_reply; // kept for the next reply
    CTCPSocket m_socket;
    // The connection was a kept one and has not carried a block yet; its request failed.
    bool m_bKeptConnection = false;
    bool m_bTransportFailed = false;
    int32_t m_nTransportResult = 0; // the last block send's or reply's NET_... result
    bool m_bFreshConnection = false; // the next connection is a new one
    std::atomic<bool> m_bStop{false};
    CEvent m_wake{CEvent::ResetMode::Manual, false};
    std::atomic<bool> m_bStarted{false};
    // Set once the run touches neither this task nor its admin any more; shared with the run,
    // so setting it never touches a task that is already going.
    std::shared_ptr<CEvent> m_exited;
};
