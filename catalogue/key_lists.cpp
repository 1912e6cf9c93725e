/*
 * Turns restore points, timestamps, versions, folders, machines and progress figures into flat
 * lists of named values in a CPropertyBag, and rebuilds folders, machines, timestamps and restore
 * points from such lists. Writers send each value through the Put helpers, which throw when the
 * bag refuses a key; the public functions let that exception pass, replace it, or turn it into a
 * result of 0. Readers fetch values with ReadU32, ReadU64 and ReadText, and take their loop limits
 * from one CountBudget per list. Writer and reader agree only through key names and numbering, so
 * a change to either must be made on both sides.
 */
#include "catalogue/key_lists.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string_view>

namespace
{

// Appends the index in decimal without padding, so "TIMESTAMP" with 12 gives "TIMESTAMP12". The
// digits are ASCII, which is why widening each char to char16_t keeps its value.
std::u16string Indexed(std::u16string_view name, size_t i)
{
    std::u16string key(name);
    for (char digit : std::to_string(i))
        key.push_back(static_cast<char16_t>(digit));
    return key;
}

// The "_" keeps index pairs apart: 1 and 12 give "1_12" while 11 and 2 give "11_2"; without it
// both would end in "112".
std::u16string Indexed(std::u16string_view name, size_t i, size_t j)
{
    return Indexed(Indexed(name, i) + u"_", j);
}

// The keys of one file ("<name><i>_<j>") built in one kept buffer: a page of a thousand files
// names seven thousand keys, each otherwise made from several short-lived strings.
class FileItemKeys
{
  public:
    // The suffix is fixed for the object's life, for example "2_3" for file 3 of entry 2, so a new
    // object is needed for each file.
    FileItemKeys(size_t i, size_t j) : m_suffix(Indexed(Indexed(u"", i) + u"_", j)) {}
    // The returned reference points at m_key, which the next call overwrites. Use each key before
    // asking for the next one, and never hold two keys from the same object.
    const std::u16string& operator()(std::u16string_view name)
    {
        m_key.assign(name);
        m_key.append(m_suffix);
        return m_key;
    }

  private:
    std::u16string m_suffix;
    std::u16string m_key;
};

// Counts travel as 32-bit values. A plain cast would wrap, so that 4294967297 entries would be
// announced as 1; this throws instead.
uint32_t CheckedCount(size_t n)
{
    if (n > std::numeric_limits<uint32_t>::max())
        throw std::length_error("too many entries for a 32-bit count");
    return static_cast<uint32_t>(n);
}

// A key that cannot be added would leave a list that contradicts its own counts.
void Fail(const std::u16string& key)
{
    std::string name(key.begin(), key.end()); // key names are ASCII
    throw std::runtime_error("cannot add the key " + name);
}

// Turns a refused key into an exception, so the writers need no check after each key and stop at
// the first failure.
void PutU32(CPropertyBag& list, const std::u16string& key, uint32_t value)
{
    if (!list.SetU32(key, value))
        Fail(key);
}

void PutU64(CPropertyBag& list, const std::u16string& key, uint64_t value)
{
    if (!list.SetU64(key, value))
        Fail(key);
}

void PutText(CPropertyBag& list, const std::u16string& key, std::u16string_view text)
{
    if (!list.SetText(key, text))
        Fail(key);
}

// The list node does not carry the type of its record, so the cast is unchecked: T must be the
// type the list was filled with. A null node is caught as well, which matters for loops that run
// on a count and would otherwise walk past the end of the chain.
template <typename T> const T& ItemOf(const CPointerListNode* node)
{
    if (node == nullptr || node->item == nullptr)
        throw std::invalid_argument("a list holds no record");
    return *static_cast<const T*>(node->item);
}

void WriteTimestampFiles(const CPointerList& restorePoints, CPropertyBag& list)
{
    list.Clear();
    const uint32_t n = CheckedCount(restorePoints.Count());
    PutU32(list, u"BUSCOUNT", n);
    // Numbers run down from the count while the walk goes forward: with three restore points the
    // head gets 3 and the tail gets 1. An empty list writes only BUSCOUNT, as 0.
    uint32_t i = n;
    for (const CPointerListNode* node = restorePoints.Head(); node != nullptr && i > 0;
         node = node->next, --i) {
        const auto& point = ItemOf<CRestoreBackupData>(node);
        PutU64(list, Indexed(u"BUSTIMESTAMP", i), point.m_ullTimeStamp);
        // Starts as the file count and then serves as the file number, so the tail gets the
        // highest number. The loop ends on this counter alone, and a chain shorter than its count
        // makes ItemOf throw.
        uint32_t j = CheckedCount(point.Files().Count());
        PutU32(list, Indexed(u"BUSFILECOUNT", i), j);
        // File j is the j-th of its list; they go out from the last to the first.
        for (const CPointerListNode* file = point.Files().Tail(); j > 0; file = file->prev, --j) {
            const auto& item = ItemOf<CRestoreBackupFileItem>(file);
            // One key builder serves all the values of this file, so the "i_j" part is put
            // together once.
            FileItemKeys key(i, j);
            PutText(list, key(u"FILEFULLPATH"), item.m_strFullPath);
            PutText(list, key(u"LASTMODIFYTIME"), item.m_strLastModifyTime);
            PutText(list, key(u"VERSIONVALUE"), item.m_strVersionValue);
            PutU64(list, key(u"FILESIZE"), item.m_ullFileSize);
            PutU64(list, key(u"ASSETSIZE"), item.m_ullAssetSize);
            PutText(list, key(u"FILESIGNATURE"), item.m_strSignature);
            PutText(list, key(u"ZIPPASSWORD"), item.m_strZipPassword);
        }
    }
}

void WriteTimestamps(const std::vector<CDBTimeStampInfo>& timestamps, CPropertyBag& list)
{
    list.Clear();
    // The machine list uses this same count key, so the two kinds of list differ only in the keys
    // of their entries and cannot share one bag.
    PutU32(list, u"VELMOFILEDCOUNT", CheckedCount(timestamps.size()));
    for (size_t i = 1; i <= timestamps.size(); ++i) {
        // Keys count from 1 and the vector from 0, hence the shift by one.
        const CDBTimeStampInfo& point = timestamps[i - 1];
        PutU32(list, Indexed(u"TIMESTAMPID", i), point.m_dwTimeStampID);
        PutU64(list, Indexed(u"TIMESTAMP", i), point.m_ullTimeStamp);
        PutU32(list, Indexed(u"TIMESTAMPSTATUS", i), point.m_dwStatus);
        PutU32(list, Indexed(u"VELMOTIMESTAMPFILENUMBER", i), point.m_dwFileNumber);
        PutU64(list, Indexed(u"VELMOTIMESTAMPFILESIZE", i), point.m_ullFileSize);
    }
}

void WriteVersions(const CPointerList& versions, CPropertyBag& list)
{
    list.Clear();
    uint32_t i = CheckedCount(versions.Count());
    PutU32(list, u"QUERYRESULTCOUNT", i);
    // Starts at the tail with the highest number, so the head ends up as 1. This is the reverse of
    // the restore points, where the head has the highest number.
    for (const CPointerListNode* node = versions.Tail(); i > 0; node = node->prev, --i) {
        const auto& version = ItemOf<CFileVersionQueryResult>(node);
        PutText(list, Indexed(u"BUSFILEPATH", i), version.m_strFilePath);
        PutText(list, Indexed(u"BUSVERSION", i), version.m_strVersionValue);
        PutText(list, Indexed(u"FILELASTWRIETTIME", i), version.m_strLastWriteTime);
        PutText(list, Indexed(u"BUSBACKUPTIME", i), version.m_strBackupTime);
        PutText(list, Indexed(u"FILESIGNATURE", i), version.m_strSignature);
        PutText(list, Indexed(u"ZIPPASSWORD", i), version.m_strZipPassword);
        // Sizes in this list are split into two 32-bit halves. A size of 5000000000 goes out as
        // low 705032704 and high 1, since 1 * 4294967296 + 705032704 gives it back.
        PutU32(list, Indexed(u"BUSFILESIZELOW", i), static_cast<uint32_t>(version.m_ullFileSize));
        PutU32(list, Indexed(u"BUSFILESIZEHIGH", i),
               static_cast<uint32_t>(version.m_ullFileSize >> 32));
        PutU32(list, Indexed(u"BUSFILEASSERTSIZELOW", i),
               static_cast<uint32_t>(version.m_ullAssetSize));
        PutU32(list, Indexed(u"BUSFILEASSERTSIZEHIGH", i),
               static_cast<uint32_t>(version.m_ullAssetSize >> 32));
    }
}

// Values as the desktop program sent them: a number is taken from the first bytes of its
// value, a text up to its first zero unit. Anything missing or too short reads as 0 or empty.
uint32_t ReadU32(const CPropertyBag& list, const std::u16string& key)
{
    uint32_t size = 0;
    const uint8_t* value = list.GetValue(key, size);
    // The size test comes before the load so that four bytes are really there. A longer value is
    // accepted and only its first four bytes count.
    return value != nullptr && size >= 4 ? LoadLE32(value) : 0;
}

uint64_t ReadU64(const CPropertyBag& list, const std::u16string& key)
{
    uint32_t size = 0;
    const uint8_t* value = list.GetValue(key, size);
    return value != nullptr && size >= 8 ? LoadLE64(value) : 0;
}

std::u16string ReadText(const CPropertyBag& list, const std::u16string& key)
{
    uint32_t size = 0;
    const uint8_t* value = list.GetValue(key, size);
    if (value == nullptr)
        return {};
    // A trailing odd byte is dropped because a UTF-16 unit needs two: a value of 7 bytes is read
    // as 6, giving 3 units.
    std::u16string text = LoadUtf16LE(value, size - size % 2);
    // Without a zero unit, find returns npos, the largest size_t, so min keeps the full length.
    // With units a, b, 0, c the length goes from 4 to 2.
    text.resize(std::min(text.size(), text.find(u'\0')));
    return text;
}

// Every item a count announces has at least one entry of its own, so all the counts of a list
// together never exceed its number of entries. Counts are cut to what is left of that budget:
// a forged count cannot make the reader allocate or loop beyond the list's own size.
class CountBudget
{
  public:
    // Keeps a reference to the list, so the list must outlive the budget. One budget has to serve
    // a whole parse, because the limit holds for the sum of the counts.
    explicit CountBudget(const CPropertyBag& list) : m_list(list), m_left(list.GetCount()) {}

    // Each call uses up budget, even for a key read before. With 10 entries, a first count of 4
    // leaves 6; a second count of 50 is then cut to 6, and later ones to 0. A missing count reads
    // as 0 and costs nothing.
    uint32_t Read(const std::u16string& key)
    {
        const size_t count = std::min<size_t>(ReadU32(m_list, key), m_left);
        m_left -= count;
        return static_cast<uint32_t>(count);
    }

  private:
    const CPropertyBag& m_list;
    size_t m_left;
};

// Reads of the service's lists, where a missing key means the list is not whole: each returns
// false then and leaves the value untouched.
template <typename T>
bool TryRead(const CPropertyBag& list, const std::u16string& key, T& value,
             T (*read)(const CPropertyBag&, const std::u16string&))
{
    uint32_t size = 0;
    if (list.GetValue(key, size) == nullptr)
        return false;
    // Only the key's absence counts as a failure. A value that is present but too short still
    // succeeds, and comes out as 0 or empty.
    value = read(list, key);
    return true;
}

// The && chain stops at the first missing key, leaving the fields before it filled and the rest at
// their defaults, so on false the caller must drop the item. Each TryRead finishes before the next
// key is built, as the shared buffer in FileItemKeys requires.
bool ReadFileItem(const CPropertyBag& list, size_t i, size_t j, CRestoreBackupFileItem& item)
{
    FileItemKeys key(i, j);
    return TryRead(list, key(u"FILEFULLPATH"), item.m_strFullPath, ReadText) &&
           TryRead(list, key(u"LASTMODIFYTIME"), item.m_strLastModifyTime, ReadText) &&
           TryRead(list, key(u"VERSIONVALUE"), item.m_strVersionValue, ReadText) &&
           TryRead(list, key(u"FILESIZE"), item.m_ullFileSize, ReadU64) &&
           TryRead(list, key(u"ASSETSIZE"), item.m_ullAssetSize, ReadU64) &&
           TryRead(list, key(u"FILESIGNATURE"), item.m_strSignature, ReadText) &&
           TryRead(list, key(u"ZIPPASSWORD"), item.m_strZipPassword, ReadText);
}

} // namespace

// The list stores plain pointers, so the items that AddFile handed over are freed here, cast back
// to the type they were stored as.
CRestoreBackupData::~CRestoreBackupData()
{
    while (!m_files.IsEmpty())
        delete static_cast<CRestoreBackupFileItem*>(m_files.RemoveHead());
}

bool CRestoreBackupData::AddFile(std::unique_ptr<CRestoreBackupFileItem> item)
{
    // The list gets the pointer while the unique_ptr still owns the item, so a failed append frees
    // it on return.
    if (!item || !m_files.AddTail(item.get()))
        return false;
    // Ownership is given up only after the append has succeeded. Releasing earlier would leak the
    // item on failure, and not releasing would leave the list with a dangling pointer.
    item.release();
    return true;
}

// The order of keys is set by the calls here and differs from the order of the fields in the
// class. New keys have to respect readers that stop at the first key they miss.
int CProgressBarData::WriteToList(CPropertyBag& list) const
{
    try {
        list.Clear();
        PutU32(list, u"CURRENTBACKUPSTATUS", m_dwBackupStatus);
        PutU32(list, u"CURRENTSCANNINGSTATUS", m_dwScanningStatus);
        PutU32(list, u"CURRENTRESTORESTATUS", m_dwRestoreStatus);
        PutU32(list, u"TOTALSCANNINGCOUNT", m_dwScanningCount);
        PutU64(list, u"TOTALSCANNINGSIZE", m_ullScanningSize);
        PutU32(list, u"TOTALSCANCOUNT", m_dwScannedFileCount);
        PutU32(list, u"FILECHANGECOUNT", m_dwChangedFileCount);
        PutU64(list, u"TOTALBANCKUPFILESIZE", m_ullBackupTotalSize);
        PutU64(list, u"TOTALBANKUPDONEFILESIZE", m_ullBackupDoneSize);
        PutText(list, u"CURBANKUPFILEPATH", m_strCurBackupFilePath);
        PutU64(list, u"CURBANKUPFILESIZE", m_ullCurBackupFileSize);
        PutU64(list, u"CURBACKUPDONEFILESIZE", m_ullCurBackupFileDoneSize);
        PutU32(list, u"TOTALBACKUPFILECOUNT", m_dwBackupFileCount);
        PutU32(list, u"TOTALBACKUPCOMPLETEFILECOUNT", m_dwBackupCompleteCount);
        PutU32(list, u"TOTALBACKUPSTOPPEDFILECOUNT", m_dwBackupStoppedCount);
        PutU32(list, u"TOTALBACKUPFAILEDFILECOUNT", m_dwBackupFailedCount);
        PutU64(list, u"TOTALRESTOREFILESIZE", m_ullRestoreTotalSize);
        PutU64(list, u"TOTALRESTOREDONEFILESIZE", m_ullRestoreDoneSize);
        PutU64(list, u"TOTALRESTORECOMPRESSFILESIZE", m_ullRestoreCompressedSize);
        PutText(list, u"CURRESTOREFILEPATH", m_strCurRestoreFilePath);
        PutU64(list, u"CURRESTOREFILESIZE", m_ullCurRestoreFileSize);
        PutU64(list, u"CURRESTOREFILEDONESIZE", m_ullCurRestoreFileDoneSize);
        PutU32(list, u"RESTORECOMPLETEFILECOUNT", m_dwRestoreCompleteCount);
        PutU32(list, u"RESTORESTOPFILECOUNT", m_dwRestoreStoppedCount);
        PutU32(list, u"RESTOREFAILEDFILECOUNT", m_dwRestoreFailedCount);
        PutU32(list, u"TOTALRESTOREFILECOUNT", m_dwRestoreFileCount);
        PutU32(list, u"DELETECOMPUTERFLAG", m_dwComputerDeletedFlag);
        PutU32(list, u"NOENOUGHSPACE", m_dwNoEnoughSpaceFlag);
        PutU32(list, u"NOPERMISSIONTOWRITE", m_dwNoPermissionToWriteFlag);
        PutU32(list, u"COMPUTEREXPIRED", m_dwComputerExpiredFlag);
        PutU64(list, u"CURRENTSPEED", m_ullCurrentSpeed);
        PutU64(list, u"REMAININGTIME", m_ullRemainingTime);
        PutU64(list, u"TOTALBACKUPDONEZIPFILESIZE", m_ullBackupDoneZipSize);
        PutU64(list, u"CURBACKUPZIPFILESIZE", m_ullCurBackupZipSize);
        PutU32(list, u"WAITINGFORSERVER", m_dwWaitingForServer);
        return 1;
    } catch (...) {
        // Everything thrown above ends here, including a failed allocation while a key is being
        // built, so the caller has to check the result.
        return 0;
    }
}

int Util_BuildTimestampFileList(const CPointerList& restorePoints, CPropertyBag& list)
{
    try {
        WriteTimestampFiles(restorePoints, list);
    } catch (...) {
        // Replaces whatever was thrown, so the key name that Fail put in its message does not
        // reach the caller. The list is not emptied again and may hold the keys added before the
        // failure.
        throw std::runtime_error("exceptione!");
    }
    return 1;
}

int Util_BuildTimestampList(const std::vector<CDBTimeStampInfo>& timestamps, CPropertyBag& list)
{
    try {
        WriteTimestamps(timestamps, list);
    } catch (...) {
        throw std::runtime_error("");
    }
    return 1;
}

int Util_BuildFileVersionList(const CPointerList& versions, CPropertyBag& list)
{
    try {
        WriteVersions(versions, list);
    } catch (...) {
        throw std::runtime_error("");
    }
    return 1;
}

// Has no catch of its own, so exceptions from the helpers reach the caller unchanged, with the key
// name still in the message when a key was refused.
void Util_BuildFolderList(const std::vector<CBackupFolderInfo>& folders, CPropertyBag& list)
{
    list.Clear();
    PutU32(list, u"VELMOFOLDERCOUNT", CheckedCount(folders.size()));
    for (size_t i = 1; i <= folders.size(); ++i) {
        const CBackupFolderInfo& folder = folders[i - 1];
        PutText(list, Indexed(u"VELMOFOLDERNAME", i), folder.m_strName);
        PutText(list, Indexed(u"VELMOFOLDERGUID", i), folder.m_strGUID);
        PutText(list, Indexed(u"VELMOFOLDERPATH", i), folder.m_strFolderPath);
        PutU32(list, Indexed(u"VELMOFOLDERCHECKFLAG", i), folder.m_dwCheckFlag);
        PutU32(list, Indexed(u"VELMOSUBFOLDERCOUNT", i), CheckedCount(folder.m_subfolders.size()));
        PutU32(list, Indexed(u"VELMOFOLDERFILEMONITORFLAG", i), folder.m_dwAutoMonitorFlag);
        PutU32(list, Indexed(u"VELMOFOLDERFILECOUNT", i), folder.m_dwFileCount);
        PutU64(list, Indexed(u"VELMOFOLDERFILESIZE", i), folder.m_ullFileSize);
        // Counts subfolders from 1 in the container's own order; the second subfolder of folder 3
        // is sent under "VELMOSUBFOLDERPATH3_2".
        size_t j = 1;
        for (const auto& [path, flag] : folder.m_subfolders) {
            PutText(list, Indexed(u"VELMOSUBFOLDERPATH", i, j), path);
            PutU32(list, Indexed(u"VELMOSUBFOLDERCHECKFLAG", i, j), flag);
            ++j;
        }
        PutU32(list, Indexed(u"VELMOFOLDERUNCHECKFILESCOUNT", i),
               CheckedCount(folder.m_unCheckFiles.size()));
        // Starts again at 1 because the unchecked files are numbered separately from the
        // subfolders.
        j = 1;
        for (const auto& path : folder.m_unCheckFiles)
            PutText(list, Indexed(u"VELMOFOLDERFILELIST", i, j++), path);
    }
}

void Util_BuildMachineList(const std::vector<CMachineInfo>& machines, CPropertyBag& list)
{
    // Must stay ahead of Clear. A bag that is used again therefore keeps its former content, and a
    // count of 0 is not written.
    if (machines.empty())
        return;
    list.Clear();
    PutU32(list, u"VELMOFILEDCOUNT", CheckedCount(machines.size()));
    for (size_t i = 1; i <= machines.size(); ++i) {
        PutText(list, Indexed(u"VELMOMACHINEGUID", i), machines[i - 1].m_strMachineGUID);
        PutText(list, Indexed(u"VELMOMACHINENAME", i), machines[i - 1].m_strMachineName);
    }
}

void Util_ParseFolderList(std::vector<CBackupFolderInfo>& folders, const CPropertyBag& list)
{
    folders.clear();
    CountBudget budget(list);
    const uint32_t n = budget.Read(u"VELMOFOLDERCOUNT");
    // Creates all announced folders up front, so a folder whose keys are missing still appears
    // with empty texts and zeros, unlike the other readers, which stop at a gap.
    folders.resize(n);
    for (uint32_t i = 1; i <= n; ++i) {
        CBackupFolderInfo& folder = folders[i - 1];
        folder.m_strName = ReadText(list, Indexed(u"VELMOFOLDERNAME", i));
        folder.m_strGUID = ReadText(list, Indexed(u"VELMOFOLDERGUID", i));
        folder.m_strFolderPath = ReadText(list, Indexed(u"VELMOFOLDERPATH", i));
        folder.m_dwCheckFlag = ReadU32(list, Indexed(u"VELMOFOLDERCHECKFLAG", i));
        folder.m_dwAutoMonitorFlag = ReadU32(list, Indexed(u"VELMOFOLDERFILEMONITORFLAG", i));
        folder.m_dwFileCount = ReadU32(list, Indexed(u"VELMOFOLDERFILECOUNT", i));
        folder.m_ullFileSize = ReadU64(list, Indexed(u"VELMOFOLDERFILESIZE", i));
        // Draws on the same budget as the folder count. A list from Util_BuildFolderList with one
        // folder, two subfolders and one unchecked file has 15 entries and uses only 1 + 2 + 1 =
        // 4, so an honest list is not cut.
        const uint32_t s = budget.Read(Indexed(u"VELMOSUBFOLDERCOUNT", i));
        for (uint32_t j = 1; j <= s; ++j)
            folder.InsertSubfolder(ReadText(list, Indexed(u"VELMOSUBFOLDERPATH", i, j)),
                                   ReadU32(list, Indexed(u"VELMOSUBFOLDERCHECKFLAG", i, j)));
        const uint32_t u = budget.Read(Indexed(u"VELMOFOLDERUNCHECKFILESCOUNT", i));
        for (uint32_t j = 1; j <= u; ++j)
            folder.InsertUnCheckFile(ReadText(list, Indexed(u"VELMOFOLDERFILELIST", i, j)));
    }
}

void Util_ParseMachineList(const CPropertyBag& list, std::vector<CMachineInfo>& machines)
{
    machines.clear();
    CountBudget budget(list);
    const uint32_t n = budget.Read(u"VELMOFILEDCOUNT");
    machines.reserve(n);
    for (uint32_t i = 1; i <= n; ++i) {
        // Filled as a local and appended only once both keys were found, so a half-read machine
        // does not reach the output.
        CMachineInfo machine;
        if (!TryRead(list, Indexed(u"VELMOMACHINEGUID", i), machine.m_strMachineGUID, ReadText) ||
            !TryRead(list, Indexed(u"VELMOMACHINENAME", i), machine.m_strMachineName, ReadText))
            return;
        machines.push_back(std::move(machine));
    }
}

void Util_ParseTimestampList(std::vector<CDBTimeStampInfo>& timestamps, const CPropertyBag& list)
{
    timestamps.clear();
    CountBudget budget(list);
    const uint32_t n = budget.Read(u"VELMOFILEDCOUNT");
    // The count has already been cut to the number of entries in the list, which also bounds this
    // allocation.
    timestamps.reserve(n);
    for (uint32_t i = 1; i <= n; ++i) {
        CDBTimeStampInfo point;
        if (!TryRead(list, Indexed(u"TIMESTAMPID", i), point.m_dwTimeStampID, ReadU32) ||
            !TryRead(list, Indexed(u"TIMESTAMP", i), point.m_ullTimeStamp, ReadU64) ||
            !TryRead(list, Indexed(u"TIMESTAMPSTATUS", i), point.m_dwStatus, ReadU32) ||
            !TryRead(list, Indexed(u"VELMOTIMESTAMPFILENUMBER", i), point.m_dwFileNumber,
                     ReadU32) ||
            !TryRead(list, Indexed(u"VELMOTIMESTAMPFILESIZE", i), point.m_ullFileSize, ReadU64))
            return;
        timestamps.push_back(point);
    }
}

void Util_ParseTimestampFileList(const CPropertyBag& list,
                                 std::vector<std::unique_ptr<CRestoreBackupData>>& restorePoints)
{
    restorePoints.clear();
    CountBudget budget(list);
    // Going down from the count restores the sender's order of restore points, because the writer
    // gave its head the highest number.
    for (uint32_t i = budget.Read(u"BUSCOUNT"); i >= 1; --i) {
        auto point = std::make_unique<CRestoreBackupData>();
        // Without a timestamp the point is dropped altogether, while a gap further on keeps it.
        if (!TryRead(list, Indexed(u"BUSTIMESTAMP", i), point->m_ullTimeStamp, ReadU64))
            return;
        uint32_t m = 0;
        // Tells a missing file count from a count of 0: the first ends the parse after this point,
        // the second is a complete point without files. The value read here is replaced by the
        // budgeted one on the next line.
        const bool hasFiles = TryRead(list, Indexed(u"BUSFILECOUNT", i), m, ReadU32);
        m = hasFiles ? budget.Read(Indexed(u"BUSFILECOUNT", i)) : 0;
        bool whole = hasFiles;
        // Files are appended from the highest number down, so they end up in the reverse of the
        // order the sender's list had.
        for (uint32_t j = m; j >= 1 && whole; --j) {
            auto item = std::make_unique<CRestoreBackupFileItem>();
            // The item is moved into the point only when all its keys were found; otherwise it is
            // freed at the end of this pass and the loop stops.
            whole = ReadFileItem(list, i, j, *item) && point->AddFile(std::move(item));
        }
        // A point cut short still carries the files read before the gap.
        restorePoints.push_back(std::move(point));
        // Checked after the push, so the incomplete point is the last one in the output.
        if (!whole)
            return;
    }
}
