/*
 * Holds the catalogue as nested maps, each level owning the next through unique_ptr: machines by
 * GUID, restore points by time stamp, folders by key, with file lists at the two lowest levels.
 * Callers walk down with the find calls and fill or copy out at the level they reach. Readers get
 * copies made under the lock, while the find calls hand out raw pointers into the maps. Updating
 * an entry in place keeps such a pointer good; replacing or clearing it does not.
 */
#include "catalogue/memory_catalogue.h"

#include <mutex>
#include <utility>

#include "platform/config_utils.h"

using Guard = std::lock_guard<CECMutex>;

// ---- CFolderDBTable ----

CFolderDBTable::~CFolderDBTable()
{
    ClearFiles();
}

void CFolderDBTable::SetFolderInfo(const CDBFolderInfo& info)
{
    Guard lock(m_lock);
    if (&info != &m_info)
        m_info = info;
}

CDBFolderInfo CFolderDBTable::GetFolderInfo()
{
    Guard lock(m_lock);
    return m_info;
}

// The list comes by value, so the copy or move into the parameter is done before this folder's
// lock is taken, and only a move happens under it.
void CFolderDBTable::SetFileList(std::vector<CDBFileInfo> files)
{
    Guard lock(m_lock);
    m_files = std::move(files);
}

size_t CFolderDBTable::GetFileCount()
{
    Guard lock(m_lock);
    return m_files.size();
}

void CFolderDBTable::ClearFiles()
{
    Guard lock(m_lock);
    m_files.clear();
}

// ---- CTimestampDBTable ----

CTimestampDBTable::~CTimestampDBTable()
{
    ClearFolders();
}

void CTimestampDBTable::ClearFolders()
{
    Guard lock(m_lock);
    // erase returns the next position, so the loop needs no separate step. Each folder is
    // destroyed here, which ends the use of any pointer FindFolder gave out for it.
    for (auto it = m_folders.begin(); it != m_folders.end(); it = m_folders.erase(it))
        it->second->ClearFiles();
    m_files.Clear();
}

std::vector<CDBFileInfo> CTimestampDBTable::TakeFiles()
{
    Guard lock(m_lock);
    std::vector<CDBFileInfo> files;
    // Copy and clear share one hold of the lock: a file added by another thread is either in the
    // returned list or stays for the next call, and is not lost between the two steps.
    m_files.Copy(files, 0, UINT64_MAX);
    m_files.Clear();
    return files;
}

void CTimestampDBTable::AddFile(const CDBFileInfo& file)
{
    Guard lock(m_lock);
    m_files.Add(file);
}

void CTimestampDBTable::AddFile(CDBFileInfo&& file)
{
    Guard lock(m_lock);
    m_files.Add(file);
}

CFolderDBTable* CTimestampDBTable::FindFolder(const std::u16string& folderKey)
{
    Guard lock(m_lock);
    auto it = m_folders.find(folderKey);
    return it == m_folders.end() ? nullptr : it->second.get();
}

void CTimestampDBTable::Insert(const std::vector<CDBFileInfo>& files, const CDBFolderInfo& folder)
{
    // Lookup and insertion under one hold of the lock, so two callers adding the same key
    // cannot both add it; the folder's own lock nests inside.
    Guard lock(m_lock);
    auto it = m_folders.find(folder.m_strFolderKey);
    if (it != m_folders.end()) {
        // The folder object stays the same, so a pointer from an earlier FindFolder now sees the
        // new record and files. The file list is replaced, not added to.
        it->second->SetFolderInfo(folder);
        it->second->SetFileList(files);
        return;
    }
    auto entry = std::make_unique<CFolderDBTable>();
    entry->SetFileList(files);
    entry->SetFolderInfo(folder);
    m_folders.emplace(folder.m_strFolderKey, std::move(entry));
}

void CTimestampDBTable::AddFolder(const CDBFolderInfo& folder)
{
    // The empty list counts as the new file list: a folder already known under this key loses the
    // files it had.
    Insert({}, folder);
}

CDBTimeStampInfo CTimestampDBTable::GetTimeStampInfo()
{
    Guard lock(m_lock);
    return m_info;
}

void CTimestampDBTable::SetTimeStampInfo(const CDBTimeStampInfo& info)
{
    Guard lock(m_lock);
    m_info = info;
}

size_t CTimestampDBTable::GetFolderCount()
{
    Guard lock(m_lock);
    return m_folders.size();
}

size_t CTimestampDBTable::GetFileCount()
{
    Guard lock(m_lock);
    return m_files.Size();
}

size_t CTimestampDBTable::CopyFiles(std::vector<CDBFileInfo>& out)
{
    Guard lock(m_lock);
    return m_files.Copy(out, 0, UINT64_MAX);
}

size_t CTimestampDBTable::CopyFiles(std::vector<CDBFileInfo>& out, uint64_t first, uint64_t count)
{
    Guard lock(m_lock);
    return m_files.Copy(out, first, count);
}

// ---- CMachineDBTable ----

CMachineDBTable::CMachineDBTable(const std::u16string& machineName,
                                 const std::u16string& machineGUID)
    : m_strMachineName(machineName), m_strMachineGUID(machineGUID),
      m_strTimestampTableName(TimestampTableName(machineGUID)),
      m_strFolderTableName(FolderTableName(machineGUID)),
      m_strFilesTableName(FilesTableName(machineGUID))
{
}

CMachineDBTable::~CMachineDBTable()
{
    ClearTimeStamps();
}

void CMachineDBTable::ClearTimeStamps()
{
    Guard lock(m_lock);
    for (auto it = m_timeStamps.begin(); it != m_timeStamps.end(); it = m_timeStamps.erase(it))
        it->second->ClearFolders();
}

// Moves whole map nodes, so pointers to the other entry's restore points stay good and now belong
// to this machine. The two machine locks are held one after the other, never together, so two
// entries taking from each other cannot deadlock.
void CMachineDBTable::TakeTimeStamps(CMachineDBTable& other)
{
    if (&other == this)
        return;
    std::map<uint64_t, std::unique_ptr<CTimestampDBTable>> taken;
    {
        Guard lock(other.m_lock);
        taken.swap(other.m_timeStamps);
    }
    ClearTimeStamps();
    Guard lock(m_lock);
    // Restore points inserted here since ClearTimeStamps land in taken. It was declared before the
    // guard, so they are destroyed after the lock is released.
    m_timeStamps.swap(taken);
}

CTimestampDBTable* CMachineDBTable::FindTimeStamp(uint64_t timeStamp)
{
    Guard lock(m_lock);
    auto it = m_timeStamps.find(timeStamp);
    return it == m_timeStamps.end() ? nullptr : it->second.get();
}

std::vector<uint64_t> CMachineDBTable::GetTimeStampValues()
{
    Guard lock(m_lock);
    std::vector<uint64_t> values;
    values.reserve(m_timeStamps.size());
    for (const auto& entry : m_timeStamps)
        values.push_back(entry.first);
    return values;
}

size_t CMachineDBTable::GetAllTimeStampInfo(std::vector<CDBTimeStampInfo>& out)
{
    out.clear();
    Guard lock(m_lock);
    out.reserve(m_timeStamps.size());
    for (const auto& entry : m_timeStamps)
        out.push_back(entry.second->GetTimeStampInfo());
    return out.size();
}

size_t CMachineDBTable::InsertTimeStamp(const CDBTimeStampInfo& info)
{
    // Built before the lock to keep the hold short. If the time stamp is known with the same
    // status, this entry is simply dropped on return.
    auto entry = std::make_unique<CTimestampDBTable>();
    entry->SetTimeStampInfo(info);
    Guard lock(m_lock);
    auto it = m_timeStamps.find(info.m_ullTimeStamp);
    if (it == m_timeStamps.end()) {
        m_timeStamps.emplace(info.m_ullTimeStamp, std::move(entry));
        return m_timeStamps.size();
    }
    // Only the status decides: a record that differs in its file number alone changes nothing.
    // Reading the old status takes the restore point's lock inside the machine's, in the
    // outside-in order.
    if (it->second->GetTimeStampInfo().m_dwStatus != info.m_dwStatus)
        it->second = std::move(entry); // the old one goes with its folders and files
    return 0;
}

// ---- CDBFileTableSetting ----

CDBFileTableSetting::~CDBFileTableSetting()
{
    Clear();
}

void CDBFileTableSetting::Clear()
{
    Guard lock(m_lock);
    for (auto it = m_machines.begin(); it != m_machines.end(); it = m_machines.erase(it))
        it->second->ClearTimeStamps();
}

CMachineDBTable* CDBFileTableSetting::FindMachine(const std::u16string& machineGUID)
{
    Guard lock(m_lock);
    auto it = m_machines.find(machineGUID);
    return it == m_machines.end() ? nullptr : it->second.get();
}

void CDBFileTableSetting::InsertMachine(const std::u16string& machineName,
                                        const std::u16string& machineGUID)
{
    if (machineGUID.empty())
        return;
    auto entry = std::make_unique<CMachineDBTable>(machineName, machineGUID);
    Guard lock(m_lock);
    // An entry already under this GUID is destroyed with its restore points, and pointers to it
    // end here. ReplaceMachines is the call that carries them over.
    m_machines.insert_or_assign(machineGUID, std::move(entry));
}

void CDBFileTableSetting::ReplaceMachines(
    const std::vector<std::pair<std::u16string, std::u16string>>& machines)
{
    // Held for the whole rebuild, because entries leave m_machines one by one and a reader in
    // between would miss them.
    Guard lock(m_lock);
    std::map<std::u16string, std::unique_ptr<CMachineDBTable>> listed;
    for (const auto& [name, guid] : machines) {
        if (guid.empty())
            continue;
        std::unique_ptr<CMachineDBTable> previous;
        // A GUID repeated in the list is already in listed, no longer in m_machines. For (first,
        // G), (last, G) the second round takes back the entry made by the first, so the restore
        // points pass on to the one named last. The erase is needed because emplace would leave an
        // existing key as it is.
        if (auto again = listed.find(guid); again != listed.end()) {
            previous = std::move(again->second);
            listed.erase(again);
        } else if (auto known = m_machines.find(guid); known != m_machines.end()) {
            previous = std::move(known->second);
            m_machines.erase(known);
        }
        // With an unchanged name the same object goes back, so pointers from FindMachine stay good
        // across the call.
        if (previous && previous->GetMachineName() == name) {
            listed.emplace(guid, std::move(previous));
            continue;
        }
        auto entry = std::make_unique<CMachineDBTable>(name, guid);
        // The name is const, so a new name needs a new entry. Pointers to the old machine end
        // here, but those to its restore points survive the move.
        if (previous)
            entry->TakeTimeStamps(*previous);
        listed.emplace(guid, std::move(entry));
    }
    m_machines.swap(listed); // the machines no longer listed go with their restore points
}

size_t CDBFileTableSetting::GetMachineCount()
{
    Guard lock(m_lock);
    return m_machines.size();
}

size_t CDBFileTableSetting::GetAllMachineInfo(std::vector<CMachineInfo>& out)
{
    // Read before the lock is taken: the registry is a file.
    return GetAllMachineInfo(out, Util_GetLocalMachineGUID(), Util_GetComputerName());
}

size_t CDBFileTableSetting::GetAllMachineInfo(std::vector<CMachineInfo>& out,
                                              const std::u16string& localGUID,
                                              const std::u16string& computerName)
{
    // Clearing comes before the two texts are read, so localGUID and computerName must not refer
    // to elements of out.
    out.clear();
    Guard lock(m_lock);
    // The extra place is for the local machine, which is listed even when the table does not hold
    // it.
    out.reserve(m_machines.size() + 1);
    out.push_back({computerName, localGUID});
    for (const auto& [guid, machine] : m_machines) {
        if (guid != localGUID) {
            out.push_back({machine->GetMachineName(), guid});
            continue;
        }
        // The search stops at the element put in first, which carries this GUID, so the stored
        // name replaces computerName and the machine is not listed twice.
        for (CMachineInfo& info : out) {
            if (info.m_strMachineGUID == guid) {
                info.m_strMachineName = machine->GetMachineName();
                break;
            }
        }
    }
    return out.size();
}
