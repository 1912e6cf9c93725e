#include "catalogue/database.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <new>
#include <system_error>

#include "foundation/file_util.h"
#include "foundation/thread_lib.h"
#include "platform/config_utils.h"
#include "platform/event_log.h"
#include "platform/locations.h"
#include "platform/utf16.h"

namespace
{

using Guard = std::lock_guard<CECMutex>;

KnownFileIndex::Fields KnownFrom(const CDBBackUpFileInfo& info)
{
    return {info.m_strZipPassword, info.m_strSignature, info.m_strVersionValue};
}

constexpr uint32_t kWriterPollMs = 500;
constexpr std::chrono::milliseconds kWriterFlushInterval{1000};
constexpr uint32_t kReloadPauseMs = 50;
constexpr uint32_t kTimestampListCount = 0x7FFFFFFF;
constexpr uint32_t kTableHeaderSize = 1024;
// How long the destructor waits for a thread that ShutDown could not see end.
constexpr int kDestructorJoinMs = 60000;
// How long StartUp waits for such a thread before it refuses to start.
constexpr int kStartJoinMs = 10000;

} // namespace

bool IsMachineGUID(std::u16string_view text)
{
    if (text.size() >= 2 && text.front() == u'{' && text.back() == u'}')
        text = text.substr(1, text.size() - 2);
    if (text.empty() || text.size() > 64)
        return false;
    bool digit = false;
    for (char16_t c : text) {
        bool hex = (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
        if (!hex && c != u'-')
            return false;
        digit = digit || hex;
    }
    return digit;
}

CDataBase::CDataBase() = default;

CDataBase::~CDataBase()
{
    ShutDown();
    // The threads work on this object; it may only go once they have really ended.
    JoinLingeringThreads(kDestructorJoinMs);
}

bool CDataBase::JoinLingeringThreads(int boundMs)
{
    std::vector<uint32_t> lingering;
    {
        Guard state(m_stateLock);
        lingering.swap(m_lingeringThreads);
    }
    std::vector<uint32_t> still;
    for (uint32_t id : lingering) {
        if (!ThreadLib::Join(id, boundMs))
            still.push_back(id);
    }
    if (still.empty())
        return true;
    Guard state(m_stateLock);
    m_lingeringThreads.insert(m_lingeringThreads.end(), still.begin(), still.end());
    return false;
}

void CDataBase::SetLinks(DataBaseLinks links)
{
    Guard state(m_stateLock);
    m_links = std::move(links);
}

DataBaseLinks CDataBase::CopyLinks()
{
    Guard state(m_stateLock);
    return m_links;
}

std::string CDataBase::DBFilesFolder() const
{
    return velmo::platform::JoinPath(velmo::platform::DataDir(), kDBFilesFolder);
}

bool CDataBase::EnsureDBFilesFolder() const
{
    // The data folder first: made on the way to "DB Files" it would be left passable.
    return Util_CreateDirectoryTree(velmo::platform::DataDir(), true) &&
           Util_CreateDirectoryTree(DBFilesFolder(), true);
}

bool CDataBase::StopRequested()
{
    Guard state(m_stateLock);
    return m_nStop != 0;
}

void CDataBase::ReportInformation(const std::string& text)
{
    velmo::platform::ReportEvent(kDataBaseEventSource, velmo::platform::EventType::Information,
                                 text);
}

void CDataBase::ReportNotStored(const std::u16string& fullPath, const char* why)
{
    velmo::platform::ReportEvent(kDataBaseEventSource, velmo::platform::EventType::Warning,
                                 std::string("Completed upload not recorded in the local "
                                             "database (") +
                                     why + "): " + velmo::platform::ToUtf8(fullPath));
}

// ---- start and stop ----

int CDataBase::StartUp(int force)
{
    {
        Guard catalogue(m_catalogueLock);
        m_catalogue.Clear();
        m_serverFolders.clear();
    }
    // A thread that outlived its stop ends only on the stop flag: clearing it under that thread
    // would leave two writers or two reload threads.
    if (!JoinLingeringThreads(kStartJoinMs))
        return 0;
    {
        Guard writer(m_writerLock);
        if (!m_writerQueue.Open(CBackUpFileWriterQueue::kMaximum))
            return 0;
    }
    {
        Guard state(m_stateLock);
        m_nStop = 0;
        m_writerExited.Reset();
        m_reloadExited.Reset();
        m_stopEvent.Reset();
        // Reset here rather than by the new thread, so a request made right after start-up
        // is not lost.
        m_reloadEvent.Reset();
    }

    m_dwWriterThread = ThreadLib::Create(HandleDBWriterThreadFunc, this, [this] {
        m_writerWake.Signal();
        m_writerQueue.Wake();
    });
    if (m_dwWriterThread == 0)
        return 0;
    ThreadLib::SetName(u"BackUpSetDB::DB Writer Thread", m_dwWriterThread);
    ThreadLib::Resume(m_dwWriterThread);

    m_dwReloadThread =
        ThreadLib::Create(HandleReloadFilesDBThreadFunc, this, [this] { m_reloadEvent.Set(); });
    if (m_dwReloadThread == 0)
        return 0;
    ThreadLib::SetName(u"BackUpSetDB::Reload Files DB Thread for every timestamp",
                       m_dwReloadThread);
    ThreadLib::Resume(m_dwReloadThread);

    DataBaseLinks links = CopyLinks();
    std::u16string local =
        links.localMachineGUID ? links.localMachineGUID() : Util_GetLocalMachineGUID();
    {
        Guard state(m_stateLock);
        m_strRequestedMachine = local;
    }
    ReloadMachineFromDB(local, force);
    return 1;
}

void CDataBase::RaiseStop()
{
    {
        Guard state(m_stateLock);
        m_nStop = 1;
    }
    m_stopEvent.Set();
    m_writerWake.Signal();
    m_reloadEvent.Set();
    // Producers waiting for queue room give up now.
    m_writerQueue.Wake();
}

int CDataBase::ShutDown()
{
    RaiseStop();
    {
        Guard tables(m_tablesLock);
        {
            Guard writer(m_writerLock);
            m_writerQueue.Close();
        }
        // Completed uploads still waiting are stored, not dropped; with no table open (between
        // runs) the table is opened for them.
        if (m_writerQueue.Count() > 0) {
            if (!m_pAllBackUpTable)
                LoadAllBackUpFilesDBDataFromDisk();
            if (m_pAllBackUpTable)
                DrainQueueLocked(kShutdownDrainMs);
        }
        DiscardQueue("the service stopped before it could be stored");
        {
            Guard writer(m_writerLock);
            m_allBackUpMap.Clear();
        }
        CloseTablesLocked();
    }
    {
        Guard catalogue(m_catalogueLock);
        m_catalogue.Clear();
        m_serverFolders.clear();
    }
    StopThread(m_dwWriterThread, m_writerExited);
    StopThread(m_dwReloadThread, m_reloadExited);
    return 1;
}

void CDataBase::DiscardQueue(const char* why)
{
    {
        Guard writer(m_writerLock);
        m_writerQueue.Close();
    }
    while (auto item = m_writerQueue.DeQueue()) {
        if (why != nullptr)
            ReportNotStored(item->m_strFullPath, why);
    }
}

void CDataBase::CloseTablesLocked()
{
    for (auto* table : {&m_pAllBackUpTable, &m_pTimeStampTable, &m_pFolderTable, &m_pFilesTable}) {
        if (*table) {
            (*table)->Close(0);
            table->reset();
        }
    }
}

bool CDataBase::StopThread(uint32_t& threadId, CEvent& exitedEvent)
{
    if (threadId == 0)
        return true;
    const uint32_t id = threadId;
    threadId = 0;
    if (exitedEvent.WaitFor(kThreadStopWaitMs) && ThreadLib::Join(id, kThreadStopWaitMs))
        return true;
    if (ThreadLib::Kill(id, kThreadStopWaitMs) || !ThreadLib::FindThread(id))
        return true;
    Guard state(m_stateLock);
    m_lingeringThreads.push_back(id);
    return false;
}

int CDataBase::ClearAllDBFiles()
{
    RaiseStop();
    {
        Guard writer(m_writerLock);
        m_allBackUpMap.Clear();
    }
    // A wipe drops what was queued on purpose: it belongs to the machine being replaced.
    DiscardQueue(nullptr);
    {
        Guard catalogue(m_catalogueLock);
        m_catalogue.Clear();
        m_serverFolders.clear();
    }
    {
        Guard tables(m_tablesLock);
        CloseTablesLocked();
    }
    StopThread(m_dwWriterThread, m_writerExited);
    StopThread(m_dwReloadThread, m_reloadExited);

    // Files and empty subfolders go; a subfolder with content stays, as does the folder then.
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path folder = DBFilesFolder();
    if (!fs::remove(folder, ec) && fs::is_directory(fs::symlink_status(folder, ec))) {
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code ignored;
            fs::remove(it->path(), ignored);
        }
        fs::remove(folder, ec);
    }

    // The stop flag stays raised until StartUp has seen every old thread end.
    DataBaseLinks links = CopyLinks();
    if (links.forgetPendingFileLists)
        links.forgetPendingFileLists();
    StartUp(0);
    return 1;
}

int CDataBase::RequestReloadMachine(const std::u16string& machineGUID)
{
    Guard state(m_stateLock);
    m_strRequestedMachine = machineGUID;
    Guard reload(m_reloadLock);
    if (m_dwReloadBusy != 0)
        return 0;
    m_reloadEvent.Set();
    return 1;
}

// ---- threads ----

unsigned CDataBase::HandleDBWriterThreadFunc(void* argument)
{
    return argument ? static_cast<CDataBase*>(argument)->RunWriter() : 0;
}

unsigned CDataBase::HandleReloadFilesDBThreadFunc(void* argument)
{
    return argument ? static_cast<CDataBase*>(argument)->RunReload() : 0;
}

unsigned CDataBase::RunWriter()
{
    unsigned exitCode = 1;
    for (;;) {
        if (StopRequested())
            break;
        if (!m_writerWake.WaitFor(kWriterPollMs))
            continue;
        bool unflushed = false;
        auto lastFlush = std::chrono::steady_clock::now();
        for (;;) {
            if (StopRequested() || !m_writerQueue.IsOpen())
                break;
            bool took = false;
            uint32_t waitMs = kWriterPollMs;
            {
                Guard tables(m_tablesLock);
                // Without a table the items stay queued for the next one opened. The stop is
                // checked under the lock: once it is set, ShutDown stores what is left.
                if (!m_pAllBackUpTable || StopRequested())
                    break;
                if (auto item = m_writerQueue.DeQueue()) {
                    took = true;
                    unflushed = true;
                    if (StoreQueuedItemLocked(*item) == kDbFileNotStored)
                        exitCode = 0;
                } else if (unflushed) {
                    // What the batches stored reaches the disk with one flush per interval, not
                    // one per finished file; whoever needs a record durable sooner (the resume
                    // state, the run's end) flushes it first.
                    const auto now = std::chrono::steady_clock::now();
                    const auto due = lastFlush + kWriterFlushInterval;
                    if (now >= due) {
                        m_pAllBackUpTable->Flush();
                        unflushed = false;
                        lastFlush = now;
                    } else {
                        waitMs = static_cast<uint32_t>(
                            std::chrono::ceil<std::chrono::milliseconds>(due - now).count());
                    }
                }
            }
            if (!took)
                m_writerQueue.WaitForItem(waitMs);
        }
    }
    m_writerExited.Set();
    return exitCode;
}

unsigned CDataBase::RunReload()
{
    for (;;) {
        if (StopRequested())
            break;
        {
            Guard reload(m_reloadLock);
            if (m_dwReloadBusy > 0)
                --m_dwReloadBusy;
        }
        m_reloadEvent.Wait();
        {
            Guard reload(m_reloadLock);
            ++m_dwReloadBusy;
        }
        m_reloadEvent.Reset();
        if (StopRequested())
            break;
        std::u16string machine;
        {
            Guard state(m_stateLock);
            machine = m_strRequestedMachine;
        }
        ReloadMachineFromDB(machine, 0);
        DataBaseLinks links = CopyLinks();
        if (links.queryTimestampList)
            links.queryTimestampList(machine, 0, kTimestampListCount);
        m_stopEvent.WaitFor(kReloadPauseMs);
    }
    m_reloadExited.Set();
    return 1;
}

// ---- writer queue ----

int CDataBase::EnQueueBackUpFile(const CDBBackUpFileInfo& info)
{
    int queued = 0;
    try {
        auto copy = std::make_unique<CDBBackUpFileInfo>(info);
        // The bound keeps memory in check; a full queue only makes the producer wait for the
        // writer, never loses the record. A stop or a closed queue ends the wait.
        for (;;) {
            if (StopRequested())
                break;
            {
                Guard writer(m_writerLock);
                queued = m_writerQueue.EnQueue(copy);
            }
            if (queued || !m_writerQueue.IsOpen())
                break;
            m_writerWake.Signal();
            m_writerQueue.WaitForRoom(kEnqueueRoomWaitMs);
        }
    } catch (const std::bad_alloc&) {
        queued = 0;
    }
    m_writerWake.Signal();
    if (!queued)
        ReportNotStored(info.m_strFullPath, "the writer queue did not accept it");
    return queued;
}

int CDataBase::InsertBackUpFile(std::unique_ptr<CDBBackUpFileInfo> info)
{
    if (!info || StopRequested())
        return kDbFileNotStored;
    if (info->m_strFullPath.empty())
        return kDbFileNotStored;
    return InsertOneFiletoAllBackUpFiles(*info);
}

int CDataBase::StoreQueuedItemLocked(const CDBBackUpFileInfo& item)
{
    if (item.m_strFullPath.empty())
        return kDbFileNotStored;
    int result = InsertOneFiletoAllBackUpFiles(item);
    if (result == kDbFileNotStored)
        ReportNotStored(item.m_strFullPath, "the all-backup table refused it");
    return result;
}

void CDataBase::DrainQueueLocked(uint32_t boundMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
    while (m_pAllBackUpTable) {
        if (boundMs != kWaitInfinite && std::chrono::steady_clock::now() >= deadline)
            return;
        auto item = m_writerQueue.DeQueue();
        if (!item)
            return;
        StoreQueuedItemLocked(*item);
    }
}

// ---- the all-backup table ----

int CDataBase::InsertOneFiletoAllBackUpFiles(const CDBBackUpFileInfo& info)
{
    try {
        Guard tables(m_tablesLock);
        if (!m_pAllBackUpTable)
            return kDbFileNotStored;
        CDBBackUpFileInfo stored = info;
        bool known = false;
        {
            Guard writer(m_writerLock);
            if (const std::optional<uint32_t> id = m_allBackUpMap.FindId(info.m_strFullPath)) {
                known = true;
                stored.m_dwBackupFileID = *id;
                m_allBackUpMap.Replace(stored.m_strFullPath, KnownFrom(stored));
            } else {
                // Ids continue after the largest one in use, so an earlier failed insert or a
                // record missing from the map can never make two paths share an id.
                if (m_ullNextBackUpFileID > UINT32_MAX)
                    return kDbFileNotStored;
                stored.m_dwBackupFileID = static_cast<uint32_t>(m_ullNextBackUpFileID++);
                if (auto* header = m_pAllBackUpTable->GetHeader())
                    header->m_dwNextRecordID = static_cast<uint32_t>(
                        std::min<uint64_t>(m_ullNextBackUpFileID, UINT32_MAX));
                m_allBackUpMap.Add(stored.m_strFullPath, stored.m_dwBackupFileID,
                                   KnownFrom(stored));
            }
        }
        CDBBackUpFileRecord row;
        row.SetInfo(&stored);
        CPropertyBag list;
        if (!row.ConvertTo(list))
            return kDbFileNotStored;
        int written;
        if (known) {
            written = m_pAllBackUpTable->Update(stored.m_dwBackupFileID, list);
            if (written == kDbFileKeyUnknown) // the record was missing from the file
                written = m_pAllBackUpTable->Insert(stored.m_dwBackupFileID, list);
        } else {
            written = m_pAllBackUpTable->Insert(stored.m_dwBackupFileID, list);
        }
        if (written != kDbFileOk)
            return kDbFileNotStored;
        return known ? kDbFileReplaced : kDbFileAdded;
    } catch (const std::bad_alloc&) {
        return kDbFileNotStored;
    }
}

int CDataBase::LoadAllBackUpFilesDBDataFromDisk()
{
    Guard tables(m_tablesLock);
    EnsureDBFilesFolder();
    if (m_pAllBackUpTable) {
        m_pAllBackUpTable->Close(0);
        m_pAllBackUpTable.reset();
    }
    {
        Guard writer(m_writerLock);
        m_allBackUpMap.Clear();
    }
    RemoveTruncatedAllBackUpTable();
    auto table = std::make_unique<CGGDBFile>();
    const std::u16string folder = velmo::platform::ToUtf16(DBFilesFolder() + "/");
    if (table->Open(nullptr, 3, 0, 1, kTableHeaderSize, 2048, folder, kAllBackupTableName,
                    u"VELMO") != kDbFileOk)
        return 0;

    try {
        Guard scan(m_scanLock);
        uint64_t last = ReadWholeTable(*table, kKeyBackupFileId, [&](const CPropertyBag& list) {
            CDBBackUpFileRecord row;
            if (!row.ConvertFrom(list))
                return false;
            std::unique_ptr<CDBBackUpFileInfo> info = row.TakeInfo();
            Guard writer(m_writerLock);
            // The first record of a path holds.
            m_allBackUpMap.Add(info->m_strFullPath, info->m_dwBackupFileID, KnownFrom(*info));
            return true;
        });
        // Ids go on after the largest in use, never from the number of entries.
        m_ullNextBackUpFileID = last + 1;
    } catch (...) {
        table->Close(1);
        Guard writer(m_writerLock);
        m_allBackUpMap.Clear();
        return 0;
    }
    m_pAllBackUpTable = std::move(table);
    // Items that arrived while no table was open are stored now.
    m_writerWake.Signal();
    return 1;
}

void CDataBase::RemoveTruncatedAllBackUpTable()
{
    namespace fs = std::filesystem;
    const fs::path path = fs::path(DBFilesFolder()) /
                          (velmo::platform::ToUtf8(kAllBackupTableName) + ".gdb");
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(path, ec)))
        return;
    const auto size = fs::file_size(path, ec);
    if (ec || size >= kTableHeaderSize || !fs::remove(path, ec))
        return;
    velmo::platform::ReportEvent(kDataBaseEventSource, velmo::platform::EventType::Warning,
                                 "The all-backup table was too short to hold its header and is "
                                 "made anew; files backed up before will be uploaded again: " +
                                     path.string());
}

void CDataBase::CloseAllBackUpFilesDB()
{
    Guard tables(m_tablesLock);
    // Every completed upload queued so far goes into the table before it closes.
    DrainQueueLocked(kWaitInfinite);
    if (m_pAllBackUpTable) {
        m_pAllBackUpTable->Close(0);
        m_pAllBackUpTable.reset();
    }
    Guard writer(m_writerLock);
    m_allBackUpMap.Clear();
}

void CDataBase::FlushAllBackUpFilesDB()
{
    Guard tables(m_tablesLock);
    if (!m_pAllBackUpTable)
        return;
    DrainQueueLocked(kWaitInfinite); // takes only what is queued now; never waits
    m_pAllBackUpTable->Flush();
}

int CDataBase::GetBackUpFileInfo(const std::u16string& fullPath, std::u16string& zipPassword,
                                 std::u16string& signature, std::u16string& versionValue)
{
    zipPassword.clear();
    signature.clear();
    versionValue.clear();
    KnownFileIndex::Fields fields;
    {
        Guard writer(m_writerLock);
        if (!m_allBackUpMap.Get(fullPath, fields))
            return 0;
    }
    zipPassword = std::move(fields.zipPassword);
    signature = std::move(fields.signature);
    versionValue = std::move(fields.versionValue);
    return 1;
}

int CDataBase::LookUpUnchangedFile(const std::vector<CBackupFileInfoItem>&)
{
    Guard writer(m_writerLock);
    return 0;
}

uint32_t CDataBase::GetTimeStampIdCounter()
{
    Guard counters(m_countersLock);
    return m_dwTimeStampIdCounter;
}

uint32_t CDataBase::GetFileIdCounter()
{
    Guard counters(m_countersLock);
    return m_dwFileIdCounter;
}
