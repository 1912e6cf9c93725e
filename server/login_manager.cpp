#include "server/login_manager.h"

#include <chrono>
#include <fstream>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <pugixml.hpp>
#include <sys/utsname.h>

#include "catalogue/database.h"
#include "catalogue/history_manager.h"
#include "catalogue/persist_manager.h"
#include "foundation/thread_lib.h"
#include "platform/config_utils.h"
#include "platform/event_log.h"
#include "platform/locations.h"
#include "platform/utf16.h"
#include "server/payload_transform.h"
#include "server/secure_http.h"
#include "server/server_probe.h"

using velmo::platform::ReadRegString;
using velmo::platform::RegistryStore;
using velmo::platform::ToUtf16;
using velmo::platform::ToUtf8;
using velmo::platform::WriteRegDword;
using velmo::platform::WriteRegString;

namespace
{

constexpr std::u16string_view kSignInKey = u"SOFTWARE\\Velmo\\SignIn";
constexpr std::u16string_view kSpaceKey = u"SOFTWARE\\Velmo\\Space";
constexpr std::u16string_view kLoginPath = u"/client/loginmanager.php";
constexpr char16_t kThreadName[] = u"OLMSecureNetworkThreadFunc";

// Action results of a sign-in reply that carry a session.
constexpr int32_t kActionSignedIn = 1;
constexpr int32_t kActionUpdateRequired = 5;

const char kHandOverRefused[] =
    "A sign-in while the server cannot be reached was not given the service's session: it did "
    "not bring the password the server last accepted for the account the service is signed in "
    "as.";

// Set while this thread runs a sign-in's result callback.
thread_local bool t_inResultCallback = false;

// The element's text read as an unsigned decimal number (digits up to the first other
// character; none give 0).
uint32_t ToUnsigned(std::string_view text)
{
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
        ++i;
    uint32_t number = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        number = number * 10 + static_cast<uint32_t>(text[i] - '0');
    return number;
}

} // namespace

SignInProtocolEnvironment::SignInProtocolEnvironment(
    COnlineLoginManager& manager, std::u16string defaultErrorDescription,
    std::function<std::u16string()> updatePackageUrl)
    : m_manager(manager), m_defaultErrorDescription(std::move(defaultErrorDescription)),
      m_updatePackageUrl(std::move(updatePackageUrl)),
      m_registry([this] { return m_manager.Settings().registryPath; },
                 [this](std::u16string_view name, std::u16string_view key) {
                     return ReadRegString(RegistryStore(m_manager.Settings().registryPath), name,
                                          key);
                 })
{
}

std::int32_t SignInProtocolEnvironment::CurrentSessionId()
{
    return m_manager.GetSessionID();
}

std::u16string SignInProtocolEnvironment::LocalMachineGuid()
{
    return m_registry.String(u"LocalMachineGUID", kSignInKey);
}

std::u16string SignInProtocolEnvironment::UpdatePackageUrl()
{
    return m_updatePackageUrl ? m_updatePackageUrl() : std::u16string();
}

std::u16string SignInProtocolEnvironment::ReadTotalSpace()
{
    return m_manager.GetTotalSpace();
}

void SignInProtocolEnvironment::StoreUsedSpace(const std::u16string& usedSpace)
{
    m_manager.StoreUsedSpace(usedSpace);
}

std::u16string SignInProtocolEnvironment::DefaultErrorDescription()
{
    return m_defaultErrorDescription;
}

int32_t SignInCodeOf(int32_t actionResult, int32_t replyErrorCode)
{
    switch (actionResult) {
    case 1:
        return OLM_CODE_SUCCESS;
    case 2:
        return 5;
    case 3:
        return 8;
    case 4:
        return 9;
    case 5:
        return OLM_CODE_UPDATE_REQUIRED;
    case 6:
        return OLM_ERROR_CODE_EXPIRED_MACHINE;
    case 9:
        return OLM_ERROR_CODE_NOGUID;
    case 12:
        return OLM_ERROR_CODE_INACTIVE_ACCOUNT;
    case 911:
        return 14;
    default:
        return replyErrorCode;
    }
}

LoginManagerSettings DefaultLoginManagerSettings()
{
    velmo::platform::ConfigCache& config = velmo::platform::ProcessConfig();
    LoginManagerSettings settings;
    settings.serverName = config.GetServerName();
    settings.computerName = config.GetComputerName();
    settings.charset = config.GetSystemCharset();
    settings.clientVersion = config.GetClientVersion();
    settings.installedVersion = config.GetDisplayVersion();
    settings.registryPath = velmo::platform::RegistryFile();
    settings.caFile = velmo::platform::CaFile();
    settings.volumeSerial = Util_GetVolumeSerial();
    settings.osVersion = Util_GetOSVersion();
    settings.loadProxySettings = [] { Util_ReadProxySettings(); };
    settings.proxySettings = [] { return CurrentProxySettings(); };
    settings.passwordVerifierPath =
        velmo::platform::JoinPath(velmo::platform::DataDir(), "password_verifier.dat");
    settings.serverReachable = [serverName = settings.serverName](uint32_t timeOutMs,
                                                                  CEvent* stop) {
        return ServerTakesConnection(serverName, timeOutMs, stop);
    };
    return settings;
}

// The outcome of one sign-in thread.
struct COnlineLoginManager::Outcome {
    int32_t actionResult = 0;
    int32_t code = OLM_CODE_NO_REPLY;
    bool stopped = false;
    LoginReplyOutputs reply;
};

std::u16string DefaultSignInErrorDescription()
{
    return u"https://" + velmo::platform::BuiltInSettings().defaultWebHost;
}

COnlineLoginManager::COnlineLoginManager()
    : COnlineLoginManager(DefaultLoginManagerSettings(),
                          LoginManagerLinks{{}, nullptr, DefaultSignInErrorDescription(), {}})
{
}

COnlineLoginManager::COnlineLoginManager(LoginManagerSettings settings, LoginManagerLinks links)
    : m_settings(std::move(settings)), m_links(std::move(links)),
      m_verifier(m_settings.passwordVerifierPath)
{
}

COnlineLoginManager::~COnlineLoginManager()
{
    Util_StopLoginThread();
    // A thread its stopper gave up on still comes back here; it must not find us gone.
    std::unique_lock<CECMutex> lock(m_lock);
    m_idle.wait(lock, [this] { return m_threadsInside == 0; });
}

int COnlineLoginManager::Start()
{
    RegistryStore store(m_settings.registryPath);
    std::u16string total = ReadRegString(store, u"Totalspace", kSpaceKey);
    std::u16string used = ReadRegString(store, u"Usedspace", kSpaceKey);
    std::lock_guard<CECMutex> lock(m_lock);
    m_bRunning = 0;
    m_bSignedIn = 0;
    m_session = COLMSession();
    m_request.reset();
    m_thread = 0;
    m_totalSpace = std::move(total);
    m_usedSpace = std::move(used);
    return 1;
}

int COnlineLoginManager::ShutDown()
{
    Util_StopLoginThread();
    std::lock_guard<CECMutex> lock(m_lock);
    m_session = COLMSession();
    if (m_usedSpacePending) {
        m_usedSpacePending = false;
        WriteRegString(RegistryStore(m_settings.registryPath), m_usedSpace, u"Usedspace",
                       kSpaceKey);
    }
    return 1;
}

std::u16string COnlineLoginManager::ReadSignInValue(std::u16string_view name) const
{
    return ReadRegString(RegistryStore(m_settings.registryPath), name, kSignInKey);
}

void COnlineLoginManager::WriteIdentity(const std::u16string& machineGUID,
                                        const std::u16string& userName)
{
    RegistryStore store(m_settings.registryPath);
    WriteRegString(store, machineGUID, u"LocalMachineGUID", kSignInKey);
    WriteRegString(store, userName, u"UserName", kSignInKey);
}

bool COnlineLoginManager::HasStoredAccount() const
{
    return !ReadSignInValue(u"LocalMachineGUID").empty() && !ReadSignInValue(u"UserName").empty();
}

int COnlineLoginManager::AutoSignIn(int32_t* signInCode, int32_t attempts)
{
    int32_t ignored = OLM_CODE_NOT_READY;
    int32_t& code = signInCode != nullptr ? *signInCode : ignored;
    code = OLM_CODE_NOT_READY;
    const auto stopping = [this] {
        return m_links.serviceStop != nullptr && m_links.serviceStop->IsSet();
    };
    {
        std::lock_guard<CECMutex> lock(m_lock);
        if (m_bRunning || m_userSignInsAsked != 0 || stopping())
            return 3;
        if (m_bSignedIn)
            return 2;
    }
    if (m_settings.loadProxySettings)
        m_settings.loadProxySettings();
    const std::u16string guid = ReadSignInValue(u"LocalMachineGUID");
    const std::u16string user = ReadSignInValue(u"UserName");
    if (guid.empty() || user.empty())
        return 0;
    const std::shared_ptr<COLMRequest> own =
        Util_StartLogin(user, std::u16string(), guid, 1, 0, SignInResultCallback(),
                        kAutoSignInTimeOutMs, std::max(attempts, 1));
    if (!own)
        return IsSignedIn() ? 2 : 3; // another sign-in came first

    // Its own attempt only (a user's may follow it), in short slices so that a service stop
    // ends the wait at once.
    std::unique_lock<CECMutex> lock(m_lock);
    while (m_request == own && m_bRunning) {
        if (stopping())
            return 0;
        m_idle.wait_for(lock, std::chrono::milliseconds(100));
    }
    code = own->m_nEndCode;
    return code == OLM_CODE_SUCCESS && m_bSignedIn ? 1 : 0;
}

int COnlineLoginManager::UserSignIn(const std::u16string& userName, const std::u16string& password,
                                    int32_t timeOutMs, SignInResultCallback callback)
{
    // The user's sign-in goes first: an automatic one that waits for the server gives way, and
    // none starts until this one did.
    {
        std::lock_guard<CECMutex> lock(m_lock);
        ++m_userSignInsAsked;
    }
    struct Asked {
        COnlineLoginManager* manager;
        ~Asked()
        {
            std::lock_guard<CECMutex> lock(manager->m_lock);
            --manager->m_userSignInsAsked;
        }
    } asked{this};
    std::u16string guid = ReadSignInValue(u"LocalMachineGUID");
    bool automatic;
    {
        std::lock_guard<CECMutex> lock(m_lock);
        automatic = m_bRunning && m_request && m_request->m_nLoginLevel == 1;
    }
    if (automatic)
        Util_StopLoginThread();
    if (IsRunning())
        return 3;
    if (m_settings.loadProxySettings)
        m_settings.loadProxySettings();
    int32_t newGUID = 0;
    if (guid.empty() || userName.empty()) {
        guid = Util_CreateGuidString();
        newGUID = 1;
    }
    const bool started =
        IsSignedIn()
            ? StartReLogin(userName, password, guid, std::move(callback), timeOutMs)
            : StartLogin(userName, password, guid, 2, newGUID, std::move(callback), timeOutMs);
    return started ? 1 : 0;
}

std::shared_ptr<COLMRequest> COnlineLoginManager::Util_MakeRequest(
    const std::u16string& userName, const std::u16string& password,
    const std::u16string& machineGUID, int32_t loginLevel, int32_t newGUID,
    SignInResultCallback callback, int32_t timeOutMs, int32_t attempts) const
{
    auto request = std::make_shared<COLMRequest>();
    request->m_strMachineGUID = machineGUID;
    request->m_strCharset = m_settings.charset;
    request->m_strComputerName = m_settings.computerName;
    request->m_strUserName = userName;
    request->m_strPassword = password;
    request->m_callback = std::move(callback);
    request->m_strLoginURL = CSecureHTTP::Util_BuildURL(m_settings.serverName, kLoginPath);
    request->m_nTimeOut = timeOutMs;
    request->m_nAttempts = attempts;
    request->m_nInstalledVersion =
        static_cast<int32_t>(Util_VersionToNumber(m_settings.installedVersion));
    request->m_nLoginLevel = loginLevel;
    request->m_bNewGUID = newGUID;
    request->m_strVolumeSerial = m_settings.volumeSerial;
    request->m_strOSVersion = m_settings.osVersion;
    return request;
}

bool COnlineLoginManager::StartLogin(const std::u16string& userName, const std::u16string& password,
                                     const std::u16string& machineGUID, int32_t loginLevel,
                                     int32_t newGUID, SignInResultCallback callback,
                                     int32_t timeOutMs)
{
    return Util_StartLogin(userName, password, machineGUID, loginLevel, newGUID,
                           std::move(callback), timeOutMs) != nullptr;
}

std::shared_ptr<COLMRequest>
COnlineLoginManager::Util_StartLogin(const std::u16string& userName, const std::u16string& password,
                                     const std::u16string& machineGUID, int32_t loginLevel,
                                     int32_t newGUID, SignInResultCallback callback,
                                     int32_t timeOutMs, int32_t attempts)
{
    auto request = Util_MakeRequest(userName, password, machineGUID, loginLevel, newGUID,
                                    std::move(callback), timeOutMs, attempts);
    if (loginLevel == 2)
        request->m_nWholeMs = timeOutMs;
    std::lock_guard<CECMutex> lock(m_lock);
    if (m_bSignedIn || m_request || m_thread != 0)
        return nullptr;
    return Util_StartThread(request) ? request : nullptr;
}

bool COnlineLoginManager::StartReLogin(const std::u16string& userName,
                                       const std::u16string& password,
                                       const std::u16string& machineGUID,
                                       SignInResultCallback callback, int32_t timeOutMs)
{
    auto request =
        Util_MakeRequest(userName, password, machineGUID, 2, 0, std::move(callback), timeOutMs);
    request->m_nWholeMs = timeOutMs;
    std::lock_guard<CECMutex> lock(m_lock);
    if (!m_bSignedIn || m_request || m_thread != 0)
        return false;
    request->m_bCheckPassword = m_session.m_strUserName == userName && !password.empty();
    return Util_StartThread(std::move(request));
}

// Under the lock.
bool COnlineLoginManager::Util_StartThread(std::shared_ptr<COLMRequest> request)
{
    request->m_nStopCount = m_stopCount;
    std::shared_ptr<COLMRequest> stopTarget = request;
    const uint32_t id =
        ThreadLib::Create(&COnlineLoginManager::LoginThreadFunc, this, [stopTarget] {
            stopTarget->m_stop = true;
            stopTarget->m_wake.Set();
        });
    if (id == 0)
        return false;
    m_request = std::move(request);
    m_thread = id;
    m_bRunning = 1;
    ThreadLib::SetName(kThreadName, id);
    ThreadLib::Resume(id);
    return true;
}

unsigned COnlineLoginManager::LoginThreadFunc(void* argument)
{
    auto* manager = static_cast<COnlineLoginManager*>(argument);
    std::shared_ptr<COLMRequest> request;
    {
        // The request started together with this very thread; the starter holds the lock
        // until both are recorded.
        std::lock_guard<CECMutex> lock(manager->m_lock);
        if (manager->m_thread == ThreadLib::CurrentThreadId()) {
            request = manager->m_request;
            ++manager->m_threadsInside;
        }
    }
    if (!request)
        return 1;
    struct Leave { // also when Login throws
        COnlineLoginManager* manager;
        ~Leave()
        {
            std::lock_guard<CECMutex> lock(manager->m_lock);
            --manager->m_threadsInside;
            manager->m_idle.notify_all();
        }
    } leave{manager};
    manager->Login(request);
    return 1;
}

int COnlineLoginManager::Util_PostLogin(COLMRequest& request, CSecureHTTP& http,
                                        LoginReplyOutputs& reply, int32_t timeOutMs)
{
    LoginRequestValues values;
    values.clientVersion = m_settings.clientVersion;
    values.productVersion = request.m_nInstalledVersion;
    values.loginLevel = request.m_nLoginLevel;
    values.machineGuid = request.m_strMachineGUID;
    values.serialNumber = request.m_strVolumeSerial;
    values.osVersion = request.m_strOSVersion;
    values.machineEncoding = request.m_strCharset;
    values.computerName = request.m_strComputerName;
    values.emailAddress = request.m_strUserName;
    values.password = request.m_strPassword;
    values.sessionId = request.m_nSessionID;

    SignInProtocolEnvironment environment(*this, m_links.defaultErrorDescription);
    COnlineStorageAccessProtocol protocol(&environment);
    std::u16string text;
    if (!protocol.EncodePayload_OLM(text, PROTOCOL_ID_SIGNIN, values))
        return 0;
    std::u16string replyText;
    if (http.Post(request.m_strLoginURL, text, replyText, timeOutMs) != 0)
        return 0;
    if (!protocol.DecodePayload_OLM(replyText, PROTOCOL_ID_SIGNIN, reply))
        return 0;
    // A reply that opens a session (signed in, or refused for an old client: the update
    // download runs on its session) must bring a secret that keys the payload transform;
    // with any other every later exchange would fail. Such a reply is as unreadable as one
    // that does not decode, so the session in place stays.
    if ((reply.actionResult == kActionSignedIn || reply.actionResult == kActionUpdateRequired) &&
        !Util_IsPayloadKeySecret(reply.sessionSecret)) {
        reply = LoginReplyOutputs();
        return 0;
    }
    return 1;
}

void COnlineLoginManager::Login(const std::shared_ptr<COLMRequest>& request)
{
    CProxyInfo proxy = m_settings.proxySettings ? m_settings.proxySettings() : CProxyInfo();
    CSecureHTTP http(std::move(proxy), m_settings.caFile, &request->m_stop);

    // The session's own user with the kept password goes on with the session whatever the
    // server does: no need to wait long for the server.
    if (request->m_bCheckPassword && !request->m_stop) {
        request->m_bPasswordVerified =
            Util_IsKeptPassword(request->m_strUserName, request->m_strPassword);
        if (request->m_bPasswordVerified)
            request->m_nWholeMs =
                std::min(request->m_nWholeMs, static_cast<int32_t>(m_settings.ownSessionAnswerMs));
    }

    // A user's sign-in is bounded as a whole, so that the desktop program, which waits about
    // as long, hears its outcome, and so that the automatic sign-in, held back meanwhile, soon
    // looks for the server again.
    using Clock = std::chrono::steady_clock;
    const bool bounded = request->m_nWholeMs > 0;
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(request->m_nWholeMs);
    const auto left = [&]() -> int64_t {
        return std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
    };
    Outcome outcome;
    while (!request->m_stop) {
        int32_t timeOut = request->m_nTimeOut;
        if (bounded) {
            timeOut = static_cast<int32_t>(std::min<int64_t>(timeOut, left()));
            if (timeOut <= 0)
                break;
        }
        // A server that takes no connection gets no post: one that loses every packet would
        // hold each for its whole time-out.
        if (request->m_nLoginLevel == 2 && m_settings.serverReachable &&
            !m_settings.serverReachable(
                static_cast<uint32_t>(std::min<int64_t>(kServerLookMs, timeOut)),
                &request->m_wake))
            break;
        if (bounded) {
            timeOut = static_cast<int32_t>(std::min<int64_t>(timeOut, left()));
            if (timeOut <= 0)
                break;
        }
        LoginReplyOutputs reply;
        if (Util_PostLogin(*request, http, reply, timeOut)) {
            outcome.actionResult = reply.actionResult;
            outcome.code = SignInCodeOf(reply.actionResult, reply.errorCode);
            outcome.reply = std::move(reply);
            break;
        }
        if (--request->m_nAttempts <= 0 ||
            (bounded && left() <= static_cast<int64_t>(m_settings.retryPauseMs)))
            break;
        // Start the next attempt on a fresh connection, after a pause that a stop ends.
        http.Reset();
        request->m_wake.WaitFor(m_settings.retryPauseMs);
    }
    if (request->m_stop) {
        outcome = Outcome();
        outcome.code = OLM_CODE_STOPPED;
        outcome.stopped = true;
    }
    // The server took this password: its verifier is made now, outside every lock, unless the
    // kept one is of this very password.
    std::optional<PasswordVerifier> accepted;
    if (outcome.actionResult == kActionSignedIn && !outcome.stopped &&
        !request->m_bPasswordVerified)
        accepted = MakePasswordVerifier(request->m_strUserName, request->m_strPassword);
    request->m_nEndCode = outcome.code;
    SignIn(*request, outcome, accepted ? &*accepted : nullptr);
    const bool signedIn = outcome.actionResult == kActionSignedIn && !outcome.stopped;

    if (!request->m_callback) {
        Deliver(*request, nullptr, signedIn);
        return;
    }
    COLMResult result;
    result.m_nActionResult = outcome.actionResult;
    result.m_nSignInCode = outcome.code;
    result.m_nResultNumber = request->m_nResultNumber;
    result.m_nBandwidth = outcome.reply.bandwidth;
    result.m_strUserID = outcome.reply.userId;
    result.m_strProfile = outcome.reply.profile;
    result.m_strErrorDescription = outcome.reply.errorDescription;
    result.m_nServerVersion = outcome.reply.versionNumber;
    result.m_strDownloadURL = outcome.reply.downloadUrl;
    result.m_strUpdateURL = outcome.reply.updateUrl;
    result.m_nDownloadSize = outcome.reply.downloadSize;
    result.m_strMachineGUID = outcome.reply.machineGuid;
    if (outcome.code == OLM_CODE_NO_REPLY && request->m_nLoginLevel == 2)
        Util_HandOverSession(*request, result);
    Deliver(*request, &result, signedIn);
}

void COnlineLoginManager::Deliver(const COLMRequest& request, const COLMResult* result,
                                  bool signedIn)
{
    if (!signedIn && result == nullptr)
        return;
    {
        // The callback's owner may be gone once a stop returned.
        std::lock_guard<CECMutex> lock(m_lock);
        if (request.m_nStopCount != m_stopCount)
            return;
        ++m_callbacksRunning;
    }
    t_inResultCallback = true;
    try {
        if (signedIn && m_links.signedIn)
            m_links.signedIn();
        if (result != nullptr)
            request.m_callback(*result);
    } catch (...) {
        // A callback's failure must not end the sign-in thread through its top.
    }
    t_inResultCallback = false;
    std::lock_guard<CECMutex> lock(m_lock);
    --m_callbacksRunning;
    m_idle.notify_all();
}

bool COnlineLoginManager::Util_IsKeptPassword(const std::u16string& userName,
                                              const std::u16string& password)
{
    const std::optional<PasswordVerifier> kept = m_verifier.Load();
    return kept && PasswordMatches(*kept, userName, password);
}

void COnlineLoginManager::Util_HandOverSession(const COLMRequest& request, COLMResult& result)
{
    bool refused = false;
    {
        std::lock_guard<CECMutex> lock(m_lock);
        if (!m_bSignedIn)
            return; // no session to hand over
        // Whoever opened the session (the service itself, or a desktop), it goes only to its
        // own user with the password the server last accepted.
        if (request.m_bPasswordVerified && m_session.m_strUserName == request.m_strUserName) {
            result.m_strUserID = m_session.m_strUserID;
            result.m_strProfile = m_session.m_strProfile;
            m_handOverRefusalTold = false;
            return;
        }
        // A desktop that tries again and again is told of once.
        refused = !m_handOverRefusalTold;
        m_handOverRefusalTold = true;
    }
    if (refused)
        velmo::platform::ReportEvent(velmo::platform::kServiceName,
                                     velmo::platform::EventType::Warning, kHandOverRefused);
}

void COnlineLoginManager::SignIn(const COLMRequest& request, const Outcome& outcome,
                                 const PasswordVerifier* accepted)
{
    const LoginReplyOutputs& reply = outcome.reply;
    const bool success = outcome.actionResult == 1;
    {
        std::lock_guard<CECMutex> lock(m_lock);
        // A sign-in that its stopper gave up on no longer speaks for the manager.
        if (m_request.get() != &request)
            return;
    }
    // The local stores are emptied before the new session is stored, without holding the
    // manager's lock across their file work.
    if (success && reply.isNewMachine == 1 && m_links.resetLocalStores)
        m_links.resetLocalStores();
    // Only a password the server accepted replaces the kept verifier (another account's too).
    if (success && accepted != nullptr)
        m_verifier.Store(*accepted);

    std::lock_guard<CECMutex> lock(m_lock);
    if (m_request.get() != &request)
        return;
    if (success) {
        m_bNewMachine = reply.isNewMachine == 1 ? 1 : 0;
        const std::u16string storedGUID = ReadSignInValue(u"LocalMachineGUID");
        const std::u16string storedUser = ReadSignInValue(u"UserName");
        // The server registers the GUID it was sent; keep that one should the reply omit it.
        const std::u16string& guid =
            reply.machineGuid.empty() ? request.m_strMachineGUID : reply.machineGuid;
        if (request.m_bNewGUID) {
            if (storedGUID.empty() && storedUser.empty())
                WriteIdentity(guid, request.m_strUserName);
        } else if (guid != storedGUID || request.m_strUserName != storedUser) {
            WriteIdentity(guid, request.m_strUserName);
        }
        m_session.m_strUserID = reply.userId;
        m_session.m_strUserName = request.m_strUserName;
        m_handOverRefusalTold = false;
        m_session.m_nSessionID = reply.sessionId;
        m_session.m_strSessionSecret = reply.sessionSecret;
        m_session.m_strZipPassword = reply.zipPassword;
        m_session.m_nBandwidth = reply.bandwidth;
        m_session.m_strProfile = reply.profile;
        m_bSignedIn = 1;
        m_loggedIn = true;
        Util_WriteProfileInt(reply.profile, "total-space", u"Totalspace");
        Util_WriteProfileInt(reply.profile, "used-space", u"Usedspace");
        Util_WriteProfileInt(reply.profile, "level", u"");
    } else {
        if (outcome.code == OLM_CODE_UPDATE_REQUIRED && request.m_bNewGUID &&
            !reply.machineGuid.empty())
            WriteIdentity(reply.machineGuid, request.m_strUserName);
        if (request.m_nLoginLevel == 1) {
            // A failed automatic sign-in leaves the service signed out, session included.
            m_bSignedIn = 0;
            m_loggedIn = false;
            m_session = COLMSession();
        }
        // A sign-in refused for an old client still opens a session: the update download
        // runs on it. Any other failure keeps the session that was there.
        if (outcome.code == OLM_CODE_UPDATE_REQUIRED) {
            m_session.m_strUserID = reply.userId;
            m_session.m_nSessionID = reply.sessionId;
            m_session.m_strSessionSecret = reply.sessionSecret;
        }
    }
    m_bRunning = 0;
    if (!outcome.stopped) {
        m_request.reset();
        m_thread = 0;
    }
    m_idle.notify_all();
}

int COnlineLoginManager::Util_StopLoginThread()
{
    std::unique_lock<CECMutex> lock(m_lock);
    if (m_request && m_thread != 0) {
        const std::shared_ptr<COLMRequest> request = m_request;
        const uint32_t thread = m_thread;
        request->m_stop = true;
        request->m_wake.Set();
        lock.unlock();
        // Kill waits (bounded) for the thread; one that does not end in time is left detached
        // and finds its request no longer current.
        ThreadLib::Kill(thread, kStopWaitMs);
        lock.lock();
        if (m_request == request) {
            m_request.reset();
            m_thread = 0;
            m_bRunning = 0;
            m_idle.notify_all();
        }
    }
    // From here on the caller may free what a result callback uses (a sign-in that already
    // ended may still be calling back): one running is waited for, a later one is never made.
    ++m_stopCount;
    const int32_t own = t_inResultCallback ? 1 : 0; // a stop from inside a callback
    m_idle.wait(lock, [this, own] { return m_callbacksRunning <= own; });
    return 1;
}

std::u16string COnlineLoginManager::GetUserID()
{
    std::lock_guard<CECMutex> lock(m_lock);
    return m_session.m_strUserID;
}

std::u16string COnlineLoginManager::GetSessionSecret()
{
    std::lock_guard<CECMutex> lock(m_lock);
    return m_session.m_strSessionSecret;
}

std::u16string COnlineLoginManager::GetZipPassword()
{
    std::lock_guard<CECMutex> lock(m_lock);
    return m_session.m_strZipPassword;
}

int32_t COnlineLoginManager::GetSessionID()
{
    std::lock_guard<CECMutex> lock(m_lock);
    return m_session.m_nSessionID;
}

int32_t COnlineLoginManager::GetBandwidth()
{
    std::lock_guard<CECMutex> lock(m_lock);
    return m_session.m_nBandwidth;
}

std::u16string COnlineLoginManager::GetProfile()
{
    std::lock_guard<CECMutex> lock(m_lock);
    return m_session.m_strProfile;
}

bool COnlineLoginManager::IsSignedIn()
{
    std::lock_guard<CECMutex> lock(m_lock);
    return m_bSignedIn != 0;
}

bool COnlineLoginManager::IsRunning()
{
    std::lock_guard<CECMutex> lock(m_lock);
    return m_bRunning != 0;
}

bool COnlineLoginManager::IsNewMachine()
{
    std::lock_guard<CECMutex> lock(m_lock);
    return m_bNewMachine != 0;
}

int COnlineLoginManager::GetSpaceInfo(std::u16string& total, std::u16string& used)
{
    // Memory holds what the store holds (loaded at start, every change made here first), and
    // the used space even before the store takes it.
    std::lock_guard<CECMutex> lock(m_lock);
    total = m_totalSpace;
    used = m_usedSpace;
    return 1;
}

uint32_t COnlineLoginManager::GetAccountLevel()
{
    std::lock_guard<CECMutex> lock(m_lock);
    return m_accountLevel;
}

void COnlineLoginManager::SetAccountLevel(uint32_t level)
{
    std::lock_guard<CECMutex> lock(m_lock);
    m_accountLevel = level;
}

std::u16string COnlineLoginManager::GetTotalSpace()
{
    std::lock_guard<CECMutex> lock(m_lock);
    return m_totalSpace;
}

std::u16string COnlineLoginManager::GetUsedSpace()
{
    std::lock_guard<CECMutex> lock(m_lock);
    return m_usedSpace;
}

void COnlineLoginManager::StoreUsedSpace(const std::u16string& usedSpace)
{
    std::lock_guard<CECMutex> lock(m_lock);
    m_usedSpace = usedSpace;
    WriteRegString(RegistryStore(m_settings.registryPath), usedSpace, u"Usedspace", kSpaceKey);
}

int COnlineLoginManager::Util_WriteProfileInt(const std::u16string& profile,
                                              std::string_view element,
                                              std::u16string_view valueName)
{
    if (profile.empty())
        return 0;
    const std::string document = ToUtf8(profile);
    pugi::xml_document xml;
    if (!xml.load_buffer(document.data(), document.size()))
        return 0;
    const pugi::xml_node node = xml.document_element().child(std::string(element).c_str());
    if (!node)
        return 0;
    const std::string text = node.text().as_string();
    const uint32_t number = ToUnsigned(text);

    std::lock_guard<CECMutex> lock(m_lock);
    RegistryStore store(m_settings.registryPath);
    if (element == "level") {
        m_accountLevel = number;
        return 0;
    }
    if (element == "total-space") {
        // Every completed upload reports the figure, which hardly ever changes: the store,
        // which holds what this object holds since Start, is rewritten only for a new one.
        std::u16string total = ToUtf16(text);
        if (total == m_totalSpace)
            return 1;
        m_totalSpace = std::move(total);
        return WriteRegString(store, m_totalSpace, u"Totalspace", kSpaceKey);
    }
    if (element == "used-space") {
        m_usedSpace = ToUtf16(text);
        // The figure grows with every uploaded file, and a durable rewrite of the store for
        // each one paced the whole backup. This object answers from memory; the store takes
        // the figure at most every kUsedSpaceStoreInterval, and at shut-down.
        const auto now = std::chrono::steady_clock::now();
        if (now - m_usedSpaceStored < kUsedSpaceStoreInterval) {
            m_usedSpacePending = true;
            return 1;
        }
        m_usedSpaceStored = now;
        m_usedSpacePending = false;
        return WriteRegString(store, m_usedSpace, u"Usedspace", kSpaceKey);
    }
    return WriteRegDword(store, number, kSpaceKey, valueName);
}

void Util_ClearLocalStores(CDataBase& database, CHistoryManager& history, PersistManager& persist)
{
    database.ClearAllDBFiles();
    history.ClearAllHistory();
    persist.ClearAllPersistData();
}

std::u16string Util_GetVolumeSerial()
{
    return Util_GetVolumeSerial("/etc/machine-id");
}

std::u16string Util_GetVolumeSerial(const std::string& machineIdPath)
{
    std::ifstream file(machineIdPath);
    std::string line;
    if (!file || !std::getline(file, line))
        return {};
    unsigned char id[16] = {};
    size_t digits = 0;
    for (char c : line) {
        int value = -1;
        if (c >= '0' && c <= '9')
            value = c - '0';
        else if (c >= 'a' && c <= 'f')
            value = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            value = c - 'A' + 10;
        else if (c == ' ' || c == '\t' || c == '\r')
            continue;
        if (value < 0 || digits == 2 * sizeof(id))
            return {}; // not a machine id
        id[digits / 2] = static_cast<unsigned char>(id[digits / 2] << 4 | value);
        ++digits;
    }
    if (digits != 2 * sizeof(id))
        return {};
    // The machine id must not leave the computer as it is (machine-id(5)): the server gets an
    // id for this application alone, made as sd_id128_get_machine_app_specific makes it.
    static constexpr unsigned char kApplicationId[16] = {0xab, 0xb4, 0xf7, 0xa9, 0xf7, 0xac,
                                                         0x41, 0xb9, 0x84, 0x95, 0xb3, 0xf0,
                                                         0x77, 0xd6, 0x65, 0xe5};
    unsigned char digest[EVP_MAX_MD_SIZE] = {};
    unsigned int length = 0;
    if (HMAC(EVP_sha256(), id, sizeof(id), kApplicationId, sizeof(kApplicationId), digest,
             &length) == nullptr ||
        length < sizeof(id))
        return {};
    digest[6] = static_cast<unsigned char>((digest[6] & 0x0F) | 0x40);
    digest[8] = static_cast<unsigned char>((digest[8] & 0x3F) | 0x80);
    static constexpr char kHex[] = "0123456789abcdef";
    std::u16string serial;
    for (size_t i = 0; i < sizeof(id); ++i) {
        serial += static_cast<char16_t>(kHex[digest[i] >> 4]);
        serial += static_cast<char16_t>(kHex[digest[i] & 0x0F]);
    }
    return serial;
}

std::u16string Util_GetOSVersion()
{
    utsname name{};
    if (uname(&name) != 0)
        return u"0.0.0";
    return OSVersionOfRelease(name.release);
}

std::u16string OSVersionOfRelease(std::string_view release)
{
    uint32_t parts[3] = {0, 0, 0};
    size_t i = 0;
    for (int part = 0; part < 3; ++part) {
        while (i < release.size() && release[i] >= '0' && release[i] <= '9') {
            parts[part] = parts[part] * 10 + static_cast<uint32_t>(release[i] - '0');
            ++i;
        }
        if (i >= release.size() || release[i] != '.')
            break;
        ++i;
    }
    return ToUtf16(std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." +
                   std::to_string(parts[2]));
}
