/*
 * Carries out the calls of the control interface: each slot turns bus values into the service's
 * own types, asks the shared Global or a function in ControlLinks, and returns a tuple that starts
 * with a result code. Links may be unset, and a slot that depends on one checks it before calling.
 * Lists travel as serialized CPropertyBag bytes. Long work is requested by one call and fetched by
 * another, with S_FALSE meaning "ask again" while the matching request counter is not zero. Times
 * of restore points leave through ListedTime and come back through PointTime, so the two must stay
 * in step.
 */
#include "service/control_slots.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "catalogue/history_manager.h"
#include "catalogue/key_lists.h"
#include "catalogue/resume_files.h"
#include "foundation/pointer_list.h"
#include "foundation/property_bag.h"
#include "foundation/time_util.h"
#include "platform/config_utils.h"
#include "platform/hresult.h"
#include "platform/locations.h"
#include "platform/option_groups.h"
#include "platform/utf16.h"
#include "server/network_records.h"
#include "server/protocol_values.h"
#include "service/control_rules.h"
#include "service/global.h"
#include "service/restore_list_intake.h"

using velmo::platform::ToUtf16;
using velmo::platform::ToUtf8;

namespace {

// The catalogue keeps restore points by moment; the desktop program takes them as run-time
// values of the zone in force, as every other time of the service, and names them so again.
uint64_t ListedTime(uint64_t catalogueTime)
{
    // A value above INT64_MAX cannot be held by the signed type the conversion takes, so it is
    // listed unchanged. A conversion that falls below zero is listed as 0, because the cast back
    // to unsigned would make it a huge time.
    if (catalogueTime > static_cast<uint64_t>(INT64_MAX))
        return catalogueTime;
    const int64_t run = Util_UtcToRunTime(static_cast<int64_t>(catalogueTime));
    return run < 0 ? 0 : static_cast<uint64_t>(run);
}

Bytes SerializedBytes(CPropertyBag& list)
{
    if (!list.Serialize())
        throw std::bad_alloc();
    const uint8_t* blob = list.GetBlob();
    // No blob after a successful Serialize becomes an empty byte array, not an error.
    // GetAllMachineInfo turns that into S_FALSE; the other callers pass the empty bytes on.
    if (blob == nullptr)
        return {};
    return Bytes(blob, blob + list.GetTotalSize());
}

// Gets the history manager, creating it on first need. It throws when there is none, and the
// history slots do not go through FalseOnFailure, so that exception leaves the slot.
CHistoryManager& History()
{
    CHistoryManager* history = CHistoryManager::GetInstance();
    if (history == nullptr)
        history = CHistoryManager::CreateInstance();
    if (history == nullptr)
        throw std::runtime_error("no history");
    return *history;
}

// Option texts longer than the file keeps are refused.
bool OptionTextsFit(std::initializer_list<const std::u16string*> texts)
{
    for (const std::u16string* text : texts) {
        // The limit counts UTF-16 units, so the texts are checked after conversion and not by
        // their UTF-8 length: 255 units pass and 256 are refused.
        if (text->size() > kMaxOptionTextUnits)
            return false;
    }
    return true;
}

// The folder, machine and restore-point lists answer a failure on the way as S_FALSE.
template <typename Tuple, typename Body> Tuple FalseOnFailure(Body body)
{
    // Every exception from the body ends here, including the bad_alloc of SerializedBytes. The
    // rest of the tuple is value-initialized, so the caller receives zeros and empty bytes with
    // the S_FALSE. The first element must therefore be the result code.
    try {
        return body();
    } catch (...) {
        Tuple reply{};
        std::get<0>(reply) = S_FALSE;
        return reply;
    }
}

} // namespace

ControlSlots::ControlSlots(Global& global, const ControlLinks& links)
    : m_global(global), m_links(links)
{
}

std::tuple<int32_t, int32_t> ControlSlots::SignIn(const std::string& caller,
                                                  const std::string& email,
                                                  const std::string& password, int32_t timeoutMs)
{
    const int result =
        m_global.m_onlineSignInProxy.SignIn(caller, ToUtf16(email), ToUtf16(password), timeoutMs);
    // Only 1 counts as signed in. A result of 3 is handed to the caller as it is, and every other
    // failure is folded into 0, so the caller can tell just these two apart.
    if (result != 1)
        return {S_FALSE, result == 3 ? 3 : 0};
    // The machine list is asked for only after a successful sign-in. The link is optional here:
    // without it the sign-in still succeeds.
    if (m_links.queryMachineList)
        m_links.queryMachineList();
    return {S_OK, 1};
}

std::tuple<int32_t, uint32_t, SignInRecord, int32_t>
ControlSlots::GetSignInResult(const std::string& caller)
{
    SignInResultData data;
    // The result is looked up by the same caller string that SignIn passed on. Without a result
    // the reply has S_FALSE and an empty record.
    if (!m_global.m_onlineSignInProxy.Com_SignInResult(caller, &data))
        return {S_FALSE, 0u, SignInRecord{}, 0};
    // The fields are positional, so their order here is the order the desktop program reads. Texts
    // are converted to UTF-8 for the bus.
    SignInRecord record{data.actionResult,
                        data.signInCode,
                        data.resultNumber,
                        ToUtf8(data.userId),
                        ToUtf8(data.profile),
                        ToUtf8(data.errorDescription),
                        data.stateCode,
                        data.nextScheduledBackup,
                        data.serverVersion,
                        data.installedVersion,
                        data.checkForUpdate,
                        ToUtf8(data.downloadUrl),
                        data.successCount,
                        data.totalCount,
                        data.successSize,
                        data.totalSize,
                        data.diskSpaceFlag};
    // The flag is inverted on the way out: 0 for a new machine, 1 for one already known.
    const int32_t known = m_global.m_onlineLoginManager.IsNewMachine() ? 0 : 1;
    return {S_OK, 3u, record, known};
}

void ControlSlots::CallerGone(const std::string& caller)
{
    // The name must be the one given to SignIn and GetSignInResult, as the proxy is told of
    // callers by that string alone.
    m_global.m_onlineSignInProxy.ForgetCaller(caller);
}

std::tuple<int32_t, int64_t> ControlSlots::SetOptionsApply(int32_t reload)
{
    if (!m_links.applyScheduleOptions)
        return {E_FAIL, 0};
    return {S_OK, m_links.applyScheduleOptions(reload)};
}

std::tuple<int32_t> ControlSlots::AddNewFolder(const Bytes& folderList)
{
    return FalseOnFailure<std::tuple<int32_t>>([&]() -> std::tuple<int32_t> {
        CPropertyBag list;
        // Empty input skips the parser and goes on as an empty folder list, while bytes that do
        // not parse are refused before anything is changed.
        if (!folderList.empty() && !list.ParseBuffer(folderList.data(), folderList.size()))
            return {E_INVALIDARG};
        std::vector<CBackupFolderInfo> folders;
        Util_ParseFolderList(folders, list);
        // The manager takes the list first and the file is written from it afterwards. S_FALSE
        // therefore means the list was not taken, and E_FAIL that it was taken but the file was
        // not written.
        if (!m_global.m_folderManager.SetFolderList(folders))
            return {S_FALSE};
        if (!m_global.m_folderManager.WriteFolderDataToXmlFile(m_global.m_strClientDataPath +
                                                               "BackupFolderFile.xml"))
            return {E_FAIL};
        return {S_OK};
    });
}

std::tuple<int32_t, uint32_t, Bytes> ControlSlots::GetBackupFolderList()
{
    return FalseOnFailure<std::tuple<int32_t, uint32_t, Bytes>>([&]() -> std::tuple<int32_t, uint32_t, Bytes> {
        std::vector<CBackupFolderInfo> folders;
        // Works on a copy of the list, so building and serializing the reply does not use the
        // manager's own one.
        m_global.m_folderManager.CopyFolderList(folders);
        CPropertyBag list;
        Util_BuildFolderList(folders, list);
        return {S_OK, 1u, SerializedBytes(list)};
    });
}

std::tuple<int32_t, int32_t> ControlSlots::StartBackUp()
{
    if (!m_links.startBackup)
        return {E_FAIL, 0};
    // The link's outcome is not looked at: S_OK says that the backup was asked for, not that it
    // ran.
    m_links.startBackup();
    return {S_OK, 0};
}

std::tuple<int32_t> ControlSlots::QueryNewMachineInfo()
{
    if (!m_links.queryMachineList)
        return {E_FAIL};
    // Raised before the query goes out, so that a GetAllMachineInfo arriving in between answers
    // S_FALSE and does not present the old list as the new one.
    m_global.GetRequestCounters().machineList.Raise();
    m_links.queryMachineList();
    return {S_OK};
}

std::tuple<int32_t, uint32_t, Bytes> ControlSlots::GetAllMachineInfo()
{
    return FalseOnFailure<std::tuple<int32_t, uint32_t, Bytes>>([&]() -> std::tuple<int32_t, uint32_t, Bytes> {
        // While a request is outstanding the catalogue may still hold the earlier machines, so the
        // caller is told to ask again.
        if (m_global.GetRequestCounters().machineList.Get() != 0)
            return {S_FALSE, 0u, Bytes{}};
        std::vector<CMachineInfo> machines;
        {
            // The lock covers just the copy out of the catalogue; building and serializing the
            // reply happen after it is released.
            std::lock_guard lock(m_global.m_dataBase.GetCatalogueLock());
            m_global.m_dataBase.GetCatalogue().GetAllMachineInfo(machines);
        }
        CPropertyBag list;
        Util_BuildMachineList(machines, list);
        Bytes bytes = SerializedBytes(list);
        // Empty bytes are reported as "not ready" so that S_OK comes with a list that can be
        // parsed.
        if (bytes.empty())
            return {S_FALSE, 0u, Bytes{}};
        return {S_OK, 1u, std::move(bytes)};
    });
}

std::tuple<int32_t> ControlSlots::RequestTimestampList(const std::string& machineGuid)
{
    CRequestCounter& counter = m_global.GetRequestCounters().timestampList;
    // Raised before the reload is requested, for the same reason as the machine list counter. If
    // the reload answers 0 the count is taken back at once; otherwise GetAllTimestampInfo would go
    // on answering S_FALSE for a request that is not under way. The caller gets S_OK in both
    // cases.
    counter.Raise();
    if (m_global.m_dataBase.RequestReloadMachine(ToUtf16(machineGuid)) == 0)
        counter.Lower();
    return {S_OK};
}

std::tuple<int32_t, uint32_t, Bytes> ControlSlots::GetAllTimestampInfo(const std::string& machineGuid)
{
    return FalseOnFailure<std::tuple<int32_t, uint32_t, Bytes>>([&]() -> std::tuple<int32_t, uint32_t, Bytes> {
        // The counter is shared by all machines: an outstanding request for one holds back the
        // list of another.
        if (m_global.GetRequestCounters().timestampList.Get() != 0)
            return {S_FALSE, 0u, Bytes{}};
        std::vector<CDBTimeStampInfo> timestamps;
        m_global.m_dataBase.GetAllTimeStampsforOneMachine(ToUtf16(machineGuid), timestamps);
        // The restore point of a backup still running is not one to restore from yet. Its
        // run-time value prints the text the server keeps it under, as the point's moment does.
        if (m_links.backupRestorePointTime) {
            if (const std::optional<int64_t> running = m_links.backupRestorePointTime()) {
                const std::optional<std::u16string> runningText = Util_FormatTimeText(*running);
                // An unprintable running time skips the loop. The check matters because the text
                // of a point is optional too, and two missing texts would compare equal and remove
                // an unrelated point.
                for (auto it = timestamps.begin(); runningText && it != timestamps.end(); ++it) {
                    if (Util_FormatUtcTimeText(static_cast<int64_t>(it->m_ullTimeStamp)) ==
                        runningText) {
                        // erase invalidates the iterator, so the loop must stop here; at most one
                        // point is taken out.
                        timestamps.erase(it);
                        break;
                    }
                }
            }
        }
        // Converted only after the running point has been removed, because the comparison above
        // formats the catalogue's UTC moment and would not match a run-time value.
        for (CDBTimeStampInfo& point : timestamps)
            point.m_ullTimeStamp = ListedTime(point.m_ullTimeStamp);
        CPropertyBag list;
        Util_BuildTimestampList(timestamps, list);
        return {S_OK, 1u, SerializedBytes(list)};
    });
}

std::tuple<int32_t> ControlSlots::IsFolderListLoading()
{
    // S_FALSE stands for "still loading" and S_OK for "no request outstanding".
    return {m_global.GetRequestCounters().folderList.Get() != 0 ? S_FALSE : S_OK};
}

std::tuple<int32_t> ControlSlots::RequestFilesListForOneTimestamp(const std::string& machineGuid,
                                                                  int64_t time, int32_t page,
                                                                  int32_t pageSize)
{
    if (!m_links.queryFileList)
        return {E_FAIL};
    const std::u16string guid = ToUtf16(machineGuid);
    // The caller names the point by its listed time; the catalogue and the links need the moment
    // it is stored under.
    const uint64_t stamp = PointTime(guid, time);
    // Asked whether or not the files are on hand: the folder list is not kept on disk.
    if (m_links.queryFolderList)
        m_links.queryFolderList(guid, stamp);
    // A page already in the catalogue needs no new query to the server, so the request ends here
    // and the caller can fetch the page at once.
    if (m_global.m_dataBase.bExistTimestampWithMachine(guid, stamp, static_cast<uint32_t>(page),
                                                       static_cast<uint32_t>(pageSize)) != 0)
        return {S_OK};
    m_links.queryFileList(guid, stamp, page);
    return {S_OK};
}

std::tuple<int32_t, uint32_t, int32_t, Bytes>
ControlSlots::GetFilesListForOneTimestamp(const std::string& machineGuid, int64_t time,
                                          int32_t page, int32_t pageSize)
{
    const std::u16string guid = ToUtf16(machineGuid);
    const uint64_t stamp = PointTime(guid, time);
    // Read before the counts below. A listing that ends in between is then still seen as running,
    // so a page judged from older counts is answered "ask again" and not as failed.
    const bool listing = m_global.GetRequestCounters().fileList.Get() != 0;
    const uint32_t loaded = m_global.m_dataBase.GetLoadedFileCount(guid, stamp);
    const uint32_t total = m_global.m_dataBase.GetTimeStampFileNumber(guid, stamp);
    // The failure link is optional; without it a short listing is answered as not ready. With 100
    // of 250 loaded and no listing running, page 1 of 100 is Failed if the link reports a failure
    // and NotYet if it does not.
    const FilePageAnswer answer = FilePageAnswerFor(
        loaded, total, page, pageSize, listing,
        m_links.fileListFailed && m_links.fileListFailed(guid, stamp));
    // Comes before the answer code is looked at: while a listing runs, a page that cannot be
    // served yet is simply asked for again.
    if (listing && answer != FilePageAnswer::Serve)
        return {S_FALSE, 0u, 0, Bytes{}};
    // The server said the computer is gone: an empty answer tells the desktop program.
    if (m_global.m_dataBase.GetFileListAnswerCode() == RESULT_DELETE_COMPUTER)
        return {S_OK, 0u, 0, Bytes{}};
    switch (answer) {
    case FilePageAnswer::Serve:
        break;
    case FilePageAnswer::NotYet:
        return {S_FALSE, 0u, 0, Bytes{}};
    case FilePageAnswer::Failed:
        // Nothing is on its way: "not ready" would keep the desktop program asking for ever.
        return {E_FAIL, 0u, 0, Bytes{}};
    }

    // Only the page is copied: a list of many thousand files is asked for page by page.
    std::vector<CDBFileInfo> files;
    // Only Serve gets this far, which means page is not negative and pageSize is above zero, so
    // the casts keep their values. The product is taken in 64 bits, as in FilePageServable.
    m_global.m_dataBase.GetBackupFilesPageforTimeStamp(
        guid, stamp, static_cast<uint64_t>(page) * static_cast<uint64_t>(pageSize),
        static_cast<uint64_t>(pageSize), files);
    // A listing that ended short meanwhile took the files back: never a page with some missing.
    if (files.size() < FilePageRecords(loaded, page, pageSize))
        return {S_FALSE, 0u, 0, Bytes{}};
    CRestoreBackupData point;
    // The reply repeats the listed time the caller sent, not the catalogue moment in stamp, so the
    // desktop program finds the point under the value it asked for.
    point.m_ullTimeStamp = static_cast<uint64_t>(time);
    for (const CDBFileInfo& file : files) {
        // The item is filled before it is moved into the point; after AddFile it must no longer be
        // used here. A refused item gives up the whole page, since a page with a gap would look
        // complete.
        auto item = std::make_unique<CRestoreBackupFileItem>();
        item->m_strZipPassword = file.m_strZipPassword;
        // The reply reader gave the server's paths backslashes; the desktop program shows and
        // sends back local paths, which use "/".
        item->m_strFullPath = Util_BackslashToSlash(file.m_strFullPath);
        item->m_ullFileSize = file.m_ullFileSize;
        // The server's own text: the UTC wall clock, which the desktop program shows in its zone.
        item->m_strLastModifyTime =
            Util_FormatUtcTimeText(static_cast<int64_t>(file.m_ullLastModifyTime)).value_or(u"");
        item->m_ullTimeStamp = file.m_ullTimeStamp;
        item->m_strSignature = file.m_strSignature;
        item->m_strVersionValue = file.m_strVersionValue;
        item->m_ullAssetSize = file.m_ullAssetSize;
        item->m_dwFileID = file.m_dwFileID;
        if (!point.AddFile(std::move(item)))
            return {S_FALSE, 0u, 0, Bytes{}};
    }
    CPointerList points;
    if (!points.AddTail(&point))
        return {S_FALSE, 0u, 0, Bytes{}};
    CPropertyBag list;
    Util_BuildTimestampFileList(points, list);
    // The count is the number of files of the whole point, not of this page: page 2 of 100 in a
    // point of 250 files holds 50 records but reports 250.
    return {S_OK, 3u, static_cast<int32_t>(total), SerializedBytes(list)};
}

// Finds the catalogue moment behind a time that ListedTime produced. The file list calls depend on
// it to name the same point the desktop program chose.
uint64_t ControlSlots::PointTime(const std::u16string& machineGuid, int64_t listedTime)
{
    const uint64_t listed = static_cast<uint64_t>(listedTime);
    // Looked up rather than turned back: where the zone skips an hour, two moments an hour apart
    // list as one value, and turning it back gives only one of them.
    std::vector<CDBTimeStampInfo> points;
    m_global.m_dataBase.GetAllTimeStampsforOneMachine(machineGuid, points);
    for (const CDBTimeStampInfo& point : points) {
        // Each stored moment goes through the same conversion as when it was listed, so equal
        // values are certain to belong together. When two points list alike, the first in
        // catalogue order is taken.
        if (ListedTime(point.m_ullTimeStamp) == listed)
            return point.m_ullTimeStamp;
    }
    // For a time that matches no stored point, the plain conversion has to do. A moment before
    // zero becomes 0, as the unsigned cast would otherwise make it a far future one.
    const int64_t moment = Util_RunTimeToUtc(listedTime);
    return moment < 0 ? 0 : static_cast<uint64_t>(moment);
}

std::tuple<int32_t, int32_t> ControlSlots::QueryFileVersion(const std::string& machineGuid,
                                                            const std::string& path, int32_t a,
                                                            int32_t b)
{
    if (!m_links.queryFileVersion)
        return {E_FAIL, 0};
    // A missing machine or path is answered with -1 and no query is sent.
    if (machineGuid.empty() || path.empty())
        return {S_FALSE, -1};
    m_links.queryFileVersion(ToUtf16(machineGuid), ToUtf16(path), a, b);
    return {S_OK, 0};
}

std::tuple<int32_t, int32_t> ControlSlots::StartRestore(int listFd, const std::string& machineGuid,
                                                        const std::string& machineName,
                                                        uint32_t callerUid)
{
    // The list is checked while it is copied into the service's own folder; the restore
    // manager takes it over from there only when it accepts the batch.
    std::string temporary = m_global.m_strClientDataPath + kRestoreListFileName + ".XXXXXX";
    // mkostemp replaces the X's in place, so the string must be writable and holds the real file
    // name afterwards. The file lies in the client data folder so that it can be renamed over the
    // list there without crossing file systems, and O_CLOEXEC keeps the descriptor from programs
    // the service starts.
    const int copyFd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (copyFd < 0)
        return {E_FAIL, 0};
    // listFd belongs to the caller and is not closed here.
    const RestoreListCheck check = CopyRestoreList(listFd, copyFd);
    // On disk before the restore manager may rename it over the list a restore resumes from.
    const bool synced = check.hr != S_OK || ::fsync(copyFd) == 0;
    // close stands on the left of && so that it runs even when the sync failed; the other way
    // round the descriptor would leak. A failed close counts like a failed sync, as both can
    // report data that was not written.
    const bool closed = ::close(copyFd) == 0 && synced;
    if (check.hr != S_OK || !closed || !m_links.startRestore) {
        ::unlink(temporary.c_str());
        // The reason found by the check goes to the caller first. E_FAIL is left for a copy that
        // could not be synced or closed, or for a missing restore link.
        return {check.hr != S_OK ? check.hr : E_FAIL, 0};
    }
    int32_t refused = 0;
    // The manager gets the path of the checked copy and never the caller's descriptor, so later
    // changes to the caller's file have no effect on the batch. Its result and the refused value
    // are passed on unchanged.
    const int32_t hr = m_links.startRestore(temporary, ToUtf16(machineGuid), ToUtf16(machineName),
                                            callerUid, refused);
    ::unlink(temporary.c_str()); // gone already when the manager took it over
    return {hr, refused};
}

std::tuple<int32_t, std::string, int32_t> ControlSlots::StartDownloadUpdate(const std::string& version)
{
    if (!m_links.startUpdateDownload)
        return {E_FAIL, std::string(), 0};
    std::string path;
    const bool started = m_links.startUpdateDownload(ToUtf16(version), path);
    // A download that did not start is still S_OK; the last value tells, with 0 for started and 1
    // for not started.
    return {S_OK, path, started ? 0 : 1};
}

std::tuple<int32_t, int32_t> ControlSlots::AnswerPathTooLong(int32_t answer)
{
    if (!m_links.answerPathTooLong)
        return {E_FAIL, 0};
    return {S_OK, m_links.answerPathTooLong(answer)};
}

std::tuple<int32_t, int32_t, int32_t, int32_t> ControlSlots::GetAccountLevel()
{
    // Only the level carries information; the last two values are fixed at 0.
    return {S_OK, static_cast<int32_t>(m_global.GetAccountLevel()), 0, 0};
}

std::tuple<int32_t> ControlSlots::StopDownloadUpdate(int32_t request)
{
    if (!m_links.stopUpdateDownload)
        return {E_FAIL};
    // Only request 0 stops the download. Any other value is answered with S_FALSE and leaves it
    // running.
    if (request != 0)
        return {S_FALSE};
    m_links.stopUpdateDownload();
    return {S_OK};
}

std::tuple<int32_t, uint32_t, int32_t> ControlSlots::GetRestoreResultCode()
{
    if (!m_links.takeRestoreResultCode)
        return {E_FAIL, 0u, 0};
    int32_t code = 0;
    // The second value is 1 only together with S_OK, so a caller can tell a real code of 0 from no
    // code at all.
    const int32_t hr = m_links.takeRestoreResultCode(code);
    return {hr, hr == S_OK ? 1u : 0u, code};
}

std::tuple<int32_t> ControlSlots::StartRestoreCmd(int32_t command)
{
    if (!m_links.restoreCommand)
        return {E_FAIL};
    // A command the link turns down is S_FALSE, which keeps it apart from the E_FAIL of a missing
    // link.
    return {m_links.restoreCommand(command) ? S_OK : S_FALSE};
}

std::tuple<int32_t, Bytes, int32_t, int32_t, int32_t> ControlSlots::NotifyProgressCartInfo(int32_t type)
{
    CProgressBarData data;
    int32_t extra = 0;
    // Fills the data for the requested type from the progress links. A result other than S_OK is
    // passed on with empty bytes, and extra reaches the caller only on success, as the last value.
    const int32_t hr = FillProgressBarData(data, type, extra, m_links.progress);
    if (hr != S_OK)
        return {hr, Bytes{}, 0, 0, 0};
    CPropertyBag list;
    // WriteToList reports success as 1, so the comparison must not be changed into a test against
    // S_OK, which is 0.
    if (data.WriteToList(list) != 1)
        return {E_FAIL, Bytes{}, 0, 0, 0};
    return {S_OK, SerializedBytes(list), 0, 0, extra};
}

std::tuple<int32_t, Bytes, int32_t, int32_t, int32_t, int32_t> ControlSlots::GetQueryResult(int32_t kind)
{
    // Kinds other than 3 have nothing to fetch and get an empty S_OK reply, even when the version
    // link is not set.
    if (kind != 3)
        return {S_OK, Bytes{}, 0, 0, 0, 0};
    if (!m_links.popVersionResult)
        return {E_FAIL, Bytes{}, 0, 0, 0, 0};
    m_global.ConsolePrint("Notify bakcupset version query result! \n");
    ControlLinks::VersionResult result;
    // No waiting result is also S_OK with empty bytes, so a caller has to look at the bytes and
    // not at the code.
    if (!m_links.popVersionResult(result))
        return {S_OK, Bytes{}, 0, 0, 0, 0};
    // The last value is 1 when this was the final result on the stack and 0 when the caller should
    // come back for more.
    return {S_OK, std::move(result.list), result.a, result.b, result.c, result.stackEmpty ? 1 : 0};
}

std::tuple<int32_t, int32_t> ControlSlots::StopBackup(int32_t type)
{
    // A missing link and a stop that was turned down give the same E_FAIL.
    if (!m_links.stopBackup || !m_links.stopBackup(type))
        return {E_FAIL, 0};
    return {S_OK, 0};
}

std::tuple<int32_t, std::string, std::string, std::string, int32_t> ControlSlots::GetAccountSpace()
{
    return {S_OK, ToUtf8(m_global.GetUsedSpace()), ToUtf8(m_global.GetTotalSpace()),
            ToUtf8(Util_GetServerName()), 0};
}

std::tuple<int32_t, std::string, std::string, std::string> ControlSlots::GetVersionInfo()
{
    std::string version = ToUtf8(Util_GetDisplayVersion());
    std::string server = ToUtf8(Util_GetServerName());
    std::string web = ToUtf8(Util_GetServerWebName());
    return {S_OK, version, server, web};
}

std::tuple<int32_t> ControlSlots::SetCurrentStatus(uint32_t value)
{
    // This value is not in the table of RegistryValueAllowed, so a caller can set it through this
    // slot but not through WriteRegDword. The helper reports success as 1.
    return {Util_WriteRegDword(value, u"SOFTWARE\\Velmo\\Status", u"CurrentStatus") == 1 ? S_OK
                                                                                       : S_FALSE};
}

std::tuple<int32_t, int32_t, std::vector<SummaryRecord>> ControlSlots::ReadSummaryHisData()
{
    std::vector<CSummaryFileData> summaries;
    const int32_t read = History().ReadSummaryData(summaries);
    // A failed read is marked by a count of -1, unlike an empty history, which gives 0 with the
    // same S_FALSE.
    if (read < 0)
        return {S_FALSE, -1, {}};
    // The newest record belongs to a run still in progress.
    if (!summaries.empty() && m_links.runInProgress && m_links.runInProgress())
        summaries.pop_back();
    std::vector<SummaryRecord> records;
    records.reserve(summaries.size());
    for (const CSummaryFileData& summary : summaries) {
        records.emplace_back(summary.m_dwSummaryID, ToUtf8(summary.m_strTimeKey),
                             summary.m_dwKind, summary.m_dwElapsed, summary.m_ullSize,
                             summary.m_dwFileCount, summary.m_dwDetailCount,
                             summary.m_dwFirstDetail, summary.m_dwStatus);
    }
    // Counted after the running record was dropped: a history holding just that one record answers
    // S_FALSE with 0. The number is taken before the records are moved into the reply.
    const int32_t count = static_cast<int32_t>(records.size());
    return {count > 0 ? S_OK : S_FALSE, count, std::move(records)};
}

std::tuple<int32_t, uint32_t, int32_t, std::vector<DetailRecord>>
ControlSlots::QueryHistoryDetail(const std::string& runKey, int32_t backupFlag)
{
    // A run that never completed has no details; the query thread would never answer for it.
    if (!History().FindSummaryData(ToUtf16(runKey)))
        return {S_OK, 3u, 0, {}};
    int32_t count = 0;
    std::vector<CHistoryQueryRecord> found;
    // Success is 1 here as well. The count comes from the query itself and is sent beside the
    // records, not worked out from their number.
    if (History().QueryHistoryRecords(ToUtf16(runKey), static_cast<uint32_t>(backupFlag), count,
                                      found) != 1)
        return {S_FALSE, 0u, 0, {}};
    std::vector<DetailRecord> records;
    records.reserve(found.size());
    for (const CHistoryQueryRecord& record : found) {
        records.emplace_back(ToUtf8(record.m_strFolder), ToUtf8(record.m_strFileName),
                             record.m_ullFileSize, ToUtf8(record.m_strTime), record.m_dwKind,
                             record.m_dwResultCode);
    }
    return {S_OK, 3u, count, std::move(records)};
}

std::tuple<int32_t> ControlSlots::ClearHistory()
{
    // The outcome of clearing is not reported; the caller gets S_OK once the call returns.
    History().ClearAllHistory();
    return {S_OK};
}

std::tuple<int32_t, SchedulingRecord> ControlSlots::ReadOptionSchedulingData()
{
    // The leading :: on the read below is needed: inside this member the plain name finds the
    // member itself, which takes no arguments. The other option slots use it for the same reason.
    SchedulingOptionsData d;
    ::ReadOptionSchedulingData(velmo::platform::OptionsIniPath(), d);
    // The record is positional, and WriteOptionSchedulingData takes the fields back by index in
    // this same order. A field added or moved here must be moved there too, or values of the same
    // type change places without a compiler error.
    return {S_OK, SchedulingRecord{d.EnableSecheduled, ToUtf8(d.SecheduleTime), d.SecheduleFlag,
                                   ToUtf8(d.EveryDays), d.EveryWeekday, ToUtf8(d.EveryWeeks),
                                   d.DayOfWeek, d.MonthScheduleWay, ToUtf8(d.DayEveryMonth),
                                   ToUtf8(d.DayOfMonth), ToUtf8(d.WeekEveryMonths),
                                   d.WeekDayOfMonth, d.WeekOfMonth}};
}

std::tuple<int32_t, PerformanceRecord> ControlSlots::ReadOptionPerformanceData()
{
    PerformanceOptionsData d;
    ::ReadOptionPerformanceData(velmo::platform::OptionsIniPath(), d);
    // Same rule as for the scheduling record: the order must match the indexes in
    // WriteOptionPerformanceData.
    return {S_OK, PerformanceRecord{d.EnableBackupThrottling, d.EnableRestoreThrottling,
                                    d.BackupBandWidth, d.RestoreBandWidth, ToUtf8(d.StartTime),
                                    ToUtf8(d.EndTime), d.AlwaysThrottle}};
}

std::tuple<int32_t, AdvancedRecord> ControlSlots::ReadOptionAdvancedData()
{
    // The stored password is read into this local but replaced in the reply by an empty string,
    // which keeps the twelfth place of the record. WriteOptionAdvancedData reads that place as the
    // password and takes an empty one to mean "unchanged".
    AdvancedOptionsData d;
    ::ReadOptionAdvancedData(velmo::platform::OptionsIniPath(), d);
    // The proxy password is set through the bus, never read back: any member may call.
    return {S_OK, AdvancedRecord{d.ShowStatusBackupDone, d.BckupOpenFile, d.ShowProtectedSysFiles,
                                 d.SkipLockedFile, d.CheckForUpdate, d.RestoreInOneFolder,
                                 d.EnableProxy, d.ProxyLoginFlag, ToUtf8(d.ProxyAddress),
                                 ToUtf8(d.ProxyPort), ToUtf8(d.UserName), std::string()}};
}

std::tuple<int32_t> ControlSlots::WriteOptionSchedulingData(const SchedulingRecord& o)
{
    SchedulingOptionsData d;
    d.EnableSecheduled = std::get<0>(o);
    d.SecheduleTime = ToUtf16(std::get<1>(o));
    d.SecheduleFlag = std::get<2>(o);
    d.EveryDays = ToUtf16(std::get<3>(o));
    d.EveryWeekday = std::get<4>(o);
    d.EveryWeeks = ToUtf16(std::get<5>(o));
    d.DayOfWeek = std::get<6>(o);
    d.MonthScheduleWay = std::get<7>(o);
    d.DayEveryMonth = ToUtf16(std::get<8>(o));
    d.DayOfMonth = ToUtf16(std::get<9>(o));
    d.WeekEveryMonths = ToUtf16(std::get<10>(o));
    d.WeekDayOfMonth = std::get<11>(o);
    d.WeekOfMonth = std::get<12>(o);
    // The check runs on the converted texts and before the write, so one text that is too long
    // refuses the whole record and the options file stays as it was. The numbers are written as
    // they came.
    if (!OptionTextsFit({&d.SecheduleTime, &d.EveryDays, &d.EveryWeeks, &d.DayEveryMonth,
                         &d.DayOfMonth, &d.WeekEveryMonths}))
        return {E_INVALIDARG};
    return {::WriteOptionSchedulingData(velmo::platform::OptionsIniPath(), d) ? S_OK : S_FALSE};
}

std::tuple<int32_t> ControlSlots::WriteOptionPerformanceData(const PerformanceRecord& o)
{
    PerformanceOptionsData d;
    d.EnableBackupThrottling = std::get<0>(o);
    d.EnableRestoreThrottling = std::get<1>(o);
    d.BackupBandWidth = std::get<2>(o);
    d.RestoreBandWidth = std::get<3>(o);
    d.StartTime = ToUtf16(std::get<4>(o));
    d.EndTime = ToUtf16(std::get<5>(o));
    d.AlwaysThrottle = std::get<6>(o);
    if (!OptionTextsFit({&d.StartTime, &d.EndTime}))
        return {E_INVALIDARG};
    // The write reports failure as false, which becomes S_FALSE; E_INVALIDARG is kept for texts
    // that are too long.
    return {::WriteOptionPerformanceData(velmo::platform::OptionsIniPath(), d) ? S_OK : S_FALSE};
}

std::tuple<int32_t> ControlSlots::WriteOptionAdvancedData(const AdvancedRecord& o)
{
    AdvancedOptionsData d;
    d.ShowStatusBackupDone = std::get<0>(o);
    d.BckupOpenFile = std::get<1>(o);
    d.ShowProtectedSysFiles = std::get<2>(o);
    d.SkipLockedFile = std::get<3>(o);
    d.CheckForUpdate = std::get<4>(o);
    d.RestoreInOneFolder = std::get<5>(o);
    d.EnableProxy = std::get<6>(o);
    d.ProxyLoginFlag = std::get<7>(o);
    d.ProxyAddress = ToUtf16(std::get<8>(o));
    d.ProxyPort = ToUtf16(std::get<9>(o));
    d.UserName = ToUtf16(std::get<10>(o));
    d.Password = ToUtf16(std::get<11>(o));
    // The password is held to the same limit as the other texts. This must come before the stored
    // one is looked up, since only what the caller sent is being checked.
    if (!OptionTextsFit({&d.ProxyAddress, &d.ProxyPort, &d.UserName, &d.Password}))
        return {E_INVALIDARG};
    const std::string path = velmo::platform::OptionsIniPath();
    // The desktop never sees the stored password: an empty one leaves it as it is, but only
    // for the same proxy and user. Otherwise a caller could point the proxy at his own
    // listener and have the stored password sent to it.
    if (d.Password.empty()) {
        // The stored address, port and user must all equal the new ones. If just the port changes
        // from 8080 to 3128, the password stays empty and is written that way, so the user has to
        // enter it again.
        AdvancedOptionsData stored;
        ::ReadOptionAdvancedData(path, stored);
        if (stored.ProxyAddress == d.ProxyAddress && stored.ProxyPort == d.ProxyPort &&
            stored.UserName == d.UserName)
            d.Password = stored.Password;
    }
    return {::WriteOptionAdvancedData(path, d) ? S_OK : S_FALSE};
}

std::tuple<int32_t, int32_t> ControlSlots::GetCurrentApaterInfo()
{
    // Inverted on the way out: 1 means not connected and 0 connected.
    return {S_OK, m_global.m_velmoResourceDetector.IsConnected() == 0 ? 1 : 0};
}

std::tuple<int32_t, std::string> ControlSlots::ReadRegString(const std::string& key,
                                                             const std::string& name)
{
    // The kind is part of the check, so a value listed as a number cannot be read as text. Refusal
    // comes before the registry is touched.
    if (!RegistryValueAllowed(key, name, RegistryValueKind::Text))
        return {E_ACCESSDENIED, std::string()};
    // The text helpers take the name before the key, while the number helpers further down take
    // the key first. Both are plain strings, so a swap would compile and address the wrong value.
    return {S_OK, ToUtf8(Util_ReadRegString(ToUtf16(name), ToUtf16(key)))};
}

std::tuple<int32_t> ControlSlots::WriteRegString(const std::string& key, const std::string& name,
                                                 const std::string& text)
{
    if (!RegistryValueAllowed(key, name, RegistryValueKind::Text))
        return {E_ACCESSDENIED};
    // The helper's result is not looked at: S_OK means that the write was allowed and attempted.
    Util_WriteRegString(ToUtf16(text), ToUtf16(name), ToUtf16(key));
    return {S_OK};
}

std::tuple<int32_t, uint32_t> ControlSlots::ReadRegDword(const std::string& key,
                                                         const std::string& name)
{
    if (!RegistryValueAllowed(key, name, RegistryValueKind::Number))
        return {E_ACCESSDENIED, 0u};
    // Key first, then name, the reverse of the text helpers.
    return {S_OK, Util_ReadRegDword(ToUtf16(key), ToUtf16(name))};
}

std::tuple<int32_t> ControlSlots::WriteRegDword(const std::string& key, const std::string& name,
                                                uint32_t value)
{
    if (!RegistryValueAllowed(key, name, RegistryValueKind::Number))
        return {E_ACCESSDENIED};
    // As with the text write, S_OK does not confirm that the value was stored.
    Util_WriteRegDword(value, ToUtf16(key), ToUtf16(name));
    return {S_OK};
}

std::tuple<int32_t> ControlSlots::TestInterface(const Bytes& data)
{
    // Outside console mode the data is ignored and the call still succeeds.
    if (!m_global.IsConsoleMode())
        return {S_OK};
    // The caller's bytes are printed escaped, never past their end.
    std::string shown;
    for (uint8_t byte : data) {
        // The backslash is escaped too, so that a printed \x0a can only come from a newline byte
        // and not from those four characters in the input. Control bytes and those from 0x7f up
        // cannot reach the console raw.
        if (byte >= 0x20 && byte < 0x7f && byte != '\\') {
            shown.push_back(static_cast<char>(byte));
        } else {
            // An escape takes two characters, two hex digits and the terminating zero, five bytes
            // in all, so it fits in eight.
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            shown += escaped;
        }
    }
    m_global.ConsolePrint("TestInterface Data   Size : " + std::to_string(data.size()) +
                          "   data: " + shown + " \n");
    return {S_OK};
}

std::tuple<int32_t, Bytes> ControlSlots::TestGetData()
{
    static constexpr char kText[] = "VelmoTest!";
    static_assert(sizeof kText == 11);
    // sizeof counts the terminating zero, so the reply is the ten characters plus one zero byte;
    // the assertion above holds this length fixed.
    return {S_OK, Bytes(kText, kText + sizeof kText)};
}

std::tuple<int32_t, int32_t> ControlSlots::GetScheduleState()
{
    if (!m_links.scheduleState)
        return {E_FAIL, 0};
    return {S_OK, m_links.scheduleState()};
}

bool ControlSlots::StatusCode(int32_t kind, int32_t& code)
{
    // Kind 2 selects the restore word and every other kind the backup word, the same split
    // StatusCodeFor makes; the two must agree or a word would be reported with the wrong offset. A
    // restore word of 4 gives code 13, a backup word of 4 stays 4.
    const auto& word = kind == 2 ? m_links.restoreStateWord : m_links.backupStateWord;
    // Without the link the result is false and code keeps its former value, so it must not be used
    // then.
    if (!word)
        return false;
    code = StatusCodeFor(kind, word());
    return true;
}

bool ControlSlots::NextScheduleTime(int64_t& time)
{
    // As with StatusCode, time is written only when the result is true.
    if (!m_links.nextScheduleTime)
        return false;
    time = m_links.nextScheduleTime();
    return true;
}
