/*
 * Moves the resume values between one in-memory CResumeValues, the headers callers pass in and the
 * registry store. Tables pair each registry name with a member pointer, so reading, writing and
 * resetting walk the same lists. A register read or write holds the persist lock, gathers its work
 * in a RegistryBatch built on a fresh load and ends in one flush. The Get and Set calls touch
 * memory only, so a caller loads with a Read call before them and stores with a Write call after
 * them.
 */
#include "catalogue/persist_manager.h"

#include <optional>
#include <string_view>

#include "platform/locations.h"
#include "platform/registry_store.h"
#include "platform/utf16.h"

using velmo::platform::RegistryDocument;
using velmo::platform::RegistryValue;
using velmo::platform::RegistryValueType;

namespace
{

// Guards the pointer only; callers go on using the instance after this lock is released.
std::mutex g_instanceLock;
std::unique_ptr<PersistManager> g_instance;

// One resume value: its registry name and where it lives in memory. A 64-bit value keeps its
// low 32 bits in the registry.
struct NumberValue {
    const char* name;
    // A table row sets exactly one of the two pointers. ReadNumbers and WriteNumbers test u32 and
    // otherwise go through u64 unchecked, which is why the 64-bit rows carry a nullptr in the
    // middle.
    uint32_t CResumeValues::*u32 = nullptr;
    uint64_t CResumeValues::*u64 = nullptr;
};
struct TextValue {
    const char* name;
    std::u16string CResumeValues::*text;
};

// Only 32-bit rows may stand here: ReadStatusValues and WriteStatusValues go through u32 without
// testing it.
constexpr NumberValue kStatusNumbers[] = {
    {"CurrentStatus", &CResumeValues::CurrentStatus},
    {"Pause", &CResumeValues::Pause},
    {"Cancel", &CResumeValues::Cancel},
    {"SessionID", &CResumeValues::SessionID},
};
constexpr TextValue kStatusTexts[] = {
    {"TimeStamp", &CResumeValues::TimeStamp},
    {"MachineGUID", &CResumeValues::MachineGUID},
    {"MachineName", &CResumeValues::MachineName},
    {"SessionSecret", &CResumeValues::SessionSecret},
};
constexpr NumberValue kBackupNumbers[] = {
    {"BackupSteps", &CResumeValues::BackupSteps},
    {"BackupSchedule", &CResumeValues::BackupSchedule},
    {"BackupScanningCount", &CResumeValues::BackupScanningCount},
    {"BackupScanningSize", nullptr, &CResumeValues::BackupScanningSize},
    {"BackupRecordCount", &CResumeValues::RecordCount},
    {"BackupRecordSize", nullptr, &CResumeValues::RecordSize},
    {"BackupSuccessCount", &CResumeValues::SuccessCount},
    {"BackupSuccessSize", nullptr, &CResumeValues::SuccessSize},
    {"BackupSuccessZipSize", nullptr, &CResumeValues::SuccessZipSize},
    {"BackupCurrentDoneFileSize", nullptr, &CResumeValues::CurrentDoneFileSize},
};
constexpr NumberValue kRestoreNumbers[] = {
    {"RestoreOverwrite", &CResumeValues::RestoreOverwrite},
    {"RestoreCallerUid", &CResumeValues::RestoreCallerUid},
    {"RestoreTotalCount", &CResumeValues::RestoreTotalCount},
    {"RestoreTotalSize", nullptr, &CResumeValues::RestoreTotalSize},
    {"RestoreRecordCount", &CResumeValues::RecordCount},
    {"RestoreRecordSize", nullptr, &CResumeValues::RecordSize},
    {"RestoreSuccessCount", &CResumeValues::SuccessCount},
    {"RestoreSuccessSize", nullptr, &CResumeValues::SuccessSize},
    {"RestoreSuccessZipSize", nullptr, &CResumeValues::SuccessZipSize},
    {"RestoreCurrentDoneFileSize", nullptr, &CResumeValues::CurrentDoneFileSize},
};
// These two names stand outside the tables, so the table-driven reads and writes pass them by. A
// reset blanks the destination path, and touches the cancel reports only when it is given new
// ones.
constexpr char kRestoreDestinationPath[] = "RestoreDestinationPath";
constexpr char kCancelReports[] = "CancelReports";

} // namespace

// One read of the store for a whole table of values and one atomic rewrite for a whole batch
// of changes, so a resume write costs one flush rather than one per value.
class PersistManager::RegistryBatch
{
  public:
    explicit RegistryBatch(const std::string& path) : m_store(path)
    {
        // When the store yields no document, m_read stays empty: numbers read as 0, texts as
        // empty, and the keys asked for are queued for creation.
        if (auto doc = m_store.Load())
            m_read = std::move(*doc);
    }

    // A key that a read finds missing is created, as opening a registry key does.
    uint32_t Number(const char* key, const char* name)
    {
        const RegistryValue* value = Find(key, name);
        // A value stored under another type counts as absent, so a caller cannot tell it from a
        // stored 0.
        return value != nullptr && value->type == RegistryValueType::Dword ? value->number : 0;
    }
    std::u16string Text(const char* key, const char* name)
    {
        const RegistryValue* value = Find(key, name);
        if (value == nullptr || value->type != RegistryValueType::String)
            return {};
        return velmo::platform::ToUtf16(value->text);
    }

    // The setters only queue. A read on the same batch still gives the value that was loaded, not
    // the queued one.
    void SetNumber(const char* key, const char* name, uint32_t number)
    {
        RegistryValue value;
        value.type = RegistryValueType::Dword;
        value.number = number;
        m_changes.push_back({key, name, std::move(value)});
    }
    void SetText(const char* key, const char* name, std::u16string_view text)
    {
        RegistryValue value;
        value.text = velmo::platform::ToUtf8(text);
        m_changes.push_back({key, name, std::move(value)});
    }

    // Writes every change and missing key in one locked rewrite; nothing when nothing changed.
    bool Flush()
    {
        // This tests whether anything was queued, not whether a queued value differs from the
        // stored one.
        if (m_changes.empty() && m_missingKeys.empty())
            return true;
        bool ok = m_store.WriteBatch(m_missingKeys, m_changes);
        // The queues are emptied even when the write failed. A second Flush would then return true
        // without writing, so a retry needs a new batch.
        m_changes.clear();
        m_missingKeys.clear();
        return ok;
    }

  private:
    // The result points into m_read and is to be used before the next Find, which may add a key
    // there.
    const RegistryValue* Find(const char* key, const char* name)
    {
        const RegistryDocument::Key* found = m_read.FindKey(key);
        if (found == nullptr) {
            m_missingKeys.emplace_back(key);
            // Adding the key to the loaded copy too keeps it from being queued again: a status
            // read asks for eight values under one key, but a missing key is queued once.
            m_read.EnsureKey(key);
            return nullptr;
        }
        for (const auto& value : found->values) {
            if (velmo::platform::SameRegistryName(value.name, name))
                return &value.value;
        }
        return nullptr;
    }

    const velmo::platform::RegistryStore m_store;
    RegistryDocument m_read;
    std::vector<std::string> m_missingKeys;
    std::vector<velmo::platform::RegistryChange> m_changes;
};

// The caller gets a plain pointer and owns nothing; g_instance keeps the object. The lock makes
// two threads that arrive first share one instance.
PersistManager* PersistManager::CreateInstance()
{
    std::lock_guard<std::mutex> guard(g_instanceLock);
    if (!g_instance) {
        g_instance = std::make_unique<PersistManager>(velmo::platform::DataDir(),
                                                      velmo::platform::RegistryFile());
    }
    return g_instance.get();
}

// Null before the first CreateInstance and again after DestroyInstance.
PersistManager* PersistManager::GetInstance()
{
    std::lock_guard<std::mutex> guard(g_instanceLock);
    return g_instance.get();
}

void PersistManager::DestroyInstance()
{
    // The instance is moved out so that its destructor, which may write the resume file and the
    // registry, runs after g_instanceLock is released. Otherwise a GetInstance call made from one
    // of its hooks would block on a mutex that its own thread holds.
    std::unique_ptr<PersistManager> instance;
    {
        std::lock_guard<std::mutex> guard(g_instanceLock);
        instance = std::move(g_instance);
    }
}

namespace
{

// The standard promises equal hashes only within one run of the program, so this value suits the
// in-memory item tables and must not be stored in a file.
uint64_t DefaultPathHash(std::u16string_view path)
{
    return std::hash<std::u16string_view>{}(path);
}

} // namespace

PersistManager::PersistManager(std::string dataFolder, std::string registryPath)
    : m_dataFolder(std::move(dataFolder)), m_registryPath(std::move(registryPath)),
      m_pathHash(DefaultPathHash)
{
}

// Items already in the tables keep the hash they were added with, and a lookup compares hashes
// first. A change after that point makes them unfindable, so set the function before the first
// item.
void PersistManager::SetPathHash(PathHash hash)
{
    std::lock_guard<CECMutex> guard(m_lock);
    m_pathHash = hash;
}

PersistManager::~PersistManager()
{
    // A clean stop leaves no item of the run waiting for its flush.
    std::lock_guard<CECMutex> guard(m_lock);
    // The hooks can still be called from here, so whatever they refer to must outlive the
    // instance. The guard ends with this body, before m_lock itself is destroyed.
    if (m_backupItemsPending)
        SyncPendingBackupItems();
}

void PersistManager::SetOperationHooks(PersistOperationHooks hooks)
{
    // The whole set is replaced: a hook left empty in the new set also drops the earlier one.
    std::lock_guard<CECMutex> guard(m_lock);
    m_hooks = std::move(hooks);
}

void PersistManager::SetResumeSyncInterval(std::chrono::milliseconds interval)
{
    std::lock_guard<CECMutex> guard(m_lock);
    m_backupSyncInterval = interval;
}

void PersistManager::ReadStatusValues(RegistryBatch& batch)
{
    for (const auto& v : kStatusNumbers)
        m_values.*v.u32 = batch.Number(kStatusKey, v.name);
    for (const auto& v : kStatusTexts)
        m_values.*v.text = batch.Text(kStatusKey, v.name);
}

void PersistManager::WriteStatusValues(RegistryBatch& batch) const
{
    for (const auto& v : kStatusNumbers)
        batch.SetNumber(kStatusKey, v.name, m_values.*v.u32);
    for (const auto& v : kStatusTexts)
        batch.SetText(kStatusKey, v.name, m_values.*v.text);
}

namespace
{

// Batch is a template parameter because RegistryBatch is a private nested class, which a free
// function cannot name. N is deduced, so the loop follows the table's length.
template <typename Batch, size_t N>
void ReadNumbers(Batch& batch, const char* key, const NumberValue (&table)[N],
                 CResumeValues& values)
{
    for (const auto& v : table) {
        uint32_t number = batch.Number(key, v.name);
        if (v.u32 != nullptr)
            values.*v.u32 = number;
        else
            values.*v.u64 = number; // the registry holds the low 32 bits only
    }
}

template <typename Batch, size_t N>
void WriteNumbers(Batch& batch, const char* key, const NumberValue (&table)[N],
                  const CResumeValues& values)
{
    for (const auto& v : table) {
        // The cast drops the upper half of a 64-bit value: a size of 5368709120 bytes is stored as
        // 1073741824, and that is what a later read brings back.
        uint32_t number = v.u32 != nullptr ? values.*v.u32 : static_cast<uint32_t>(values.*v.u64);
        batch.SetNumber(key, v.name, number);
    }
}

} // namespace

void PersistManager::ReadBackupValues(RegistryBatch& batch)
{
    ReadNumbers(batch, kBackupKey, kBackupNumbers, m_values);
}

void PersistManager::ReadRestoreValues(RegistryBatch& batch)
{
    ReadNumbers(batch, kRestoreKey, kRestoreNumbers, m_values);
}

bool PersistManager::FlushBatch(RegistryBatch& batch) const
{
    // A failed write leaves the old values.
    return batch.Flush();
}

void PersistManager::ReadStatusRegister()
{
    std::lock_guard<CECMutex> guard(m_lock);
    RegistryBatch batch(m_registryPath);
    ReadStatusValues(batch);
    // A read flushes because it may have found a key missing; with the key present nothing is
    // queued and nothing is written. The values are in memory by now, so the result does not
    // matter to them.
    FlushBatch(batch);
}

void PersistManager::ReadBackupRegister()
{
    // Replaces what memory holds, unsaved changes included. The shared counters take the backup's
    // numbers, while restore-only fields such as RestoreTotalCount stay as they were.
    std::lock_guard<CECMutex> guard(m_lock);
    RegistryBatch batch(m_registryPath);
    ReadStatusValues(batch);
    ReadBackupValues(batch);
    FlushBatch(batch);
}

bool PersistManager::WriteBackupRegister()
{
    std::lock_guard<CECMutex> guard(m_lock);
    // While items wait, the registry must not be written first, or it could count items that a
    // power cut takes from the resume file.
    if (m_backupItemsPending)
        return SyncPendingBackupItems(); // ends with the registry write
    return StoreBackupValues();
}

bool PersistManager::StoreBackupValues()
{
    // WriteBackupRegister already holds the lock when it calls this; taking it again works because
    // the lock is re-entrant.
    std::lock_guard<CECMutex> guard(m_lock);
    RegistryBatch batch(m_registryPath);
    WriteStatusValues(batch);
    WriteNumbers(batch, kBackupKey, kBackupNumbers, m_values);
    return FlushBatch(batch);
}

void PersistManager::ReadRestoreRegister()
{
    std::lock_guard<CECMutex> guard(m_lock);
    RegistryBatch batch(m_registryPath);
    ReadStatusValues(batch);
    ReadRestoreValues(batch);
    FlushBatch(batch);
}

void PersistManager::WriteRestoreRegister()
{
    std::lock_guard<CECMutex> guard(m_lock);
    // The file goes first for the same reason as with a backup: the registry's counters must not
    // run ahead of the items on disk. No result reaches the caller, unlike with
    // WriteBackupRegister.
    FlushResumeFile(RestorePersistPath());
    StoreRestoreValues();
}

void PersistManager::StoreRestoreValues()
{
    std::lock_guard<CECMutex> guard(m_lock);
    RegistryBatch batch(m_registryPath);
    WriteStatusValues(batch);
    WriteNumbers(batch, kRestoreKey, kRestoreNumbers, m_values);
    FlushBatch(batch);
}

void PersistManager::ResetRegister()
{
    // Null leaves the stored cancel reports as they are.
    ResetRegister(nullptr);
}

void PersistManager::ResetRegister(const std::u16string* cancelReports)
{
    std::lock_guard<CECMutex> guard(m_lock);
    // A default CResumeValues has 0 in each number, so the ordinary table writer serves as the
    // eraser. Only the registry copy is reset here; m_values keeps its contents.
    const CResumeValues zero;
    RegistryBatch batch(m_registryPath);
    for (const auto& v : kStatusNumbers)
        batch.SetNumber(kStatusKey, v.name, 0);
    for (const auto& v : kStatusTexts)
        batch.SetText(kStatusKey, v.name, u"");
    WriteNumbers(batch, kBackupKey, kBackupNumbers, zero);
    WriteNumbers(batch, kRestoreKey, kRestoreNumbers, zero);
    batch.SetText(kRestoreKey, kRestoreDestinationPath, u"");
    // Null and an empty text differ: null leaves the stored reports alone, an empty text
    // overwrites them. Queuing them in this batch puts them into the same rewrite as the zeros.
    if (cancelReports != nullptr)
        batch.SetText(kBackupKey, kCancelReports, *cancelReports);
    FlushBatch(batch);
}

std::u16string PersistManager::ReadCancelReports()
{
    std::lock_guard<CECMutex> guard(m_lock);
    RegistryBatch batch(m_registryPath);
    // A missing value or key gives an empty text, the same as no reports owed.
    std::u16string reports = batch.Text(kBackupKey, kCancelReports);
    FlushBatch(batch);
    return reports;
}

void PersistManager::WriteCancelReports(const std::u16string& cancelReports)
{
    std::lock_guard<CECMutex> guard(m_lock);
    RegistryBatch batch(m_registryPath);
    // Replaces the whole stored text, so a caller that adds a report must pass the earlier ones
    // along with it.
    batch.SetText(kBackupKey, kCancelReports, cancelReports);
    FlushBatch(batch);
}

namespace
{

// The two overloads mirror each other; a status field added to one only would be lost in the other
// direction. Restore headers are passed here too, so their type must remain usable as a
// CBackupPersistHeader.
void CopyStatus(const CBackupPersistHeader& from, CResumeValues& to)
{
    to.CurrentStatus = from.CurrentStatus;
    to.Pause = from.Pause;
    to.Cancel = from.Cancel;
    to.TimeStamp = from.TimeStamp;
    to.MachineGUID = from.MachineGUID;
    to.MachineName = from.MachineName;
    to.SessionID = from.SessionID;
    to.SessionSecret = from.SessionSecret;
}

void CopyStatus(const CResumeValues& from, CBackupPersistHeader& to)
{
    to.CurrentStatus = from.CurrentStatus;
    to.Pause = from.Pause;
    to.Cancel = from.Cancel;
    to.TimeStamp = from.TimeStamp;
    to.MachineGUID = from.MachineGUID;
    to.MachineName = from.MachineName;
    to.SessionID = from.SessionID;
    to.SessionSecret = from.SessionSecret;
}

} // namespace

// Fills the header from memory, not from the registry. The counters are the backup's only if a
// backup's values were the last to be loaded or set.
void PersistManager::GetBackupRegister(CBackupPersistHeader& header)
{
    std::lock_guard<CECMutex> guard(m_lock);
    CopyStatus(m_values, header);
    header.BackupSteps = m_values.BackupSteps;
    header.BackupSchedule = m_values.BackupSchedule;
    header.BackupScanningCount = m_values.BackupScanningCount;
    header.BackupScanningSize = m_values.BackupScanningSize;
    CopyBackupCounters(header);
}

// Takes no lock itself, so the caller must hold the persist lock to get counters that belong
// together.
void PersistManager::CopyBackupCounters(CBackupPersistHeader& header) const
{
    header.BackupRecordCount = m_values.RecordCount;
    header.BackupRecordSize = m_values.RecordSize;
    header.BackupSuccessCount = m_values.SuccessCount;
    header.BackupSuccessSize = m_values.SuccessSize;
    header.BackupSuccessZipSize = m_values.SuccessZipSize;
    header.BackupCurrentDoneFileSize = m_values.CurrentDoneFileSize;
}

// Changes memory only; the registry keeps its old values until WriteBackupRegister. The shared
// counters are overwritten, whichever run they served before.
void PersistManager::SetBackupRegister(const CBackupPersistHeader& header)
{
    std::lock_guard<CECMutex> guard(m_lock);
    CopyStatus(header, m_values);
    m_values.BackupSteps = header.BackupSteps;
    m_values.BackupSchedule = header.BackupSchedule;
    m_values.BackupScanningCount = header.BackupScanningCount;
    m_values.BackupScanningSize = header.BackupScanningSize;
    m_values.RecordCount = header.BackupRecordCount;
    m_values.RecordSize = header.BackupRecordSize;
    m_values.SuccessCount = header.BackupSuccessCount;
    m_values.SuccessSize = header.BackupSuccessSize;
    m_values.SuccessZipSize = header.BackupSuccessZipSize;
    m_values.CurrentDoneFileSize = header.BackupCurrentDoneFileSize;
}

void PersistManager::GetRestoreRegister(CRestorePersistHeader& header)
{
    std::lock_guard<CECMutex> guard(m_lock);
    // The header does not receive RestoreCallerUid or RestoreDestinationPath; whoever needs them
    // reads them through Values().
    CopyStatus(m_values, header);
    header.RestoreOverwrite = m_values.RestoreOverwrite;
    header.RestoreTotalCount = m_values.RestoreTotalCount;
    header.RestoreTotalSize = m_values.RestoreTotalSize;
    header.RestoreRecordCount = m_values.RecordCount;
    header.RestoreRecordSize = m_values.RecordSize;
    header.RestoreSuccessCount = m_values.SuccessCount;
    header.RestoreSuccessSize = m_values.SuccessSize;
    header.RestoreSuccessZipSize = m_values.SuccessZipSize;
    header.RestoreCurrentDoneFileSize = m_values.CurrentDoneFileSize;
}

void PersistManager::SetRestoreRegister(const CRestorePersistHeader& header)
{
    std::lock_guard<CECMutex> guard(m_lock);
    // RestoreCallerUid and RestoreDestinationPath are not taken from the header, so both keep what
    // memory held before the call.
    CopyStatus(header, m_values);
    m_values.RestoreOverwrite = header.RestoreOverwrite;
    m_values.RestoreTotalCount = header.RestoreTotalCount;
    m_values.RestoreTotalSize = header.RestoreTotalSize;
    m_values.RecordCount = header.RestoreRecordCount;
    m_values.RecordSize = header.RestoreRecordSize;
    m_values.SuccessCount = header.RestoreSuccessCount;
    m_values.SuccessSize = header.RestoreSuccessSize;
    m_values.SuccessZipSize = header.RestoreSuccessZipSize;
    m_values.CurrentDoneFileSize = header.RestoreCurrentDoneFileSize;
}

void PersistManager::ClearAllPersistData()
{
    ClearAll(nullptr);
}

void PersistManager::ClearAllPersistData(const std::u16string& cancelReports)
{
    ClearAll(&cancelReports);
}

void PersistManager::ClearAll(const std::u16string* cancelReports)
{
    // Held across all the steps, so no other holder of the persist lock sees values, items and
    // files half cleared.
    std::lock_guard<CECMutex> guard(m_lock);
    m_values = CResumeValues();
    m_backupItems.Clear();
    m_restoreItems.Clear();
    // The registry is reset before the files go. A stop in between leaves status 0, nothing to
    // resume, beside leftover files; the other order could leave a status that names a run whose
    // resume file is gone.
    ResetRegister(cancelReports);
    // Both results are ignored, since a file that was never made is no failure when clearing.
    DeleteBackupPersistFile();
    DeleteRestorePersistFile();
}
