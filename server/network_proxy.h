#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "catalogue/db_tables.h"
#include "catalogue/folder_manager.h"
#include "foundation/sync.h"
#include "server/network_manager.h"

class CDataBase;

// The control interface's request counters, one per kind of list; the desktop program polls
// them to learn when a list has arrived.
enum class NetworkRequestKind { MachineList, RestorePointList, FolderList, FileList };

class NetworkRequestCounters
{
  public:
    virtual ~NetworkRequestCounters() = default;
    virtual void Raise(NetworkRequestKind kind) = 0;
    // Lowers by one under the counter's own lock; a counter at 0 stays 0.
    virtual void Lower(NetworkRequestKind kind) = 0;
};

// One file-version answer waiting for the control interface.
struct CMessageData {
    std::vector<std::uint8_t> lpData; // a serialized exchange list of the versions
    std::uint32_t m_total = 0;        // the reply's number of versions
    std::uint32_t m_pageNumber = 0;
    std::int32_t m_resultCode = -1;
};

// File-version answers, newest on top.
class CVersionResultStack
{
  public:
    void Push(std::unique_ptr<CMessageData> data);
    // The newest answer, or null; drained tells whether the stack is empty afterwards.
    std::unique_ptr<CMessageData> Pop(bool* drained = nullptr);
    std::size_t Size();

  private:
    std::mutex m_lock;
    std::vector<std::unique_ptr<CMessageData>> m_stack;
};

// What the proxy needs of the rest of the service.
struct NetworkProxyLinks {
    CDataBase* database = nullptr; // receives what the server listed
    NetworkRequestCounters* counters = nullptr;
    std::function<std::u16string()> localMachineGUID;
};

// Lets the control interface, the database's reload thread and the scanner ask for catalogue
// data without waiting: each setter queues a request; the thread "CVELMOOnlineNetworkProxy::Proxy
// Thread" sends them oldest first as network-manager messages. The callbacks store machines,
// restore points and files in the database and its catalogue, push file versions onto the
// version stack and lower the request counters.
//
// Requested restore points are keyed by machine and time; a key is dropped, with the files
// stored so far, when its listing ends short, so asking again works.
//
// Lock order: the list lock and the key lock are never held together, and neither is held while
// sending a message or inside a callback. The proxy must outlive the network manager's running
// messages: stop the manager before destroying the proxy.
class CVELMOOnlineNetworkProxy
{
  public:
    static constexpr int32_t kRowsPerPage = 100;
    // Pages of one listing asked for ahead of the one stored next: each waits a round trip.
    static constexpr int32_t kFileListPagesInFlight = 4;
    static constexpr int32_t kTimeOutMs = 90000;
    static constexpr int kShutDownWaitMs = 200;

    CVELMOOnlineNetworkProxy(COnlineNetworkManager& manager, NetworkProxyLinks links);
    // Shuts down and waits for the thread and for the callbacks of messages it sent.
    ~CVELMOOnlineNetworkProxy();
    CVELMOOnlineNetworkProxy(const CVELMOOnlineNetworkProxy&) = delete;
    CVELMOOnlineNetworkProxy& operator=(const CVELMOOnlineNetworkProxy&) = delete;

    // Starts the proxy thread. 1 started, 0 failed (or shut down already).
    int StartUp();
    // Ends the thread: waits kShutDownWaitMs for it, then leaves it to end by itself (the
    // destructor waits for it). Later setters queue nothing. 1.
    int ShutDown();

    // Type 1: the account's machines.
    void SetQueryMachineListParam();
    // Type 2: a machine's restore points (first and count are kept, not sent).
    void SetQueryTimestampListParam(const std::u16string& machineGUID, uint32_t first,
                                    uint32_t count);
    // Type 3: the versions of one file.
    void SetQueryFileVersionParam(const std::u16string& machineGUID, const std::u16string& path,
                                  int32_t page, int32_t rows);
    // Type 5: the files of a restore point, from page on. Records the restore point as asked
    // for, raises the file-list counter and queues, all at once; false (nothing done) when
    // that restore point was asked for already, or after ShutDown.
    bool SetQueryFileListParam(int32_t page, const std::u16string& machineGUID, uint64_t time,
                               int32_t rows);
    // Type 4: the folder list the server keeps with a restore point of another computer, which
    // bounds where a restore to former places may write. Asked for once (again after a failure
    // or a wipe); nothing for this computer, whose own selection counts.
    void SetQueryFolderListParam(const std::u16string& machineGUID, uint64_t time);
    // Type 6 (the scanner): a file's signature; the callback hears the outcome, at once on the
    // caller's thread after ShutDown.
    void SetQueryFileSignatureParam(const std::u16string& machineGUID, const std::u16string& path,
                                    NetworkCallback callback);
    // Type 7 (the scanner): the folder list of a backup run; without folders the callback
    // hears 0 and nothing is sent.
    void SetUploadBackupFolderParam(uint64_t backupTime,
                                    const std::vector<CBackupFolderInfo>& folders,
                                    NetworkCallback callback);

    bool IsRestorePointRequested(const std::u16string& machineGUID, uint64_t time);
    // True when the last listing of that restore point ended short and it was not asked for
    // again since: its files will not come unless it is.
    bool IsFileListFailed(const std::u16string& machineGUID, uint64_t time);
    // After the local database was wiped: every restore point may be asked for again.
    void ForgetRequestedRestorePoints();

    // File-version answers for the control interface, newest first.
    std::unique_ptr<CMessageData> Util_PopVersionResult(bool* drained = nullptr)
    {
        return m_versions.Pop(drained);
    }
    std::size_t VersionResultCount() { return m_versions.Size(); }

    // The result callbacks of types 1 to 5. A file list's callback is told the page, machine
    // and restore point the request asked for, which a refusal's result does not carry.
    int QueryMachineListCallback(CONAccessResults* results);
    int QueryTimestampListCallback(CONAccessResults* results);
    int QueryFolderListCallback(CONAccessResults* results);
    int QueryFileListCallback(CONAccessResults* results, int32_t page,
                              const std::u16string& machineGUID, uint64_t time);
    int QueryFileVersionCallback(CONAccessResults* results);

  private:
    enum RequestType {
        QUERY_MACHINE_LIST_OPT = 1,
        QUERY_TIMESTAMP_LIST_OPT = 2,
        QUERY_FILE_VERSION_OPT = 3,
        QUERY_FOLDER_LIST_OPT = 4,
        QUERY_FILE_LIST_OPT = 5,
        QUERY_FILE_SIGNATURE_OPT = 6,
        UPLOAD_BACKUP_FOLDER_OPT = 7,
    };
    struct FileListRun;
    struct CNetworkProxyRequest {
        int32_t type = 0;
        std::u16string machineGUID;
        std::u16string path;
        uint64_t time = 0;
        std::vector<CBackupFolderInfo> m_folderBuffer;
        int32_t first = 0;        // page number, or the first index of type 2
        int32_t second = 0;       // rows per page, or the count of type 2
        NetworkCallback callback; // types 6 and 7
        std::shared_ptr<FileListRun> fileListRun; // type 5
    };
    // A file-list reply, read off the worker's result.
    struct FileListReply {
        int32_t code = 0;
        std::uint64_t total = 0;
        std::vector<CDBFileInfo> files;
        std::vector<CPropertyBag> rows; // the files' table rows, made as the reply is read
    };
    // One listing's pages: replies may come in any order; they are stored in page order, and
    // pages are asked for ahead within kFileListPagesInFlight of the next one stored.
    struct FileListRun {
        std::mutex lock; // taken before the key, list and database locks; never by them
        std::u16string machineGUID;
        uint64_t time = 0;
        std::int64_t nextToStore = 0;
        std::int64_t nextToSend = 0;
        std::uint64_t total = 0; // as the last stored page said
        bool over = false;
        std::map<std::int64_t, FileListReply> early;
    };
    using RestorePointKey = std::pair<std::u16string, uint64_t>;

    static unsigned OnlineNetworkProxyThreadFunc(void* argument);
    void Run();
    // Queues a request; false (and nothing queued) after ShutDown.
    bool Util_Enqueue(std::unique_ptr<CNetworkProxyRequest> request);
    std::unique_ptr<CNetworkProxyRequest> Util_PopRequest();
    void Send(CNetworkProxyRequest& request);
    // Tells a request that will never be sent: its callback hears 0 and its counters settle.
    void Drop(CNetworkProxyRequest& request);
    // A callback of this proxy that the destructor waits for.
    NetworkCallback Tracked(std::function<int(CONAccessResults*)> callback);
    void Lower(NetworkRequestKind kind);
    void ForgetRestorePoint(const std::u16string& machineGUID, uint64_t time);
    // A listing that did not arrive whole: the restore point's stored files are dropped and it
    // reads as never asked for, so asking again starts it afresh; failed marks it for the
    // control interface. Lowers the file-list counter last, once the rest is settled.
    int OnFileListReply(std::shared_ptr<FileListRun> run, CONAccessResults* results, int32_t page,
                        const std::u16string& machineGUID, uint64_t time);
    // Stores one page in order; true when the page after it is wanted.
    bool StoreFileListPage(FileListRun& run, int32_t page, FileListReply& reply);
    // Asks for the pages the run may have in flight; false (the run ended short) at shut-down.
    bool SendFileListPagesAhead(const std::shared_ptr<FileListRun>& run);
    int EndFileListShort(const std::u16string& machineGUID, uint64_t time, int32_t code,
                         bool failed);

    COnlineNetworkManager& m_manager;
    const NetworkProxyLinks m_links;

    CECMutex m_listLock; // guards the queue and the shut-down flag
    std::deque<std::unique_ptr<CNetworkProxyRequest>> m_requests;
    bool m_shutDown = false;
    CEvent m_dataNotify;

    CECMutex m_keyLock; // guards the sets of restore points
    std::set<RestorePointKey> m_requestedRestorePoints;
    std::set<RestorePointKey> m_failedFileLists;
    std::set<RestorePointKey> m_requestedFolderLists;

    std::uint32_t m_thread = 0;
    int m_fileListsSent = 0; // the proxy thread's own count

    // Messages sent whose callback has not run yet.
    std::mutex m_pendingLock;
    std::condition_variable m_pendingDone;
    int m_pendingCallbacks = 0;

    CVersionResultStack m_versions;
};
