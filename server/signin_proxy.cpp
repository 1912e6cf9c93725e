#include "server/signin_proxy.h"

#include <algorithm>

#include "catalogue/persist_manager.h"
#include "platform/config_utils.h"
#include "platform/ini_file.h"
#include "platform/locations.h"
#include "platform/utf16.h"

using velmo::platform::JoinPath;
using velmo::platform::ToUtf8;

namespace
{

constexpr uint32_t kStatusBackup = 1;
constexpr uint32_t kStatusRestore = 2;
constexpr size_t kMaxOptionText = 255;
constexpr size_t kMaxFileName = 255;

// The record's numbers travel as floats of their unsigned 32-bit value.
float AsFloat(int32_t value)
{
    return static_cast<float>(static_cast<uint32_t>(value));
}

} // namespace

SignInProxyLinks DefaultSignInProxyLinks()
{
    SignInProxyLinks links;
    links.resumeState = [] { return PersistManager::CreateInstance(); };
    links.restoreListPath = JoinPath(velmo::platform::DataDir(), "total_restore_persist.dat");
    links.optionsIniPath = JoinPath(velmo::platform::ProgramDir(), "Options.ini");
    links.updateFolder = velmo::platform::UpdateDir();
    links.installedVersion = velmo::platform::BuiltInSettings().displayVersion;
    return links;
}

namespace
{

// The done counters serve whichever run is active; the totals are the run's own.
template <typename Count, typename Size>
ResumeCounters CopyCounters(PersistManager& persist, Count CResumeValues::*totalCount,
                            Size CResumeValues::*totalSize)
{
    std::lock_guard<CECMutex> lock(persist.GetPersistLock());
    const CResumeValues& v = persist.Values();
    ResumeCounters counters;
    counters.successCount = v.SuccessCount;
    counters.totalCount = v.*totalCount;
    counters.successSize = v.SuccessSize + v.CurrentDoneFileSize;
    counters.totalSize = v.*totalSize;
    return counters;
}

// A run a manager holds answers with the figures its progress shows, which the desktop
// program's next progress reports go on from: its resume values add the bytes in flight when
// the last file was recorded, which may count that file twice. A manager with no figures of its
// own (a stored paused run that a sign-in marked) leaves the resume values to answer.
template <typename Operation>
ResumeCounters LiveOrStored(Operation* operation, ResumeCounters stored)
{
    if (operation == nullptr || operation->StateWord() == 0)
        return stored;
    const ResumeCounters live = operation->LiveFigures();
    return live.totalCount != 0 || live.totalSize != 0 ? live : stored;
}

} // namespace

ResumeCounters Util_GetBackupPersistCounters(PersistManager& persist)
{
    return CopyCounters(persist, &CResumeValues::BackupScanningCount,
                        &CResumeValues::BackupScanningSize);
}

ResumeCounters Util_GetRestorePersistCounters(PersistManager& persist)
{
    return CopyCounters(persist, &CResumeValues::RestoreTotalCount,
                        &CResumeValues::RestoreTotalSize);
}

std::string Util_BuildUpdateFilePath(const std::string& updateFolder, const std::u16string& url)
{
    const size_t slash = url.rfind(u'/');
    if (slash == std::u16string::npos)
        return {};
    const std::string name = ToUtf8(url.substr(slash + 1));
    // The name comes from the server: it must stay one plain file inside the folder.
    if (name.empty() || name == "." || name == ".." || name.size() > kMaxFileName ||
        name.find('\0') != std::string::npos || name.find('\\') != std::string::npos)
        return {};
    return JoinPath(updateFolder, name);
}

CVELMOOnlineSignInProxy::CVELMOOnlineSignInProxy(COnlineLoginManager& loginManager,
                                                 SignInProxyLinks links)
    : m_loginManager(loginManager), m_links(std::move(links))
{
}

CVELMOOnlineSignInProxy::~CVELMOOnlineSignInProxy()
{
    // A sign-in started here calls back into this object: it must not outlive it.
    m_loginManager.Util_StopLoginThread();
}

int CVELMOOnlineSignInProxy::Start(const std::u16string& userName, const std::u16string& password,
                                   int32_t timeOutMs, const std::string& caller, uint64_t ticket)
{
    SignInResultCallback callback = [this, caller, ticket](const COLMResult& result) {
        return SignInCallBack(caller, ticket, result);
    };
    if (m_links.startSignIn)
        return m_links.startSignIn(userName, password, timeOutMs, std::move(callback));
    return m_loginManager.UserSignIn(userName, password, timeOutMs, std::move(callback));
}

CVELMOOnlineSignInProxy::CallerSignIn& CVELMOOnlineSignInProxy::NewRecord(const std::string& caller)
{
    if (m_callers.find(caller) == m_callers.end() && m_callers.size() >= kMaxCallers) {
        // The oldest ended one, else the oldest running; waiting ones are few, so one is there.
        const auto older = [](const auto& a, const auto& b) {
            const bool aEnded = a.second.stage == CallerSignIn::Stage::Ended;
            const bool bEnded = b.second.stage == CallerSignIn::Stage::Ended;
            return aEnded != bEnded ? aEnded : a.second.ticket < b.second.ticket;
        };
        auto oldest = m_callers.end();
        for (auto it = m_callers.begin(); it != m_callers.end(); ++it) {
            if (it->second.stage != CallerSignIn::Stage::Waiting &&
                (oldest == m_callers.end() || older(*it, *oldest)))
                oldest = it;
        }
        if (oldest != m_callers.end())
            m_callers.erase(oldest);
    }
    CallerSignIn& record = m_callers[caller];
    record = CallerSignIn();
    record.ticket = ++m_lastTicket;
    return record;
}

size_t CVELMOOnlineSignInProxy::WaitingCount(const std::string& except) const
{
    return static_cast<size_t>(
        std::count_if(m_callers.begin(), m_callers.end(), [&except](const auto& c) {
            return c.second.stage == CallerSignIn::Stage::Waiting && c.first != except;
        }));
}

int CVELMOOnlineSignInProxy::SignIn(const std::string& caller, const std::u16string& userName,
                                    const std::u16string& password, int32_t timeOutMs)
{
    std::lock_guard<CECMutex> start(m_startLock);
    // Those already waiting go first.
    StartTurns();
    uint64_t ticket = 0;
    {
        std::lock_guard<CECMutex> lock(m_lock);
        // The caller's own sign-in waiting is replaced, not counted.
        const size_t waiting = WaitingCount(caller);
        if (waiting >= kMaxWaiting)
            return 3;
        CallerSignIn& record = NewRecord(caller);
        record.deadline = Clock::now() + std::chrono::milliseconds(std::max(timeOutMs, 0));
        if (waiting != 0) {
            record.userName = userName;
            record.password = password;
            return 1;
        }
        // Running before it starts: its outcome may come before the start returns.
        record.stage = CallerSignIn::Stage::Running;
        ticket = record.ticket;
    }
    const int started = Start(userName, password, timeOutMs, caller, ticket);
    std::lock_guard<CECMutex> lock(m_lock);
    const auto own = m_callers.find(caller);
    const bool current = own != m_callers.end() && own->second.ticket == ticket;
    if (started == 1)
        return 1;
    if (started == 3 && current) {
        // Another sign-in runs (one whose caller left or asked again): this one waits for it.
        own->second.stage = CallerSignIn::Stage::Waiting;
        own->second.userName = userName;
        own->second.password = password;
        return 1;
    }
    if (current)
        m_callers.erase(own);
    return started == 3 ? 3 : 0;
}

void CVELMOOnlineSignInProxy::StartTurns()
{
    for (;;) {
        std::string caller;
        uint64_t ticket = 0;
        std::u16string userName;
        std::u16string password;
        int32_t left = 0;
        {
            std::lock_guard<CECMutex> lock(m_lock);
            auto next = m_callers.end();
            for (auto it = m_callers.begin(); it != m_callers.end(); ++it) {
                if (it->second.stage == CallerSignIn::Stage::Waiting &&
                    (next == m_callers.end() || it->second.ticket < next->second.ticket))
                    next = it;
            }
            if (next == m_callers.end())
                return;
            CallerSignIn& record = next->second;
            const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(
                                       record.deadline - Clock::now())
                                       .count();
            if (remaining < kLeastTurnMs) {
                record.stage = CallerSignIn::Stage::Ended;
                record.result = COLMResult();
                record.result.m_nActionResult = 0;
                record.result.m_nSignInCode = OLM_CODE_BUSY;
                record.password.clear();
                continue;
            }
            record.stage = CallerSignIn::Stage::Running;
            caller = next->first;
            ticket = record.ticket;
            userName = record.userName;
            password = std::move(record.password);
            record.password.clear();
            left = static_cast<int32_t>(remaining);
        }
        const int started = Start(userName, password, left, caller, ticket);
        if (started == 1)
            return;
        // Not its turn yet (another runs, or the start was refused): it waits on, until its
        // time-out leaves too little.
        std::lock_guard<CECMutex> lock(m_lock);
        const auto own = m_callers.find(caller);
        if (own != m_callers.end() && own->second.ticket == ticket) {
            own->second.stage = CallerSignIn::Stage::Waiting;
            own->second.password = std::move(password);
        }
        return;
    }
}

void CVELMOOnlineSignInProxy::ForgetCaller(const std::string& caller)
{
    std::lock_guard<CECMutex> lock(m_lock);
    m_callers.erase(caller);
}

int CVELMOOnlineSignInProxy::SignInCallBack(const std::string& caller, uint64_t ticket,
                                            const COLMResult& result)
{
    {
        std::lock_guard<CECMutex> lock(m_lock);
        m_update.url = result.m_strUpdateURL;
        m_update.fileSize = result.m_nDownloadSize;
        if (!m_update.url.empty()) {
            std::string path = Util_BuildUpdateFilePath(m_links.updateFolder, m_update.url);
            if (!path.empty())
                m_update.filePath = std::move(path);
        }
    }
    if (m_links.schedule != nullptr)
        m_links.schedule->SetUpdateHold(result.m_nSignInCode == OLM_CODE_UPDATE_REQUIRED);
    {
        // Only into the record of the sign-in it belongs to, while that one is its caller's
        // latest: a replaced or forgotten one's outcome goes nowhere.
        std::lock_guard<CECMutex> lock(m_lock);
        const auto own = m_callers.find(caller);
        if (own != m_callers.end() && own->second.ticket == ticket &&
            own->second.stage == CallerSignIn::Stage::Running) {
            own->second.result = result;
            own->second.stage = CallerSignIn::Stage::Ended;
        }
    }
    if (result.m_nActionResult == 1)
        ResumeInterruptedRun();
    return 0;
}

bool CVELMOOnlineSignInProxy::Util_RunInMemory()
{
    const bool backup = m_links.backup != nullptr && m_links.backup->StateWord() != 0;
    const bool restore = m_links.restore != nullptr && m_links.restore->StateWord() != 0;
    return backup || restore;
}

void CVELMOOnlineSignInProxy::ResumeInterruptedRun()
{
    // The second of two sign-ins finds the run the first resumed or marked in memory.
    std::lock_guard<CECMutex> resume(m_resumeLock);
    PersistManager* persist = m_links.resumeState ? m_links.resumeState() : nullptr;
    if (persist == nullptr)
        return;
    uint32_t status = 0;
    uint32_t pause = 0;
    CBackupPersistHeader header;
    {
        // A run that starts after this check reads the stored values itself.
        std::lock_guard<CECMutex> lock(persist->GetPersistLock());
        // A run in memory is ahead of what it stored: nothing is read back, resumed or marked.
        if (Util_RunInMemory())
            return;
        persist->ReadStatusRegister();
        status = persist->Values().CurrentStatus;
        pause = persist->Values().Pause;
        if (status == kStatusBackup) {
            persist->ReadBackupRegister();
            persist->GetBackupRegister(header);
        } else if (status == kStatusRestore) {
            persist->ReadRestoreRegister();
        }
    }
    if (status == kStatusBackup && m_links.backup != nullptr) {
        if (pause != 0)
            m_links.backup->MarkPaused(header.BackupSchedule);
        else
            m_links.backup->Restart(header.BackupSchedule);
    } else if (status == kStatusRestore && m_links.restore != nullptr) {
        if (pause != 0)
            m_links.restore->MarkPaused();
        else
            m_links.restore->Restart(m_links.restoreListPath);
    }
}

bool CVELMOOnlineSignInProxy::Com_SignInResult(const std::string& caller, SignInResultData* data)
{
    // A poll is where a waiting sign-in's turn comes; one already being started is left to its
    // starter.
    if (m_startLock.try_lock()) {
        std::lock_guard<CECMutex> start(m_startLock, std::adopt_lock);
        StartTurns();
    }
    std::lock_guard<CECMutex> lock(m_lock);
    const auto own = m_callers.find(caller);
    if (own == m_callers.end() || own->second.stage != CallerSignIn::Stage::Ended ||
        data == nullptr)
        return false;
    const COLMResult& result = own->second.result;
    data->actionResult = AsFloat(result.m_nActionResult);
    data->signInCode = AsFloat(result.m_nSignInCode);
    data->resultNumber = AsFloat(result.m_nResultNumber);
    data->userId = result.m_strUserID;
    data->profile = result.m_strProfile;
    data->errorDescription = result.m_strErrorDescription;
    data->serverVersion = static_cast<uint32_t>(result.m_nServerVersion);
    data->downloadUrl = result.m_strDownloadURL;
    data->installedVersion = Util_VersionToNumber(m_links.installedVersion);

    std::u16string check = velmo::platform::ReadIniString(m_links.optionsIniPath, u"Advanced",
                                                          u"CheckForUpdate", u"FALSE");
    check.resize(std::min(check.size(), kMaxOptionText));
    data->checkForUpdate = check == u"FALSE" ? 0 : 1;

    data->stateCode = 0;
    ResumeCounters counters;
    if (PersistManager* persist = m_links.resumeState ? m_links.resumeState() : nullptr) {
        uint32_t status = 0;
        uint32_t pause = 0;
        {
            std::lock_guard<CECMutex> persistLock(persist->GetPersistLock());
            // The values of a run in memory are its own; only those of none are read back.
            if (!Util_RunInMemory())
                persist->ReadStatusRegister();
            status = persist->Values().CurrentStatus;
            pause = persist->Values().Pause;
        }
        if (status == kStatusBackup) {
            data->stateCode = pause == 1 ? 5 : 1;
            counters = LiveOrStored(m_links.backup, Util_GetBackupPersistCounters(*persist));
        } else if (status == kStatusRestore) {
            data->stateCode = pause == 1 ? 6 : 2;
            counters = LiveOrStored(m_links.restore, Util_GetRestorePersistCounters(*persist));
        }
    }
    data->successCount = counters.successCount;
    data->totalCount = counters.totalCount;
    data->successSize = counters.successSize;
    data->totalSize = counters.totalSize;

    if (data->stateCode == 1 && m_links.backup != nullptr && m_links.backup->FolderFileLost())
        data->stateCode = 3;
    if (data->stateCode == 0 && m_links.takeHistoryCorrupted && m_links.takeHistoryCorrupted())
        data->stateCode = 4;
    data->diskSpaceFlag = (m_links.backup != nullptr && m_links.backup->DiskLow()) ? 0 : 1;
    data->nextScheduledBackup =
        m_links.schedule != nullptr ? m_links.schedule->ReadNextScheduleDateTime() : 0;
    return true;
}

UpdateOffer CVELMOOnlineSignInProxy::GetUpdateOffer()
{
    std::lock_guard<CECMutex> lock(m_lock);
    return m_update;
}
