#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "catalogue/block_array.h"
#include "catalogue/transfer_job.h"
#include "foundation/sync.h"
#include "server/signin_proxy.h"
#include "server/socket_tcp.h"
#include "server/transfer_settings.h"

class ProtocolEnvironment;

// Job status of the update package while it downloads: the usual words, and one of its own.
inline constexpr int32_t UPDATE_STATUS_RECONNECT_FAILED = 6;

// States of the update downloader.
inline constexpr uint32_t kUpdateIdle = 0;
inline constexpr uint32_t kUpdateDownloading = 1;
inline constexpr uint32_t kUpdateFinished = 3;

// What the update downloader reads from the rest of the service; tests give their own.
struct UpdateDownloadLinks {
    // The offer of the last sign-in: package URL, size and local package path.
    std::function<UpdateOffer()> updateOffer;
    std::function<std::u16string()> localMachineGuid;
    // The current sign-in's user id, session id and secret.
    std::function<TransferSession()> signedInSession;
    std::u16string serverName; // host[:port] of the transfer endpoint
    // Gives the encoder the package's URL.
    ProtocolEnvironment* protocolEnvironment = nullptr;
    // The folder the package goes into (platform UpdateDir()), and the group that may read it.
    std::string updateFolder;
    std::string readerGroup = "velmo";

    uint32_t requestTimeOutMs = 120000;
    uint32_t connectTimeOutMs = 5000; // one attempt
    uint32_t connectAttempts = 4;     // per connect or reconnect
    uint32_t reconnectPauseMs = 100;
    // Failed attempts at one block in a row before the download fails.
    uint32_t maxBlockAttempts = 10;
};

// The service's links: the registry's server name and the platform's update folder; the offer,
// the GUID, the session and the encoder's environment come from the service host.
UpdateDownloadLinks DefaultUpdateDownloadLinks();

// The update download's progress for the desktop program's poll.
struct UpdateDownloadStatus {
    std::u16string path;
    int32_t status = 0;
    uint32_t fileCount = 0;
    uint64_t totalSize = 0; // the package size as sent
    uint64_t fileSize = 0;
    uint64_t doneBytes = 0;
    uint32_t inProgress = 0;
    uint32_t completed = 0;
    uint32_t stopped = 0;
    uint32_t failed = 0;
};

// Fetches the update package that the last sign-in offered, on its own thread ("CRestoreManager::
// CRestoreManager Thread"), without the transfer engine: one DownloadUpdateFile request per
// block into the update folder, readable by the group velmo once its size matched the offer.
// The service never runs the package; the desktop program opens it.
//
// Locks: the state lock, the job lock and the cancel lock are each taken alone (SetDownloadJob
// takes the job lock under the state lock). None is held across network I/O or a wait.
class CDownloadFileManager
{
  public:
    explicit CDownloadFileManager(UpdateDownloadLinks links);
    // Cancels and waits for the thread.
    ~CDownloadFileManager();
    CDownloadFileManager(const CDownloadFileManager&) = delete;
    CDownloadFileManager& operator=(const CDownloadFileManager&) = delete;

    // Builds the package job from the offer, replacing the previous one; declined while a
    // download runs.
    void SetDownloadJob(const std::u16string& requestVersionValue);
    // Starts the download thread. 0 when refused: a download runs, or the job has no size or
    // no path.
    int StartUp();
    // Cancels and waits for the thread (the service's stop).
    void ShutDown();

    // The desktop program's cancel: the download ends before its next block (also during a
    // wait or a block that is on its way).
    void SetCancelFlag();
    uint32_t GetCancelFlag();

    // 0. With a job: path, status, a file count of 1, the total (the package size as sent), the
    // file size, the done bytes, the in-progress flag and the completed, stopped and failed
    // flag by the status; fields not named keep the caller's values. Without a job nothing.
    int GetDownloadStatus(UpdateDownloadStatus& status);

    uint32_t GetState();
    // Connection attempts made by the current or last download (tests).
    uint32_t ConnectAttempts() const { return m_connectAttempts.load(); }

    // The package job's callback: it changes nothing.
    static int DownloadJobCallBack(CDownloadJob& job);

  private:
    static unsigned HandleDownloadFileThreadFunc(void* manager);
    void Run();
    int32_t Download(const CDownloadJob& job);
    bool Connect(const CDownloadJob& job);
    bool Cancelled();
    void SetJobStatus(int32_t status);
    bool Util_PreparePackageFolder();
    void Util_ShareFinishedPackage(const std::string& path);
    void Join();

    const UpdateDownloadLinks m_links;
    std::mutex m_cancelLock;
    uint32_t m_dwCancel = 0;
    std::atomic<bool> m_bShutDown{false};
    CEvent m_wake{CEvent::ResetMode::Manual, false};
    std::mutex m_stateLock;
    uint32_t m_dwState = kUpdateIdle;
    std::atomic<uint32_t> m_dwThread{0};
    std::mutex m_jobLock;
    std::unique_ptr<CDownloadJob> m_job;
    CBlockArrayFile m_blockFile;
    CTCPSocket m_socket;
    std::atomic<uint32_t> m_connectAttempts{0};
};
