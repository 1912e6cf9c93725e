#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/database_writer_queue.h"
#include "catalogue/db_tables.h"
#include "catalogue/known_files.h"
#include "catalogue/memory_catalogue.h"
#include "catalogue/record_file.h"
#include "catalogue/run_records.h"
#include "foundation/sync.h"
#include "platform/event_log.h"

// Event source of the database's event-log entries: the service's name.
inline constexpr const char* kDataBaseEventSource = velmo::platform::kServiceName;
// Folder of the table files inside the client data folder.
inline constexpr char kDBFilesFolder[] = "DB Files";

// Results of the additions reported by the server.
inline constexpr int kDbAddNothing = 0;
inline constexpr int kDbAddDone = 1;
inline constexpr int kDbAddRefused = 4;

// Results of InsertOneFiletoAllBackUpFiles.
inline constexpr int kDbFileNotStored = 0;
inline constexpr int kDbFileAdded = 1;
inline constexpr int kDbFileReplaced = 2;

// True for a machine GUID that may become part of a file name: hexadecimal digits and dashes,
// optionally enclosed in one pair of braces, at most 64 units. A GUID comes from the server, so
// anything else (a path separator, "..", spaces) is refused before a file name is built.
bool IsMachineGUID(std::u16string_view text);

// The parts of the service above the catalogue that the database calls. Set before StartUp.
struct DataBaseLinks {
    // This computer's machine GUID (the sign-in's "LocalMachineGUID").
    std::function<std::u16string()> localMachineGUID;
    // Asks the server for a machine's restore-point list (first index, count); the answer
    // comes back through AddRemainingTimeStampforOneMachine.
    std::function<void(const std::u16string& machineGUID, uint32_t first, uint32_t count)>
        queryTimestampList;
    // Forgets the restore points whose file lists are being asked for, after a wipe.
    std::function<void()> forgetPendingFileLists;
    // Seconds since 1970 (UTC); names the moved-aside table files.
    std::function<int64_t()> now;
};

// The service's local database: the all-backup table that the scan consults and the writer
// thread fills with completed uploads, and the catalogue of machines, restore points and files
// with each machine's timestamp and files tables.
//
// Lock order: the state lock is held only for the stop flag and the requested machine and nests
// only the reload lock. Every other lock is taken in this order: tables, catalogue, scan,
// writer, counters; the catalogue entries' own locks come last; the writer queue's lock comes
// after all of them or alone. No lock is held while waiting for a thread or for queue room.
class CDataBase
{
  public:
    // One slice of a producer's wait for room in a full writer queue; it waits on, slice
    // after slice, until there is room, the queue closes or a stop.
    static constexpr uint32_t kEnqueueRoomWaitMs = 1000;
    // How long ShutDown spends storing the items still queued.
    static constexpr uint32_t kShutdownDrainMs = 5000;
    // How long ShutDown waits for each thread.
    static constexpr uint32_t kThreadStopWaitMs = 200;

    CDataBase();
    CDataBase(const CDataBase&) = delete;
    CDataBase& operator=(const CDataBase&) = delete;
    // ShutDown, then waits until both threads have really ended.
    ~CDataBase();

    void SetLinks(DataBaseLinks links);

    // Opens the writer queue, starts the writer and reload threads and reloads the local
    // machine. 1 started; 0 when already started (the catalogue is emptied all the same), a
    // thread cannot be created, or a thread an earlier stop gave up on is still running.
    int StartUp(int force);
    // Stops both threads, stores what is still queued (bounded), closes the queue and every
    // table and empties the catalogue. 1.
    int ShutDown();
    // Wipes the "DB Files" folder and starts again, empty. Queued items are discarded. 1.
    int ClearAllDBFiles();
    // 1 when the idle reload thread was woken for that machine; 0 when it is busy.
    int RequestReloadMachine(const std::u16string& machineGUID);

    // The all-backup table and its map, for the scan.
    int LoadAllBackUpFilesDBDataFromDisk();
    // Stores every queued item first, then closes the table and empties the map.
    void CloseAllBackUpFilesDB();
    // Stores every queued item and flushes the table to disk, so whatever is to follow a
    // record (its file's "finished" mark) finds it durable. Nothing without an open table.
    void FlushAllBackUpFilesDB();
    // The outputs are emptied; 1 and the three texts when the path is known, else 0.
    int GetBackUpFileInfo(const std::u16string& fullPath, std::u16string& zipPassword,
                          std::u16string& signature, std::u16string& versionValue);
    // Queues a copy for the writer thread, waiting while the queue is full until the writer
    // makes room (woken by a stop). 1 queued; 0 when it could not be queued (stopping, not
    // started or closed), which is also written to the event log.
    int EnQueueBackUpFile(const CDBBackUpFileInfo& info);
    // 0 when stopping or for an empty path, else InsertOneFiletoAllBackUpFiles.
    int InsertBackUpFile(std::unique_ptr<CDBBackUpFileInfo> info);
    // kDbFileAdded, kDbFileReplaced, or kDbFileNotStored (no table open, no id left, or the
    // table refused the record).
    int InsertOneFiletoAllBackUpFiles(const CDBBackUpFileInfo& info);
    // Records nothing; 0.
    int LookUpUnchangedFile(const std::vector<CBackupFileInfoItem>& unchangedFiles);

    // ---- machine tables, additions from the server, catalogue queries ----

    // 1 opened into member, 0 failed (member empty).
    int OpenFile(const std::u16string& tableName, std::unique_ptr<CGGDBFile>& member);
    // Closes the machine tables, forgets the machine's restore points and loads them again from
    // its tables, all in one hold of the locks: files listed meanwhile are stored before or
    // after it, never into the gap. 0 for an empty or malformed GUID, else 1.
    int ReloadMachineFromDB(const std::u16string& machineGUID, int force);
    int LoadTimestamDBDataFromDisk(const std::u16string& machineGUID, int force);
    int LoadFilesDBDataFromDisk(const std::u16string& machineGUID, int force);
    int AddRemainingTimeStampforOneMachine(const std::u16string& machineGUID,
                                           const std::vector<CDBTimeStampInfo>& timeStamps);
    // rows (may be null) are the files' table rows made beforehand by FileRows, one per file:
    // only their ids are set under the database's locks.
    int AddAllBackupFilesforOneTimeStamp(const std::u16string& machineGUID,
                                         const std::vector<CDBFileInfo>& files, uint64_t timeStamp,
                                         int countFlag, std::vector<CPropertyBag>* rows = nullptr);
    // The files table's rows of these files with their ids still 0, built without any lock of
    // the database, so that a listing's pages are turned into rows side by side.
    static std::vector<CPropertyBag> FileRows(const std::vector<CDBFileInfo>& files);
    // Keeps a restore point's folder list as the server gave it (in memory, outside the
    // catalogue, so a reload keeps it). kDbAddDone, or kDbAddNothing for no folders.
    int AddAllFoldersforOneTimeStamp(const std::u16string& machineGUID,
                                     const std::vector<CDBFolderInfo>& folders, uint64_t timeStamp);
    // The folder paths of every folder list kept for that machine.
    std::vector<std::u16string> GetServerFolderPaths(const std::u16string& machineGUID);
    // Forgets the files of a restore point whose listing did not arrive whole, in the
    // catalogue and in the machine's files table, so the point reads as never listed and its
    // listing can be asked for again. The number of files dropped from the catalogue.
    size_t DropFilesforOneTimeStamp(const std::u16string& machineGUID, uint64_t timeStamp);
    void GetLatestTimeStamp(const std::u16string& machineGUID, uint64_t& latest);
    int bExistTimestampWithMachine(const std::u16string& machineGUID, uint64_t timeStamp,
                                   uint32_t page, uint32_t pageSize);
    void GetAllBackupFilesforTimeStamp(const std::u16string& machineGUID, uint64_t timeStamp,
                                       std::vector<CDBFileInfo>& out);
    // The files from position first on, at most count, in the order they were loaded: one
    // page of a restore point's list without copying the rest of it.
    void GetBackupFilesPageforTimeStamp(const std::u16string& machineGUID, uint64_t timeStamp,
                                        uint64_t first, uint64_t count,
                                        std::vector<CDBFileInfo>& out);
    void GetAllTimeStampsforOneMachine(const std::u16string& machineGUID,
                                       std::vector<CDBTimeStampInfo>& out);
    uint32_t GetTimeStampFileNumber(const std::u16string& machineGUID, uint64_t timeStamp);
    uint32_t GetLoadedFileCount(const std::u16string& machineGUID, uint64_t timeStamp);

    // The catalogue; hold GetCatalogueLock() around every find-and-use, Clear and InsertMachine.
    CDBFileTableSetting& GetCatalogue() { return m_catalogue; }
    CECMutex& GetCatalogueLock() { return m_catalogueLock; }

    // Answer code of the last file-list query (written by its result callback).
    int32_t GetFileListAnswerCode() const { return m_nFileListAnswerCode.load(); }
    void SetFileListAnswerCode(int32_t code) { m_nFileListAnswerCode.store(code); }

    // The last restore-point and file ids handed out.
    uint32_t GetTimeStampIdCounter();
    uint32_t GetFileIdCounter();
    // Items waiting for the writer thread.
    uint32_t GetQueuedCount() const { return m_writerQueue.Count(); }

    // Thread bodies; the argument is the database.
    static unsigned HandleDBWriterThreadFunc(void* argument);
    static unsigned HandleReloadFilesDBThreadFunc(void* argument);

  private:
    DataBaseLinks CopyLinks();
    std::string DBFilesFolder() const;
    bool EnsureDBFilesFolder() const;
    bool StopRequested();
    // Sets the stop flag and wakes every wait of the threads and of the producers.
    void RaiseStop();
    // Stores queued items into the open all-backup table until the queue is empty or boundMs
    // (kWaitInfinite: no bound) has passed. Caller holds the tables lock.
    void DrainQueueLocked(uint32_t boundMs);
    // One taken item into the table; a failure is reported. Caller holds the tables lock.
    int StoreQueuedItemLocked(const CDBBackUpFileInfo& item);
    // Closes the queue and frees what it still holds; with a reason, each loss is reported.
    void DiscardQueue(const char* why);
    // Closes and frees the four tables. Caller holds the tables lock.
    void CloseTablesLocked();
    // Waits for one thread to end (exit event, then the thread table); true when it has. A
    // thread that does not end in time is kept for the destructor to wait for.
    bool StopThread(uint32_t& threadId, CEvent& exitedEvent);
    // An all-backup table file too short for its header (a crash cut it while it was made)
    // would be refused at every load, so no upload would be recorded again: it is removed, with
    // an event, and made anew by the load.
    void RemoveTruncatedAllBackUpTable();
    // Waits for the threads an earlier stop gave up on; true when none is left.
    bool JoinLingeringThreads(int boundMs);
    void ReportInformation(const std::string& text);
    void ReportNotStored(const std::u16string& fullPath, const char* why);
    // Moves a table file to "<name>_<local time>.gdb"; a failure is ignored.
    void MoveTableAside(const std::u16string& tableName);
    // The last id in use in a table just read: the number of records read, their largest id
    // and the header's next record id all count, so a new id never meets an old one.
    static uint64_t LastIdInUse(CGGDBFile& table, uint64_t recordsRead, uint64_t largestId);
    // Reads every record of a table in file order and hands each to load until load returns
    // false (a record that does not convert); the scan itself always runs to the end. Returns
    // the last id in use.
    static uint64_t ReadWholeTable(CGGDBFile& table, const char16_t* keyField,
                                   const std::function<bool(const CPropertyBag&)>& load);
    // Finds the machine and opens its timestamp or files table (moving the old file aside with
    // force). Null for a malformed GUID, an unknown machine or a table that does not open.
    // Caller holds the tables and catalogue locks.
    CMachineDBTable* OpenMachineTableLocked(const std::u16string& machineGUID, int force,
                                            bool filesTable);
    // Makes the machine's files table the open one, with the file ids counted on from it, when
    // another machine's is open: a reload for another computer switches the tables while a
    // listing of this one's files is under way. False when it does not open. Caller holds the
    // tables and catalogue locks.
    bool OpenFilesTableLocked(CMachineDBTable& machine);
    // The next restore-point or file id, advancing the counter and the table header's next
    // record id; 0 when the 32-bit ids are used up. Caller holds the tables lock.
    uint32_t TakeNextId(uint32_t& counter, CGGDBFile& table);

    unsigned RunWriter();
    unsigned RunReload();

    CBackUpFileWriterQueue m_writerQueue;
    CECMutex m_scanLock;
    CECMutex m_stateLock;
    int32_t m_nStop = 0; // state lock
    CECMutex m_reloadLock;
    uint32_t m_dwReloadBusy = 0;                  // reload lock
    std::unique_ptr<CGGDBFile> m_pAllBackUpTable; // tables lock
    std::unique_ptr<CGGDBFile> m_pTimeStampTable;
    std::unique_ptr<CGGDBFile> m_pFolderTable;
    std::unique_ptr<CGGDBFile> m_pFilesTable;
    uint64_t m_ullNextBackUpFileID = 1; // tables lock: the id the next new path gets
    // What the scan and the writer read of each stored file; the rest of the record lives
    // only in the table.
    KnownFileIndex m_allBackUpMap; // writer lock
    CDBFileTableSetting m_catalogue;    // catalogue lock
    // The server's folder list of each restore point asked for, by machine and time.
    std::map<std::pair<std::u16string, uint64_t>, std::vector<CDBFolderInfo>>
        m_serverFolders; // catalogue lock
    uint32_t m_dwWriterThread = 0;
    CBinarySemaphore m_writerWake;
    CECMutex m_countersLock;
    CECMutex m_tablesLock;
    CECMutex m_writerLock;
    CECMutex m_catalogueLock;
    uint32_t m_dwTimeStampIdCounter = 0;  // counters lock
    uint32_t m_dwFileIdCounter = 0;       // counters lock
    std::u16string m_strRequestedMachine; // state lock
    CEvent m_reloadEvent{CEvent::ResetMode::Manual, true};
    CEvent m_writerExited{CEvent::ResetMode::Manual, true};
    uint32_t m_dwReloadThread = 0;
    CEvent m_reloadExited{CEvent::ResetMode::Manual, true};
    CEvent m_stopEvent{CEvent::ResetMode::Manual, true};
    std::atomic<int32_t> m_nFileListAnswerCode{0};
    DataBaseLinks m_links; // state lock
    std::vector<uint32_t> m_lingeringThreads;
};
