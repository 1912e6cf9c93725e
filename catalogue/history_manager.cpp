#include "catalogue/history_manager.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "catalogue/resume_files.h"
#include "foundation/thread_lib.h"
#include "platform/locations.h"
#include "platform/utf16.h"

namespace
{

constexpr char kSummaryFile[] = "Summary.dat";
constexpr char kBackupFile[] = "Backup.dat";
constexpr char kRestoreFile[] = "Restore.dat";

// How long a stop waits for the query thread on its own before the thread table's stop.
constexpr uint32_t kQueryStopWaitMs = 200;

std::mutex g_instanceLock;
std::unique_ptr<CHistoryManager> g_instance;

uint32_t SteadyTickCount()
{
    auto now = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

bool BuildSummaryBlock(const CSummaryFileData& s, FramedBlock& block)
{
    FramedBlockWriter w;
    w.U32(s.m_dwSummaryID).Text(s.m_strTimeKey).Text(s.m_strRunKey).U32(s.m_dwKind);
    w.U32(s.m_dwElapsed).U32(s.m_dwFileCount).U32(s.m_dwDetailCount).U64(s.m_ullSize);
    w.U32(s.m_dwFirstDetail).U32(s.m_dwStatus);
    return w.Finish(block);
}

bool ParseSummaryBlock(const FramedBlock& block, CSummaryFileData& s)
{
    FramedBlockReader r(block);
    r.U32(s.m_dwSummaryID);
    r.Text(s.m_strTimeKey);
    r.Text(s.m_strRunKey);
    r.U32(s.m_dwKind);
    r.U32(s.m_dwElapsed);
    r.U32(s.m_dwFileCount);
    r.U32(s.m_dwDetailCount);
    r.U64(s.m_ullSize);
    r.U32(s.m_dwFirstDetail);
    r.U32(s.m_dwStatus);
    return r.Ok();
}

// The end of a folder a detail row keeps when the whole one does not fit its record.
constexpr size_t kShownFolderUnits = 600;

// "…" and the folder's end, whole characters only: a cut inside a surrogate pair would show
// its lone half as U+FFFD.
std::u16string ShownFolder(const std::u16string& folder)
{
    return u"\u2026" + std::u16string(velmo::platform::TailOnCharacter(folder, kShownFolderUnits));
}

bool BuildDetailBlock(uint32_t recordID, uint32_t summaryID, const CHistoryFileData& d,
                      FramedBlock& block)
{
    FramedBlockWriter w;
    w.U32(recordID).U32(summaryID).Text(d.m_strFolder).Text(d.m_strFileName);
    w.U64(d.m_ullFileSize).Text(d.m_strTime).U32(d.m_dwResultCode).U32(d.m_dwKind);
    return w.Finish(block);
}

// Closes the shared file object when the operation ends, on every path.
class CloseOnExit
{
  public:
    explicit CloseOnExit(CSimpleFile& file) : m_file(file) {}
    ~CloseOnExit() { m_file.Close(); }
    CloseOnExit(const CloseOnExit&) = delete;
    CloseOnExit& operator=(const CloseOnExit&) = delete;

  private:
    CSimpleFile& m_file;
};

// The fields of a detail block after its record and summary ids.
void ReadDetailFields(FramedBlockReader& r, CHistoryFileData& detail)
{
    r.Text(detail.m_strFolder);
    r.Text(detail.m_strFileName);
    r.U64(detail.m_ullFileSize);
    r.Text(detail.m_strTime);
    r.U32(detail.m_dwResultCode);
    r.U32(detail.m_dwKind);
}

bool ReadBlockAt(CSimpleFile& file, uint64_t offset, FramedBlock& block)
{
    return file.ReadAt(offset, block.data(), block.size());
}

} // namespace

CHistoryManager* CHistoryManager::CreateInstance()
{
    std::lock_guard<std::mutex> guard(g_instanceLock);
    if (!g_instance)
        g_instance = std::make_unique<CHistoryManager>(velmo::platform::DataDir());
    return g_instance.get();
}

CHistoryManager* CHistoryManager::GetInstance()
{
    std::lock_guard<std::mutex> guard(g_instanceLock);
    return g_instance.get();
}

void CHistoryManager::DestroyInstance()
{
    std::unique_ptr<CHistoryManager> instance;
    {
        std::lock_guard<std::mutex> guard(g_instanceLock);
        instance = std::move(g_instance);
    }
}

CHistoryManager::CHistoryManager(std::string dataFolder, TickSource ticks, uint32_t stopBoundMs)
    : m_dataFolder(std::move(dataFolder)),
      m_historyFolder(velmo::platform::JoinPath(m_dataFolder, "history")),
      m_ticks(ticks ? std::move(ticks) : TickSource(SteadyTickCount)), m_stopBoundMs(stopBoundMs)
{
    Initialize();
}

CHistoryManager::~CHistoryManager()
{
    StopQueryHistoryRecords();
    // The thread works on this object: it may only go once the thread has really ended.
    const uint32_t lingering = m_lingeringThreadID.exchange(0);
    if (lingering != 0) {
        while (!ThreadLib::Join(lingering, static_cast<int>(m_stopBoundMs))) {
        }
    }
    ClearSummaryMap();
}

void CHistoryManager::SetCorruptionHandler(std::function<void()> handler)
{
    std::lock_guard<CECMutex> guard(m_fileLock);
    m_onCorruption = std::move(handler);
}

std::string CHistoryManager::HistoryFile(const char* fileName) const
{
    return velmo::platform::JoinPath(m_historyFolder, fileName);
}

int CHistoryManager::Initialize()
{
    if (!Util_CreateDirectoryTree(m_dataFolder, true))
        return 0;
    if (!Util_CreateDirectoryTree(m_historyFolder, true))
        return 0;
    std::vector<CSummaryFileData> scratch;
    return ReadSummaryData(scratch) == -1 ? 0 : 1;
}

int64_t CHistoryManager::FindSummaryFilePos(CSimpleFile& file, const std::u16string& timeKey)
{
    std::lock_guard<CECMutex> fileGuard(m_fileLock);
    std::lock_guard<CECMutex> mapGuard(m_mapLock);
    auto found = m_summaryMap.find(timeKey);
    if (found == m_summaryMap.end() || found->second.m_dwSummaryID == 0)
        return -1;
    const int64_t offset = (int64_t{found->second.m_dwSummaryID} - 1) * kFramedBlockSize;
    FramedBlock block;
    CSummaryFileData stored;
    if (!ReadBlockAt(file, offset, block) || !ParseSummaryBlock(block, stored))
        return -1;
    if (stored.m_dwSummaryID != found->second.m_dwSummaryID || stored.m_strTimeKey != timeKey)
        return -1;
    return offset;
}

int32_t CHistoryManager::WriteSummaryData(CSummaryFileData& record, uint32_t mode)
{
    // A record without its key reads back as corrupt history, which deletes everything.
    if (record.m_strTimeKey.empty())
        return -1;
    record.m_dwElapsed = m_ticks() - record.m_dwElapsed;
    FramedBlock block;
    if (!BuildSummaryBlock(record, block))
        return -1;

    std::lock_guard<CECMutex> fileGuard(m_fileLock);
    std::lock_guard<CECMutex> mapGuard(m_mapLock);
    uint64_t fileSize = 0;
    if (!OpenKept(m_summaryOut, kSummaryFile, fileSize))
        return -1;

    const int64_t existing = FindSummaryFilePos(m_summaryOut, record.m_strTimeKey);
    if ((mode == kWriteInsert && existing != -1) || (mode == kWriteModify && existing == -1))
        return -1;
    // A new record goes to the block of its own id, never to the end of the file.
    if (existing == -1 && record.m_dwSummaryID == 0)
        return -1;
    // ... and only to the block right after the whole ones: a stale id would overwrite another
    // segment's summary, a too large one would leave a gap that reads back as corrupt history.
    if (existing == -1 && uint64_t{record.m_dwSummaryID} - 1 != fileSize / kFramedBlockSize)
        return -1;
    const uint64_t offset = existing != -1
                                ? uint64_t(existing)
                                : (uint64_t{record.m_dwSummaryID} - 1) * kFramedBlockSize;
    if (!m_summaryOut.WriteAt(offset, block.data(), block.size())) {
        m_summaryOut.Close();
        return -1;
    }

    // The kept copy follows every write, so a holder's changes reach it.
    m_summaryMap.insert_or_assign(record.m_strTimeKey, record);
    m_lastSummaryKey = record.m_strTimeKey;
    return static_cast<int32_t>(m_nextSummaryID);
}

int32_t CHistoryManager::WriteDetailData(uint32_t summaryId, uint32_t backupFlag,
                                         const CHistoryFileData& detail)
{
    // A detail without its time reads back as corrupt history, which deletes everything.
    if (detail.m_strTime.empty())
        return -1;
    std::lock_guard<CECMutex> fileGuard(m_fileLock);
    std::lock_guard<CECMutex> mapGuard(m_mapLock);
    auto last = m_summaryMap.find(m_lastSummaryKey);
    if (last == m_summaryMap.end() || last->second.m_dwSummaryID != summaryId)
        return -1;

    CSimpleFile& out = backupFlag != 0 ? m_backupOut : m_restoreOut;
    uint64_t fileSize = 0;
    if (!OpenKept(out, backupFlag != 0 ? kBackupFile : kRestoreFile, fileSize))
        return -1;
    // After the whole records: a torn last block is written over.
    const uint32_t recordID = static_cast<uint32_t>(fileSize / kFramedBlockSize) + 1;
    FramedBlock block;
    if (!BuildDetailBlock(recordID, summaryId, detail, block)) {
        // A folder too long for the record (a path past the limits) is shown by its end, so
        // the file still has its row.
        if (detail.m_strFolder.size() <= kShownFolderUnits)
            return -1;
        CHistoryFileData shortened = detail;
        shortened.m_strFolder = ShownFolder(detail.m_strFolder);
        if (!BuildDetailBlock(recordID, summaryId, shortened, block))
            return -1;
    }
    if (!out.WriteAt((uint64_t{recordID} - 1) * kFramedBlockSize, block.data(), block.size())) {
        out.Close();
        return -1;
    }
    return static_cast<int32_t>(recordID);
}

int32_t CHistoryManager::ReadSummaryData(std::vector<CSummaryFileData>& summaries)
{
    struct RunSums {
        uint32_t elapsed = 0;
        uint32_t detailCount = 0;
        uint64_t size = 0;
    };

    std::lock_guard<CECMutex> fileGuard(m_fileLock);
    std::lock_guard<CECMutex> mapGuard(m_mapLock);
    m_summaryMap.clear();
    summaries.clear();
    std::map<std::u16string, RunSums> runs;

    m_file.Close();
    if (!m_file.Open(CSimpleFile::kModeReadWrite, HistoryFile(kSummaryFile)))
        return -1;
    CloseOnExit closer(m_file);

    FramedBlock block;
    std::u16string lastKey;
    bool any = false;
    for (uint64_t k = 0; ReadBlockAt(m_file, k * kFramedBlockSize, block); ++k) {
        CSummaryFileData record;
        // A record that does not decode inside its block is as corrupt as one without a key,
        // and so is one out of its place: every detail range hangs on the ids being k + 1.
        if (!ParseSummaryBlock(block, record) || record.m_strTimeKey.empty() ||
            record.m_dwSummaryID != k + 1) {
            summaries.clear();
            m_file.Close();
            ClearAllHistory();
            ReportCorruption();
            return -1;
        }
        m_summaryMap.emplace(record.m_strTimeKey, record);

        auto run = runs.find(record.m_strRunKey);
        if (run == runs.end()) {
            runs.emplace(record.m_strRunKey,
                         RunSums{record.m_dwElapsed, record.m_dwDetailCount, record.m_ullSize});
        } else {
            RunSums& sums = run->second;
            sums.elapsed += record.m_dwElapsed;
            sums.detailCount += record.m_dwDetailCount;
            if (record.m_dwKind != kRunKindRestore)
                sums.size += record.m_ullSize;
            if (record.m_dwStatus == 3 || record.m_dwStatus == 4) {
                record.m_dwElapsed = sums.elapsed;
                record.m_dwFileCount = sums.detailCount;
                if (record.m_dwKind != kRunKindRestore)
                    record.m_ullSize = sums.size;
            }
        }
        lastKey = record.m_strTimeKey;
        any = true;
        summaries.push_back(std::move(record));
    }
    if (!any)
        return 0;
    m_lastSummaryKey = lastKey;
    return static_cast<int32_t>(m_summaryMap.size());
}

int32_t CHistoryManager::ReadDetailData(const std::u16string& timeKey, uint32_t backupFlag,
                                        uint32_t finishedOnly,
                                        std::vector<CHistoryFileData>& details)
{
    return ReadDetails(timeKey, backupFlag, finishedOnly, details, nullptr);
}

int32_t CHistoryManager::VisitDetailData(const std::u16string& timeKey, uint32_t backupFlag,
                                         uint32_t finishedOnly,
                                         const std::function<void(CHistoryFileData&)>& visit)
{
    return ScanDetails(timeKey, backupFlag, finishedOnly, nullptr,
                       [&](size_t, CHistoryFileData& detail) { visit(detail); });
}

int32_t CHistoryManager::ReadDetails(const std::u16string& timeKey, uint32_t backupFlag,
                                     uint32_t finishedOnly, std::vector<CHistoryFileData>& details,
                                     const std::atomic<bool>* stop)
{
    details.clear();
    // Each segment's records in file order, the segments in the summaries' order.
    std::vector<std::vector<CHistoryFileData>> bySegment;
    const int32_t read =
        ScanDetails(timeKey, backupFlag, finishedOnly, stop,
                    [&](size_t segment, CHistoryFileData& detail) {
                        if (bySegment.size() <= segment)
                            bySegment.resize(segment + 1);
                        bySegment[segment].push_back(std::move(detail));
                    });
    if (read <= 0)
        return read;
    details.reserve(static_cast<size_t>(read));
    for (std::vector<CHistoryFileData>& records : bySegment) {
        for (CHistoryFileData& detail : records)
            details.push_back(std::move(detail));
    }
    return read;
}

int32_t CHistoryManager::ScanDetails(
    const std::u16string& timeKey, uint32_t backupFlag, uint32_t finishedOnly,
    const std::atomic<bool>* stop,
    const std::function<void(size_t segment, CHistoryFileData& detail)>& take)
{
    // One segment of the run: its details lie in blocks [first, end) and carry its id.
    struct Segment {
        uint32_t id = 0;
        uint64_t first = 0;
        uint64_t end = 0;
        uint32_t wanted = 0;
        uint32_t taken = 0;
    };

    std::lock_guard<CECMutex> fileGuard(m_fileLock);
    m_file.Close();
    if (!m_file.Open(CSimpleFile::kModeReadWrite,
                     HistoryFile(backupFlag != 0 ? kBackupFile : kRestoreFile)))
        return -1;
    CloseOnExit closer(m_file);

    std::lock_guard<CECMutex> mapGuard(m_mapLock);
    auto asked = m_summaryMap.find(timeKey);
    if (asked == m_summaryMap.end())
        return -1;
    const std::u16string runKey = asked->second.m_strRunKey;
    const uint32_t status = asked->second.m_dwStatus;

    if (status == 1 || status == 2 || (finishedOnly != 0 && status == 0))
        return 0;

    uint64_t fileSize = 0;
    if (!m_file.GetSize(fileSize))
        return -1;
    const uint64_t blocks = fileSize / kFramedBlockSize;

    // Each segment takes only its own records from its own range, and a block shared by
    // several (crafted) ranges is read once: the work is bounded by the file, not by the
    // counts the summaries claim.
    std::vector<Segment> segments;
    std::unordered_map<uint32_t, size_t> byId;
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    for (const auto& [key, summary] : m_summaryMap) {
        if (summary.m_strRunKey != runKey)
            continue;
        Segment segment;
        segment.id = summary.m_dwSummaryID;
        segment.first = std::min<uint64_t>(summary.m_dwFirstDetail, blocks);
        segment.end = std::min<uint64_t>(segment.first + summary.m_dwDetailCount, blocks);
        segment.wanted = summary.m_dwDetailCount;
        byId.emplace(segment.id, segments.size());
        if (segment.first < segment.end)
            ranges.emplace_back(segment.first, segment.end);
        segments.push_back(segment);
    }
    std::sort(ranges.begin(), ranges.end());

    FramedBlock block;
    CHistoryFileData detail;
    int32_t count = 0;
    uint64_t next = 0; // blocks before it were read already
    for (const auto& [rangeFirst, rangeEnd] : ranges) {
        for (uint64_t k = std::max(rangeFirst, next); k < rangeEnd; ++k) {
            if (stop != nullptr && stop->load())
                return -1;
            if (m_detailReadHook)
                m_detailReadHook();
            if (!ReadBlockAt(m_file, k * kFramedBlockSize, block))
                break;
            FramedBlockReader r(block);
            uint32_t recordID = 0;
            uint32_t summaryID = 0;
            r.U32(recordID);
            r.U32(summaryID);
            Segment* owner = nullptr;
            if (auto found = byId.find(summaryID); r.Ok() && found != byId.end())
                owner = &segments[found->second];
            if (r.Ok() && (owner == nullptr || k < owner->first || k >= owner->end ||
                           owner->taken >= owner->wanted))
                continue;
            detail = CHistoryFileData();
            detail.m_dwRecordID = recordID;
            ReadDetailFields(r, detail);
            if (!r.Ok() || detail.m_strTime.empty()) {
                m_file.Close();
                ClearAllHistory();
                ReportCorruption();
                return -1;
            }
            ++owner->taken;
            ++count;
            take(static_cast<size_t>(owner - segments.data()), detail);
        }
        next = std::max(next, rangeEnd);
    }
    return count;
}

bool CHistoryManager::DetailIsOf(uint32_t backupFlag, uint32_t recordID,
                                  const std::u16string& folder, const std::u16string& fileName)
{
    std::lock_guard<CECMutex> fileGuard(m_fileLock);
    m_file.Close();
    if (recordID == 0 || !m_file.Open(CSimpleFile::kModeReadWrite,
                                      HistoryFile(backupFlag != 0 ? kBackupFile : kRestoreFile)))
        return false;
    CloseOnExit closer(m_file);
    FramedBlock block;
    if (!ReadBlockAt(m_file, (uint64_t{recordID} - 1) * kFramedBlockSize, block))
        return false;
    FramedBlockReader r(block);
    uint32_t storedID = 0;
    uint32_t summaryID = 0;
    r.U32(storedID);
    r.U32(summaryID);
    CHistoryFileData detail;
    ReadDetailFields(r, detail);
    if (!r.Ok() || storedID != recordID || detail.m_strFileName != fileName)
        return false;
    // A folder too long for the record was written by its end.
    return detail.m_strFolder == folder ||
           (folder.size() > kShownFolderUnits && detail.m_strFolder == ShownFolder(folder));
}

std::optional<CSummaryFileData> CHistoryManager::FindSummaryData(const std::u16string& timeKey)
{
    std::lock_guard<CECMutex> mapGuard(m_mapLock);
    auto found = m_summaryMap.find(timeKey);
    if (found == m_summaryMap.end())
        return std::nullopt;
    return found->second;
}

uint32_t CHistoryManager::CountRecords(const char* fileName)
{
    std::lock_guard<CECMutex> fileGuard(m_fileLock);
    const std::string path = HistoryFile(fileName);
    std::error_code error;
    if (!std::filesystem::exists(path, error))
        return 0;
    const auto size = std::filesystem::file_size(path, error);
    if (error) {
        // A size that cannot be taken makes the file start over empty.
        Util_EmptyFile(path);
        return 0;
    }
    return static_cast<uint32_t>(size / kFramedBlockSize);
}

bool CHistoryManager::OpenKept(CSimpleFile& file, const char* fileName, uint64_t& size)
{
    bool linked = false;
    if (file.IsOpen() && file.GetSize(size, &linked) && linked)
        return true;
    // A file removed under the service is made again by name, as an open for each write did.
    if (!file.Open(CSimpleFile::kModeReadWrite, HistoryFile(fileName)))
        return false;
    if (!file.GetSize(size)) {
        file.Close();
        return false;
    }
    return true;
}

void CHistoryManager::CloseKept()
{
    m_summaryOut.Close();
    m_backupOut.Close();
    m_restoreOut.Close();
}

uint32_t CHistoryManager::GetSummaryRecordCount()
{
    std::lock_guard<CECMutex> fileGuard(m_fileLock);
    m_nextSummaryID = CountRecords(kSummaryFile) + 1;
    return m_nextSummaryID;
}

uint32_t CHistoryManager::GetBackupRecordCount()
{
    return CountRecords(kBackupFile);
}

uint32_t CHistoryManager::GetRestoreRecordCount()
{
    return CountRecords(kRestoreFile);
}

void CHistoryManager::ClearSummaryMap()
{
    std::lock_guard<CECMutex> mapGuard(m_mapLock);
    m_summaryMap.clear();
}

void CHistoryManager::ClearAllHistory()
{
    std::lock_guard<CECMutex> fileGuard(m_fileLock);
    m_file.Close();
    CloseKept();
    for (const char* name : {kSummaryFile, kBackupFile, kRestoreFile})
        ::unlink(HistoryFile(name).c_str());
    ClearSummaryMap();
}

void CHistoryManager::ReportCorruption()
{
    if (m_onCorruption)
        m_onCorruption();
}

bool CHistoryManager::StartQueryHistoryRecords()
{
    if (m_queryThreadID.load() != 0)
        return true;
    // A thread an earlier stop gave up on still reads with the quit flag as its only way out:
    // clearing the flag under it would leave two threads. Wait for it, then refuse.
    if (const uint32_t lingering = m_lingeringThreadID.load(); lingering != 0) {
        if (!ThreadLib::Join(lingering, static_cast<int>(m_stopBoundMs)))
            return false;
        m_lingeringThreadID = 0;
    }
    // A new thread starts clean: no stop, wake or end signal left from an earlier one, and no
    // query that the earlier thread dropped (asking for it again starts it anew).
    {
        std::lock_guard<std::mutex> guard(m_queryLock);
        m_requestedKey.clear();
        m_resultRecords.clear();
        m_resultCount = 0;
        m_done = false;
    }
    m_quit = false;
    m_queryEvent.Reset();
    m_endSemaphore.WaitFor(0);
    uint32_t id = ThreadLib::Create(QueryThreadFunc, this, [this] {
        m_quit = true;
        m_queryEvent.Set();
    });
    if (id == 0)
        return false;
    ThreadLib::SetName(u"Global::StartQueryHistoryRecords Thread", id);
    m_queryThreadID = id;
    ThreadLib::Resume(id);
    return true;
}

void CHistoryManager::StopQueryHistoryRecords()
{
    const uint32_t id = m_queryThreadID.exchange(0);
    m_quit = true;
    // The idle thread waits for the query event: wake it so it sees the quit flag.
    m_queryEvent.Set();
    if (id != 0) {
        const bool ended = m_endSemaphore.WaitFor(kQueryStopWaitMs)
                               ? ThreadLib::Join(id, static_cast<int>(m_stopBoundMs))
                               : ThreadLib::Kill(id, static_cast<int>(m_stopBoundMs));
        if (!ended && ThreadLib::FindThread(id))
            m_lingeringThreadID = id;
    }
    m_queryEvent.Reset();
}

int CHistoryManager::QueryHistoryRecords(const std::u16string& timeKey, uint32_t backupFlag,
                                         int32_t& count, std::vector<CHistoryQueryRecord>& records)
{
    std::lock_guard<std::mutex> guard(m_queryLock);
    if (timeKey != m_requestedKey) {
        m_requestedKey = timeKey;
        m_requestedBackupFlag = backupFlag;
        count = 0;
        records.clear();
        m_done = false;
        m_cancel = true;
        m_queryEvent.Set();
        return 0;
    }
    if (!m_done)
        return 0;
    count = m_resultCount;
    records = std::move(m_resultRecords);
    m_resultRecords.clear();
    m_resultCount = 0;
    m_done = false;
    m_requestedKey.clear();
    return 1;
}

unsigned CHistoryManager::QueryThreadFunc(void* argument)
{
    static_cast<CHistoryManager*>(argument)->RunQueries();
    return 0;
}

void CHistoryManager::RunQueries()
{
    std::vector<CHistoryFileData> working;
    while (!m_quit) {
        m_queryEvent.Wait();
        m_queryEvent.Reset();

        std::u16string key;
        uint32_t backupFlag = 0;
        {
            std::lock_guard<std::mutex> guard(m_queryLock);
            working.clear();
            m_cancel = false;
            key = m_requestedKey;
            backupFlag = m_requestedBackupFlag;
            m_resultRecords.clear();
            m_resultCount = 0;
        }
        if (m_cancel || m_quit)
            continue;
        {
            std::lock_guard<CECMutex> mapGuard(m_mapLock);
            if (m_summaryMap.find(key) == m_summaryMap.end())
                continue;
        }

        // A stop ends the read between two blocks, however large the history.
        const int32_t read = ReadDetails(key, backupFlag, 1, working, &m_quit);

        std::lock_guard<std::mutex> guard(m_queryLock);
        if (m_cancel || m_quit)
            continue;
        // A failed read publishes count -1 and no records; nothing is sized from the count.
        if (read < 0)
            working.clear();
        std::vector<CHistoryQueryRecord> results;
        results.reserve(working.size());
        for (const auto& detail : working) {
            if (m_quit)
                break;
            results.push_back({detail.m_strFolder, detail.m_strFileName, detail.m_ullFileSize,
                               detail.m_strTime, detail.m_dwKind, detail.m_dwResultCode});
        }
        if (m_quit)
            continue;
        m_resultCount = read < 0 ? -1 : static_cast<int32_t>(results.size());
        m_resultRecords = std::move(results);
        m_done = true;
    }
    working.clear();
    m_endSemaphore.Signal();
}

// ---- the done rows of a run ----

uint64_t HistoryRunRows::HashOf(const std::u16string& folder, const std::u16string& fileName)
{
    const uint64_t a = std::hash<std::u16string_view>{}(folder);
    const uint64_t b = std::hash<std::u16string_view>{}(fileName);
    return a ^ (b + 0x9E3779B97F4A7C15ull + (a << 6) + (a >> 2));
}

void HistoryRunRows::Place(uint64_t hash, uint32_t recordID)
{
    if ((m_count + 1) * 4 > m_records.size() * 3) {
        std::vector<uint64_t> hashes(std::max<size_t>(64, m_records.size() * 2));
        std::vector<uint32_t> records(hashes.size());
        hashes.swap(m_hashes);
        records.swap(m_records);
        m_count = 0;
        for (size_t i = 0; i < records.size(); ++i) {
            if (records[i] != 0)
                Place(hashes[i], records[i]);
        }
    }
    const size_t mask = m_records.size() - 1;
    size_t at = hash & mask;
    while (m_records[at] != 0)
        at = (at + 1) & mask;
    m_hashes[at] = hash;
    m_records[at] = recordID;
    ++m_count;
}

bool HistoryRunRows::Holds(CHistoryManager& history, const std::u16string& timeKey,
                           const std::u16string& folder, const std::u16string& fileName)
{
    if (timeKey != m_timeKey) {
        m_timeKey = timeKey;
        std::vector<uint64_t>().swap(m_hashes);
        std::vector<uint32_t>().swap(m_records);
        m_count = 0;
        // Row by row: a large run's rows are never all in memory at once.
        const int32_t read =
            history.VisitDetailData(timeKey, m_backupFlag, 0, [this](const CHistoryFileData& row) {
                if (row.m_dwResultCode == 0)
                    Add(row.m_strFolder, row.m_strFileName, row.m_dwRecordID);
            });
        if (read < 0) { // as an empty read: the rows placed before the failure do not count
            std::vector<uint64_t>().swap(m_hashes);
            std::vector<uint32_t>().swap(m_records);
            m_count = 0;
        }
    }
    if (m_records.empty())
        return false;
    const uint64_t hash = m_hash(folder, fileName);
    const size_t mask = m_records.size() - 1;
    for (size_t at = hash & mask; m_records[at] != 0; at = (at + 1) & mask) {
        if (m_hashes[at] == hash &&
            history.DetailIsOf(m_backupFlag, m_records[at], folder, fileName))
            return true;
    }
    return false;
}

void HistoryRunRows::Add(const std::u16string& folder, const std::u16string& fileName,
                         uint32_t recordID)
{
    if (recordID != 0)
        Place(m_hash(folder, fileName), recordID);
}
