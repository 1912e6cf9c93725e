/*
 * Queues requests to the online server, sends them from one worker thread through the network
 * manager, and puts the replies into the local database or onto a stack of file version results. A
 * setter fills a request and queues it; Run takes the queue in batches and Send turns a request
 * into a manager message whose reply reaches a callback wrapped by Tracked. Drop answers a request
 * that was not sent as failed. The pages of one file list share a FileListRun, which puts their
 * replies back in order. Nothing is sent before StartUp, and nothing more is accepted once
 * ShutDown has set m_shutDown.
 */
#include "server/network_proxy.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <thread>

#include "catalogue/database.h"
#include "catalogue/key_lists.h"
#include "foundation/pointer_list.h"
#include "foundation/property_bag.h"
#include "foundation/thread_lib.h"
#include "foundation/time_util.h"
#include "server/protocol_values.h"

namespace
{

// Length of one wait in the destructor's join loop. The loop repeats until the thread has ended,
// so this does not limit the whole wait.
constexpr int kJoinSliceMs = 1000;

// Cuts the listed ASCII blanks from both ends and leaves inner ones alone: " A B\t" has begin 1
// and end 4 and gives "A B". For text of blanks only, begin runs up to the size, the second loop
// stops at once and the result is empty.
std::u16string Trimmed(const std::u16string& text)
{
    auto blank = [](char16_t c) {
        return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == u'\v' || c == u'\f';
    };
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && blank(text[begin]))
        ++begin;
    while (end > begin && blank(text[end - 1]))
        --end;
    return text.substr(begin, end - begin);
}

// Gives empty text both for a time that does not fit a signed 64-bit value and for one the
// formatter refuses, so a version row is still built when its time is unusable.
std::u16string TimeText(std::uint64_t time)
{
    if (time > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return {};
    return Util_FormatTimeText(static_cast<std::int64_t>(time)).value_or(u"");
}

// The catalogue keys a restore point by the moment the server's text names. That text is the
// UTC wall clock (a run-time value prints so), so the moment is the same whatever zone lists
// it, where the run-time value the reply was read into moves with the zone.
std::uint64_t CatalogueTime(std::uint64_t runTime)
{
    // Zero is passed through so that an absent time stays zero instead of being shifted by the
    // zone, and a value above the signed range is passed through because the cast below could not
    // hold it.
    if (runTime == 0 || runTime > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return runTime;
    const std::int64_t utc = Util_RunTimeToUtc(static_cast<std::int64_t>(runTime));
    return utc < 0 ? 0 : static_cast<std::uint64_t>(utc);
}

// A catalogue time as the run-time value the request encoder prints as the server's text.
std::uint64_t RequestTime(std::uint64_t catalogueTime)
{
    // The same two exceptions as in CatalogueTime, so a value that was passed through there comes
    // back unchanged here.
    if (catalogueTime == 0 ||
        catalogueTime > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return catalogueTime;
    const std::int64_t run = Util_UtcToRunTime(static_cast<std::int64_t>(catalogueTime));
    return run < 0 ? 0 : static_cast<std::uint64_t>(run);
}

} // namespace

// ---- CVersionResultStack ----

void CVersionResultStack::Push(std::unique_ptr<CMessageData> data)
{
    if (!data)
        return;
    std::lock_guard<std::mutex> lock(m_lock);
    m_stack.push_back(std::move(data));
}

// Takes the newest result first. The drained flag is read under the same lock as the pop, so it
// tells whether this pop left the stack empty; a separate call to Size could already see a later
// Push. On an empty stack the result is null and drained is true.
std::unique_ptr<CMessageData> CVersionResultStack::Pop(bool* drained)
{
    std::lock_guard<std::mutex> lock(m_lock);
    std::unique_ptr<CMessageData> top;
    if (!m_stack.empty()) {
        top = std::move(m_stack.back());
        m_stack.pop_back();
    }
    if (drained != nullptr)
        *drained = m_stack.empty();
    return top;
}

std::size_t CVersionResultStack::Size()
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_stack.size();
}

// ---- CVELMOOnlineNetworkProxy ----

CVELMOOnlineNetworkProxy::CVELMOOnlineNetworkProxy(COnlineNetworkManager& manager,
                                                   NetworkProxyLinks links)
    : m_manager(manager), m_links(std::move(links))
{
}

// The order matters: the flag stops new requests, the join ends the worker, the leftovers are
// answered, and only then are the outstanding callbacks waited for, because each of them uses this
// object.
CVELMOOnlineNetworkProxy::~CVELMOOnlineNetworkProxy()
{
    ShutDown();
    // The thread may still be inside the network manager's Request; it ends once answered.
    while (m_thread != 0 && !ThreadLib::Join(m_thread, kJoinSliceMs)) {
    }
    // Run empties the queue itself when it ends, so this finds requests mainly when no worker was
    // ever started. It terminates because Util_Enqueue refuses everything once m_shutDown is set.
    for (;;) {
        std::unique_ptr<CNetworkProxyRequest> request = Util_PopRequest();
        if (!request)
            break;
        Drop(*request);
    }
    std::unique_lock<std::mutex> lock(m_pendingLock);
    m_pendingDone.wait(lock, [this] { return m_pendingCallbacks == 0; });
}

// Returns 1 only if the worker was created and resumed by this call. A second call, or one after a
// shut-down, returns 0; no method here clears m_shutDown, so a proxy that was shut down stays so.
int CVELMOOnlineNetworkProxy::StartUp()
{
    {
        std::lock_guard<CECMutex> lock(m_listLock);
        if (m_shutDown || m_thread != 0)
            return 0;
    }
    // The last argument is a stop routine for the thread library: it raises the same flag and
    // event as ShutDown but does not join.
    const std::uint32_t id = ThreadLib::Create(&OnlineNetworkProxyThreadFunc, this, [this] {
        std::lock_guard<CECMutex> lock(m_listLock);
        m_shutDown = true;
        m_dataNotify.Set();
    });
    if (id == 0)
        return 0;
    // Stored before the thread is resumed, so that ShutDown and the destructor have an id to join.
    m_thread = id;
    ThreadLib::SetName(u"CVELMOOnlineNetworkProxy::Proxy Thread", id);
    return ThreadLib::Resume(id) ? 1 : 0;
}

// Waits at most kShutDownWaitMs and returns 1 even if the worker is still busy; the destructor
// does the unlimited wait.
int CVELMOOnlineNetworkProxy::ShutDown()
{
    {
        std::lock_guard<CECMutex> lock(m_listLock);
        m_shutDown = true;
        m_dataNotify.Set();
    }
    if (m_thread != 0)
        ThreadLib::Join(m_thread, kShutDownWaitMs); // else it ends by itself; never killed
    return 1;
}

unsigned CVELMOOnlineNetworkProxy::OnlineNetworkProxyThreadFunc(void* argument)
{
    static_cast<CVELMOOnlineNetworkProxy*>(argument)->Run();
    return 0;
}

void CVELMOOnlineNetworkProxy::Run()
{
    // Everything queued is taken in one lock round and sent oldest first: the scan's signature
    // asks come in runs, and the thread wakes once for a run.
    std::deque<std::unique_ptr<CNetworkProxyRequest>> run;
    for (;;) {
        bool shutDown;
        {
            std::lock_guard<CECMutex> lock(m_listLock);
            shutDown = m_shutDown;
            // The queue is taken only while running. On a shut-down it stays in m_requests, where
            // the drain loop at the end of Run finds it. The local run is empty at this point, so
            // the swap also leaves m_requests empty.
            if (!shutDown)
                run.swap(m_requests);
        }
        if (shutDown)
            break;
        if (run.empty()) {
            // Set by every setter and by the shut-down; reset before the queue is looked at
            // again, so no request queued meanwhile waits unseen.
            m_dataNotify.Wait();
            m_dataNotify.Reset();
            continue;
        }
        while (!run.empty()) {
            std::unique_ptr<CNetworkProxyRequest> request = std::move(run.front());
            run.pop_front();
            bool stopping;
            {
                // The flag is read again before each request, so a shut-down in the middle of a
                // long run takes effect at the next one. The lock is released before Send, so
                // setters can go on queueing while the network manager is busy.
                std::lock_guard<CECMutex> lock(m_listLock);
                stopping = m_shutDown;
            }
            if (stopping)
                Drop(*request); // a shut-down sends no more of the run
            else
                Send(*request);
        }
    }
    // Requests still queued are never sent; their requesters hear so.
    for (;;) {
        std::unique_ptr<CNetworkProxyRequest> request = Util_PopRequest();
        if (!request)
            break;
        Drop(*request);
    }
}

std::unique_ptr<CVELMOOnlineNetworkProxy::CNetworkProxyRequest>
CVELMOOnlineNetworkProxy::Util_PopRequest()
{
    std::lock_guard<CECMutex> lock(m_listLock);
    if (m_requests.empty())
        return nullptr;
    std::unique_ptr<CNetworkProxyRequest> request = std::move(m_requests.front());
    m_requests.pop_front();
    return request;
}

// The flag is tested and the request pushed under one lock, so a request is either refused here or
// seen by the worker's final drain. On false the request is destroyed and no callback will run for
// it; a caller that has recorded the request or holds a callback must undo or answer it itself.
bool CVELMOOnlineNetworkProxy::Util_Enqueue(std::unique_ptr<CNetworkProxyRequest> request)
{
    std::lock_guard<CECMutex> lock(m_listLock);
    if (m_shutDown)
        return false;
    m_requests.push_back(std::move(request));
    m_dataNotify.Set();
    return true;
}

// Wraps a reply callback so that the destructor can wait for it. The count rises here, before the
// message is handed over, and falls after the callback has returned, so a request in flight counts
// for its whole life. This relies on the manager calling each wrapped callback exactly once: a
// callback that never came would keep the destructor waiting.
NetworkCallback CVELMOOnlineNetworkProxy::Tracked(std::function<int(CONAccessResults*)> callback)
{
    {
        std::lock_guard<std::mutex> lock(m_pendingLock);
        ++m_pendingCallbacks;
    }
    return [this, callback = std::move(callback)](CONAccessResults* results) {
        int value = 0;
        // An exception must not skip the decrement below, nor travel into the network manager; a
        // callback that throws, or an empty one, counts as 0.
        try {
            if (callback)
                value = callback(results);
        } catch (...) {
        }
        // Notified under the lock, so a waiting destructor cannot free the condition first.
        std::lock_guard<std::mutex> lock(m_pendingLock);
        --m_pendingCallbacks;
        m_pendingDone.notify_all();
        return value;
    };
}

// Runs on the worker thread. The request is destroyed soon after this returns, possibly before the
// reply arrives, so whatever a callback needs later is captured by value.
void CVELMOOnlineNetworkProxy::Send(CNetworkProxyRequest& request)
{
    const std::u16string local = m_links.localMachineGUID ? m_links.localMachineGUID() : u"";
    switch (request.type) {
    case QUERY_MACHINE_LIST_OPT:
        m_manager.RequestMessage(
            MESSAGE_REQMACHINELIST,
            Tracked([this](CONAccessResults* r) { return QueryMachineListCallback(r); }), 0u, -1);
        break;
    case QUERY_TIMESTAMP_LIST_OPT: {
        // Stays 0 without a database, so the request then carries no time from earlier lists.
        std::uint64_t cache = 0;
        if (m_links.database != nullptr)
            m_links.database->GetLatestTimeStamp(request.machineGUID, cache);
        m_manager.RequestMessage(
            MESSAGE_REQTIMESTAMP, request.machineGUID, local, cache,
            Tracked([this](CONAccessResults* r) { return QueryTimestampListCallback(r); }), 0u,
            kTimeOutMs);
        break;
    }
    case QUERY_FILE_VERSION_OPT:
        m_manager.RequestMessage(
            MESSAGE_FILEVERSIONS, request.machineGUID, local, request.path, request.first,
            request.second,
            Tracked([this](CONAccessResults* r) { return QueryFileVersionCallback(r); }), 0u,
            kTimeOutMs);
        break;
    case QUERY_FOLDER_LIST_OPT:
        // A refusal's result names no machine: the request's own key is forgotten.
        m_manager.RequestMessage(MESSAGE_REQFOLDERLIST, request.machineGUID, local,
                                 RequestTime(request.time),
                                 Tracked([this, key = RestorePointKey(request.machineGUID,
                                                                      request.time)](
                                             CONAccessResults* r) {
                                     // The message carried the time converted by RequestTime,
                                     // while QueryFolderListCallback files the folders under
                                     // m_time, so the catalogue's value has to be put in before
                                     // the call.
                                     if (r != nullptr)
                                         r->m_time = key.second; // the catalogue's own time
                                     const int kept = QueryFolderListCallback(r);
                                     if (kept == 0) {
                                         // Nothing kept: the next page request asks again.
                                         std::lock_guard<CECMutex> lock(m_keyLock);
                                         m_requestedFolderLists.erase(key);
                                     }
                                     return kept;
                                 }),
                                 0u, kTimeOutMs);
        break;
    case QUERY_FILE_LIST_OPT: {
        // The page asked for is handed to the reply handler along with the reply, because the
        // listing is ordered by it and not by the page number in the answer.
        const int32_t page = request.first;
        m_manager.RequestMessage(MESSAGE_REQONEPAGEFILELIST, request.machineGUID, local,
                                 RequestTime(request.time), page, request.second,
                                 Tracked([this, page, guid = request.machineGUID,
                                          time = request.time,
                                          run = request.fileListRun](CONAccessResults* r) {
                                     return OnFileListReply(run, r, page, guid, time);
                                 }),
                                 0u, kTimeOutMs);
        std::printf("RequestFileList Query Files count id[%d \n]", ++m_fileListsSent);
        std::fflush(stdout);
        break;
    }
    case QUERY_FILE_SIGNATURE_OPT:
        m_manager.RequestMessage(MESSAGE_REQSIGNATUREOFFILE, request.machineGUID, request.path,
                                 Tracked(request.callback), 0u, kTimeOutMs);
        break;
    case UPLOAD_BACKUP_FOLDER_OPT: {
        // An empty folder list is not worth a message; Drop tells the callback that the request
        // failed and never reached the server.
        if (request.m_folderBuffer.empty()) {
            Drop(request);
            break;
        }
        std::vector<CFolderItem> folders;
        folders.reserve(request.m_folderBuffer.size());
        for (const CBackupFolderInfo& folder : request.m_folderBuffer) {
            CFolderItem item;
            item.m_strFolderPath = folder.m_strFolderPath;
            item.m_strFolderId = folder.m_strGUID;
            item.m_fileCount = folder.m_dwFileCount;
            item.m_totalSize = folder.m_ullFileSize;
            folders.push_back(std::move(item));
        }
        m_manager.RequestMessage(MESSAGE_UPLOADFOLDERLIST, request.time, std::move(folders),
                                 Tracked(request.callback), 0u, kTimeOutMs);
        break;
    }
    default:
        break;
    }
}

// Answers a request that will not be sent by giving its usual handler a failed result on the
// current thread. The handlers then do their normal clean-up, such as lowering the request
// counter. Tracked is not involved, so the pending count is untouched. A file version request
// falls to the default branch, since its handler does nothing with a failure.
void CVELMOOnlineNetworkProxy::Drop(CNetworkProxyRequest& request)
{
    CONAccessResults refused;
    refused.m_resultCode = RESULT_FAILURE;
    refused.m_unreached = true; // never sent: the server said nothing
    refused.m_strMachineGuid = request.machineGUID;
    refused.m_time = request.time;
    switch (request.type) {
    case QUERY_MACHINE_LIST_OPT:
        QueryMachineListCallback(&refused);
        break;
    case QUERY_TIMESTAMP_LIST_OPT:
        QueryTimestampListCallback(&refused);
        break;
    case QUERY_FOLDER_LIST_OPT:
        QueryFolderListCallback(&refused);
        break;
    case QUERY_FILE_LIST_OPT:
        // The dropped page enters its run as a failed reply. If earlier pages are still
        // outstanding it waits its turn, and the listing is ended as failed only when that page is
        // next to be stored.
        OnFileListReply(request.fileListRun, &refused, request.first, request.machineGUID,
                        request.time);
        break;
    case QUERY_FILE_SIGNATURE_OPT:
    case UPLOAD_BACKUP_FOLDER_OPT:
        if (request.callback)
            request.callback(&refused);
        break;
    default:
        break;
    }
}

// ---- setters ----

void CVELMOOnlineNetworkProxy::SetQueryMachineListParam()
{
    auto request = std::make_unique<CNetworkProxyRequest>();
    request->type = QUERY_MACHINE_LIST_OPT;
    Util_Enqueue(std::move(request));
}

void CVELMOOnlineNetworkProxy::SetQueryTimestampListParam(const std::u16string& machineGUID,
                                                          uint32_t first, uint32_t count)
{
    auto request = std::make_unique<CNetworkProxyRequest>();
    request->type = QUERY_TIMESTAMP_LIST_OPT;
    request->machineGUID = machineGUID;
    request->first = static_cast<int32_t>(first);
    request->second = static_cast<int32_t>(count);
    Util_Enqueue(std::move(request));
}

void CVELMOOnlineNetworkProxy::SetQueryFileVersionParam(const std::u16string& machineGUID,
                                                        const std::u16string& path, int32_t page,
                                                        int32_t rows)
{
    auto request = std::make_unique<CNetworkProxyRequest>();
    request->type = QUERY_FILE_VERSION_OPT;
    request->machineGUID = machineGUID;
    request->path = path;
    request->first = page;
    request->second = rows;
    Util_Enqueue(std::move(request));
}

// Starts the listing of one restore point's files. Returns true if the first page was queued now,
// and false after a shut-down or if this machine and time were already asked for. A complete
// listing keeps its key, so it is not fetched twice; one that ended short gives the key back
// through EndFileListShort and may be asked for again.
bool CVELMOOnlineNetworkProxy::SetQueryFileListParam(int32_t page,
                                                     const std::u16string& machineGUID,
                                                     uint64_t time, int32_t rows)
{
    {
        std::lock_guard<CECMutex> lock(m_listLock);
        if (m_shutDown)
            return false;
    }
    {
        std::lock_guard<CECMutex> lock(m_keyLock);
        // The insertion is both the test and the mark, done under one lock, so of two threads
        // asking for the same restore point only one goes on. The old failure mark is removed only
        // for the thread that does.
        if (!m_requestedRestorePoints.emplace(machineGUID, time).second)
            return false;
        m_failedFileLists.erase({machineGUID, time});
    }
    // Raised once for the whole listing, not per page, and before the request is queued, so that a
    // quick reply cannot lower the counter first.
    if (m_links.counters != nullptr)
        m_links.counters->Raise(NetworkRequestKind::FileList);
    auto request = std::make_unique<CNetworkProxyRequest>();
    request->type = QUERY_FILE_LIST_OPT;
    request->machineGUID = machineGUID;
    request->time = time;
    request->first = page;
    // Later pages are asked for with kRowsPerPage and the page arithmetic counts in that unit, so
    // the first page has to use the same row count for the pages to join up.
    request->second = rows;
    request->fileListRun = std::make_shared<FileListRun>();
    request->fileListRun->machineGUID = machineGUID;
    request->fileListRun->time = time;
    request->fileListRun->nextToStore = page;
    // Widened before adding: for the largest 32-bit page, 2147483647, the sum 2147483648 still
    // fits.
    request->fileListRun->nextToSend = std::int64_t{page} + 1;
    if (!Util_Enqueue(std::move(request))) {
        // Shut down meanwhile: nothing will answer, so nothing stays asked for.
        ForgetRestorePoint(machineGUID, time);
        Lower(NetworkRequestKind::FileList);
        return false;
    }
    return true;
}

void CVELMOOnlineNetworkProxy::SetQueryFolderListParam(const std::u16string& machineGUID,
                                                       uint64_t time)
{
    // Folder lists are fetched for other machines only; a request for this machine's own GUID is
    // ignored without a trace.
    if (m_links.localMachineGUID && m_links.localMachineGUID() == machineGUID)
        return;
    {
        std::lock_guard<CECMutex> lock(m_keyLock);
        if (!m_requestedFolderLists.emplace(machineGUID, time).second)
            return;
    }
    auto request = std::make_unique<CNetworkProxyRequest>();
    request->type = QUERY_FOLDER_LIST_OPT;
    request->machineGUID = machineGUID;
    request->time = time;
    // The request was refused, so the mark set above is taken back; otherwise the key would block
    // later requests though no reply can come.
    if (!Util_Enqueue(std::move(request))) {
        std::lock_guard<CECMutex> lock(m_keyLock);
        m_requestedFolderLists.erase({machineGUID, time});
    }
}

void CVELMOOnlineNetworkProxy::SetQueryFileSignatureParam(const std::u16string& machineGUID,
                                                          const std::u16string& path,
                                                          NetworkCallback callback)
{
    auto request = std::make_unique<CNetworkProxyRequest>();
    request->type = QUERY_FILE_SIGNATURE_OPT;
    request->machineGUID = machineGUID;
    request->path = path;
    // Copied, not moved, because a refused request is destroyed together with its copy and the
    // callback is still needed below.
    request->callback = callback;
    if (!Util_Enqueue(std::move(request))) {
        // On a refusal the callback runs here, on the caller's thread and before the setter
        // returns, so the caller must not hold a lock that the callback takes.
        CONAccessResults refused;
        refused.m_unreached = true; // never sent: the server said nothing
        if (callback)
            callback(&refused);
    }
}

void CVELMOOnlineNetworkProxy::SetUploadBackupFolderParam(
    uint64_t backupTime, const std::vector<CBackupFolderInfo>& folders, NetworkCallback callback)
{
    auto request = std::make_unique<CNetworkProxyRequest>();
    request->type = UPLOAD_BACKUP_FOLDER_OPT;
    request->time = backupTime;
    request->m_folderBuffer = folders;
    request->callback = callback;
    // As with signatures, a refusal is reported through the callback at once on the caller's
    // thread.
    if (!Util_Enqueue(std::move(request))) {
        CONAccessResults refused;
        refused.m_unreached = true; // never sent: the server said nothing
        if (callback)
            callback(&refused);
    }
}

// Stays true after a listing has finished whole, so it means "asked for and not given back", not
// "still running".
bool CVELMOOnlineNetworkProxy::IsRestorePointRequested(const std::u16string& machineGUID,
                                                       uint64_t time)
{
    std::lock_guard<CECMutex> lock(m_keyLock);
    return m_requestedRestorePoints.count({machineGUID, time}) != 0;
}

// True from a failed end until the same restore point is asked for again or the marks are
// forgotten. A listing ended by RESULT_DELETE_COMPUTER is not marked here.
bool CVELMOOnlineNetworkProxy::IsFileListFailed(const std::u16string& machineGUID, uint64_t time)
{
    std::lock_guard<CECMutex> lock(m_keyLock);
    return m_failedFileLists.count({machineGUID, time}) != 0;
}

// Clears the marks only. Requests already queued or sent go on, so a late reply is still stored
// and a late failure can still add a failure mark.
void CVELMOOnlineNetworkProxy::ForgetRequestedRestorePoints()
{
    std::lock_guard<CECMutex> lock(m_keyLock);
    m_requestedRestorePoints.clear();
    m_failedFileLists.clear();
    m_requestedFolderLists.clear();
}

void CVELMOOnlineNetworkProxy::ForgetRestorePoint(const std::u16string& machineGUID, uint64_t time)
{
    std::lock_guard<CECMutex> lock(m_keyLock);
    m_requestedRestorePoints.erase({machineGUID, time});
}

void CVELMOOnlineNetworkProxy::Lower(NetworkRequestKind kind)
{
    if (m_links.counters != nullptr)
        m_links.counters->Lower(kind);
}

// ---- callbacks ----

int CVELMOOnlineNetworkProxy::QueryMachineListCallback(CONAccessResults* results)
{
    if (results == nullptr)
        return 0;
    // An empty machine array is treated like a failure, so the machines already in the catalogue
    // are kept and not replaced by nothing.
    if (results->m_resultCode != RESULT_SUCCESS || results->m_pMachineArray == nullptr ||
        results->m_pMachineArray->empty() || m_links.database == nullptr) {
        Lower(NetworkRequestKind::MachineList);
        return 0;
    }
    std::vector<std::pair<std::u16string, std::u16string>> machines;
    machines.reserve(results->m_pMachineArray->size());
    // Only the GUID is trimmed, so that blanks around it in the reply do not become part of the
    // stored identifier; the name is kept as sent.
    for (const auto& machine : *results->m_pMachineArray)
        machines.emplace_back(machine->m_strMachineName, Trimmed(machine->m_strMachineGuid));
    {
        // The machines listed before keep their restore points: another desktop program may
        // be between a restore point's list and its files.
        std::lock_guard<CECMutex> lock(m_links.database->GetCatalogueLock());
        m_links.database->GetCatalogue().ReplaceMachines(machines);
    }
    // Lowered after the catalogue is updated, so whoever waits for the counter finds the new
    // machines in place.
    Lower(NetworkRequestKind::MachineList);
    return 1;
}

int CVELMOOnlineNetworkProxy::QueryTimestampListCallback(CONAccessResults* results)
{
    if (results == nullptr)
        return 0;
    if (results->m_resultCode != RESULT_SUCCESS || results->m_pTimeStampArray == nullptr ||
        results->m_pTimeStampArray->empty() || m_links.database == nullptr) {
        Lower(NetworkRequestKind::RestorePointList);
        return 0;
    }
    for (const auto& item : *results->m_pTimeStampArray) {
        // A restore point whose m_backupNumber, stored below as its file number, is 0 is left out
        // of the catalogue.
        if (item->m_backupNumber == 0)
            continue;
        CDBTimeStampInfo point;
        // Converted because this time is the key under which files and folders of the point are
        // later stored and looked up.
        point.m_ullTimeStamp = CatalogueTime(item->m_backupTime);
        point.m_dwFileNumber = item->m_backupNumber;
        point.m_ullFileSize = item->m_backupSize;
        point.m_dwStatus = item->m_status;
        m_links.database->AddRemainingTimeStampforOneMachine(results->m_strMachineGuid, {point});
        // Each point is stored under its own hold of the database's locks; between two, a
        // thread waiting for them gets its turn, without a fixed pause the desktop program
        // would wait through for every point.
        std::this_thread::yield();
    }
    Lower(NetworkRequestKind::RestorePointList);
    return 1;
}

int CVELMOOnlineNetworkProxy::QueryFolderListCallback(CONAccessResults* results)
{
    if (results == nullptr)
        return 0;
    if (results->m_resultCode != RESULT_SUCCESS || results->m_pFolderArray == nullptr ||
        results->m_pFolderArray->empty() || m_links.database == nullptr) {
        Lower(NetworkRequestKind::FolderList);
        return 0;
    }
    std::vector<CDBFolderInfo> folders;
    for (const CFolderItem& item : *results->m_pFolderArray) {
        CDBFolderInfo folder;
        folder.m_strFolderKey = item.m_strFolderId;
        folder.m_strFolderPath = item.m_strFolderPath;
        folder.m_dwFileNumber = item.m_fileCount;
        folder.m_ullFileSize = item.m_totalSize;
        folders.push_back(std::move(folder));
    }
    // The machine comes from the reply, while the time is the one Send's wrapper or Drop put in
    // from the request.
    m_links.database->AddAllFoldersforOneTimeStamp(results->m_strMachineGuid, folders,
                                                   results->m_time);
    Lower(NetworkRequestKind::FolderList);
    return 1;
}

// Ends a listing that did not arrive whole. Files of pages already stored are dropped as well, so
// a partial list is not left in the database: if pages 0 to 2 were stored and page 3 fails, all of
// them go. The key is given back so the list can be asked for again, and the counter is lowered
// last, when the answer code and the marks are already in place. StoreFileListPage and
// SendFileListPagesAhead call this with the run's lock held.
int CVELMOOnlineNetworkProxy::EndFileListShort(const std::u16string& machineGUID, uint64_t time,
                                               int32_t code, bool failed)
{
    if (m_links.database != nullptr) {
        m_links.database->DropFilesforOneTimeStamp(machineGUID, time);
        m_links.database->SetFileListAnswerCode(code);
    }
    {
        std::lock_guard<CECMutex> lock(m_keyLock);
        m_requestedRestorePoints.erase({machineGUID, time});
        if (failed)
            m_failedFileLists.insert({machineGUID, time});
    }
    Lower(NetworkRequestKind::FileList);
    return 0;
}

// Without a run, OnFileListReply makes a new one that starts at the given page.
int CVELMOOnlineNetworkProxy::QueryFileListCallback(CONAccessResults* results, int32_t page,
                                                    const std::u16string& machineGUID,
                                                    uint64_t time)
{
    return OnFileListReply(nullptr, results, page, machineGUID, time);
}

// Takes the reply to one page and stores pages strictly in order, though replies may arrive in
// any. A page that is ahead waits in run->early: if page 1 is next and page 2 comes first, page 2
// is parked, and the arrival of page 1 stores both. After that, further pages are requested. The
// return value is 0 in every case; the outcome shows in the database's answer code, the marks and
// the counter.
int CVELMOOnlineNetworkProxy::OnFileListReply(std::shared_ptr<FileListRun> run,
                                              CONAccessResults* results, int32_t page,
                                              const std::u16string& machineGUID, uint64_t time)
{
    if (results == nullptr)
        return 0;
    // Read on the worker, outside the run's lock: replies of one listing are read side by side.
    FileListReply reply;
    reply.code = results->m_resultCode;
    // A negative total becomes 0, since a plain cast to unsigned would turn it into a huge count
    // and keep the paging going.
    reply.total = results->m_total > 0 ? static_cast<std::uint64_t>(results->m_total) : 0;
    if (reply.code == RESULT_SUCCESS && results->m_pFileArray != nullptr) {
        reply.files.reserve(results->m_pFileArray->size());
        for (const auto& item : *results->m_pFileArray) {
            CDBFileInfo file;
            // The time is the one asked for, in catalogue terms, so the files fall under the
            // restore point they were requested for.
            file.m_ullTimeStamp = time;
            file.m_strFolderKey = item->m_strFolderId;
            file.m_strFullPath = item->m_strFileFullPath;
            file.m_strZipPassword = item->m_strZipPassword;
            file.m_ullFileSize = item->m_backupFileSize;
            file.m_ullLastModifyTime = CatalogueTime(item->m_lastModifyTime);
            file.m_strSignature = item->m_strSignature;
            file.m_strVersionValue = item->m_strVersionValue;
            file.m_ullAssetSize = item->m_assetSize;
            reply.files.push_back(std::move(file));
        }
        // Prepared here, before the run's lock is taken, so that this work does not hold up other
        // replies; StoreFileListPage hands the rows to the database.
        reply.rows = CDataBase::FileRows(reply.files);
    }
    if (!run) {
        // A reply told directly: the listing goes on from the page after it.
        run = std::make_shared<FileListRun>();
        run->machineGUID = machineGUID;
        run->time = time;
        run->nextToStore = page;
        run->nextToSend = std::int64_t{page} + 1;
    }
    // Held through storing and sending ahead, so two replies cannot store out of order. The other
    // locks of this class are taken inside this one, so code that holds m_listLock or m_keyLock
    // must not wait for a run's lock.
    std::lock_guard<std::mutex> lock(run->lock);
    if (run->over)
        return 0; // the listing ended at an earlier page; a page ahead of it is not wanted
    // If a reply for this page is already waiting, the first one is kept.
    run->early.emplace(page, std::move(reply));
    for (;;) {
        auto next = run->early.find(run->nextToStore);
        if (next == run->early.end())
            break;
        // Moved out before the erase, which destroys the map's entry.
        FileListReply stored = std::move(next->second);
        run->early.erase(next);
        // False means that the listing is finished, whole or short. Either way the run is closed,
        // so replies to pages still under way are ignored and the counter is not lowered twice.
        if (!StoreFileListPage(*run, static_cast<int32_t>(run->nextToStore), stored)) {
            run->over = true;
            run->early.clear();
            return 0;
        }
        ++run->nextToStore;
    }
    if (!SendFileListPagesAhead(run)) {
        run->over = true;
        run->early.clear();
    }
    return 0;
}

// Stores the page whose turn it is, with run.lock held by the caller. Returns true only if more
// pages are expected; on false the listing has ended and its counter has already been lowered,
// either here or by EndFileListShort.
bool CVELMOOnlineNetworkProxy::StoreFileListPage(FileListRun& run, int32_t page,
                                                 FileListReply& reply)
{
    const std::u16string& machineGUID = run.machineGUID;
    const uint64_t time = run.time;
    if (reply.code == RESULT_DELETE_COMPUTER) {
        // Passes false for failed: the answer code tells that the computer was deleted, and
        // IsFileListFailed does not report it.
        EndFileListShort(machineGUID, time, RESULT_DELETE_COMPUTER, false);
        return false;
    }
    if (reply.code != RESULT_SUCCESS || m_links.database == nullptr) {
        EndFileListShort(machineGUID, time, RESULT_FAILURE, true);
        return false;
    }
    // A page without files ends the listing whatever the total says; a first page without
    // files, or one short of the total, leaves the listing not whole.
    if (reply.files.empty()) {
        // With 100 rows per page, for example, an empty page 2 means that 200 rows came before it.
        // For a total of 200 the listing is whole, which can happen if the total shrank between
        // replies; for a total of 250 it is short. The test on page comes first, so a negative
        // page is never cast to unsigned.
        if (page <= 0 || static_cast<std::uint64_t>(page) * kRowsPerPage < reply.total) {
            EndFileListShort(machineGUID, time, RESULT_FAILURE, true);
            return false;
        }
        m_links.database->SetFileListAnswerCode(reply.code);
        Lower(NetworkRequestKind::FileList);
        return false;
    }
    // A page the database could not store (its restore point or machine gone meanwhile, its
    // table not to be opened) leaves the listing short: the desktop program is told, rather
    // than waiting for files that never come.
    if (m_links.database->AddAllBackupFilesforOneTimeStamp(machineGUID, reply.files, time, 0,
                                                           &reply.rows) != kDbAddDone) {
        EndFileListShort(machineGUID, time, RESULT_FAILURE, true);
        return false;
    }
    m_links.database->SetFileListAnswerCode(reply.code);

    // The next page follows the one asked for, never the one the reply names, so a server that
    // repeats a page number cannot keep the listing going.
    if (page >= 0 && page < std::numeric_limits<int32_t>::max() &&
        (static_cast<std::uint64_t>(page) + 1) * kRowsPerPage < reply.total) {
        // Reached only if rows remain after this page. With 100 rows per page and a total of 250,
        // page 1 gives 200 < 250 and goes on, while page 2 gives 300 and ends the listing. The
        // total is taken anew from each such page, so a changed count is followed.
        run.total = reply.total;
        return true; // the counter stays raised across the pages
    }
    Lower(NetworkRequestKind::FileList);
    return false;
}

// Queues further pages so that several are under way at once. Called with run->lock held, after
// the pages that were ready have been stored. Returns false only if the queue refused a page and
// the listing was ended for that reason.
bool CVELMOOnlineNetworkProxy::SendFileListPagesAhead(const std::shared_ptr<FileListRun>& run)
{
    // Pages q with q * kRowsPerPage < total, as the last stored page counts them.
    const std::uint64_t pages = (run->total + kRowsPerPage - 1) / kRowsPerPage;
    // Last page number, counted from 0. The division above rounds up: 250 rows at 100 per page
    // give 349 / 100 = 3 pages, so last is 2. The cap keeps page numbers within 32 bits, and a
    // total of 0 gives -1, so nothing is sent.
    const std::int64_t last = static_cast<std::int64_t>(
        std::min<std::uint64_t>(pages, std::numeric_limits<int32_t>::max())) - 1;
    // The window moves with storing, not with arrival. If three pages were allowed in flight and
    // page 1 were next to store, pages 1 to 3 could be sent, and page 4 only after page 1 is
    // stored. This also bounds how many replies can pile up in run->early.
    while (run->nextToSend <= last &&
           run->nextToSend < run->nextToStore + kFileListPagesInFlight) {
        auto next = std::make_unique<CNetworkProxyRequest>();
        next->type = QUERY_FILE_LIST_OPT;
        next->machineGUID = run->machineGUID;
        next->time = run->time;
        next->first = static_cast<int32_t>(run->nextToSend);
        next->second = kRowsPerPage;
        next->fileListRun = run;
        // Refused because of a shut-down. The listing is ended as failed right away, and the
        // caller closes the run, so replies to pages already sent change nothing.
        if (!Util_Enqueue(std::move(next))) {
            EndFileListShort(run->machineGUID, run->time, RESULT_FAILURE, true);
            return false;
        }
        ++run->nextToSend;
    }
    return true;
}

// Turns a page of file versions into a serialized property bag and pushes it onto m_versions for a
// reader to pop. Failures and empty replies push nothing, and the return value is 0 in every case,
// so success shows only on the stack.
int CVELMOOnlineNetworkProxy::QueryFileVersionCallback(CONAccessResults* results)
{
    if (results == nullptr || results->m_resultCode != RESULT_SUCCESS ||
        results->m_pVersionArray == nullptr || results->m_pVersionArray->empty())
        return 0;
    std::vector<CFileVersionQueryResult> versions;
    versions.reserve(results->m_pVersionArray->size());
    for (const auto& item : *results->m_pVersionArray) {
        CFileVersionQueryResult version;
        version.m_strBackupSetGUID = item->m_strBackupSetGuid;
        version.m_strFilePath = item->m_strFilePath;
        version.m_strVersionValue = item->m_strVersionValue;
        // The time is formatted as read from the reply, without CatalogueTime, because this text
        // is for the result list and is not a catalogue key.
        version.m_strLastWriteTime = TimeText(item->m_lastModifyTime);
        version.m_strBackupTime = TimeText(item->m_backupTime);
        version.m_strSignature = item->m_strSignature;
        version.m_strZipPassword = item->m_strZipPassword;
        version.m_ullFileSize = item->m_backupFileSize;
        version.m_ullAssetSize = item->m_assetSize;
        versions.push_back(std::move(version));
    }
    // The list holds addresses of the vector's elements, so it is filled only once the vector is
    // complete, and versions must neither grow nor go away until the bag has been built.
    CPointerList list;
    for (CFileVersionQueryResult& version : versions)
        list.AddTail(&version);
    CPropertyBag bag;
    try {
        Util_BuildFileVersionList(list, bag);
    } catch (...) {
        return 0;
    }
    if (!bag.Serialize() || bag.GetBlob() == nullptr)
        return 0;
    auto data = std::make_unique<CMessageData>();
    // The bytes are copied out because the bag is local to this call, while the message lives on
    // until it is popped.
    data->lpData.assign(bag.GetBlob(), bag.GetBlob() + bag.GetTotalSize());
    // Negative counts and page numbers are turned into 0 before the change to unsigned.
    data->m_total = results->m_total > 0 ? static_cast<std::uint32_t>(results->m_total) : 0;
    data->m_pageNumber =
        results->m_pageNumber > 0 ? static_cast<std::uint32_t>(results->m_pageNumber) : 0;
    data->m_resultCode = results->m_resultCode;
    m_versions.Push(std::move(data));
    return 0;
}
