/*
 * Fetches the offered update package block by block on a thread of its own and keeps the progress
 * in a job that callers can poll. SetDownloadJob has to build the job before StartUp, which
 * refuses to run without one. Run gives the thread a copy of the job, while Download writes
 * progress back to the shared m_job under m_jobLock. The package is shared with the reader group
 * only after its size matched the offer. A cancel or a shutdown sets its flag first, then m_wake,
 * then breaks off the socket, so a waiting thread wakes and finds the flag.
 */
#include "server/update_download.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <vector>

#include "foundation/file_util.h"
#include "foundation/thread_lib.h"
#include "platform/config_utils.h"
#include "platform/event_log.h"
#include "platform/locations.h"
#include "platform/utf16.h"
#include "server/download_engine.h"
#include "server/socket_pacer.h"
#include "server/upload_task.h"

using velmo::platform::ToUtf16;
using velmo::platform::ToUtf8;

namespace
{

// The group may list and enter the folder and read the package, but change neither; other users
// get no access.
constexpr mode_t kFolderMode = 0750;
constexpr mode_t kPackageMode = 0640;

std::u16string RequestTimeText()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    // tm_year counts from 1900 and tm_mon from 0, so 100 and 0 print as 2000 and 01. Zero padding
    // keeps the text at 14 digits.
    std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return ToUtf16(text);
}

// The group's id, when the group exists.
bool GroupId(const std::string& name, gid_t& gid)
{
    if (name.empty())
        return false;
    // getgrnam_r stores the entry's strings in this buffer. An entry too large for it gives an
    // error, which counts here as a group that does not exist.
    std::vector<char> buffer(16384);
    group entry{};
    group* found = nullptr;
    if (getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr)
        return false;
    gid = found->gr_gid;
    return true;
}

// Gives the path its mode and, when the group exists, that group; never through a link.
bool ShareWithGroup(const std::string& path, mode_t mode, const std::string& groupName)
{
    struct stat st {
    };
    if (lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode))
        return false;
    gid_t gid = 0;
    // A uid of -1 leaves the owner as it is. The group changes before the mode, so when that fails
    // the group bits are not opened to the former group. Without such a group only the mode is
    // set.
    if (GroupId(groupName, gid) && lchown(path.c_str(), static_cast<uid_t>(-1), gid) != 0)
        return false;
    return chmod(path.c_str(), mode) == 0;
}

} // namespace

UpdateDownloadLinks DefaultUpdateDownloadLinks()
{
    UpdateDownloadLinks links;
    links.serverName = Util_GetServerName();
    links.localMachineGuid = [] { return Util_GetLocalMachineGUID(); };
    links.updateFolder = velmo::platform::UpdateDir();
    return links;
}

CDownloadFileManager::CDownloadFileManager(UpdateDownloadLinks links) : m_links(std::move(links)) {}

CDownloadFileManager::~CDownloadFileManager()
{
    ShutDown();
}

int CDownloadFileManager::DownloadJobCallBack(CDownloadJob&)
{
    return 1;
}

void CDownloadFileManager::SetDownloadJob(const std::u16string& requestVersionValue)
{
    // Held to the end of the method, so StartUp cannot begin between the state check and the
    // replacement of the job.
    std::lock_guard<std::mutex> state(m_stateLock);
    if (m_dwState == kUpdateDownloading)
        return; // "current file has been downloading. Decline new request"
    const UpdateOffer offer = m_links.updateOffer ? m_links.updateOffer() : UpdateOffer();
    auto job = std::make_unique<CDownloadJob>();
    job->m_strRequestVersionValue = requestVersionValue;
    job->m_strTargetFolder = ToUtf16(m_links.updateFolder);
    job->m_pOwner = this;
    // A zero or negative offer becomes size 0, which StartUp refuses. Without the test a size of
    // -5 would turn into 4294967291.
    job->m_dwFileSize = offer.fileSize > 0 ? static_cast<uint32_t>(offer.fileSize) : 0;
    job->m_dwFileSizeAsSent = job->m_dwFileSize;
    job->m_strSourcePath = ToUtf16(offer.filePath);
    job->m_strTargetPath = job->m_strSourcePath;
    job->m_strMachineGUID = m_links.localMachineGuid ? m_links.localMachineGuid() : u"";
    job->m_strBackupSetGUID = job->m_strMachineGUID;
    job->m_dwUpdateFlag = 1;
    job->m_pDownloadCallBackFunc = &CDownloadFileManager::DownloadJobCallBack;
    job->m_strServerName = m_links.serverName;
    job->m_strRequestTime = RequestTimeText();
    // The session is copied when the job is built, not when the thread starts, so a later sign-in
    // does not reach this job.
    if (m_links.signedInSession) {
        const TransferSession session = m_links.signedInSession();
        job->m_strUserID = session.identity;
        job->m_dwSessionID = session.sessionId;
        job->m_strSessionSecret = session.sessionSecret;
    }
    job->m_nStatus = DOWNLOAD_STATUS_STARTING;
    // The job is complete before the job lock is taken, so GetDownloadStatus sees either the old
    // job or the whole new one.
    std::lock_guard<std::mutex> lock(m_jobLock);
    m_job = std::move(job);
}

int CDownloadFileManager::StartUp()
{
    std::lock_guard<std::mutex> state(m_stateLock);
    // m_bShutDown is not set back anywhere in this class, so no start succeeds after ShutDown.
    if (m_dwState == kUpdateDownloading || m_bShutDown.load())
        return 0;
    {
        // The service fetches only what the sign-in offered, to the path it named.
        std::lock_guard<std::mutex> lock(m_jobLock);
        if (!m_job || m_job->m_dwFileSize == 0 || m_job->m_strSourcePath.empty())
            return 0;
    }
    Join(); // the last download's thread has ended (state 3) but may still be leaving
    {
        // A cancel counts for one download. If the flag stayed set, the next download would stop
        // at its first call of Cancelled.
        std::lock_guard<std::mutex> lock(m_cancelLock);
        m_dwCancel = 0;
    }
    m_wake.Reset();
    m_connectAttempts = 0;
    // The callback takes the same steps as ShutDown, except for the join.
    const uint32_t id = ThreadLib::Create(HandleDownloadFileThreadFunc, this, [this] {
        m_bShutDown = true;
        m_wake.Set();
        m_socket.BreakOff();
    });
    if (id == 0)
        return 0;
    ThreadLib::SetName(u"CRestoreManager::CRestoreManager Thread", id);
    m_dwThread = id;
    // The state lock is still held here, so even a thread that ends at once writes kUpdateFinished
    // after this value, not before it.
    m_dwState = kUpdateDownloading;
    if (!ThreadLib::Resume(id)) {
        m_dwState = kUpdateFinished;
        return 0;
    }
    return 1;
}

void CDownloadFileManager::Join()
{
    const uint32_t id = m_dwThread.load();
    // An id of 0 means that there is no thread to wait for. The download thread itself returns
    // here too, as it would otherwise wait for its own end.
    if (id == 0 || id == ThreadLib::CurrentThreadId())
        return;
    // The thread uses this object: it must end before anything of it goes.
    while (!ThreadLib::Join(id, 60000)) {
        velmo::platform::ReportEvent("Velmo Backup Service", velmo::platform::EventType::Warning,
                                     "Update download: still waiting for its thread to end");
    }
    m_dwThread = 0;
}

void CDownloadFileManager::ShutDown()
{
    m_bShutDown = true;
    m_wake.Set();
    m_socket.BreakOff();
    Join();
}

void CDownloadFileManager::SetCancelFlag()
{
    {
        std::lock_guard<std::mutex> lock(m_cancelLock);
        // The flag is set before the wake-up: a thread that leaves its wait early calls Cancelled
        // and must find the reason there.
        m_dwCancel = 1;
    }
    m_wake.Set();
    m_socket.BreakOff();
}

uint32_t CDownloadFileManager::GetCancelFlag()
{
    std::lock_guard<std::mutex> lock(m_cancelLock);
    return m_dwCancel;
}

bool CDownloadFileManager::Cancelled()
{
    CStopEvent* service = ServicePauseStop();
    // The service's stop event may be null; then only the two flags of this object decide.
    return GetCancelFlag() != 0 || m_bShutDown.load() || (service != nullptr && service->IsSet());
}

uint32_t CDownloadFileManager::GetState()
{
    std::lock_guard<std::mutex> state(m_stateLock);
    return m_dwState;
}

int CDownloadFileManager::GetDownloadStatus(UpdateDownloadStatus& status)
{
    std::lock_guard<std::mutex> lock(m_jobLock);
    if (!m_job)
        return 0;
    status.path = m_job->m_strTargetPath;
    status.status = m_job->m_nStatus;
    status.fileCount = 1;
    status.totalSize = m_job->m_dwFileSizeAsSent;
    status.fileSize = m_job->m_dwFileSize;
    status.doneBytes = m_job->m_dwDoneBytes;
    status.inProgress = 1;
    // At most one of the three flags is set and the others are not cleared, so a caller that wants
    // plain answers passes a fresh structure. The in-progress flag above is 1 for an ended job as
    // well.
    if (m_job->m_nStatus == DOWNLOAD_STATUS_COMPLETED)
        status.completed = 1;
    else if (m_job->m_nStatus == DOWNLOAD_STATUS_STOPPED)
        status.stopped = 1;
    else if (m_job->m_nStatus == DOWNLOAD_STATUS_FAILED)
        status.failed = 1;
    return 0;
}

void CDownloadFileManager::SetJobStatus(int32_t status)
{
    std::lock_guard<std::mutex> lock(m_jobLock);
    if (m_job)
        m_job->m_nStatus = status;
}

unsigned CDownloadFileManager::HandleDownloadFileThreadFunc(void* manager)
{
    auto* self = static_cast<CDownloadFileManager*>(manager);
    // Run goes without the state lock, so GetState answers during the download. It stores the
    // job's last status before it returns, so whoever reads kUpdateFinished also finds that
    // status.
    self->Run();
    std::lock_guard<std::mutex> state(self->m_stateLock);
    self->m_dwState = kUpdateFinished;
    return 1;
}

bool CDownloadFileManager::Util_PreparePackageFolder()
{
    const std::string& folder = m_links.updateFolder;
    if (!Util_CreateDirectoryTree(folder, false))
        return false;
    // The desktop program, run by a member of the group, opens the finished package here.
    ShareWithGroup(folder, kFolderMode, m_links.readerGroup);
    return true;
}

void CDownloadFileManager::Util_ShareFinishedPackage(const std::string& path)
{
    ShareWithGroup(path, kPackageMode, m_links.readerGroup);
}

void CDownloadFileManager::Run()
{
    CDownloadJob job;
    {
        std::lock_guard<std::mutex> lock(m_jobLock);
        if (!m_job)
            return;
        // The thread reads its own copy and needs no lock for it during network calls; only
        // progress goes to the shared job.
        job = *m_job;
    }
    const int32_t status = Download(job);
    // Download returns from many places without closing anything. Closing here covers them all,
    // and comes before the size check below.
    m_blockFile.Close();
    m_socket.Close();
    const std::string path = ToUtf8(job.m_strSourcePath);
    int32_t final = status;
    if (status == DOWNLOAD_STATUS_COMPLETED) {
        // Only a package of exactly the offered size is left for the desktop program to open.
        struct stat st {
        };
        // lstat does not follow a link, so a link at this path fails the regular-file test, and
        // unlink removes the link, not its target. With an offer of 1000 bytes, a file of 999 is
        // deleted and the job fails.
        if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
            static_cast<uint64_t>(st.st_size) != job.m_dwFileSize) {
            unlink(path.c_str());
            final = DOWNLOAD_STATUS_FAILED;
        } else {
            Util_ShareFinishedPackage(path);
        }
    }
    SetJobStatus(final);
}

bool CDownloadFileManager::Connect(const CDownloadJob& job)
{
    const CHTTPRequestTarget target = DownloadTargetOf(job);
    for (uint32_t attempt = 0; attempt < m_links.connectAttempts; ++attempt) {
        if (Cancelled())
            return false;
        // The member adds up over the whole download, while the loop counts anew in each call: a
        // connect at the first try and a reconnect at the third give 3 more than 1, so 4.
        ++m_connectAttempts;
        if (CUploadTask::ConnectOnce(target, m_socket, m_links.connectTimeOutMs, &m_wake))
            return true;
    }
    return false;
}

int32_t CDownloadFileManager::Download(const CDownloadJob& request)
{
    const std::string path = ToUtf8(request.m_strSourcePath);
    // The path is checked before the folder is made, so a refused path creates nothing on disk.
    if (!Util_IsSafeLocalPath(request.m_strSourcePath) || !Util_PreparePackageFolder())
        return DOWNLOAD_STATUS_FAILED;
    // Never resumed: the package is fetched whole every time.
    CBlockArray statuses;
    if (!m_blockFile.Open(request.m_dwFileSize, path, 0, &statuses)) {
        velmo::platform::ReportEvent("Velmo Backup Service", velmo::platform::EventType::Warning,
                                     "Update download: the package file cannot be opened: " +
                                         m_blockFile.GetLastError());
        return DOWNLOAD_STATUS_FAILED;
    }
    {
        // The same job can be started again without a new SetDownloadJob, so the progress of an
        // earlier run is cleared here.
        std::lock_guard<std::mutex> lock(m_jobLock);
        if (m_job) {
            m_job->m_blockArray.Allocate(m_blockFile.GetBlockCount());
            m_job->m_dwFileSize = static_cast<uint32_t>(m_blockFile.GetFileLength());
            m_job->m_dwElapsedSeconds = 0;
            m_job->m_dwDoneBytes = 0;
        }
    }
    // Connect gives false for a cancel and for used-up attempts alike; asking Cancelled again
    // tells them apart.
    if (!Connect(request))
        return Cancelled() ? DOWNLOAD_STATUS_STOPPED : UPDATE_STATUS_RECONNECT_FAILED;
    int32_t block = m_blockFile.GetNextPendingBlock();
    if (block < 0)
        return DOWNLOAD_STATUS_FAILED;
    const CHTTPRequestTarget target = DownloadTargetOf(request);
    uint32_t failures = 0;
    for (;;) {
        SetJobStatus(DOWNLOAD_STATUS_RUNNING);
        if (Cancelled())
            return DOWNLOAD_STATUS_STOPPED;
        const int32_t result =
            Util_ExchangeBlock({request, target, m_blockFile, block, m_socket, &m_wake,
                                m_links.requestTimeOutMs, m_links.protocolEnvironment});
        switch (result) {
        case DOWNLOAD_BLOCK_RESULT_SUCCESS_NOT_LAST: {
            failures = 0;
            const auto index = static_cast<uint32_t>(block);
            const uint32_t size = m_blockFile.GetBlockSize(index);
            {
                std::lock_guard<std::mutex> lock(m_jobLock);
                // A block adds to the byte count only the first time it is done, so the progress
                // cannot count it twice.
                if (m_job && m_job->m_blockArray.GetStatus(index) != kBlockDone) {
                    m_job->m_dwDoneBytes += size;
                    m_job->m_blockArray.SetBlockDone(index);
                }
            }
            block = m_blockFile.GetNextPendingBlock();
            if (block < 0) {
                // Having no pending block left is not taken as proof of success: the number of
                // done blocks must equal the block count.
                const CBlockArray done = m_blockFile.GetStatuses();
                return done.GetDoneCount() == m_blockFile.GetBlockCount()
                           ? DOWNLOAD_STATUS_COMPLETED
                           : DOWNLOAD_STATUS_FAILED;
            }
            break;
        }
        case DOWNLOAD_BLOCK_RESULT_STOP:
            return DOWNLOAD_STATUS_STOPPED;
        case DOWNLOAD_BLOCK_RESULT_FAILURE_UNKNOWN:
            // Only failures in a row count, as a success sets the counter to 0. With the default
            // of 10, nine failures each lead to a reconnect and another try at the same block, and
            // the tenth ends the download.
            if (++failures >= m_links.maxBlockAttempts)
                return DOWNLOAD_STATUS_FAILED;
            m_socket.Close();
            // A cancel sets m_wake and cuts this pause short. Connect then returns false before it
            // makes an attempt, and the download ends as stopped.
            m_wake.WaitFor(m_links.reconnectPauseMs);
            if (!Connect(request))
                return Cancelled() ? DOWNLOAD_STATUS_STOPPED : UPDATE_STATUS_RECONNECT_FAILED;
            break;
        default:
            // Computer deleted, expired, a local write error: the package cannot be had.
            return DOWNLOAD_STATUS_FAILED;
        }
    }
}
