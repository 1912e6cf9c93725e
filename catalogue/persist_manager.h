#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/restore_entry_list.h"
#include "catalogue/resume_files.h"
#include "catalogue/run_records.h"
#include "catalogue/transfer_job.h"
#include "foundation/sync.h"

class CSimpleFile;

// The resume values of the running backup or restore, as memory holds them. The six counters
// (record, success, current done) exist once and serve whichever run is active: reading the
// Backup key loads the Backup values into them, reading the Restore key the Restore values.
struct CResumeValues {
    uint32_t CurrentStatus = 0; // 0 nothing to resume, 1 backup, 2 restore
    uint32_t Pause = 0;
    uint32_t Cancel = 0;
    std::u16string TimeStamp;
    std::u16string MachineGUID;
    std::u16string MachineName;
    uint32_t SessionID = 0;
    std::u16string SessionSecret;

    uint32_t BackupSteps = 0;
    uint32_t BackupSchedule = 0;
    uint32_t BackupScanningCount = 0;
    uint64_t BackupScanningSize = 0;

    uint32_t RecordCount = 0;
    uint64_t RecordSize = 0;
    uint32_t SuccessCount = 0;
    uint64_t SuccessSize = 0;
    uint64_t SuccessZipSize = 0;
    uint64_t CurrentDoneFileSize = 0;

    uint32_t RestoreOverwrite = 0;
    std::u16string RestoreDestinationPath; // only from the restore list
    uint32_t RestoreCallerUid = 0;         // the user the restore runs for
    uint32_t RestoreTotalCount = 0;
    uint64_t RestoreTotalSize = 0;
};

// What the resume state needs of the running operations. Each may be left empty.
struct PersistOperationHooks {
    // The backup statistics' current zip size, read under the backup statistics' lock.
    std::function<uint64_t()> backupCurrentZipSize;
    // The restore statistics' current file done size, read under the restore statistics' lock.
    std::function<uint64_t()> restoreCurrentFileDoneSize;
    // Raises the backup operation's resume-data-damaged flag.
    std::function<void()> resumeDataDamaged;
    // Makes the records of finished uploads durable; called before the backup resume file is
    // flushed, so a file's "finished" item never reaches the disk ahead of its record.
    std::function<void()> beforeBackupSync;
};

// Registry keys of the resume values.
inline constexpr char kStatusKey[] = "SOFTWARE\\Velmo\\Status";
inline constexpr char kBackupKey[] = "SOFTWARE\\Velmo\\Backup";
inline constexpr char kRestoreKey[] = "SOFTWARE\\Velmo\\Restore";

// Keeps a backup or restore run resumable across a stop of the service: the resume values in
// memory, their copy in the registry store and the two resume files with one item per file.
//
// Every operation holds the persist lock for its whole run. The lock is re-entrant and is taken
// outside the operations' statistics locks, never inside them. Callers that set single values
// take the lock (GetPersistLock), change Values() and call the matching write.
//
// Registry writes go out as one batch per Write*Register call: one atomic rewrite of the store
// (mode 0600), and none at all when no value changed. 64-bit values keep their low 32 bits
// there, as the registry always held them.
//
// The backup resume file on disk is always consistent: item blocks are written as they come
// and flushed in batches; block 0 (the counts) is written only after a flush made the items it
// counts durable, and the registry only after block 0 is flushed, so neither ever counts more
// than the disk holds. A batch goes out (records first through beforeBackupSync, then the
// items, block 0, the registry) at most every resume sync interval while items come, at every
// WriteBackupRegister call (pause, stop, steps) and when the instance goes. A power cut costs
// the last few seconds of progress, never a resume that cannot be read. The restore resume file
// takes block 0 with every item and is flushed at most every kResumeFlushInterval.
class PersistManager
{
  public:
    static constexpr std::chrono::milliseconds kResumeFlushInterval{3000};

    // The process-wide instance over the service's data folder and registry store; created on
    // first use.
    static PersistManager* CreateInstance();
    static PersistManager* GetInstance();
    // Destroys the instance; no thread may still use it.
    static void DestroyInstance();

    // An instance over other places (tests, tools).
    PersistManager(std::string dataFolder, std::string registryPath);
    ~PersistManager();
    PersistManager(const PersistManager&) = delete;
    PersistManager& operator=(const PersistManager&) = delete;

    void SetOperationHooks(PersistOperationHooks hooks);
    // How long backup items may wait for their flush (kResumeFlushInterval unless set).
    void SetResumeSyncInterval(std::chrono::milliseconds interval);

    CECMutex& GetPersistLock() { return m_lock; }
    // Only under the persist lock.
    CResumeValues& Values() { return m_values; }

    // Registry copy of the values. The writes first bring the run's resume file to disk.
    void ReadStatusRegister();
    void ReadBackupRegister();
    // False when the registry store could not be written (the old values stay there).
    bool WriteBackupRegister();
    void ReadRestoreRegister();
    void WriteRestoreRegister();
    void ResetRegister();

    void GetBackupRegister(CBackupPersistHeader& header);
    void SetBackupRegister(const CBackupPersistHeader& header);
    void GetRestoreRegister(CRestorePersistHeader& header);
    void SetRestoreRegister(const CRestorePersistHeader& header);

    // Empties the values, the item maps and the registry copy, and deletes both resume files.
    void ClearAllPersistData();
    // The same, writing cancelReports as the cancel reports in the registry write that clears
    // the values: a stop at any moment leaves either the run to resume or its report kept.
    void ClearAllPersistData(const std::u16string& cancelReports);

    // The cancel reports that cancelled backup runs still owe the server ("CancelReports" of
    // the backup key); the resume values' clearing keeps them.
    std::u16string ReadCancelReports();
    void WriteCancelReports(const std::u16string& cancelReports);

    // Resume files. Results are 1 success, 0 failure unless said otherwise.
    int CreateBackupPersistFile();
    int CreateRestorePersistFile();
    int DeleteBackupPersistFile();
    // 1 only when the restore resume file and the last restore list read both existed.
    int DeleteRestorePersistFile();

    int WriteBackupPersistHeader(const CBackupPersistHeader& header);
    int WriteBackupPersistItem(const std::u16string& fullPath, const std::u16string& signature,
                               uint64_t fileSize, uint32_t uploadTag, int32_t persistIndex,
                               const std::u16string& packagePath, const std::u16string& zipPassword,
                               const std::u16string& versionValue, const std::u16string& uploadText,
                               uint32_t assetSize, uint32_t initialised);
    int ReadBackupPersistFile();
    int GetBackupPersistFile(CBackupPersistHeader& header);
    // 0 no item, 2 the item is finished, 1 found (its stored fields copied into item).
    int FindBackupPersistItem(CBackupFileInfoItem& item);

    int WriteRestorePersistHeader(const CRestorePersistHeader& header);
    int WriteRestorePersistItem(const CDownloadJob& job);
    int ReadRestorePersistFile();
    using RestoreListEntry = ::RestoreListEntry;
    // Reads the restore list at listPath and merges it with the restore items into jobs,
    // ordered by source path; finished files are left out.
    int GetRestorePersistFile(const std::string& listPath, std::vector<CDownloadJob>& jobs);
    // The same merge as entries; nothing of the list stays in memory here.
    int GetRestoreListEntries(const std::string& listPath, RestoreEntryList& entries);
    // The download job of an entry; its texts are moved out of it.
    static CDownloadJob RestoreJobOf(RestoreListEntry&& entry);
    // 0 no item, 2 the item is finished (placed or failed for good), 1 found (index = its
    // stored block index).
    int FindRestorePersistItem(const std::u16string& sourcePath, int32_t& index);
    // The restore items of files that failed for good (kPersistIndexFailed), as last read or
    // written: a resumed batch counts them failed again.
    uint32_t RestoreFailedCount();

    std::string BackupPersistPath() const;
    std::string RestorePersistPath() const;
    // Where the service writes the restore list it receives with a restore request; the service
    // never reads a list at a path another program names.
    std::string RestoreListPath() const;

    // How item paths are hashed for the item table; tests put in one that makes paths collide.
    using PathHash = uint64_t (*)(std::u16string_view path);
    void SetPathHash(PathHash hash);

  private:
    // What memory keeps of each backup or restore item of the run: its path's hash, its block
    // in the resume file and its persist (stored block) index, 16 bytes. Everything else, the path too, is read back
    // from the block, so a run of a million files holds no copy of the file's contents. Paths
    // whose hashes meet are told apart by the paths their blocks hold.
    class ItemTable
    {
      public:
        struct Mark {
            uint64_t hash = 0;
            uint32_t block = 0; // 0: a free slot (block 0 is the header's)
            int32_t persistIndex = 0;
        };
        // The mark of the item whose block isPath accepts among those of this hash; null if none.
        template <typename IsPath> Mark* Find(uint64_t hash, IsPath&& isPath)
        {
            if (m_slots.empty())
                return nullptr;
            const size_t mask = m_slots.size() - 1;
            for (size_t at = hash & mask; m_slots[at].block != 0; at = (at + 1) & mask) {
                if (m_slots[at].hash == hash && isPath(m_slots[at].block))
                    return &m_slots[at];
            }
            return nullptr;
        }
        void Add(const Mark& mark);
        void Clear();
        template <typename Visit> void ForEach(Visit&& visit) const
        {
            for (const Mark& mark : m_slots) {
                if (mark.block != 0)
                    visit(mark);
            }
        }
        size_t Size() const { return m_count; }

      private:
        void Place(const Mark& mark);
        std::vector<Mark> m_slots; // open addressing, a power of two, at most 3/4 used
        size_t m_count = 0;
    };

    class RegistryBatch;

    void ReadStatusValues(RegistryBatch& batch);
    void WriteStatusValues(RegistryBatch& batch) const;
    void ReadBackupValues(RegistryBatch& batch);
    void ReadRestoreValues(RegistryBatch& batch);
    bool FlushBatch(RegistryBatch& batch) const;
    void ResetRegister(const std::u16string* cancelReports);
    void ClearAll(const std::u16string* cancelReports);
    // The six counters that resume items advance, from memory into a header.
    void CopyBackupCounters(CBackupPersistHeader& header) const;
    // The registry writes without the resume file's flush.
    bool StoreBackupValues();
    void StoreRestoreValues();
    // Flushes a resume file that exists to disk.
    static void FlushResumeFile(const std::string& path);
    // Flushes an open resume file when the last flush is kResumeFlushInterval old.
    static void FlushNowAndThen(CSimpleFile& file,
                                std::chrono::steady_clock::time_point& lastFlush);
    // One batch of backup items to disk: records, items, block 0, registry, in that order;
    // false when a step could not be written.
    bool SyncBackupFile(CSimpleFile& file);
    // The same on a file not open yet; nothing to do when no item waits. Whether the registry
    // was written.
    bool SyncPendingBackupItems();
    bool BuildBackupHeader(FramedBlock& block) const;
    bool BuildRestoreHeader(FramedBlock& block) const;
    bool OpenResumeFile(CSimpleFile& file, const std::string& path) const;
    // A resume file kept open between a run's items (only this class writes, replaces or
    // deletes it); null when it cannot be opened. create: a missing file is made, else it is
    // not there to write to.
    CSimpleFile* KeptResumeFile(std::unique_ptr<CSimpleFile>& kept, const std::string& path,
                                bool create);
    CSimpleFile* BackupFile() { return KeptResumeFile(m_backupFile, BackupPersistPath(), true); }
    void CloseBackupFile();
    void CloseRestoreFile();
    uint64_t CurrentDoneSize(const std::function<uint64_t()>& source) const;
    // The mark of path's item; item receives the block's fields when the path matches.
    ItemTable::Mark* FindBackupMark(CSimpleFile& file, const std::u16string& path,
                                          CBackupFileInfoItem* item = nullptr);
    ItemTable::Mark* FindRestoreMark(CSimpleFile& file, const std::u16string& sourcePath);

    const std::string m_dataFolder;
    const std::string m_registryPath;
    CECMutex m_lock; // the persist lock
    CResumeValues m_values;
    PersistOperationHooks m_hooks;
    ItemTable m_backupItems;
    PathHash m_pathHash;
    std::unique_ptr<CSimpleFile> m_backupFile;  // under the persist lock
    std::unique_ptr<CSimpleFile> m_restoreFile; // under the persist lock
    // Of each restore item only what the merge and the next write need: the file holds the rest.
    ItemTable m_restoreItems;
    std::string m_listPath;
    std::chrono::steady_clock::time_point m_lastBackupFlush;
    std::chrono::milliseconds m_backupSyncInterval = kResumeFlushInterval;
    bool m_backupItemsPending = false; // items written since the last sync
    std::chrono::steady_clock::time_point m_lastRestoreFlush;
};
