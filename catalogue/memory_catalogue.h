#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "catalogue/db_tables.h"
#include "catalogue/key_lists.h"
#include "catalogue/point_file_list.h"
#include "foundation/sync.h"

// The service's picture of what the backup server holds: machines, their restore points, and
// the folders and files of each restore point. Each container guards its contents with its own
// lock; nested locks are always taken from the outside in: table setting, machine, restore
// point, folder. The find operations release their lock before returning, and the entry they
// return stays valid only while nobody clears or replaces it: callers hold the local
// database's catalogue lock around every find-and-use and around every clear or replacement.

// One folder of a restore point.
class CFolderDBTable
{
  public:
    CFolderDBTable() = default;
    CFolderDBTable(const CFolderDBTable&) = delete;
    CFolderDBTable& operator=(const CFolderDBTable&) = delete;
    ~CFolderDBTable();

    void SetFolderInfo(const CDBFolderInfo& info);
    CDBFolderInfo GetFolderInfo();
    void SetFileList(std::vector<CDBFileInfo> files);
    size_t GetFileCount();
    void ClearFiles();

  private:
    CECMutex m_lock;
    CDBFolderInfo m_info;
    std::vector<CDBFileInfo> m_files;
};

// One restore point with its folders and the files loaded so far, in the order they came.
class CTimestampDBTable
{
  public:
    CTimestampDBTable() = default;
    CTimestampDBTable(const CTimestampDBTable&) = delete;
    CTimestampDBTable& operator=(const CTimestampDBTable&) = delete;
    ~CTimestampDBTable();

    // Empties every folder's files, removes the folders and empties the file list.
    void ClearFolders();
    // Empties the file list and moves the files out; the folders stay.
    std::vector<CDBFileInfo> TakeFiles();
    void AddFile(const CDBFileInfo& file);
    void AddFile(CDBFileInfo&& file);
    // The folder of that key (exact comparison), or null.
    CFolderDBTable* FindFolder(const std::u16string& folderKey);
    // Updates the folder of the record's key with the record and the files, or adds it.
    void Insert(const std::vector<CDBFileInfo>& files, const CDBFolderInfo& folder);
    void AddFolder(const CDBFolderInfo& folder);

    CDBTimeStampInfo GetTimeStampInfo();
    void SetTimeStampInfo(const CDBTimeStampInfo& info);
    size_t GetFolderCount();
    size_t GetFileCount();
    // out becomes a copy of the file list; returns its length.
    size_t CopyFiles(std::vector<CDBFileInfo>& out);
    // out becomes copies of at most count files from position first on (none past the end);
    // returns their number. A page costs its own files, not the whole list.
    size_t CopyFiles(std::vector<CDBFileInfo>& out, uint64_t first, uint64_t count);

  private:
    CECMutex m_lock;
    CDBTimeStampInfo m_info;
    std::map<std::u16string, std::unique_ptr<CFolderDBTable>> m_folders;
    PointFileList m_files;
};

// One machine of the account with its restore points, ascending by time stamp.
class CMachineDBTable
{
  public:
    CMachineDBTable(const std::u16string& machineName, const std::u16string& machineGUID);
    CMachineDBTable(const CMachineDBTable&) = delete;
    CMachineDBTable& operator=(const CMachineDBTable&) = delete;
    ~CMachineDBTable();

    // Clears and removes every restore point.
    void ClearTimeStamps();
    // Takes over the other entry's restore points with their folders and files.
    void TakeTimeStamps(CMachineDBTable& other);
    // The texts never change after construction (a new name comes with a new entry), so
    // they are read without the lock.
    const std::u16string& GetMachineName() const { return m_strMachineName; }
    const std::u16string& GetMachineGUID() const { return m_strMachineGUID; }
    // The names of the machine's record-file tables.
    const std::u16string& GetTimestampTableName() const { return m_strTimestampTableName; }
    const std::u16string& GetFolderTableName() const { return m_strFolderTableName; }
    const std::u16string& GetFilesTableName() const { return m_strFilesTableName; }

    CTimestampDBTable* FindTimeStamp(uint64_t timeStamp);
    // The time stamps in ascending order (as unsigned numbers).
    std::vector<uint64_t> GetTimeStampValues();
    // out becomes copies of the restore points' records in ascending order; returns their
    // number.
    size_t GetAllTimeStampInfo(std::vector<CDBTimeStampInfo>& out);
    // Adds a restore point and returns the number of restore points. A time stamp already
    // present gives 0: with the same status the existing entry stays untouched; with another
    // status it is replaced by a new one without folders or files.
    size_t InsertTimeStamp(const CDBTimeStampInfo& info);

  private:
    CECMutex m_lock; // guards the restore-point map
    const std::u16string m_strMachineName;
    const std::u16string m_strMachineGUID;
    const std::u16string m_strTimestampTableName;
    const std::u16string m_strFolderTableName;
    const std::u16string m_strFilesTableName;
    std::map<uint64_t, std::unique_ptr<CTimestampDBTable>> m_timeStamps;
};

// The machine table, ordered by GUID (UTF-16 code units, case-sensitive).
class CDBFileTableSetting
{
  public:
    CDBFileTableSetting() = default;
    CDBFileTableSetting(const CDBFileTableSetting&) = delete;
    CDBFileTableSetting& operator=(const CDBFileTableSetting&) = delete;
    ~CDBFileTableSetting();

    // Removes every machine with its restore points.
    void Clear();
    // The machine of that GUID (exact comparison), or null.
    CMachineDBTable* FindMachine(const std::u16string& machineGUID);
    // Adds a machine without restore points, replacing one of the same GUID. An empty GUID
    // adds nothing.
    void InsertMachine(const std::u16string& machineName, const std::u16string& machineGUID);
    // The machine list again: the table holds these machines (name, GUID) and no other. A
    // machine listed before keeps its restore points, with their files, also under a new name,
    // so a listing or a page served meanwhile still finds its restore point. Empty GUIDs are
    // left out; of one GUID listed twice the last counts.
    void ReplaceMachines(const std::vector<std::pair<std::u16string, std::u16string>>& machines);
    size_t GetMachineCount();

    // out becomes the local machine first (the sign-in's "LocalMachineGUID" and the computer
    // name), then every other machine in GUID order; the local machine takes its stored name
    // when the table holds it. Returns the number of elements, at least 1.
    size_t GetAllMachineInfo(std::vector<CMachineInfo>& out);
    size_t GetAllMachineInfo(std::vector<CMachineInfo>& out, const std::u16string& localGUID,
                             const std::u16string& computerName);

  private:
    CECMutex m_lock;
    std::map<std::u16string, std::unique_ptr<CMachineDBTable>> m_machines;
};
