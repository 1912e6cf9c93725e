// Loading a machine's restore points and files from its table files, adding what the server
// lists, and the catalogue queries of the desktop program.

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <new>

#include "catalogue/database.h"
#include "foundation/time_util.h"
#include "platform/event_log.h"
#include "platform/locations.h"
#include "platform/utf16.h"

namespace
{

using Guard = std::lock_guard<CECMutex>;

// True when the open table is the one of that name.
bool IsOpenTable(const std::unique_ptr<CGGDBFile>& table, const std::u16string& name)
{
    // A table that was never opened, or that has no header, matches no name, so callers can pass
    // an empty pointer.
    return table && table->GetHeader() && table->GetHeader()->m_strDBName == name;
}

// The format may use at most two %lld conversions; with only one, the default second argument is
// passed and ignored. Text beyond 127 characters is cut off by the buffer.
std::string Printf(const char* format, long long a, long long b = 0)
{
    char text[128];
    std::snprintf(text, sizeof text, format, a, b);
    return text;
}

} // namespace

// Takes the largest of three hints, so that a stale header or a gap in the ids cannot lead to an
// id being handed out twice. With 5 records read, a largest id of 9 and a header that says 12
// comes next, the answer is 11; with a header value of 0 it is 9.
uint64_t CDataBase::LastIdInUse(CGGDBFile& table, uint64_t recordsRead, uint64_t largestId)
{
    uint64_t headerNext = table.GetHeader() ? table.GetHeader()->m_dwNextRecordID : 0;
    uint64_t last = std::max(recordsRead, largestId);
    // A header value of 0 is left out, because subtracting 1 from it would wrap round to the
    // largest 64-bit number.
    if (headerNext > 0)
        last = std::max(last, headerNext - 1);
    return last;
}

// Ids start at 1, since the counter is raised before it is used; 0 tells the caller that the
// 32-bit range is used up. A counter of 7 gives id 8 and lifts the header's next id to at least 9.
uint32_t CDataBase::TakeNextId(uint32_t& counter, CGGDBFile& table)
{
    Guard counters(m_countersLock);
    if (counter == UINT32_MAX)
        return 0;
    uint32_t id = ++counter;
    // The header value is only ever raised, and it stays at UINT32_MAX instead of wrapping to 0
    // after the last id.
    if (auto* header = table.GetHeader())
        header->m_dwNextRecordID =
            std::max(header->m_dwNextRecordID, id == UINT32_MAX ? UINT32_MAX : id + 1);
    return id;
}

// Renames the table's .gdb file to the same name with the time appended, so the next open does not
// find it under its usual name. The clock from the links is preferred, with the system time as the
// fallback.
void CDataBase::MoveTableAside(const std::u16string& tableName)
{
    DataBaseLinks links = CopyLinks();
    int64_t now = links.now ? links.now() : static_cast<int64_t>(std::time(nullptr));
    const std::string folder = DBFilesFolder();
    const std::string name = velmo::platform::ToUtf8(tableName);
    const std::string from = velmo::platform::JoinPath(folder, name + ".gdb");
    const std::string to = velmo::platform::JoinPath(
        folder, name + "_" + velmo::platform::ToUtf8(Util_TimeToString(now)) + ".gdb");
    std::rename(from.c_str(), to.c_str()); // a failed move leaves the old file to be read
}

// Gives 1 with the new table in member, or 0 with member empty: the old table is closed before the
// attempt and is not brought back. Exceptions are turned into 0 too, so callers need to look only
// at the result.
int CDataBase::OpenFile(const std::u16string& tableName, std::unique_ptr<CGGDBFile>& member)
{
    Guard tables(m_tablesLock);
    if (member) {
        member->Close(0);
        member.reset();
    }
    EnsureDBFilesFolder();
    try {
        auto table = std::make_unique<CGGDBFile>();
        const std::u16string folder = velmo::platform::ToUtf16(DBFilesFolder() + "/");
        if (table->Open(nullptr, 3, 0, 1, 1024, 2048, folder, tableName, u"VELMO") != kDbFileOk)
            return 0;
        // Handed over only once the open has succeeded, so a member that is set always holds a
        // table that was opened.
        member = std::move(table);
        return 1;
    } catch (...) {
        return 0;
    }
}

// Starts the machine afresh: tables closed, restore points cleared, counters at zero, then both
// loads. A result of 1 says only that the GUID was accepted, as the results of the loads are not
// passed on.
int CDataBase::ReloadMachineFromDB(const std::u16string& machineGUID, int force)
{
    if (!IsMachineGUID(machineGUID))
        return 0;
    // The loads below lock these two again on the same thread, so CECMutex has to allow nested
    // locking. The order throughout is tables, catalogue, scan, counters; taking them in another
    // order risks a deadlock.
    Guard tables(m_tablesLock);
    Guard catalogue(m_catalogueLock);
    // Closing comes before the loads because with force set they rename the files on disk.
    for (auto* table : {&m_pTimeStampTable, &m_pFolderTable, &m_pFilesTable}) {
        if (*table) {
            (*table)->Close(0);
            table->reset();
        }
    }
    if (CMachineDBTable* machine = m_catalogue.FindMachine(machineGUID))
        machine->ClearTimeStamps();
    {
        // Without this, a load that fails to open its table would leave the counts of the tables
        // that were open before.
        Guard counters(m_countersLock);
        m_dwTimeStampIdCounter = 0;
        m_dwFileIdCounter = 0;
    }
    // Restore points must be loaded first: a file record is attached to a point already in the
    // catalogue, and in the opposite order every file would be left out.
    LoadTimestamDBDataFromDisk(machineGUID, force);
    LoadFilesDBDataFromDisk(machineGUID, force);
    return 1;
}

// The caller holds the tables and catalogue locks. The returned machine doubles as the sign of
// success: null means a bad GUID, a machine not in the catalogue, or a table that did not open.
// The flag picks both the table name and the member that receives the table.
CMachineDBTable* CDataBase::OpenMachineTableLocked(const std::u16string& machineGUID, int force,
                                                   bool filesTable)
{
    if (!IsMachineGUID(machineGUID))
        return nullptr;
    CMachineDBTable* machine = m_catalogue.FindMachine(machineGUID);
    if (machine == nullptr)
        return nullptr;
    EnsureDBFilesFolder();
    const std::u16string name =
        filesTable ? machine->GetFilesTableName() : machine->GetTimestampTableName();
    if (force)
        MoveTableAside(name);
    return OpenFile(name, filesTable ? m_pFilesTable : m_pTimeStampTable) ? machine : nullptr;
}

// Makes the open files table the one of this machine, and does nothing when it already is.
// Otherwise the table opened before is closed, even when opening the new one fails. The caller
// holds the tables, catalogue and scan locks.
bool CDataBase::OpenFilesTableLocked(CMachineDBTable& machine)
{
    if (IsOpenTable(m_pFilesTable, machine.GetFilesTableName()))
        return true;
    if (!IsMachineGUID(machine.GetMachineGUID()))
        return false;
    if (!OpenFile(machine.GetFilesTableName(), m_pFilesTable))
        return false;
    // Ids go on from this table's, not from the one that was open.
    const uint64_t last =
        ReadWholeTable(*m_pFilesTable, kKeyFileId, [](const CPropertyBag&) { return false; });
    Guard counters(m_countersLock);
    m_dwFileIdCounter = static_cast<uint32_t>(std::min<uint64_t>(last, UINT32_MAX));
    return true;
}

// Reads every record, passes them to load until it returns false, and returns the last id in use.
// If the ids are 3, 8 and 5 and load refuses the second, it never sees the third, yet 3 records
// and a largest id of 8 are counted, which gives 8 unless the header points higher.
uint64_t CDataBase::ReadWholeTable(CGGDBFile& table, const char16_t* keyField,
                                   const std::function<bool(const CPropertyBag&)>& load)
{
    table.BeginRead(CWideString(keyField));
    uint64_t read = 0;
    uint64_t largestId = 0;
    bool loading = true;
    CPropertyBag list;
    // The scan runs to the end even after a record that does not convert: the store learns
    // every slot in use only then, and every id read counts for the next one handed out.
    while (table.ReadNext(list) != ERR_DBFILE_ENDOFFILE) {
        ++read;
        uint32_t id = 0;
        // A record without a readable id still counts in the number of records read, which is one
        // of the hints for the last id.
        if (list.GetU32(CWideString(keyField), id))
            largestId = std::max<uint64_t>(largestId, id);
        if (loading)
            loading = load(list);
    }
    return LastIdInUse(table, read, largestId);
}

// Fills the machine's restore points from its table and sets the counter for new ones. Returns 0
// when the machine is unknown or the table does not open. With force set, the existing file is
// moved aside first.
int CDataBase::LoadTimestamDBDataFromDisk(const std::u16string& machineGUID, int force)
{
    Guard tables(m_tablesLock);
    Guard catalogue(m_catalogueLock);
    CMachineDBTable* machine = OpenMachineTableLocked(machineGUID, force, false);
    if (machine == nullptr)
        return 0;
    Guard scan(m_scanLock);
    uint64_t last =
        ReadWholeTable(*m_pTimeStampTable, kKeyTimestampId, [&](const CPropertyBag& list) {
            CTimeStampRecord row;
            // Ends the loading but not the scan: points inserted before this record stay, later
            // ones are not added.
            if (!row.ConvertFrom(list))
                return false;
            machine->InsertTimeStamp(*row.GetInfo());
            return true;
        });
    Guard counters(m_countersLock);
    // Clamped, as a plain cast of a larger number would keep only its low 32 bits and restart at
    // ids already in use. At UINT32_MAX, TakeNextId hands out nothing more.
    m_dwTimeStampIdCounter = static_cast<uint32_t>(std::min<uint64_t>(last, UINT32_MAX));
    return 1;
}

// Works like the load of the restore points, but each file goes to the point with its time, so
// those points must be in the catalogue already.
int CDataBase::LoadFilesDBDataFromDisk(const std::u16string& machineGUID, int force)
{
    Guard tables(m_tablesLock);
    Guard catalogue(m_catalogueLock);
    CMachineDBTable* machine = OpenMachineTableLocked(machineGUID, force, true);
    if (machine == nullptr)
        return 0;
    Guard scan(m_scanLock);
    // Every record counts for the ids, also one whose restore point is unknown: it is left out
    // of the catalogue but stays in the file.
    uint64_t last = ReadWholeTable(*m_pFilesTable, kKeyFileId, [&](const CPropertyBag& list) {
        CDBFileRecord row;
        if (!row.ConvertFrom(list))
            return false;
        if (CTimestampDBTable* point = machine->FindTimeStamp(row.GetInfo()->m_ullTimeStamp))
            point->AddFile(*row.GetInfo());
        return true;
    });
    Guard counters(m_countersLock);
    m_dwFileIdCounter = static_cast<uint32_t>(std::min<uint64_t>(last, UINT32_MAX));
    return 1;
}

// Adds the server's restore points to both the open table and the catalogue. It is refused unless
// the open table is this machine's, since the rows and ids would otherwise go into another
// machine's file. Points already known with the same status are passed over, so listing them again
// changes nothing.
int CDataBase::AddRemainingTimeStampforOneMachine(const std::u16string& machineGUID,
                                                  const std::vector<CDBTimeStampInfo>& timeStamps)
{
    Guard tables(m_tablesLock);
    Guard catalogue(m_catalogueLock);
    CMachineDBTable* machine = m_catalogue.FindMachine(machineGUID);
    if (machine == nullptr || !IsOpenTable(m_pTimeStampTable, machine->GetTimestampTableName()))
        return kDbAddRefused;

    int result = kDbAddNothing;
    for (const CDBTimeStampInfo& listed : timeStamps) {
        // A point without files is not recorded, and a known one listed this way keeps its old
        // entry and status.
        if (listed.m_dwFileNumber == 0)
            continue;
        try {
            CDBTimeStampInfo copy = listed;
            uint32_t id = 0;
            std::vector<CDBFileInfo> keptFiles;
            if (CTimestampDBTable* known = machine->FindTimeStamp(listed.m_ullTimeStamp)) {
                CDBTimeStampInfo old = known->GetTimeStampInfo();
                // Listed again: it is in the table already. Only a new status replaces it, in
                // place, under its own id; its files stay in the files table, so the new entry
                // keeps the ones loaded, as a reload would show them.
                if (old.m_dwStatus == listed.m_dwStatus)
                    continue;
                id = old.m_dwTimeStampID;
                // Copied out before InsertTimeStamp below puts the new entry in place of the old
                // one.
                known->CopyFiles(keptFiles);
            }
            // An id of 0 means a new point. A known point whose stored id is 0 is treated the same
            // way and gets a fresh id, while its loaded files are still carried over.
            const bool replace = id != 0;
            // Once the ids have run out no further point can be added, so the loop ends; the
            // result still tells whether earlier ones were.
            if (!replace && (id = TakeNextId(m_dwTimeStampIdCounter, *m_pTimeStampTable)) == 0)
                break;
            copy.m_dwTimeStampID = id;
            CTimeStampRecord row;
            row.SetInfo(&copy);
            CPropertyBag list;
            row.ConvertTo(list);
            if (replace) {
                // A point can be in the catalogue without a row under its id; it is then inserted
                // under that same id, so the two keep agreeing.
                if (m_pTimeStampTable->Update(id, list) == kDbFileKeyUnknown)
                    m_pTimeStampTable->Insert(id, list);
            } else {
                m_pTimeStampTable->Insert(id, list);
            }
            result = kDbAddDone;
            machine->InsertTimeStamp(copy);
            // Looked up again rather than through the earlier pointer, which referred to the entry
            // before the insertion.
            if (CTimestampDBTable* point = machine->FindTimeStamp(copy.m_ullTimeStamp)) {
                for (const CDBFileInfo& file : keptFiles)
                    point->AddFile(file);
            }
        } catch (const std::bad_alloc&) {
            // Running out of memory ends the whole list, whereas any other exception is reported
            // and costs only the point at hand.
            break;
        } catch (...) {
            ReportInformation("Save timestamp to local db exception!");
        }
    }
    return result;
}

// Gives each file a new id, writes it to the files table and adds it to its restore point, which
// must be known. A refusal can come part way through: files handled before it stay in the table
// and the catalogue. The optional rows are those of FileRows for the same files in the same order.
int CDataBase::AddAllBackupFilesforOneTimeStamp(const std::u16string& machineGUID,
                                                const std::vector<CDBFileInfo>& files,
                                                uint64_t timeStamp, int countFlag,
                                                std::vector<CPropertyBag>* rows)
{
    Guard tables(m_tablesLock);
    Guard catalogue(m_catalogueLock);
    Guard scan(m_scanLock);
    CMachineDBTable* machine = m_catalogue.FindMachine(machineGUID);
    if (machine == nullptr)
        return kDbAddRefused;
    CTimestampDBTable* point = machine->FindTimeStamp(timeStamp);
    if (point == nullptr || !OpenFilesTableLocked(*machine))
        return kDbAddRefused;

    // The per-file events go out together when the routine ends, however it ends: the same
    // lines in the same order, one write for the list instead of one per line.
    struct Events {
        std::vector<std::string> lines;
        // Declared after the guards, the object is destroyed before them, so the events are
        // written while the locks are still held. Exceptions stop here because one leaving a
        // destructor would end the program.
        ~Events()
        {
            try {
                velmo::platform::ReportEvents(kDataBaseEventSource,
                                              velmo::platform::EventType::Information, lines);
            } catch (...) {
            }
        }
    } events;
    events.lines.reserve(1 + 2 * files.size());
    events.lines.push_back(Printf("Add files count: %lld", static_cast<long long>(files.size())));
    int result = kDbAddNothing;
    try {
        for (const CDBFileInfo& listed : files) {
            events.lines.emplace_back("Get The db file of File UniqueID");
            uint32_t id = TakeNextId(m_dwFileIdCounter, *m_pFilesTable);
            if (id == 0)
                return kDbAddRefused;
            CDBFileInfo copy = listed;
            copy.m_dwFileID = id;
            CPropertyBag own;
            CPropertyBag* list = nullptr;
            // A row made beforehand takes its id in place: it was made with id 0.
            if (rows != nullptr && rows->size() == files.size()) {
                // The loop variable refers to an element of files itself, so its distance from the
                // start is its index, and the row at that index belongs to it.
                list = &(*rows)[static_cast<size_t>(&listed - files.data())];
                uint32_t made = 1;
                // The row is used only if its id can be read, is still 0 and can be set. Otherwise
                // it is passed over and a row is built from the file's data, so a row that already
                // carries an id is not written under a second one.
                if (!list->GetU32(kKeyFileId, made) || made != 0 || !list->SetU32(kKeyFileId, id))
                    list = nullptr;
            }
            if (list == nullptr) {
                CDBFileRecord row;
                row.SetInfo(&copy);
                row.ConvertTo(own);
                list = &own;
            }
            events.lines.emplace_back("Add Timestamp to db file");
            m_pFilesTable->Insert(id, *list);
            // Only with a flag of 1 are the point's totals raised, and only in the catalogue: no
            // row of the restore point table is written here. A point with 2 files and 100 bytes
            // becomes 3 files and 150 bytes after a file of 50.
            if (countFlag == 1) {
                CDBTimeStampInfo info = point->GetTimeStampInfo();
                ++info.m_dwFileNumber;
                info.m_ullFileSize += copy.m_ullFileSize;
                point->SetTimeStampInfo(info);
                events.lines.push_back(Printf("add files number:%lld size:%lld to local db",
                                              info.m_dwFileNumber,
                                              static_cast<uint32_t>(info.m_ullFileSize)));
            }
            // The copy is moved from here, so everything that reads it has to come before.
            point->AddFile(std::move(copy));
            result = kDbAddDone;
        }
    } catch (...) {
        result = kDbAddRefused;
    }
    return result;
}

// Prepares the rows without taking a lock, which keeps the locked part of
// AddAllBackupFilesforOneTimeStamp shorter. Each row has id 0, the mark that its id is still to be
// set.
std::vector<CPropertyBag> CDataBase::FileRows(const std::vector<CDBFileInfo>& files)
{
    std::vector<CPropertyBag> rows(files.size());
    for (size_t i = 0; i < files.size(); ++i) {
        CDBFileInfo copy = files[i];
        copy.m_dwFileID = 0;
        CDBFileRecord row;
        row.SetInfo(&copy);
        // One failure gives up all rows: an empty result does not match the number of files, so
        // the adding routine builds each row itself.
        if (!row.ConvertTo(rows[i]) || !rows[i].Serialize())
            return {}; // the rows are then made under the locks
    }
    return rows;
}

// Keeps the server's folder list in memory only, under machine and time. A later list for the same
// pair replaces the earlier one, but an empty list changes nothing and does not erase it.
int CDataBase::AddAllFoldersforOneTimeStamp(const std::u16string& machineGUID,
                                            const std::vector<CDBFolderInfo>& folders,
                                            uint64_t timeStamp)
{
    if (folders.empty())
        return kDbAddNothing;
    Guard catalogue(m_catalogueLock);
    m_serverFolders[{machineGUID, timeStamp}] = folders;
    return kDbAddDone;
}

std::vector<std::u16string> CDataBase::GetServerFolderPaths(const std::u16string& machineGUID)
{
    Guard catalogue(m_catalogueLock);
    std::vector<std::u16string> paths;
    // Keys sort by machine first and then by time, so time 0 leads to the machine's earliest entry
    // and the walk ends at the first key of another machine. A folder listed for several restore
    // points appears once for each.
    for (auto it = m_serverFolders.lower_bound({machineGUID, 0});
         it != m_serverFolders.end() && it->first.first == machineGUID; ++it)
        for (const CDBFolderInfo& folder : it->second)
            paths.push_back(folder.m_strFolderPath);
    return paths;
}

// Removes a restore point's files from the catalogue and the table but keeps the point itself. The
// result is the number taken from the catalogue, also when the table could not be opened and its
// records remain.
size_t CDataBase::DropFilesforOneTimeStamp(const std::u16string& machineGUID, uint64_t timeStamp)
{
    Guard tables(m_tablesLock);
    Guard catalogue(m_catalogueLock);
    Guard scan(m_scanLock);
    CMachineDBTable* machine = m_catalogue.FindMachine(machineGUID);
    CTimestampDBTable* point = machine ? machine->FindTimeStamp(timeStamp) : nullptr;
    if (point == nullptr)
        return 0;
    const std::vector<CDBFileInfo> dropped = point->TakeFiles();
    // The table too: a reload would otherwise bring the partial list back.
    if (IsOpenTable(m_pFilesTable, machine->GetFilesTableName())) {
        for (const CDBFileInfo& file : dropped)
            m_pFilesTable->Delete(file.m_dwFileID);
        return dropped.size();
    }
    // Another machine's tables are open (a reload switched them meanwhile): this machine's
    // file is opened on its own and its records of the point found by reading it through.
    std::unique_ptr<CGGDBFile> table;
    if (!IsMachineGUID(machineGUID) || !OpenFile(machine->GetFilesTableName(), table))
        return dropped.size();
    // The ids are gathered first and deleted after the scan has reached its end, so the table does
    // not change while it is being read.
    std::vector<uint32_t> ids;
    ReadWholeTable(*table, kKeyFileId, [&](const CPropertyBag& list) {
        CDBFileRecord row;
        if (row.ConvertFrom(list) && row.GetInfo()->m_ullTimeStamp == timeStamp)
            ids.push_back(row.GetInfo()->m_dwFileID);
        // Returning true even for a record that does not convert keeps the search going, so later
        // records of the point are still found.
        return true;
    });
    for (uint32_t id : ids)
        table->Delete(id);
    table->Close(0);
    return dropped.size();
}

// Sets latest to 0 when the machine is unknown or has no restore points, so a caller cannot tell
// these two cases apart.
void CDataBase::GetLatestTimeStamp(const std::u16string& machineGUID, uint64_t& latest)
{
    Guard catalogue(m_catalogueLock);
    latest = 0;
    CMachineDBTable* machine = m_catalogue.FindMachine(machineGUID);
    if (machine == nullptr)
        return;
    std::vector<uint64_t> values = machine->GetTimeStampValues();
    if (values.empty())
        return;
    // Compared as signed numbers, as the server's times are.
    latest = *std::max_element(values.begin(), values.end(), [](uint64_t a, uint64_t b) {
        return static_cast<int64_t>(a) < static_cast<int64_t>(b);
    });
}

// Tells from the number of loaded files whether a page of the list is there. With 25 files
// expected, 10 to a page and 15 loaded, page 1 gives 1 as 10 files are enough, and page 2 gives 0
// as it needs 20. Page 3, the last, needs only some file to be loaded, and page 4 gives 0.
int CDataBase::bExistTimestampWithMachine(const std::u16string& machineGUID, uint64_t timeStamp,
                                          uint32_t page, uint32_t pageSize)
{
    Guard catalogue(m_catalogueLock);
    Guard scan(m_scanLock);
    CMachineDBTable* machine = m_catalogue.FindMachine(machineGUID);
    CTimestampDBTable* point = machine ? machine->FindTimeStamp(timeStamp) : nullptr;
    if (point == nullptr || pageSize == 0)
        return 0;
    const uint64_t total = point->GetTimeStampInfo().m_dwFileNumber;
    // Rounds up, so 25 files at 10 to a page make 3 pages. The 64-bit total keeps the sum from
    // overflowing for any 32-bit count and page size.
    const uint64_t pages = (total + pageSize - 1) / pageSize;
    const uint64_t loaded = point->GetFileCount();
    if (loaded == 0)
        return 0;
    if (page < pages)
        return uint64_t{page} * pageSize <= loaded ? 1 : 0;
    return page == pages ? 1 : 0;
}

// Takes the page that starts at 0 with the largest possible count, so the whole list comes through
// the same path as a single page.
void CDataBase::GetAllBackupFilesforTimeStamp(const std::u16string& machineGUID, uint64_t timeStamp,
                                              std::vector<CDBFileInfo>& out)
{
    GetBackupFilesPageforTimeStamp(machineGUID, timeStamp, 0, UINT64_MAX, out);
}

void CDataBase::GetBackupFilesPageforTimeStamp(const std::u16string& machineGUID,
                                               uint64_t timeStamp, uint64_t first, uint64_t count,
                                               std::vector<CDBFileInfo>& out)
{
    Guard catalogue(m_catalogueLock);
    // Cleared before the lookup, so an unknown machine or restore point gives an empty list and
    // not the caller's old contents.
    out.clear();
    CMachineDBTable* machine = m_catalogue.FindMachine(machineGUID);
    CTimestampDBTable* point = machine ? machine->FindTimeStamp(timeStamp) : nullptr;
    if (point != nullptr)
        point->CopyFiles(out, first, count);
}

// For an unknown machine the caller's list is left as it was passed in, so it should be empty
// beforehand.
void CDataBase::GetAllTimeStampsforOneMachine(const std::u16string& machineGUID,
                                              std::vector<CDBTimeStampInfo>& out)
{
    Guard catalogue(m_catalogueLock);
    if (CMachineDBTable* machine = m_catalogue.FindMachine(machineGUID))
        machine->GetAllTimeStampInfo(out);
}

// This is the number recorded for the restore point, which can differ from what GetLoadedFileCount
// returns while its files are only partly loaded. An unknown machine or point gives 0, the same as
// a point without files.
uint32_t CDataBase::GetTimeStampFileNumber(const std::u16string& machineGUID, uint64_t timeStamp)
{
    Guard catalogue(m_catalogueLock);
    CMachineDBTable* machine = m_catalogue.FindMachine(machineGUID);
    CTimestampDBTable* point = machine ? machine->FindTimeStamp(timeStamp) : nullptr;
    return point ? point->GetTimeStampInfo().m_dwFileNumber : 0;
}

// Counts the files actually held in the catalogue, whatever number the restore point's own record
// states.
uint32_t CDataBase::GetLoadedFileCount(const std::u16string& machineGUID, uint64_t timeStamp)
{
    Guard catalogue(m_catalogueLock);
    CMachineDBTable* machine = m_catalogue.FindMachine(machineGUID);
    CTimestampDBTable* point = machine ? machine->FindTimeStamp(timeStamp) : nullptr;
    return point ? static_cast<uint32_t>(point->GetFileCount()) : 0;
}
