#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "catalogue/run_records.h"
#include "foundation/file_util.h"
#include "foundation/sync.h"

// One file of a finished detail query, as the control interface hands it to the desktop program.
struct CHistoryQueryRecord {
    std::u16string m_strFolder;
    std::u16string m_strFileName;
    uint64_t m_ullFileSize = 0;
    std::u16string m_strTime;
    uint32_t m_dwKind = 0;
    uint32_t m_dwResultCode = 0;
};

// The history of backup and restore runs: "Summary.dat" with one 2048-byte record per run
// segment (record k is summary id k + 1), and "Backup.dat" / "Restore.dat" with one record per
// finished file (record k has record id k + 1), all in the "history" folder of the data folder.
// Records are always written at their own block, (id - 1) x 2048, so a torn last block never
// shifts the records after it.
//
// Lock order: the file lock before the map lock. The query-state lock is never held while
// taking either of them.
class CHistoryManager
{
  public:
    // Milliseconds of a monotonic clock, wrapping at 32 bits.
    using TickSource = std::function<uint32_t()>;

    // Write modes of WriteSummaryData; any other value inserts or modifies.
    static constexpr uint32_t kWriteModify = 0;
    static constexpr uint32_t kWriteInsert = 1;

    // The process-wide instance over the service's data folder; created on first use.
    static CHistoryManager* CreateInstance();
    static CHistoryManager* GetInstance();
    // Destroys the instance; the query thread must have been stopped.
    static void DestroyInstance();

    // How long a stop waits for the query thread with the thread table's help before it leaves
    // it running; the manager itself is never freed under it.
    static constexpr uint32_t kQueryStopBoundMs = 10000;

    // An instance over another data folder (tests, tools); runs Initialize.
    explicit CHistoryManager(std::string dataFolder, TickSource ticks = {},
                             uint32_t stopBoundMs = kQueryStopBoundMs);
    ~CHistoryManager();
    CHistoryManager(const CHistoryManager&) = delete;
    CHistoryManager& operator=(const CHistoryManager&) = delete;

    // Called when a read finds the history corrupt (after the history was deleted); the
    // service raises its history-corrupted flag here.
    void SetCorruptionHandler(std::function<void()> handler);

    // 1 ready, 0 failed: creates the history folder and loads the summaries.
    int Initialize();

    // Sets the record's elapsed to (now - elapsed), then writes it at its block. Result: the
    // next summary id, -1 on failure.
    int32_t WriteSummaryData(CSummaryFileData& record, uint32_t mode);
    // backupFlag non-zero: "Backup.dat", 0: "Restore.dat". Only for the summary written last.
    // A folder too long for the record is kept by its end. Result: the new record's id, -1 on
    // failure.
    int32_t WriteDetailData(uint32_t summaryId, uint32_t backupFlag,
                            const CHistoryFileData& detail);
    // Every summary in file order; a finished segment shows the totals of its run. Result: the
    // number of summaries in memory, 0 for an empty history, -1 on failure.
    int32_t ReadSummaryData(std::vector<CSummaryFileData>& summaries);
    // The details of the run that the summary belongs to. Result: their number, -1 on failure.
    int32_t ReadDetailData(const std::u16string& timeKey, uint32_t backupFlag,
                           uint32_t finishedOnly, std::vector<CHistoryFileData>& details);
    // The same details handed to visit one at a time in the file's order, so a large run's
    // rows are never all in memory at once. Result as ReadDetailData; a read that fails (-1)
    // may have visited some first.
    int32_t VisitDetailData(const std::u16string& timeKey, uint32_t backupFlag,
                            uint32_t finishedOnly,
                            const std::function<void(CHistoryFileData&)>& visit);

    // True when the detail record recordID holds that folder (or the end of it the record
    // keeps of a long one) and file name; false also when it cannot be read.
    bool DetailIsOf(uint32_t backupFlag, uint32_t recordID, const std::u16string& folder,
                    const std::u16string& fileName);

    // A copy of the summary kept for the key. A changed copy goes back with WriteSummaryData
    // in modify mode, which replaces the kept one.
    std::optional<CSummaryFileData> FindSummaryData(const std::u16string& timeKey);

    // Whole records in "Summary.dat" plus one: the id the next new summary takes.
    uint32_t GetSummaryRecordCount();
    uint32_t GetBackupRecordCount();
    uint32_t GetRestoreRecordCount();

    void ClearSummaryMap();
    // Deletes the three history files and forgets the summaries.
    void ClearAllHistory();

    // The detail-query thread "Global::StartQueryHistoryRecords Thread". False when it could
    // not be started, also while a thread an earlier stop gave up on still runs.
    bool StartQueryHistoryRecords();
    void StopQueryHistoryRecords();
    // A new key starts a query and gives 0; the same key gives 1 once its result is ready and
    // hands it over (count -1 when the read failed), else 0.
    int QueryHistoryRecords(const std::u16string& timeKey, uint32_t backupFlag, int32_t& count,
                            std::vector<CHistoryQueryRecord>& records);
    bool IsQueryThreadQuit() const { return m_quit.load(); }

    const std::string& HistoryFolder() const { return m_historyFolder; }

    // Test seam: called before each detail block a read takes from the file.
    void SetDetailReadHook(std::function<void()> hook) { m_detailReadHook = std::move(hook); }

  private:
    static unsigned QueryThreadFunc(void* argument);
    void RunQueries();

    // ReadDetailData that also ends (with -1) once stop is set, between two blocks.
    int32_t ReadDetails(const std::u16string& timeKey, uint32_t backupFlag, uint32_t finishedOnly,
                        std::vector<CHistoryFileData>& details, const std::atomic<bool>* stop);
    // Reads the run's details, giving each to take with the index of its segment.
    int32_t ScanDetails(const std::u16string& timeKey, uint32_t backupFlag, uint32_t finishedOnly,
                        const std::atomic<bool>* stop,
                        const std::function<void(size_t segment, CHistoryFileData& detail)>& take);
    int64_t FindSummaryFilePos(CSimpleFile& file, const std::u16string& timeKey);
    // The kept write handle of a history file, opened when it is not open or its file lost
    // its name (then it is made anew by name); size gets the file's size. Under the file lock.
    bool OpenKept(CSimpleFile& file, const char* fileName, uint64_t& size);
    void CloseKept();
    uint32_t CountRecords(const char* fileName);
    std::string HistoryFile(const char* fileName) const;
    void ReportCorruption();

    const std::string m_dataFolder;
    const std::string m_historyFolder;
    TickSource m_ticks;
    std::function<void()> m_onCorruption;
    std::function<void()> m_detailReadHook;
    const uint32_t m_stopBoundMs;

    CECMutex m_fileLock; // guards m_file, the kept handles and every record access
    CSimpleFile m_file;
    // Every finished file writes a detail row and its summary: these stay open across a run's
    // files, where an open and close of each (and two looks at the detail file's size by name)
    // cost more than the writes. Nothing here is synced, so keeping them open changes nothing
    // of what reaches the disk. Reads and clears go by name through m_file.
    CSimpleFile m_summaryOut;
    CSimpleFile m_backupOut;
    CSimpleFile m_restoreOut;
    uint32_t m_nextSummaryID = 0;

    CECMutex m_mapLock; // guards the summary map and the last summary key
    std::map<std::u16string, CSummaryFileData> m_summaryMap;
    std::u16string m_lastSummaryKey;

    std::mutex m_queryLock; // guards the query state
    std::u16string m_requestedKey;
    uint32_t m_requestedBackupFlag = 0;
    std::vector<CHistoryQueryRecord> m_resultRecords;
    int32_t m_resultCount = 0;
    bool m_done = false;
    std::atomic<bool> m_cancel{false};
    std::atomic<bool> m_quit{false};
    CEvent m_queryEvent{CEvent::ResetMode::Manual, false};
    CBinarySemaphore m_endSemaphore;
    std::atomic<uint32_t> m_queryThreadID{0};
    // A query thread that outlived its stop; waited for before a new start and at destruction.
    std::atomic<uint32_t> m_lingeringThreadID{0};
};

// The files a run's history shows done, so that a file keeps one row: a stop between a file's
// row and its finished resume item makes the resumed run handle the file again. Per file it
// keeps a 64-bit hash of folder and name with the row's record id; a hash met again is checked
// against the row read back, so two files whose hashes meet both keep their rows (the cost of
// such a meeting is one record read).
class HistoryRunRows
{
  public:
    // How folder and name are hashed; tests put in one that makes every file collide.
    using RowHash = uint64_t (*)(const std::u16string& folder, const std::u16string& fileName);

    // backupFlag as CHistoryManager takes it: non-zero for backup rows.
    explicit HistoryRunRows(uint32_t backupFlag, RowHash hash = nullptr)
        : m_backupFlag(backupFlag), m_hash(hash != nullptr ? hash : HashOf)
    {
    }

    // True when the run of the segment timeKey already has a done row of this file. The run's
    // rows are read once per segment, on its first question.
    bool Holds(CHistoryManager& history, const std::u16string& timeKey,
               const std::u16string& folder, const std::u16string& fileName);
    // A done row just written for the segment asked about last.
    void Add(const std::u16string& folder, const std::u16string& fileName, uint32_t recordID);

  private:
    static uint64_t HashOf(const std::u16string& folder, const std::u16string& fileName);
    void Place(uint64_t hash, uint32_t recordID);

    const uint32_t m_backupFlag;
    const RowHash m_hash;
    std::u16string m_timeKey;
    // Open addressing over a power of two, at most 3/4 used; a record id of 0 marks a free slot.
    std::vector<uint64_t> m_hashes;
    std::vector<uint32_t> m_records;
    size_t m_count = 0;
};
