#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/sync.h"
#include "platform/registry_read_cache.h"
#include "server/password_verifier.h"
#include "server/protocol_access.h"
#include "server/proxy_settings.h"

class CDataBase;
class CHistoryManager;
class CSecureHTTP;
class PersistManager;

// Sign-in codes: the outcome of one sign-in as the desktop program shows it. Codes not named
// here come from the reply (the decoder's error code).
inline constexpr int32_t OLM_CODE_SUCCESS = 0;
inline constexpr int32_t OLM_CODE_NOT_READY = 1; // a result record that holds no outcome yet
inline constexpr int32_t OLM_CODE_NO_REPLY = 3;  // no decodable reply after every attempt
inline constexpr int32_t OLM_CODE_STOPPED = 4;
inline constexpr int32_t OLM_CODE_UPDATE_REQUIRED = 10;
inline constexpr int32_t OLM_ERROR_CODE_EXPIRED_MACHINE = 12;
inline constexpr int32_t OLM_ERROR_CODE_INACTIVE_ACCOUNT = 13;
inline constexpr int32_t OLM_ERROR_CODE_NOGUID = 15;

// The sign-in code of a decoded reply: fixed codes for the known action results, else the
// reply's own error code.
int32_t SignInCodeOf(int32_t actionResult, int32_t replyErrorCode);

// The session of the current sign-in. Its values are secrets (the session secret keys every
// later body, the zip password every new package): never logged or shown.
class COLMSession
{
  public:
    virtual ~COLMSession() = default;

    std::u16string m_strUserID;
    std::u16string m_strUserName; // the e-mail address it was signed in with
    int32_t m_nSessionID = 0;
    std::u16string m_strSessionSecret;
    std::u16string m_strZipPassword;
    int32_t m_nBandwidth = 0; // bytes per second; 0: the throttle's default
    std::u16string m_strProfile;
};

// The outcome of one sign-in as handed to a result callback. It carries no secret: the zip
// password and the session secret stay in the session.
class COLMResult
{
  public:
    virtual ~COLMResult() = default;

    int32_t m_nActionResult = -1; // the reply's action result, 0 when there was no reply
    int32_t m_nSignInCode = OLM_CODE_NOT_READY;
    int32_t m_nResultNumber = 0;
    int32_t m_nBandwidth = 0x100000;
    std::u16string m_strUserID;
    std::u16string m_strProfile;
    std::u16string m_strErrorDescription;
    int32_t m_nServerVersion = 0; // the client version the server offers
    std::u16string m_strDownloadURL;
    std::u16string m_strUpdateURL;
    int32_t m_nDownloadSize = 0;
    std::u16string m_strMachineGUID;
};

// Called on the sign-in thread when a sign-in ends.
using SignInResultCallback = std::function<int(const COLMResult&)>;

// Where the manager signs in and what it tells the server about this computer.
struct LoginManagerSettings {
    std::u16string serverName; // the API server host, "host" or "host:port"
    std::u16string computerName;
    std::u16string charset;
    std::u16string clientVersion;
    std::u16string installedVersion; // dotted, "a.b.c"
    std::string registryPath;
    std::string caFile; // empty: the system's trusted CAs
    std::u16string volumeSerial;
    std::u16string osVersion;
    // Pause between two attempts of one sign-in, ended early by a stop.
    uint32_t retryPauseMs = 1000;
    // A cheap look whether the server (or the proxy) takes a connection within the time, ended
    // by the stop event; a user's sign-in makes one before each post and ends at once when the
    // server cannot be reached. Empty: no look.
    std::function<bool(uint32_t timeOutMs, CEvent* stop)> serverReachable;
    // The bound of a re-sign-in of the session's own user with the password the server last
    // accepted: it goes on with that session whatever the server does, so an outage is told as
    // soon as this.
    uint32_t ownSessionAnswerMs = 10000;
    // The file of the verifier of the password the server last accepted (only root reads it);
    // empty: kept in memory for the run only.
    std::string passwordVerifierPath;
    // Loads the proxy settings before a sign-in; the HTTPS client takes the loaded copy.
    std::function<void()> loadProxySettings;
    std::function<CProxyInfo()> proxySettings;
};

// The service's values: the server name, computer name, charset and versions of the process
// configuration, the registry store, VELMO_CA_FILE and the proxy of Options.ini.
LoginManagerSettings DefaultLoginManagerSettings();

// What the manager needs of the rest of the service.
struct LoginManagerLinks {
    // Empties the local stores of this computer: the database, the history and the resume
    // state. Called when the server reports the computer as new.
    std::function<void()> resetLocalStores;
    // The service's interruptible sleep; AutoSignIn stops waiting once it is set.
    CStopEvent* serviceStop = nullptr;
    // Description of a refused sign-in that brings none (the product's web address).
    std::u16string defaultErrorDescription;
    // Called on the sign-in thread after a sign-in succeeded, holding no lock: what waited for
    // a session (kept reports, the schedule) goes on at once. Never called once a stop of the
    // sign-in (Util_StopLoginThread) returned.
    std::function<void()> signedIn;
};

// The product's web address, given to a refused sign-in whose reply brings no description.
std::u16string DefaultSignInErrorDescription();

// One sign-in in progress. Shared by the manager and its thread, so whichever side lets go
// last frees it, exactly once.
struct COLMRequest {
    std::u16string m_strMachineGUID;
    std::u16string m_strCharset;
    std::u16string m_strComputerName;
    std::u16string m_strUserName;
    std::u16string m_strPassword;
    int32_t m_nSessionID = 0;
    SignInResultCallback m_callback;
    int32_t m_nResultNumber = 0;
    std::u16string m_strLoginURL;
    int32_t m_nTimeOut = 0; // milliseconds per attempt
    int32_t m_nAttempts = 10;
    // A user's sign-in ends within this, its looks and attempts included (0: attempts only).
    int32_t m_nWholeMs = 0;
    std::atomic<bool> m_stop{false};
    CEvent m_wake; // set with the stop flag: ends the pause between attempts
    int32_t m_nInstalledVersion = 0;
    int32_t m_nLoginLevel = 0; // 1 automatic at service start, 2 by the user and re-sign-in
    int32_t m_bNewGUID = 0;
    std::u16string m_strVolumeSerial;
    std::u16string m_strOSVersion;
    // The manager's stop count when this sign-in started (under the manager's lock): a stop
    // since then means nobody waits for its result callback any more.
    uint64_t m_nStopCount = 0;
    // The sign-in code it ended with, set before it leaves the running state.
    std::atomic<int32_t> m_nEndCode{OLM_CODE_STOPPED};
    // A re-sign-in of the session's own user: its password is checked against the kept
    // verifier before it posts (on its thread), and the outcome kept here.
    bool m_bCheckPassword = false;
    bool m_bPasswordVerified = false;
};

// Signs the service in to the login endpoint over HTTPS and keeps the session. One sign-in
// runs at a time, on the thread "OLMSecureNetworkThreadFunc".
//
// Lock order: the manager's lock is taken alone; it is never held across the post, a wait for
// the thread, or a result callback.
class COnlineLoginManager
{
  public:
    static constexpr int32_t kAttempts = 10;
    static constexpr int kStopWaitMs = 3000;
    static constexpr int32_t kAutoSignInTimeOutMs = 60000;
    static constexpr uint32_t kAutoSignInWaitSliceMs = 3000;
    // The bound of the look before a user's sign-in posts (a transfer's connect's).
    static constexpr uint32_t kServerLookMs = 5000;

    // The service's instance: DefaultLoginManagerSettings(), the built-in web address as the
    // default error description, no other links.
    COnlineLoginManager();
    COnlineLoginManager(LoginManagerSettings settings, LoginManagerLinks links);
    ~COnlineLoginManager();
    COnlineLoginManager(const COnlineLoginManager&) = delete;
    COnlineLoginManager& operator=(const COnlineLoginManager&) = delete;

    // Resets the sign-in state and loads the stored account space values. 1.
    int Start();
    // Stops a running sign-in and empties the session. 1.
    int ShutDown();

    // With the stored machine identity (at service start, and again while the server could
    // not be reached); waits until the sign-in ended, after at most attempts posts. 3 a sign-in
    // is running, the desktop's is about to start, or the service is stopping, 2 already signed
    // in, 0 no stored identity or not signed in, 1 signed in. signInCode, when given, gets the
    // sign-in code: OLM_CODE_NO_REPLY when the server could not be reached, OLM_CODE_STOPPED
    // when a stop ended it, a refusal's code; OLM_CODE_NOT_READY when no attempt was made.
    int AutoSignIn(int32_t* signInCode = nullptr, int32_t attempts = kAttempts);
    // Whether a machine identity and user name are stored, so that AutoSignIn can sign in.
    bool HasStoredAccount() const;
    // For the desktop program: starts a sign-in (or a re-sign-in when signed in) whose outcome
    // goes to callback; an automatic sign-in running meanwhile is stopped for it. 3 another
    // sign-in of the desktop is running, 1 started, 0 refused. The sign-in ends within
    // timeOutMs (a re-sign-in of the session's own user with the password the server last
    // accepted within ownSessionAnswerMs), and at once when the look finds the server away, so
    // that it never holds back the automatic sign-in's look for the server's return. A
    // re-sign-in that cannot reach the server (OLM_CODE_NO_REPLY) keeps the session; its
    // outcome carries the session's user ID and profile only for the session's own user with
    // that password (the kept verifier's, whoever opened the session): the service goes on for
    // that user. Anyone else is told nothing of the session (told once in the event log).
    int UserSignIn(const std::u16string& userName, const std::u16string& password,
                   int32_t timeOutMs, SignInResultCallback callback);

    bool StartLogin(const std::u16string& userName, const std::u16string& password,
                    const std::u16string& machineGUID, int32_t loginLevel, int32_t newGUID,
                    SignInResultCallback callback, int32_t timeOutMs);
    bool StartReLogin(const std::u16string& userName, const std::u16string& password,
                      const std::u16string& machineGUID, SignInResultCallback callback,
                      int32_t timeOutMs);
    // Asks a running sign-in to stop and waits (bounded) for its thread. Once it returns, the
    // sign-in's result callback is not running and will not be called any more; so call it
    // (and ShutDown) holding no lock that a result callback takes. 1.
    int Util_StopLoginThread();

    // Copies of the session, taken under the lock.
    std::u16string GetUserID();
    std::u16string GetSessionSecret();
    std::u16string GetZipPassword();
    int32_t GetSessionID();
    int32_t GetBandwidth();
    std::u16string GetProfile();

    bool IsSignedIn();
    bool IsRunning();
    bool IsNewMachine();
    // The service-wide signed-in flag that the schedule consults: set by a successful
    // sign-in, cleared by failed automatic ones.
    bool IsLoggedIn() const { return m_loggedIn.load(); }

    // "Totalspace" and "Usedspace" of the registry's "Space" key (empty when absent). 1.
    int GetSpaceInfo(std::u16string& total, std::u16string& used);
    // The account values in memory (the profile's level, default 1, and the space texts).
    uint32_t GetAccountLevel();
    void SetAccountLevel(uint32_t level);
    std::u16string GetTotalSpace();
    std::u16string GetUsedSpace();
    // Keeps the used space in memory and writes it as "Usedspace".
    void StoreUsedSpace(const std::u16string& usedSpace);

    // Stores one value of the profile: "level" as the account level, "total-space" and
    // "used-space" as texts in memory and the registry, any other element as a number under
    // valueName. 0 for an empty or unreadable profile or a missing element (and for "level"),
    // else the registry write's result.
    int Util_WriteProfileInt(const std::u16string& profile, std::string_view element,
                             std::u16string_view valueName);

    const LoginManagerSettings& Settings() const { return m_settings; }

  private:
    struct Outcome;

    static unsigned LoginThreadFunc(void* argument);
    void Login(const std::shared_ptr<COLMRequest>& request);
    int Util_PostLogin(COLMRequest& request, CSecureHTTP& http, LoginReplyOutputs& reply,
                       int32_t timeOutMs);
    void SignIn(const COLMRequest& request, const Outcome& outcome,
                const PasswordVerifier* accepted);
    bool Util_StartThread(std::shared_ptr<COLMRequest> request);
    // StartLogin's work: the sign-in started, or null when another is there.
    std::shared_ptr<COLMRequest> Util_StartLogin(const std::u16string& userName,
                                                 const std::u16string& password,
                                                 const std::u16string& machineGUID,
                                                 int32_t loginLevel, int32_t newGUID,
                                                 SignInResultCallback callback, int32_t timeOutMs,
                                                 int32_t attempts = kAttempts);
    // The sign-in's outcome to the signedIn link and the result callback, unless a stop came.
    void Deliver(const COLMRequest& request, const COLMResult* result, bool signedIn);
    std::shared_ptr<COLMRequest>
    Util_MakeRequest(const std::u16string& userName, const std::u16string& password,
                     const std::u16string& machineGUID, int32_t loginLevel, int32_t newGUID,
                     SignInResultCallback callback, int32_t timeOutMs,
                     int32_t attempts = kAttempts) const;
    std::u16string ReadSignInValue(std::u16string_view name) const;
    void WriteIdentity(const std::u16string& machineGUID, const std::u16string& userName);
    // Whether password is the one the server last accepted for userName (slow: never under
    // the lock).
    bool Util_IsKeptPassword(const std::u16string& userName, const std::u16string& password);
    // The outcome of a re-sign-in that did not reach the server: the session's user ID and
    // profile for its own user with the kept password, else nothing.
    void Util_HandOverSession(const COLMRequest& request, COLMResult& result);

    const LoginManagerSettings m_settings;
    const LoginManagerLinks m_links;
    PasswordVerifierFile m_verifier; // its own lock, taken alone

    CECMutex m_lock;                    // guards everything below
    std::condition_variable_any m_idle; // signalled when a sign-in ends
    int32_t m_bRunning = 0;
    int32_t m_bSignedIn = 0;
    COLMSession m_session;
    std::shared_ptr<COLMRequest> m_request;
    uint32_t m_thread = 0;
    int32_t m_bNewMachine = 0;
    uint32_t m_accountLevel = 1;
    std::u16string m_totalSpace;
    std::u16string m_usedSpace;
    static constexpr std::chrono::seconds kUsedSpaceStoreInterval{3};
    std::chrono::steady_clock::time_point m_usedSpaceStored; // its last write to the store
    bool m_usedSpacePending = false;                         // a newer figure waits for it

    int32_t m_threadsInside = 0;    // sign-in threads still using this object
    int32_t m_callbacksRunning = 0; // result callbacks running now
    int32_t m_userSignInsAsked = 0; // UserSignIn calls under way: no automatic one starts
    uint64_t m_stopCount = 0;       // stops asked so far
    // A refused hand-over was told; again only after a sign-in succeeded or a hand-over.
    bool m_handOverRefusalTold = false;

    std::atomic<bool> m_loggedIn{false};
};

// Empties this computer's local stores for a new machine: every file of the local database, all
// history and all resume state. The service passes this as LoginManagerLinks::resetLocalStores.
void Util_ClearLocalStores(CDataBase& database, CHistoryManager& history, PersistManager& persist);

// What the protocol's encoders and decoders ask of the service, answered from the sign-in: the
// session id, the stored machine GUID, the account's space values and the description of a
// refused sign-in. The update package's URL comes from the given source (the sign-in proxy).
class SignInProtocolEnvironment : public ProtocolEnvironment
{
  public:
    SignInProtocolEnvironment(COnlineLoginManager& manager, std::u16string defaultErrorDescription,
                              std::function<std::u16string()> updatePackageUrl = {});

    std::int32_t CurrentSessionId() override;
    std::u16string LocalMachineGuid() override;
    std::u16string UpdatePackageUrl() override;
    std::u16string ReadTotalSpace() override;
    void StoreUsedSpace(const std::u16string& usedSpace) override;
    std::u16string DefaultErrorDescription() override;

  private:
    COnlineLoginManager& m_manager;
    std::u16string m_defaultErrorDescription;
    std::function<std::u16string()> m_updatePackageUrl;
    // The machine id goes with every request: the store is parsed again only after a write.
    RegistryReadCache m_registry;
};

// This computer's volume serial stand-in: an id derived from /etc/machine-id for this
// application alone, 32 lower-case hexadecimal digits (empty when no machine id can be read).
// The machine id itself never leaves the computer.
std::u16string Util_GetVolumeSerial();
std::u16string Util_GetVolumeSerial(const std::string& machineIdPath);
// "major.minor.patch" of the running kernel.
std::u16string Util_GetOSVersion();
// The first three numbers of a kernel release text ("6.1.0-18-amd64" gives "6.1.0"); missing
// numbers count as 0.
std::u16string OSVersionOfRelease(std::string_view release);
