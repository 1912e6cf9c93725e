#include "catalogue/resume_files.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "catalogue/persist_manager.h"
#include "catalogue/write_steps.h"
#include "foundation/file_util.h"
#include "foundation/tools.h"
#include "platform/locations.h"

FramedBlockWriter& FramedBlockWriter::U32(uint32_t value)
{
    size_t at = m_bytes.size();
    m_bytes.resize(at + CTools::kU32FieldSize);
    CTools::ConvertToByte(m_bytes.data() + at, value);
    return *this;
}

FramedBlockWriter& FramedBlockWriter::U64(uint64_t value)
{
    size_t at = m_bytes.size();
    m_bytes.resize(at + CTools::kU64FieldSize);
    CTools::ConvertToByte(m_bytes.data() + at, value);
    return *this;
}

FramedBlockWriter& FramedBlockWriter::Text(std::u16string_view text)
{
    // A text that alone overflows the block is refused before it is copied.
    if (m_failed || CTools::TextFieldSize(text.size()) >= kFramedBlockSize) {
        m_failed = true;
        return *this;
    }
    size_t at = m_bytes.size();
    m_bytes.resize(at + CTools::TextFieldSize(text.size()));
    CTools::ConvertToByte(m_bytes.data() + at, text);
    return *this;
}

bool FramedBlockWriter::Finish(FramedBlock& block) const
{
    if (m_failed || m_bytes.size() >= kFramedBlockSize)
        return false;
    block.fill(0);
    std::copy(m_bytes.begin(), m_bytes.end(), block.begin());
    return true;
}

bool FramedBlockReader::U32(uint32_t& value)
{
    if (m_position != nullptr)
        m_position = CTools::ConvertFromByte(m_position, m_end, value);
    return m_position != nullptr;
}

bool FramedBlockReader::I32(int32_t& value)
{
    uint32_t raw = 0;
    if (!U32(raw))
        return false;
    value = static_cast<int32_t>(raw);
    return true;
}

bool FramedBlockReader::U64(uint64_t& value)
{
    if (m_position != nullptr)
        m_position = CTools::ConvertFromByte(m_position, m_end, value);
    return m_position != nullptr;
}

bool FramedBlockReader::Text(std::u16string& text)
{
    if (m_position != nullptr)
        m_position = CTools::ConvertFromByte(m_position, m_end, text);
    return m_position != nullptr;
}

bool FramedBlockReader::AtField() const
{
    return m_position != nullptr && CTools::FieldOpensAt(m_position, m_end);
}

namespace
{

// True when the file existed and is gone now.
bool DeleteExisting(const std::string& path)
{
    return !path.empty() && ::unlink(path.c_str()) == 0;
}

// Deletes the file when it exists and leaves an empty one.
int CreateEmpty(const std::string& folder, const std::string& path)
{
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return 0;
    Util_CreateDirectoryTree(folder, true);
    CSimpleFile file;
    return file.Open(CSimpleFile::kModeReadWrite, path) ? 1 : 0;
}

bool ReadBlock(CSimpleFile& file, uint64_t index, FramedBlock& block)
{
    return file.ReadAt(index * kFramedBlockSize, block.data(), block.size());
}

bool WriteBlock(CSimpleFile& file, uint64_t index, const FramedBlock& block)
{
    return file.WriteAt(index * kFramedBlockSize, block.data(), block.size());
}

// The block a new item takes: the first one after the whole blocks of the file (a torn last
// block is overwritten), never the header's.
uint32_t NextItemBlock(const CSimpleFile& file)
{
    uint64_t size = 0;
    file.GetSize(size);
    return static_cast<uint32_t>(std::max<uint64_t>(1, size / kFramedBlockSize));
}

// Fields every resume header starts with.
void WriteStatusFields(FramedBlockWriter& w, const CResumeValues& v)
{
    w.U32(v.Pause).U32(v.Cancel).U32(v.SessionID).Text(v.SessionSecret).Text(v.MachineGUID);
    w.Text(v.MachineName).Text(v.TimeStamp);
}

void ReadStatusFields(FramedBlockReader& r, CResumeValues& v)
{
    r.U32(v.Pause);
    r.U32(v.Cancel);
    r.U32(v.SessionID);
    r.Text(v.SessionSecret);
    r.Text(v.MachineGUID);
    r.Text(v.MachineName);
    r.Text(v.TimeStamp);
}

void WriteCounterFields(FramedBlockWriter& w, const CResumeValues& v)
{
    w.U32(v.RecordCount).U64(v.RecordSize).U32(v.SuccessCount).U64(v.SuccessSize);
    w.U64(v.SuccessZipSize).U64(v.CurrentDoneFileSize);
}

void ReadCounterFields(FramedBlockReader& r, CResumeValues& v)
{
    r.U32(v.RecordCount);
    r.U64(v.RecordSize);
    r.U32(v.SuccessCount);
    r.U64(v.SuccessSize);
    r.U64(v.SuccessZipSize);
    r.U64(v.CurrentDoneFileSize);
}

bool BuildBackupItem(const CBackupFileInfoItem& item, FramedBlock& block)
{
    FramedBlockWriter w;
    w.Text(item.m_strFullPath).Text(item.m_strSignature).U64(item.m_ullFileSize);
    w.U32(item.m_dwUploadTag).I32(item.m_nPersistIndex).Text(item.m_strPackagePath);
    w.Text(item.m_strZipPassword).Text(item.m_strVersionValue).Text(item.m_strUploadText);
    return w.Finish(block);
}

bool ParseBackupItem(const FramedBlock& block, CBackupFileInfoItem& item)
{
    FramedBlockReader r(block);
    r.Text(item.m_strFullPath);
    r.Text(item.m_strSignature);
    r.U64(item.m_ullFileSize);
    r.U32(item.m_dwUploadTag);
    r.I32(item.m_nPersistIndex);
    r.Text(item.m_strPackagePath);
    r.Text(item.m_strZipPassword);
    r.Text(item.m_strVersionValue);
    r.Text(item.m_strUploadText);
    return r.Ok() && !item.m_strFullPath.empty();
}

bool BuildRestoreItem(const CDownloadJob& job, FramedBlock& block)
{
    FramedBlockWriter w;
    w.Text(job.m_strSourcePath).U32(job.m_dwElapsedSeconds).Text(job.m_strRequestVersionValue);
    w.U32(job.m_dwFileSize).Text(job.m_strSignature).Text(job.m_strZipPassword);
    w.U32(job.m_dwFileSizeAsSent).I32(job.m_nStoredBlockIndex);
    return w.Finish(block);
}

bool ParseRestoreItem(const FramedBlock& block, CDownloadJob& job)
{
    FramedBlockReader r(block);
    r.Text(job.m_strSourcePath);
    r.U32(job.m_dwElapsedSeconds);
    r.Text(job.m_strRequestVersionValue);
    r.U32(job.m_dwFileSize);
    r.Text(job.m_strSignature);
    r.Text(job.m_strZipPassword);
    r.U32(job.m_dwFileSizeAsSent);
    r.I32(job.m_nStoredBlockIndex);
    return r.Ok() && !job.m_strSourcePath.empty();
}

void ReadBackupHeader(FramedBlockReader& r, CResumeValues& v)
{
    ReadStatusFields(r, v);
    r.U32(v.BackupSteps);
    r.U32(v.BackupSchedule);
    r.U32(v.BackupScanningCount);
    r.U64(v.BackupScanningSize);
    ReadCounterFields(r, v);
}

void ReadRestoreHeader(FramedBlockReader& r, CResumeValues& v)
{
    ReadStatusFields(r, v);
    r.U32(v.RestoreOverwrite);
    r.U32(v.RestoreTotalCount);
    r.U64(v.RestoreTotalSize);
    ReadCounterFields(r, v);
}

// Loads block 0 into the resume values ("CurrentStatus" is not in the file); false when it
// cannot be read.
bool ReadResumeHeader(CSimpleFile& file, void (*readHeader)(FramedBlockReader&, CResumeValues&),
                      CResumeValues& values)
{
    FramedBlock block;
    if (!ReadBlock(file, 0, block))
        return false;
    CResumeValues read = values;
    FramedBlockReader header(block);
    readHeader(header, read);
    if (!header.Ok())
        return false;
    values = std::move(read);
    return true;
}

// Hands every item of the file to keep with its block. Items of changed files are not counted
// in the header, so every block is read to the end of the file, and an item's block is its
// place in the file.
template <typename Item, typename Keep>
void ReadResumeItems(CSimpleFile& file, bool (*parseItem)(const FramedBlock&, Item&), Keep&& keep)
{
    FramedBlock block;
    for (uint32_t k = 1; ReadBlock(file, k, block); ++k) {
        Item item;
        if (!parseItem(block, item))
            continue;
        item.m_dwResumeBlock = k;
        keep(std::move(item));
    }
}

// A counter that the registry cut to its low 32 bits takes the file's full value back when the
// two agree on those bits.
void KeepFullSize(uint64_t& fromRegistry, uint64_t fromFile)
{
    if (static_cast<uint32_t>(fromFile) == static_cast<uint32_t>(fromRegistry))
        fromRegistry = fromFile;
}

} // namespace

std::string PersistManager::BackupPersistPath() const
{
    return velmo::platform::JoinPath(m_dataFolder, kBackupPersistFileName);
}

std::string PersistManager::RestorePersistPath() const
{
    return velmo::platform::JoinPath(m_dataFolder, kRestorePersistFileName);
}

std::string PersistManager::RestoreListPath() const
{
    return velmo::platform::JoinPath(m_dataFolder, kRestoreListFileName);
}

bool PersistManager::OpenResumeFile(CSimpleFile& file, const std::string& path) const
{
    if (file.Open(CSimpleFile::kModeReadWrite, path))
        return true;
    return Util_CreateDirectoryTree(m_dataFolder, true) &&
           file.Open(CSimpleFile::kModeReadWrite, path);
}

CSimpleFile* PersistManager::KeptResumeFile(std::unique_ptr<CSimpleFile>& kept,
                                            const std::string& path, bool create)
{
    std::lock_guard<CECMutex> guard(m_lock);
    if (kept && kept->IsOpen())
        return kept.get();
    auto file = std::make_unique<CSimpleFile>();
    const bool opened =
        create ? OpenResumeFile(*file, path)
               : Util_PathExists(path) && file->Open(CSimpleFile::kModeReadWrite, path);
    if (!opened)
        return nullptr;
    kept = std::move(file);
    return kept.get();
}

void PersistManager::CloseBackupFile()
{
    std::lock_guard<CECMutex> guard(m_lock);
    m_backupFile.reset();
}

void PersistManager::CloseRestoreFile()
{
    std::lock_guard<CECMutex> guard(m_lock);
    m_restoreFile.reset();
}

void PersistManager::FlushResumeFile(const std::string& path)
{
    CSimpleFile file;
    if (file.Open(CSimpleFile::kModeRead, path))
        file.Flush();
}

void PersistManager::FlushNowAndThen(CSimpleFile& file,
                                     std::chrono::steady_clock::time_point& lastFlush)
{
    const auto now = std::chrono::steady_clock::now();
    if (now - lastFlush < kResumeFlushInterval)
        return;
    file.Flush();
    lastFlush = now;
}

uint64_t PersistManager::CurrentDoneSize(const std::function<uint64_t()>& source) const
{
    return source ? source() : 0;
}

bool PersistManager::BuildBackupHeader(FramedBlock& block) const
{
    const CResumeValues& v = m_values;
    FramedBlockWriter w;
    WriteStatusFields(w, v);
    w.U32(v.BackupSteps).U32(v.BackupSchedule).U32(v.BackupScanningCount);
    w.U64(v.BackupScanningSize);
    WriteCounterFields(w, v);
    return w.Finish(block);
}

bool PersistManager::BuildRestoreHeader(FramedBlock& block) const
{
    const CResumeValues& v = m_values;
    FramedBlockWriter w;
    WriteStatusFields(w, v);
    w.U32(v.RestoreOverwrite).U32(v.RestoreTotalCount).U64(v.RestoreTotalSize);
    WriteCounterFields(w, v);
    return w.Finish(block);
}

int PersistManager::CreateBackupPersistFile()
{
    std::lock_guard<CECMutex> guard(m_lock);
    CloseBackupFile();
    m_backupItemsPending = false;
    return CreateEmpty(m_dataFolder, BackupPersistPath());
}

int PersistManager::CreateRestorePersistFile()
{
    std::lock_guard<CECMutex> guard(m_lock);
    CloseRestoreFile();
    m_restoreItems.Clear(); // a new file holds none of them
    return CreateEmpty(m_dataFolder, RestorePersistPath());
}

int PersistManager::DeleteBackupPersistFile()
{
    std::lock_guard<CECMutex> guard(m_lock);
    CloseBackupFile();
    m_backupItemsPending = false;
    return DeleteExisting(BackupPersistPath()) ? 1 : 0;
}

int PersistManager::DeleteRestorePersistFile()
{
    std::lock_guard<CECMutex> guard(m_lock);
    CloseRestoreFile();
    if (!DeleteExisting(RestorePersistPath()))
        return 0;
    return DeleteExisting(m_listPath) ? 1 : 0;
}

int PersistManager::WriteBackupPersistHeader(const CBackupPersistHeader& header)
{
    std::lock_guard<CECMutex> guard(m_lock);
    CSimpleFile* kept = BackupFile();
    if (kept == nullptr)
        return 0;
    CSimpleFile& file = *kept;
    SetBackupRegister(header);
    // The file first and on disk, then the registry: the registry is never ahead of the file.
    // Items still waiting for their flush go with it, before the block that counts them.
    if (m_backupItemsPending && m_hooks.beforeBackupSync)
        m_hooks.beforeBackupSync();
    FramedBlock block;
    if (!BuildBackupHeader(block) || !file.Flush() || !WriteBlock(file, 0, block) || !file.Flush())
        return 0;
    m_lastBackupFlush = std::chrono::steady_clock::now();
    m_backupItemsPending = false;
    StoreBackupValues();
    return 1;
}

bool PersistManager::SyncBackupFile(CSimpleFile& file)
{
    // The records of finished uploads first: an item that says "finished" must not reach the
    // disk before the record of that upload.
    if (m_hooks.beforeBackupSync)
        m_hooks.beforeBackupSync();
    FramedBlock headerBlock;
    if (!BuildBackupHeader(headerBlock) || !file.Flush())
        return false;
    WriteStep(kStepResumeItemsFlushed);
    // Block 0 counts only items that are on disk now, and reaches the disk before the registry
    // that repeats its counts.
    if (!WriteBlock(file, 0, headerBlock) || !file.Flush())
        return false;
    m_lastBackupFlush = std::chrono::steady_clock::now();
    m_backupItemsPending = false;
    WriteStep(kStepResumeItemHalfWritten);
    return StoreBackupValues();
}

bool PersistManager::SyncPendingBackupItems()
{
    CSimpleFile* file = m_backupItemsPending ? BackupFile() : nullptr;
    if (file != nullptr && SyncBackupFile(*file))
        return true;
    // The values that say what runs (pause, status) still go out.
    return StoreBackupValues();
}

void PersistManager::ItemTable::Add(const Mark& mark)
{
    if ((m_count + 1) * 4 > m_slots.size() * 3) {
        std::vector<Mark> old(std::max<size_t>(64, m_slots.size() * 2));
        old.swap(m_slots);
        for (const Mark& kept : old) {
            if (kept.block != 0)
                Place(kept);
        }
    }
    Place(mark);
    ++m_count;
}

void PersistManager::ItemTable::Place(const Mark& mark)
{
    const size_t mask = m_slots.size() - 1;
    size_t at = mark.hash & mask;
    while (m_slots[at].block != 0)
        at = (at + 1) & mask;
    m_slots[at] = mark;
}

void PersistManager::ItemTable::Clear()
{
    m_slots = {};
    m_count = 0;
}

PersistManager::ItemTable::Mark*
PersistManager::FindBackupMark(CSimpleFile& file, const std::u16string& path,
                               CBackupFileInfoItem* item)
{
    return m_backupItems.Find(m_pathHash(path), [&](uint32_t blockIndex) {
        FramedBlock block;
        CBackupFileInfoItem stored;
        if (!ReadBlock(file, blockIndex, block) || !ParseBackupItem(block, stored) ||
            stored.m_strFullPath != path)
            return false;
        if (item != nullptr)
            *item = std::move(stored);
        return true;
    });
}

PersistManager::ItemTable::Mark* PersistManager::FindRestoreMark(CSimpleFile& file,
                                                                 const std::u16string& sourcePath)
{
    return m_restoreItems.Find(m_pathHash(sourcePath), [&](uint32_t blockIndex) {
        FramedBlock block;
        CDownloadJob stored;
        return ReadBlock(file, blockIndex, block) && ParseRestoreItem(block, stored) &&
               stored.m_strSourcePath == sourcePath;
    });
}

int PersistManager::WriteBackupPersistItem(
    const std::u16string& fullPath, const std::u16string& signature, uint64_t fileSize,
    uint32_t uploadTag, int32_t persistIndex, const std::u16string& packagePath,
    const std::u16string& zipPassword, const std::u16string& versionValue,
    const std::u16string& uploadText, uint32_t assetSize, uint32_t initialised)
{
    std::lock_guard<CECMutex> guard(m_lock);
    CSimpleFile* kept = BackupFile();
    if (kept == nullptr)
        return 0;
    CSimpleFile& file = *kept;
    ItemTable::Mark* found = FindBackupMark(file, fullPath);
    const bool known = found != nullptr;

    m_values.CurrentDoneFileSize = CurrentDoneSize(m_hooks.backupCurrentZipSize);
    if (initialised == 1 && versionValue == u"-1" && !known) {
        ++m_values.RecordCount;
        m_values.RecordSize += fileSize;
    }
    if (persistIndex == kPersistIndexFinished) {
        ++m_values.SuccessCount;
        m_values.SuccessSize += fileSize;
        m_values.SuccessZipSize += assetSize;
    }

    CBackupFileInfoItem item;
    item.m_strFullPath = fullPath;
    item.m_strSignature = signature;
    item.m_ullFileSize = fileSize;
    item.m_dwUploadTag = uploadTag;
    item.m_nPersistIndex = persistIndex;
    item.m_strPackagePath = packagePath;
    item.m_strZipPassword = zipPassword;
    item.m_strVersionValue = versionValue;
    item.m_strUploadText = uploadText;
    const uint32_t itemBlockIndex = known ? found->block : NextItemBlock(file);
    FramedBlock itemBlock;
    const bool itemBuilt = BuildBackupItem(item, itemBlock);

    // Only the item now; block 0 and the registry follow with the next batch's flush, so a
    // file costs no flush of its own and no registry rewrite.
    if (itemBuilt && !WriteBlock(file, itemBlockIndex, itemBlock))
        return 0;
    m_backupItemsPending = true;
    if (std::chrono::steady_clock::now() - m_lastBackupFlush >= m_backupSyncInterval)
        SyncBackupFile(file);
    if (!itemBuilt)
        return 0;

    if (known)
        found->persistIndex = persistIndex;
    else
        m_backupItems.Add({m_pathHash(fullPath), itemBlockIndex, persistIndex});
    return 1;
}

int PersistManager::ReadBackupPersistFile()
{
    std::lock_guard<CECMutex> guard(m_lock);
    CSimpleFile* kept = BackupFile();
    if (kept == nullptr)
        return 0;
    CSimpleFile& file = *kept;
    // Items of this run still waiting: block 0 first takes their counts.
    if (m_backupItemsPending)
        SyncBackupFile(file);
    m_backupItems.Clear();
    if (!ReadResumeHeader(file, ReadBackupHeader, m_values))
        return 0;
    // A killed process leaves its last items in the file without block 0's count of them. The
    // resumed run skips every finished file, so its successes are those the items show, or the
    // run's end counters would miss them. A path already read keeps its first item.
    uint32_t finished = 0;
    uint64_t finishedSize = 0;
    ReadResumeItems(file, ParseBackupItem, [&](CBackupFileInfoItem&& item) {
        if (FindBackupMark(file, item.m_strFullPath) != nullptr)
            return;
        m_backupItems.Add(
            {m_pathHash(item.m_strFullPath), item.m_dwResumeBlock, item.m_nPersistIndex});
        if (item.m_nPersistIndex == kPersistIndexFinished) {
            ++finished;
            finishedSize += item.m_ullFileSize;
        }
    });
    if (finished > m_values.SuccessCount) {
        m_values.SuccessCount = finished;
        m_values.SuccessSize = std::max(m_values.SuccessSize, finishedSize);
    }
    return m_backupItems.Size() >= m_values.RecordCount ? 1 : 0;
}

int PersistManager::GetBackupPersistFile(CBackupPersistHeader& header)
{
    std::lock_guard<CECMutex> guard(m_lock);
    // Items of this run still waiting: the registry first takes their counts.
    if (m_backupItemsPending)
        SyncPendingBackupItems();
    ReadBackupRegister();
    GetBackupRegister(header);
    ReadBackupPersistFile();

    // The file is written before the registry, so a kill between the two leaves the file ahead:
    // its counts may exceed the registry's, never fall short, and its items must cover them.
    const bool accepted = m_values.RecordCount >= header.BackupRecordCount &&
                          m_values.SuccessCount >= header.BackupSuccessCount &&
                          m_values.RecordCount <= m_backupItems.Size();
    if (!accepted) {
        ReadBackupRegister();
        if (m_hooks.resumeDataDamaged)
            m_hooks.resumeDataDamaged();
        return 0;
    }
    // The counters the items advance come from the file, in full 64 bits.
    CopyBackupCounters(header);
    KeepFullSize(header.BackupScanningSize, m_values.BackupScanningSize);
    return WriteBackupPersistHeader(header);
}

int PersistManager::FindBackupPersistItem(CBackupFileInfoItem& item)
{
    std::lock_guard<CECMutex> guard(m_lock);
    CSimpleFile* file = m_backupItems.Size() != 0 ? BackupFile() : nullptr;
    if (file == nullptr)
        return 0;
    CBackupFileInfoItem stored;
    const ItemTable::Mark* found = FindBackupMark(*file, item.m_strFullPath, &stored);
    if (found == nullptr)
        return 0;
    if (found->persistIndex == kPersistIndexFinished)
        return 2;
    item.m_nPersistIndex = found->persistIndex;
    // The signature the kept package is uploaded under.
    item.m_strSignature = std::move(stored.m_strSignature);
    item.m_strPackagePath = std::move(stored.m_strPackagePath);
    item.m_strZipPassword = std::move(stored.m_strZipPassword);
    item.m_strVersionValue = std::move(stored.m_strVersionValue);
    item.m_strUploadText = std::move(stored.m_strUploadText);
    item.m_dwUploadTag = stored.m_dwUploadTag;
    item.m_ullFileSize = stored.m_ullFileSize;
    return 1;
}

int PersistManager::WriteRestorePersistHeader(const CRestorePersistHeader& header)
{
    std::lock_guard<CECMutex> guard(m_lock);
    CSimpleFile* kept = KeptResumeFile(m_restoreFile, RestorePersistPath(), true);
    if (kept == nullptr)
        return 0;
    CSimpleFile& file = *kept;
    SetRestoreRegister(header);
    // The file first and on disk, then the registry.
    FramedBlock block;
    if (!BuildRestoreHeader(block) || !WriteBlock(file, 0, block) || !file.Flush())
        return 0;
    m_lastRestoreFlush = std::chrono::steady_clock::now();
    StoreRestoreValues();
    return 1;
}

int PersistManager::WriteRestorePersistItem(const CDownloadJob& job)
{
    std::lock_guard<CECMutex> guard(m_lock);
    CSimpleFile* kept = KeptResumeFile(m_restoreFile, RestorePersistPath(), false);
    if (kept == nullptr)
        return 0;
    CSimpleFile& file = *kept;

    if (job.m_nStoredBlockIndex == 0) {
        ++m_values.RecordCount;
        m_values.RecordSize += job.RestoredFileSize();
    }
    m_values.CurrentDoneFileSize = CurrentDoneSize(m_hooks.restoreCurrentFileDoneSize);
    if (job.m_nStoredBlockIndex == kPersistIndexFinished) {
        ++m_values.SuccessCount;
        m_values.SuccessSize += job.RestoredFileSize();
        m_values.SuccessZipSize += job.m_dwFileSize;
    }
    // The registry keeps the restore counters of the last header write.
    FramedBlock headerBlock;
    if (!BuildRestoreHeader(headerBlock))
        return 0;
    ItemTable::Mark* found = FindRestoreMark(file, job.m_strSourcePath);
    const bool known = found != nullptr;
    const uint32_t resumeBlock = known ? found->block : NextItemBlock(file);
    FramedBlock itemBlock;
    const bool itemBuilt = BuildRestoreItem(job, itemBlock);
    // The item before the header that counts it.
    if (itemBuilt && !WriteBlock(file, resumeBlock, itemBlock))
        return 0;
    if (!WriteBlock(file, 0, headerBlock))
        return 0;
    // A record taken back (its file's package is written anew from an earlier block) is on the
    // disk before those blocks are: the one it replaces names blocks that are no longer there.
    const bool takenBack = known && job.m_nStoredBlockIndex >= kPersistIndexInit &&
                           job.m_nStoredBlockIndex < found->persistIndex;
    if (takenBack && itemBuilt) {
        if (!file.Flush())
            return 0;
        m_lastRestoreFlush = std::chrono::steady_clock::now();
    } else {
        FlushNowAndThen(file, m_lastRestoreFlush);
    }
    if (!itemBuilt)
        return 0;

    if (known)
        found->persistIndex = job.m_nStoredBlockIndex;
    else
        m_restoreItems.Add({m_pathHash(job.m_strSourcePath), resumeBlock, job.m_nStoredBlockIndex});
    return 1;
}

int PersistManager::ReadRestorePersistFile()
{
    std::lock_guard<CECMutex> guard(m_lock);
    CSimpleFile file;
    if (!OpenResumeFile(file, RestorePersistPath()))
        return 0;
    m_restoreItems.Clear();
    if (!ReadResumeHeader(file, ReadRestoreHeader, m_values))
        return 0;
    // A path already read keeps its first item.
    ReadResumeItems(file, ParseRestoreItem, [&](CDownloadJob&& job) {
        if (FindRestoreMark(file, job.m_strSourcePath) != nullptr)
            return;
        m_restoreItems.Add(
            {m_pathHash(job.m_strSourcePath), job.m_dwResumeBlock, job.m_nStoredBlockIndex});
    });
    return m_restoreItems.Size() >= m_values.RecordCount ? 1 : 0;
}

int PersistManager::GetRestorePersistFile(const std::string& listPath,
                                          std::vector<CDownloadJob>& jobs)
{
    RestoreEntryList entries;
    const int result = GetRestoreListEntries(listPath, entries);
    jobs.clear();
    if (result == 0)
        return 0;
    jobs.reserve(entries.Size());
    for (size_t i = 0; i < entries.Size(); ++i)
        jobs.push_back(RestoreJobOf(entries.At(i)));
    return 1;
}

int PersistManager::GetRestoreListEntries(const std::string& listPath,
                                          RestoreEntryList& entries)
{
    std::lock_guard<CECMutex> guard(m_lock);
    entries.Clear();
    ReadRestorePersistFile();

    m_listPath = listPath;
    CSimpleFile list;
    if (!list.Open(CSimpleFile::kModeReadWrite, listPath))
        return 0;

    FramedBlock block;
    if (!ReadBlock(list, 0, block))
        return 0;
    uint32_t count = 0;
    uint32_t overwrite = 0;
    std::u16string destination;
    FramedBlockReader head(block);
    head.U32(count);
    head.U32(overwrite);
    head.Text(destination);
    if (!head.Ok())
        return 0;
    m_values.RestoreTotalCount = count;
    m_values.RestoreOverwrite = overwrite;
    m_values.RestoreDestinationPath = destination;
    m_values.RestoreTotalSize = 0;

    // The count comes from the file: the reads, not the count, bound the loop.
    std::u16string lastModifyTime; // read, never handed on
    for (uint64_t k = 1; k <= count; ++k) {
        if (!ReadBlock(list, k, block)) {
            entries.Clear();
            return 0;
        }
        RestoreListEntry entry;
        FramedBlockReader r(block);
        uint32_t fileSizeLow = 0;
        r.Text(entry.sourcePath);
        r.Text(lastModifyTime);
        r.Text(entry.requestVersionValue);
        r.U32(fileSizeLow);
        r.Text(entry.signature);
        r.Text(entry.zipPassword);
        r.U32(entry.packageSize);
        // A file of 4 GiB or more: the high halves of its size and of its package's size follow
        // in what is otherwise the record's zero tail. A package that large cannot be fetched.
        uint32_t fileSizeHigh = 0;
        uint32_t packageSizeHigh = 0;
        if (r.AtField()) {
            r.U32(fileSizeHigh);
            r.U32(packageSizeHigh);
        }
        if (!r.Ok() || packageSizeHigh != 0) {
            entries.Clear();
            return 0;
        }
        entry.fileSize = (uint64_t{fileSizeHigh} << 32) | fileSizeLow;
        m_values.RestoreTotalSize += entry.fileSize;
        entries.Add(entry);
    }

    // By source path; a path listed twice keeps its first entry.
    entries.SortByPathKeepingFirst();
    // Finished files go; the others continue from their stored block. The successes are counted
    // from the items themselves: a stop between an item and the header that counts it leaves the
    // header's count behind.
    uint32_t successCount = 0;
    uint64_t successSize = 0, successZipSize = 0;
    CSimpleFile* items = m_restoreItems.Size() > 0
                             ? KeptResumeFile(m_restoreFile, RestorePersistPath(), false)
                             : nullptr;
    entries.KeepIf([&](RestoreListEntry& entry) {
        const ItemTable::Mark* item =
            items != nullptr ? FindRestoreMark(*items, entry.sourcePath) : nullptr;
        if (item == nullptr)
            return true;
        const int32_t index = item->persistIndex;
        if (index == kPersistIndexFinished) {
            ++successCount;
            successSize += entry.fileSize;
            successZipSize += entry.packageSize;
            return false;
        }
        if (index == kPersistIndexFailed)
            return false;
        entry.storedBlockIndex = index;
        return true;
    });
    m_values.SuccessCount = successCount;
    m_values.SuccessSize = successSize;
    m_values.SuccessZipSize = successZipSize;
    return 1;
}

CDownloadJob PersistManager::RestoreJobOf(RestoreListEntry&& entry)
{
    CDownloadJob job;
    job.m_strSourcePath = std::move(entry.sourcePath);
    job.m_strRequestVersionValue = std::move(entry.requestVersionValue);
    job.m_strSignature = std::move(entry.signature);
    job.m_strZipPassword = std::move(entry.zipPassword);
    job.m_dwFileSize = entry.packageSize;
    // The server took the file's size in 32 bits: its requests name the low half.
    job.m_dwFileSizeAsSent = static_cast<uint32_t>(entry.fileSize);
    job.m_dwFileSizeHigh = static_cast<uint32_t>(entry.fileSize >> 32);
    job.m_dwElapsedSeconds = 0;
    job.m_nStoredBlockIndex = entry.storedBlockIndex;
    return job;
}

int PersistManager::FindRestorePersistItem(const std::u16string& sourcePath, int32_t& index)
{
    std::lock_guard<CECMutex> guard(m_lock);
    if (m_restoreItems.Size() == 0)
        return 0;
    CSimpleFile* file = KeptResumeFile(m_restoreFile, RestorePersistPath(), false);
    const ItemTable::Mark* found = file != nullptr ? FindRestoreMark(*file, sourcePath) : nullptr;
    if (found == nullptr)
        return 0;
    if (found->persistIndex == kPersistIndexFinished || found->persistIndex == kPersistIndexFailed)
        return 2;
    index = found->persistIndex;
    return 1;
}

uint32_t PersistManager::RestoreFailedCount()
{
    std::lock_guard<CECMutex> guard(m_lock);
    uint32_t failed = 0;
    m_restoreItems.ForEach([&failed](const ItemTable::Mark& mark) {
        if (mark.persistIndex == kPersistIndexFailed)
            ++failed;
    });
    return failed;
}
