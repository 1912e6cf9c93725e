/*
 * Runs the sign-in manager against servers on the loopback interface and checks what a sign-in
 * leaves behind: the result handed to the callback, the session in memory, the registry file and
 * the password verifier. A sign-in runs on the manager's own thread, so a test starts one, waits
 * on a catcher for its outcome and only then looks at the state. Test servers stand in for a
 * working endpoint, one with chosen replies, one that drops or holds connections and one that
 * never accepts. Managers built in one test share the fixture's registry folder, which is how a
 * service restart is played. The last tests check plain value functions that need no server.
 */
#include "server/login_manager.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <sys/stat.h>

#include "catalogue/database.h"
#include "catalogue/history_manager.h"
#include "catalogue/persist_manager.h"
#include "platform/config_utils.h"
#include "platform/registry_store.h"
#include "platform/utf16.h"
#include "server/login_test_server.h"
#include "server/server_probe.h"
#include "tools/testserver/protocol_names.h"
#include "tools/testserver/reply_builder.h"

namespace
{

using signin_test::LoopbackServer;
using signin_test::SharedCas;
using signin_test::TempFolder;
using velmo::platform::ReadRegString;
using velmo::platform::RegistryStore;
using velmo::platform::ToUtf16;
using velmo::platform::ToUtf8;

constexpr std::u16string_view kSignInKey = u"SOFTWARE\\Velmo\\SignIn";
constexpr std::u16string_view kSpaceKey = u"SOFTWARE\\Velmo\\Space";
// The bound of one wait for a result. A sign-in that never calls back makes Wait return an empty
// optional after this, so the test fails at its has_value check rather than hanging the whole run.
constexpr auto kWait = std::chrono::seconds(60);

// Catches the result a sign-in hands to its callback.
class ResultCatcher
{
  public:
    // The returned callback keeps a pointer to this catcher and runs on the sign-in thread, so the
    // catcher must live until its result has arrived or a stop of the manager has returned.
    SignInResultCallback Callback()
    {
        return [this](const COLMResult& result) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_result = result;
            ++m_calls;
            // Notified with the lock still held: the waiter cannot get out of Wait, and perhaps
            // destroy the catcher, before notify_all has returned.
            m_done.notify_all();
            return 0;
        };
    }
    // The predicate lets a result that came before the call return at once. The result is copied
    // and not taken out, so later calls give the same one again without waiting; some tests use
    // that to compare a later outcome with the first.
    std::optional<COLMResult> Wait()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_done.wait_for(lock, kWait, [this] { return m_result.has_value(); });
        return m_result;
    }
    int Calls()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_done;
    std::optional<COLMResult> m_result;
    // Counted apart from the result, because a second callback would only overwrite m_result and
    // go unseen.
    int m_calls = 0;
};

// A loopback TCP listener that accepts connections and either drops them at once or holds them
// open without a word; counts what it accepted.
class RawListener
{
  public:
    // The port stays 0 in the zeroed address, so the kernel picks a free one and getsockname reads
    // it back. When any of the calls fails, no thread is started and Port() stays 0.
    explicit RawListener(bool hold) : m_hold(hold)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            ::listen(m_fd, 16) != 0 ||
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { Run(); });
    }
    // The thread uses both m_fd and m_held, so it is joined before either is closed. After a
    // failed set-up there is no thread to join, hence the joinable check.
    ~RawListener()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        for (int fd : m_held)
            ::close(fd);
        ::close(m_fd);
    }
    int Port() const { return m_port; }
    int Accepted() const { return m_accepted.load(); }

  private:
    void Run()
    {
        while (!m_stop) {
            pollfd p{m_fd, POLLIN, 0};
            // A bounded poll instead of a blocking accept: with no client coming, the loop still
            // sees m_stop within about 50 ms, which is what the destructor's join waits for.
            if (::poll(&p, 1, 50) <= 0)
                continue;
            const int client = ::accept(m_fd, nullptr, nullptr);
            if (client < 0)
                continue;
            // Counted before the connection is closed, so once a client notices the drop, the
            // count already includes it. Tests that compare Accepted() with the number of attempts
            // rely on this.
            ++m_accepted;
            if (m_hold)
                m_held.push_back(client);
            else
                ::close(client);
        }
    }

    const bool m_hold;
    int m_fd = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_accepted{0};
    std::vector<int> m_held; // only the listener thread touches it until the join
    std::thread m_thread;
};

// A loopback port whose connects are never answered, as a path that loses every packet: a
// listener whose accept queue (of one) is full, so the kernel drops every further SYN.
class BlackHoleListener
{
  public:
    BlackHoleListener()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        m_filler = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        // The order matters: getsockname puts the chosen port into address, which connect then
        // uses. The filler's connect succeeds although nothing here accepts, because the kernel
        // completes the handshake and queues the connection. It stays queued while the listener
        // lives, and that is what keeps the queue full.
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            ::listen(m_fd, 0) != 0 ||
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
            ::connect(m_filler, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
            return;
        // Set only once the filler is connected. A port of 0 therefore means the queue was not
        // filled and later connects might be answered.
        m_port = ntohs(address.sin_port);
    }
    ~BlackHoleListener()
    {
        ::close(m_filler);
        ::close(m_fd);
    }
    int Port() const { return m_port; }

  private:
    int m_fd = -1;
    int m_filler = -1;
    int m_port = 0;
};

// The shared ground of the manager tests: a temporary registry folder, settings pointing into it
// and counters fed by the manager's links. GoogleTest builds a new fixture for each test, so
// folder and counters start fresh. A manager made inside a test body is destroyed before the
// fixture members that its links write to.
class LoginManagerTest : public ::testing::Test
{
  protected:
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against
    // settings that name a missing certificate.
    void SetUp() override { ASSERT_TRUE(SharedCas().ok) << "the test CA could not be made"; }

    // The registry and the password verifier both lie in the fixture's folder, so a second manager
    // with these settings finds the identity and the accepted password of the first.
    // serverReachable stays empty: a sign-in makes no look before its posts unless a test sets
    // one.
    LoginManagerSettings Settings(const std::u16string& serverName)
    {
        LoginManagerSettings settings;
        settings.serverName = serverName;
        settings.computerName = u"\u7535\u8111-01"; // non-ASCII goes over the wire whole
        settings.charset = u"ANSI";
        settings.clientVersion = u"1.0.0";
        settings.installedVersion = u"1.0.0";
        settings.registryPath = registry.File("registry");
        settings.caFile = SharedCas().serverCa;
        settings.volumeSerial = u"0123abcd";
        settings.osVersion = u"6.1.0";
        // With ten attempts there are nine pauses. At the default of 1000 ms a sign-in that gets
        // no reply would spend 9 s pausing, at 5 ms it is about 45 ms, and some tests go through
        // several such sign-ins.
        settings.retryPauseMs = 5;
        settings.proxySettings = [] { return CProxyInfo(); };
        settings.passwordVerifierPath = registry.File("password_verifier.dat");
        return settings;
    }

    // Returns a started manager whose links report to the fixture's counters. serviceStop stays
    // null here; a test that needs it, or a different reset, builds its manager itself.
    std::unique_ptr<COnlineLoginManager> Manager(LoginManagerSettings settings)
    {
        LoginManagerLinks links;
        links.resetLocalStores = [this] {
            // The flag only ever goes from false to true, so one reset that met a signed-in
            // manager is remembered even if later ones did not. It can only be raised in a test
            // that has set current; elsewhere only the count tells something.
            ++resets;
            // The stores go before the new session is stored.
            signedInAtReset = signedInAtReset || (current && current->IsSignedIn());
        };
        links.signedIn = [this] { ++signedInTold; };
        auto manager = std::make_unique<COnlineLoginManager>(std::move(settings), links);
        manager->Start();
        return manager;
    }

    // Builds a new store on the registry file for each call, so a check sees what the manager
    // wrote to the file and not a value it merely holds in memory. A value that is absent reads as
    // empty.
    std::u16string Registry(std::u16string_view name, std::u16string_view key = kSignInKey)
    {
        return ReadRegString(RegistryStore(registry.File("registry")), name, key);
    }

    TempFolder registry{"signin-registry"};
    std::atomic<int> resets{0};
    std::atomic<bool> signedInAtReset{false};
    std::atomic<int> signedInTold{0};
    // Not owned. A test sets it after building a manager and before starting the sign-in, since
    // the reset link reads it on the sign-in thread, and must point it at the next manager when it
    // makes one.
    COnlineLoginManager* current = nullptr;
};

// Follows one machine through its first sign-in, a service restart and an outage. The three stages
// build on each other: the first stores the identity and the verifier, the second signs in with
// that identity alone, the third needs both the session and the verifier.
TEST_F(LoginManagerTest, UserSignInTakesTheServersSessionAndAutoSignInReusesTheIdentity)
{
    LoopbackServer server({signin_test::Account("ann@example.com", "right horse")});
    ASSERT_TRUE(server.Started()) << server.Error();

    auto manager = Manager(Settings(server.SharedHost()));
    current = manager.get();
    ResultCatcher catcher;
    // 1 only says that the sign-in was started. Whether the server accepted it is known from the
    // callback's result.
    ASSERT_EQ(manager->UserSignIn(u"ann@example.com", u"right horse", 30000, catcher.Callback()),
              1);
    const auto result = catcher.Wait();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->m_nActionResult, 1);
    EXPECT_EQ(result->m_nSignInCode, OLM_CODE_SUCCESS);
    EXPECT_TRUE(manager->IsSignedIn());
    EXPECT_TRUE(manager->IsLoggedIn());
    // Checked without any further wait, so the manager must have left the running state, and told
    // the signedIn link, before it called the result callback.
    EXPECT_FALSE(manager->IsRunning());
    EXPECT_EQ(signedInTold.load(), 1) << "what waits for a session was not told";

    // The session is the one the server opened for this machine and account.
    const std::u16string guid = Registry(u"LocalMachineGUID");
    // The usual text form of a GUID: 32 hexadecimal digits in groups of 8, 4, 4, 4 and 12, plus 4
    // hyphens.
    ASSERT_EQ(guid.size(), 36u);
    EXPECT_EQ(Registry(u"UserName"), u"ann@example.com");
    {
        // The server works on this store from its own threads, so the lock is held for as long as
        // the session and machine pointers found in it are used.
        testserver::BackupStore& store = server.Server().Store();
        std::lock_guard<std::mutex> lock(store.Mutex());
        const testserver::Session* session = store.FindSession(manager->GetSessionID());
        ASSERT_NE(session, nullptr);
        EXPECT_EQ(ToUtf16(session->secret), manager->GetSessionSecret());
        EXPECT_EQ(session->email, "ann@example.com");
        EXPECT_EQ(ToUtf16(session->machineGuid), guid);
        EXPECT_EQ(ToUtf16(store.UserIdOf("ann@example.com")), manager->GetUserID());
        const testserver::Machine* machine = store.FindMachine(ToUtf8(guid));
        ASSERT_NE(machine, nullptr);
        // The UTF-8 bytes of the computer name in Settings: U+7535 is E7 94 B5 and U+8111 is E8 84
        // 91. A name cut or converted to another charset on its way would differ here.
        EXPECT_EQ(machine->name, "\xE7\x94\xB5\xE8\x84\x91-01");
    }
    EXPECT_EQ(manager->GetZipPassword(), u"zip-secret-1");
    EXPECT_EQ(manager->GetBandwidth(), 250000);
    EXPECT_EQ(Registry(u"Totalspace", kSpaceKey), u"5000000");
    EXPECT_EQ(Registry(u"Usedspace", kSpaceKey), u"0");
    // The level starts at 1 in a new manager, so 2 shows that the profile of the reply was read.
    EXPECT_EQ(manager->GetAccountLevel(), 2u);

    // A new machine: its local stores were emptied once, before the session was stored.
    EXPECT_TRUE(manager->IsNewMachine());
    EXPECT_EQ(resets.load(), 1);
    EXPECT_FALSE(signedInAtReset.load());
    // Copied before ShutDown, which empties the session. It serves below to show that the restart
    // opened a session of its own.
    const std::u16string firstSecret = manager->GetSessionSecret();
    manager->ShutDown();
    EXPECT_TRUE(manager->GetSessionSecret().empty());

    // The next service start signs in with the stored identity; the machine is known now, so
    // nothing local is reset.
    auto restarted = Manager(Settings(server.Host()));
    // This manager shares only the files with the first one. The reset counter belongs to the
    // fixture and goes on from 1, so a wrong reset on the second sign-in would make it 2.
    current = restarted.get();
    EXPECT_EQ(restarted->AutoSignIn(), 1);
    EXPECT_TRUE(restarted->IsSignedIn());
    EXPECT_FALSE(restarted->IsNewMachine());
    EXPECT_EQ(resets.load(), 1);
    // Needed beside the comparison that follows: an empty secret would differ from the first one
    // too.
    EXPECT_FALSE(restarted->GetSessionSecret().empty());
    EXPECT_NE(restarted->GetSessionSecret(), firstSecret);
    EXPECT_EQ(Registry(u"LocalMachineGUID"), guid);
    EXPECT_EQ(restarted->AutoSignIn(), 2); // already signed in
    // The server away, the session the machine's identity opened goes only to its user with
    // the password the server accepted before the restart.
    server.StopServing();
    // This manager signed in by the stored identity and was never given the password, so it can
    // only judge these against the verifier file the first manager left. Each round must return 1,
    // which also shows that the failed sign-in before it is no longer running.
    const struct {
        const char16_t* password;
        bool told;
    } cases[] = {{u"remembered", false}, {u"", false}, {u"right horse", true}};
    for (const auto& c : cases) {
        ResultCatcher away;
        ASSERT_EQ(restarted->UserSignIn(u"ann@example.com", c.password, 30000, away.Callback()), 1);
        const auto outcome = away.Wait();
        ASSERT_TRUE(outcome.has_value());
        EXPECT_EQ(outcome->m_nSignInCode, OLM_CODE_NO_REPLY);
        EXPECT_EQ(outcome->m_strUserID.empty(), !c.told) << ToUtf8(c.password);
        EXPECT_EQ(outcome->m_strProfile.empty(), !c.told) << ToUtf8(c.password);
        EXPECT_TRUE(restarted->IsSignedIn());
    }
    // Told on the sign-in's thread as it ends, which may be just after AutoSignIn returned.
    for (int i = 0; i < 2000 && signedInTold.load() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // One for the user's sign-in and one for the automatic one. The three sign-ins made while the
    // server was away kept the session but did not succeed, so they add nothing.
    EXPECT_EQ(signedInTold.load(), 2);
}

// The service's data folder and event log for one test, put back afterwards.
class DataFolderScope
{
  public:
    explicit DataFolderScope(const TempFolder& folder)
    {
        ::setenv("VELMO_DATA_DIR", folder.Path().c_str(), 1);
        ::setenv("VELMO_EVENTLOG", folder.File("events.log").c_str(), 1);
    }
    ~DataFolderScope()
    {
        ::unsetenv("VELMO_DATA_DIR");
        ::unsetenv("VELMO_EVENTLOG");
    }
};

TEST_F(LoginManagerTest, NewMachineEmptiesTheLocalStoresAndAKnownOneKeepsThem)
{
    LoopbackServer server({signin_test::Account("ann@example.com", "right horse")});
    ASSERT_TRUE(server.Started()) << server.Error();
    TempFolder data("signin-data");
    // Declared before the database, the history and the manager. Locals are destroyed in reverse
    // order, so the variables stay set until all of those are gone.
    DataFolderScope scope(data);
    const std::string registryPath = registry.File("registry");

    CDataBase database;
    DataBaseLinks databaseLinks;
    // Reads the registry at each call instead of keeping a copy, because the machine GUID does not
    // exist yet when the database starts and is stored only by the sign-in below.
    databaseLinks.localMachineGUID = [registryPath] {
        return ReadRegString(RegistryStore(registryPath), u"LocalMachineGUID", kSignInKey);
    };
    // As Unix seconds this is 2026-01-01 00:00:00 UTC, the same moment as the keys of the run that
    // fillStores writes.
    databaseLinks.now = [] { return int64_t{1767225600}; };
    database.SetLinks(databaseLinks);
    ASSERT_EQ(database.StartUp(0), 1);
    CHistoryManager history(data.Path().string());
    PersistManager persist(data.Path().string(), registryPath);

    const auto table = data.Path() / "DB Files" / "files_0000-1111_table.gdb";
    const auto summary = data.Path() / "history" / "Summary.dat";
    // Puts something into each local store, and is called again after the reset. An ASSERT in a
    // lambda leaves only the lambda and not the test, so the test goes on after a failed fill and
    // has to find it through storesFull.
    auto fillStores = [&] {
        std::filesystem::create_directories(table.parent_path());
        std::ofstream(table) << "rows of an earlier machine";
        CSummaryFileData run;
        run.m_strTimeKey = u"2026-01-01 00:00:00";
        run.m_strRunKey = u"2026-01-01 00:00:00";
        run.m_dwKind = 0;
        // Taken from the current count and not fixed, since the reset empties the history between
        // the two fills.
        run.m_dwSummaryID = history.GetSummaryRecordCount();
        ASSERT_GE(history.WriteSummaryData(run, CHistoryManager::kWriteInsert), 0);
        {
            std::lock_guard<CECMutex> lock(persist.GetPersistLock());
            persist.Values().CurrentStatus = 1;
        }
        persist.WriteBackupRegister();
        ASSERT_EQ(persist.CreateBackupPersistFile(), 1);
    };
    // True only when every store holds its mark: the table file for the database, a non-empty
    // summary for the history, the persist file and the status value for the resume state. After a
    // reset the marks are checked one by one instead, because a negated storesFull would already
    // be satisfied with a single store emptied.
    auto storesFull = [&] {
        return std::filesystem::exists(table) && std::filesystem::file_size(summary) > 0 &&
               std::filesystem::exists(persist.BackupPersistPath()) &&
               velmo::platform::ReadRegDword(RegistryStore(registryPath),
                                             u"SOFTWARE\\Velmo\\Status", u"CurrentStatus") == 1;
    };
    fillStores();
    ASSERT_TRUE(storesFull());

    LoginManagerLinks links;
    links.resetLocalStores = [&] { Util_ClearLocalStores(database, history, persist); };
    // Built here and not through Manager(), so that the real Util_ClearLocalStores runs. The link
    // holds references to the three stores, which are declared earlier and so outlive the manager.
    COnlineLoginManager manager(Settings(server.Host()), links);
    manager.Start();
    ResultCatcher catcher;
    ASSERT_EQ(manager.UserSignIn(u"ann@example.com", u"right horse", 30000, catcher.Callback()), 1);
    ASSERT_TRUE(catcher.Wait().has_value());
    ASSERT_TRUE(manager.IsNewMachine());
    EXPECT_FALSE(std::filesystem::exists(table));
    // An emptied history may leave no file or an empty one, and both pass. The exists check comes
    // first because file_size throws for a missing file.
    EXPECT_FALSE(std::filesystem::exists(summary) && std::filesystem::file_size(summary) > 0);
    EXPECT_FALSE(std::filesystem::exists(persist.BackupPersistPath()));
    EXPECT_EQ(velmo::platform::ReadRegDword(RegistryStore(registryPath), u"SOFTWARE\\Velmo\\Status",
                                            u"CurrentStatus"),
              0u);

    // The next sign-in of this machine leaves what it has stored since.
    fillStores();
    // The same object is taken through a stop and a new start. Without the ShutDown the session
    // would still be there and AutoSignIn would return 2 without asking the server.
    manager.ShutDown();
    manager.Start();
    EXPECT_EQ(manager.AutoSignIn(), 1);
    EXPECT_FALSE(manager.IsNewMachine());
    EXPECT_TRUE(storesFull());
    // The manager goes first: a sign-in still running could call the reset link, which works on
    // the database.
    manager.ShutDown();
    database.ShutDown();
}

TEST_F(LoginManagerTest, ServiceSettingsReachTheServerNamedInTheRegistry)
{
    LoopbackServer server({signin_test::Account("ann@example.com", "right horse")});
    ASSERT_TRUE(server.Started()) << server.Error();
    // As the service runs: one "host:port" server name in the registry store, the test CA
    // through VELMO_CA_FILE, no Options.ini (no proxy).
    const std::string registryPath = registry.File("registry");
    ASSERT_TRUE(
        RegistryStore(registryPath)
            .WriteString("SOFTWARE\\Velmo\\Server", "ServerName", ToUtf8(server.SharedHost())));
    ::setenv("VELMO_REGISTRY", registryPath.c_str(), 1);
    ::setenv("VELMO_CA_FILE", SharedCas().serverCa.c_str(), 1);
    ::setenv("VELMO_PROGRAM_DIR", registry.Path().c_str(), 1);

    // The default constructor takes its settings from the process configuration, so the registry
    // value and the three variables have to be in place before this line.
    COnlineLoginManager manager;
    manager.Start();
    ResultCatcher catcher;
    ASSERT_EQ(manager.UserSignIn(u"ann@example.com", u"right horse", 30000, catcher.Callback()), 1);
    const auto result = catcher.Wait();
    ::unsetenv("VELMO_REGISTRY");
    ::unsetenv("VELMO_CA_FILE");
    ::unsetenv("VELMO_PROGRAM_DIR");
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->m_nSignInCode, OLM_CODE_SUCCESS);
    EXPECT_EQ(Registry(u"UserName"), u"ann@example.com");
    testserver::BackupStore& store = server.Server().Store();
    std::lock_guard<std::mutex> lock(store.Mutex());
    const testserver::Machine* machine = store.FindMachine(ToUtf8(Registry(u"LocalMachineGUID")));
    ASSERT_NE(machine, nullptr);
    EXPECT_EQ(ToUtf16(machine->name), ::Util_GetComputerName());
    manager.ShutDown();
}

TEST_F(LoginManagerTest, RefusedSignInsGiveTheirCodesAndStoreNoIdentity)
{
    auto inactive = signin_test::Account("idle@example.com", "pw");
    inactive.inactive = true;
    auto outdated = signin_test::Account("old@example.com", "pw");
    outdated.update.version = 2000000; // 2.0.0, above the installed 1.0.0
    outdated.update.required = true;
    outdated.update.url = "https://updates.example/VelmoSetup-2.0.0.bin";
    LoopbackServer server(
        {signin_test::Account("ann@example.com", "right horse"), inactive, outdated});
    ASSERT_TRUE(server.Started()) << server.Error();

    struct Case {
        std::u16string user;
        std::u16string password;
        int32_t actionResult;
        int32_t code;
        bool identityStored; // only a demand for a newer client keeps the new identity
    };
    // The third and fourth columns are the reply's action result and the code it is turned into: 2
    // becomes 5, 12 becomes 13, 5 becomes 10. A wrong password and an unknown user get the same
    // pair, so the outcome does not tell whether the account exists.
    const Case cases[] = {
        {u"ann@example.com", u"wrong horse", 2, 5, false},
        {u"nobody@example.com", u"pw", 2, 5, false},
        {u"idle@example.com", u"pw", 12, OLM_ERROR_CODE_INACTIVE_ACCOUNT, false},
        {u"old@example.com", u"pw", 5, OLM_CODE_UPDATE_REQUIRED, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(ToUtf8(c.user));
        // A registry for each case, since one of them stores an identity. With a shared file, an
        // identity kept by one case could be sent, and found stored, in another.
        TempFolder folder("signin-registry-case");
        LoginManagerSettings settings = Settings(server.Host());
        settings.registryPath = folder.File("registry");
        auto manager = Manager(settings);
        ResultCatcher catcher;
        ASSERT_EQ(manager->UserSignIn(c.user, c.password, 30000, catcher.Callback()), 1);
        const auto result = catcher.Wait();
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->m_nActionResult, c.actionResult);
        EXPECT_EQ(result->m_nSignInCode, c.code);
        EXPECT_FALSE(manager->IsSignedIn());
        EXPECT_FALSE(manager->IsLoggedIn());
        const RegistryStore store(settings.registryPath);
        EXPECT_EQ(!ReadRegString(store, u"LocalMachineGUID", kSignInKey).empty(), c.identityStored);
        if (c.code == OLM_CODE_UPDATE_REQUIRED) {
            // The session the server opened carries the update download.
            EXPECT_NE(manager->GetSessionID(), 0);
            EXPECT_EQ(result->m_strUpdateURL, u"https://updates.example/VelmoSetup-2.0.0.bin");
            EXPECT_EQ(result->m_nServerVersion, 2000000);
        }
        EXPECT_EQ(resets.load(), 0);
    }
}

TEST_F(LoginManagerTest, FailedReSignInKeepsTheSessionAndTheSignedInState)
{
    LoopbackServer server({signin_test::Account("ann@example.com", "right horse")});
    ASSERT_TRUE(server.Started()) << server.Error();
    auto manager = Manager(Settings(server.Host()));

    ResultCatcher first;
    ASSERT_EQ(manager->UserSignIn(u"ann@example.com", u"right horse", 30000, first.Callback()), 1);
    ASSERT_TRUE(first.Wait().has_value());
    ASSERT_TRUE(manager->IsSignedIn());
    // Secret and session ID are copied while the first session is known to be good. Every failed
    // sign-in below is measured against them, so a session replaced by an equally valid one would
    // be noticed too.
    const std::u16string secret = manager->GetSessionSecret();
    const int32_t sessionId = manager->GetSessionID();

    ResultCatcher second;
    ASSERT_EQ(manager->UserSignIn(u"ann@example.com", u"wrong horse", 30000, second.Callback()), 1);
    const auto result = second.Wait();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->m_nSignInCode, 5);
    EXPECT_TRUE(result->m_strUserID.empty()) << "a refusal speaks for no session";
    EXPECT_TRUE(manager->IsSignedIn());
    EXPECT_TRUE(manager->IsLoggedIn());
    EXPECT_EQ(manager->GetSessionSecret(), secret);
    EXPECT_EQ(manager->GetSessionID(), sessionId);

    // The server away: a re-sign-in of the signed-in user with its password is told whose
    // session goes on; one with another password, or of another user, is not.
    server.StopServing();
    const struct {
        const char16_t* user;
        const char16_t* password;
        bool told;
    } cases[] = {{u"ann@example.com", u"right horse", true},
                 {u"ann@example.com", u"wrong horse", false},
                 {u"bob@example.com", u"right horse", false}};
    for (const auto& c : cases) {
        ResultCatcher away;
        ASSERT_EQ(manager->UserSignIn(c.user, c.password, 30000, away.Callback()), 1);
        const auto outcome = away.Wait();
        ASSERT_TRUE(outcome.has_value());
        // 0 stands for a sign-in without a reply. A record that was never filled would still hold
        // -1.
        EXPECT_EQ(outcome->m_nActionResult, 0);
        EXPECT_EQ(outcome->m_nSignInCode, OLM_CODE_NO_REPLY);
        // Wait hands out the first sign-in's result again, so the expected user ID and profile are
        // the ones the server gave when the session was opened.
        EXPECT_EQ(outcome->m_strUserID, c.told ? first.Wait()->m_strUserID : u"");
        EXPECT_EQ(outcome->m_strProfile, c.told ? first.Wait()->m_strProfile : u"");
        EXPECT_TRUE(manager->IsSignedIn());
        EXPECT_EQ(manager->GetSessionSecret(), secret);
    }
    // Gives the comparisons above their weight: with an empty user ID in the first result, a
    // re-sign-in that was told nothing would have matched it as well.
    EXPECT_FALSE(first.Wait()->m_strUserID.empty());
}

// The kept verifier is replaced by a sign-in the server accepted, another account's too, and by
// nothing else: neither a refused password nor a wrong one while the server is away.
TEST_F(LoginManagerTest, OnlyASignInTheServerAcceptedReplacesTheKeptVerifier)
{
    LoopbackServer server({signin_test::Account("ann@example.com", "right horse"),
                           signin_test::Account("bob@example.com", "bobs horse")});
    ASSERT_TRUE(server.Started()) << server.Error();
    auto manager = Manager(Settings(server.Host()));
    const std::string file = registry.File("password_verifier.dat");
    // Uses EXPECT because an ASSERT cannot stand in a lambda that returns a value. When no result
    // comes it returns a fresh record, whose code OLM_CODE_NOT_READY matches none of the codes
    // expected below.
    const auto signIn = [&](const char16_t* user, const char16_t* password) {
        ResultCatcher catcher;
        EXPECT_EQ(manager->UserSignIn(user, password, 30000, catcher.Callback()), 1);
        const auto result = catcher.Wait();
        return result ? *result : COLMResult();
    };
    // The raw bytes of the verifier file, empty when there is none. Comparing bytes also catches a
    // verifier that was written anew for the same password with different content.
    const auto kept = [&] {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };

    ASSERT_EQ(signIn(u"ann@example.com", u"right horse").m_nSignInCode, OLM_CODE_SUCCESS);
    const std::string anns = kept();
    ASSERT_FALSE(anns.empty());
    EXPECT_EQ(signIn(u"ann@example.com", u"wrong horse").m_nSignInCode, 5);
    EXPECT_EQ(kept(), anns);
    // Signed in again with the same password: the kept verifier already speaks for it.
    EXPECT_EQ(signIn(u"ann@example.com", u"right horse").m_nSignInCode, OLM_CODE_SUCCESS);
    EXPECT_EQ(kept(), anns);

    // Bob signs in on this computer as on a new machine (the server keeps ann's for ann).
    velmo::platform::WriteRegString(RegistryStore(registry.File("registry")), u"",
                                    u"LocalMachineGUID", kSignInKey);
    ASSERT_EQ(signIn(u"bob@example.com", u"bobs horse").m_nSignInCode, OLM_CODE_SUCCESS);
    const auto bobs = DecodePasswordVerifier(kept());
    ASSERT_TRUE(bobs.has_value());
    EXPECT_EQ(bobs->userName, u"bob@example.com");
    EXPECT_TRUE(PasswordMatches(*bobs, u"bob@example.com", u"bobs horse"));

    server.StopServing();
    const std::string bobsBytes = kept();
    EXPECT_TRUE(signIn(u"bob@example.com", u"wrong").m_strUserID.empty());
    // This password was accepted earlier, but bob's sign-in has replaced the verifier since, so it
    // no longer opens anything. The right password comes last on purpose: it must still work after
    // the two failed tries.
    EXPECT_TRUE(signIn(u"ann@example.com", u"right horse").m_strUserID.empty());
    EXPECT_FALSE(signIn(u"bob@example.com", u"bobs horse").m_strUserID.empty());
    EXPECT_EQ(kept(), bobsBytes);
}

// A sign-in endpoint of the test's own: answers every sign-in with the action result and the
// session secret it is told to give, each time with a new session id.
class CraftedSignInServer
{
  public:
    CraftedSignInServer() : m_server(SharedCas().serverCert.c_str(), SharedCas().serverKey.c_str())
    {
        m_server.Post("/client/loginmanager.php",
                      [this](const httplib::Request&, httplib::Response& response) {
                          {
                              // A silent server: the connection is taken, no reply comes.
                              std::unique_lock<std::mutex> lock(m_mutex);
                              // Holds the handler's thread while the server is silent, so the
                              // client has a connection but gets no reply. Closing ends the wait
                              // as well, otherwise a held handler could never return.
                              m_released.wait(lock, [this] { return !m_silent || m_closing; });
                          }
                          // Reply() locks m_mutex itself and the mutex is not recursive, so the
                          // lock of the wait above has to be released first.
                          response.set_content(Reply(), "application/xml");
                      });
        // Bound here and not on the server thread, so that the port is known when the constructor
        // returns. The loop below then gives the server up to about 10 s to start serving.
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        for (int waited = 0; !m_server.is_running() && waited < 10000; ++waited)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~CraftedSignInServer()
    {
        {
            // Held handlers are let go before the server is stopped. Left waiting for the end of
            // the silence, they would keep the server thread from finishing and the join would
            // hang.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_closing = true;
        }
        m_released.notify_all();
        m_server.stop();
        m_thread.join();
    }

    std::u16string Host() const { return signin_test::LoopbackHost(m_port); }
    // Applies to the replies built from now on. Handler threads read both values under the same
    // lock, so a reply never mixes an old action result with a new secret.
    void Answer(int actionResult, std::string secret)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_action = actionResult;
        m_secret = std::move(secret);
    }
    int Posts()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_posts;
    }
    // Ending the silence also wakes the posts held so far, which are then answered with the values
    // set at that moment.
    void Silent(bool silent)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_silent = silent;
        }
        m_released.notify_all();
    }

  private:
    std::string Reply()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Counted when the reply is built, so a post held by the silence is not in the count yet.
        // The session ID follows from it: the first reply carries 101, the next 102. A manager
        // that wrongly took over a later session would therefore show a changed ID.
        ++m_posts;
        testserver::ReplyBuilder reply(testserver::ProtocolName(201));
        reply.Add("action-result", m_action)
            .Add("Velmo-version", m_action == 5 ? 2000000 : 0)
            .Add("download-url", "")
            .Add("download-size", 0)
            .Add("machine-guid", "0A1B2C3D-0000-4000-8000-00000000ABCD")
            .Add("uid", "u-77")
            .Add("session-id", 100 + m_posts)
            .Add("session-secret", m_secret);
        // Only a successful sign-in carries the account's part. The update demand, action result
        // 5, brings a session ID and secret but neither zip password nor profile.
        if (m_action == 1) {
            // <profile><total-space>100</total-space><used-space>7</used-space>
            // <level>1</level></profile>
            reply.Add("zip-passwd", "zip")
                .Add("bandwidth", 1000)
                .Add("isNewMachine", 0)
                .Add("profile", "PHByb2ZpbGU+PHRvdGFsLXNwYWNlPjEwMDwvdG90YWwtc3BhY2U+PHVzZWQtc3BhY2"
                                "U+NzwvdXNlZC1zcGFjZT48bGV2ZWw+MTwvbGV2ZWw+PC9wcm9maWxlPg==");
        }
        return reply.Finish();
    }

    httplib::SSLServer m_server;
    int m_port = 0;
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_released;
    bool m_silent = false;
    bool m_closing = false;
    int m_action = 1;
    std::string m_secret;
    int m_posts = 0;
};

// A session secret that cannot key the payload transform (under 16 characters, or not ASCII
// among its first 16) fails the sign-in as an unreadable reply does; the old session stays.
TEST_F(LoginManagerTest, ASecretThatCannotKeyThePayloadFailsTheSignInAndKeepsTheSession)
{
    CraftedSignInServer server;
    const std::string good = "GoodSecret0123456789";
    server.Answer(1, good);
    auto manager = Manager(Settings(server.Host()));
    ResultCatcher first;
    ASSERT_EQ(manager->UserSignIn(u"ann@example.com", u"pw", 30000, first.Callback()), 1);
    const auto signedIn = first.Wait();
    ASSERT_TRUE(signedIn.has_value());
    ASSERT_EQ(signedIn->m_nSignInCode, OLM_CODE_SUCCESS);
    ASSERT_EQ(manager->GetSessionSecret(), ToUtf16(good));
    // 101 after the single post so far. The ten replies of the first case below bring 102 to 111,
    // and none of these may take its place.
    const int32_t sessionId = manager->GetSessionID();

    struct Case {
        int action;
        std::string secret;
    };
    const Case cases[] = {
        {1, "short-secret"}, // 12 characters
        {1, "Secret\xC3\xA4"
            "0123456789"}, // 17 characters, the seventh not ASCII
        {1, ""},           // none at all
        {5, "short"},      // the update demand opens a session too
    };
    for (const Case& c : cases) {
        // The count before the case, as the server is shared by all of them. A reply with an
        // unusable secret is handled like no reply, so the manager tries again and the count must
        // grow by the full ten attempts.
        const int postsBefore = server.Posts();
        server.Answer(c.action, c.secret);
        ResultCatcher catcher;
        ASSERT_EQ(manager->UserSignIn(u"ann@example.com", u"pw", 30000, catcher.Callback()), 1);
        const auto result = catcher.Wait();
        ASSERT_TRUE(result.has_value()) << c.secret;
        EXPECT_EQ(result->m_nActionResult, 0) << c.secret;
        EXPECT_EQ(result->m_nSignInCode, OLM_CODE_NO_REPLY) << c.secret;
        EXPECT_EQ(server.Posts() - postsBefore, COnlineLoginManager::kAttempts) << c.secret;
        EXPECT_TRUE(manager->IsSignedIn()) << c.secret;
        EXPECT_EQ(manager->GetSessionSecret(), ToUtf16(good)) << c.secret;
        EXPECT_EQ(manager->GetSessionID(), sessionId) << c.secret;
    }
    // A secret longer than 16 characters whose first 16 are ASCII keys the transform.
    server.Answer(1, "0123456789abcdef\xC3\xA4");
    ResultCatcher last;
    ASSERT_EQ(manager->UserSignIn(u"ann@example.com", u"pw", 30000, last.Callback()), 1);
    const auto result = last.Wait();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->m_nSignInCode, OLM_CODE_SUCCESS);
    // The secret is kept whole, all 17 characters, although its last one is not ASCII: only the
    // first 16 have to be.
    EXPECT_EQ(manager->GetSessionSecret(), u"0123456789abcdef\u00e4");
}

TEST_F(LoginManagerTest, ServerThatGivesNoReplyIsTriedTenTimesThenCode3)
{
    RawListener listener(/*hold=*/false); // every TLS handshake fails at once
    ASSERT_NE(listener.Port(), 0);
    auto manager = Manager(Settings(signin_test::LoopbackHost(listener.Port())));
    ResultCatcher catcher;
    ASSERT_EQ(manager->UserSignIn(u"ann@example.com", u"pw", 30000, catcher.Callback()), 1);
    const auto result = catcher.Wait();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->m_nActionResult, 0);
    EXPECT_EQ(result->m_nSignInCode, OLM_CODE_NO_REPLY);
    // One connection for each attempt. This works out because the settings contain no look at the
    // server, which would open connections of its own.
    EXPECT_EQ(listener.Accepted(), COnlineLoginManager::kAttempts);
    EXPECT_TRUE(Registry(u"LocalMachineGUID").empty());
}

// A re-sign-in that a silent server never answers ends within its bound, not after ten
// attempts of its time-out each: the session's own user is told of the session at once
// (ownSessionAnswerMs) with the password the server accepted, anyone else after the sign-in's
// time-out as a whole.
TEST_F(LoginManagerTest, ReSignInToASilentServerEndsWithinItsBound)
{
    CraftedSignInServer server;
    server.Answer(1, "GoodSecret0123456789");
    LoginManagerSettings settings = Settings(server.Host());
    settings.ownSessionAnswerMs = 1000;
    auto manager = Manager(std::move(settings));
    ResultCatcher first;
    ASSERT_EQ(manager->UserSignIn(u"ann@example.com", u"pw", 30000, first.Callback()), 1);
    const auto signedIn = first.Wait();
    ASSERT_TRUE(signedIn.has_value());
    ASSERT_EQ(signedIn->m_nSignInCode, OLM_CODE_SUCCESS);

    server.Silent(true);
    // The time-outs are chosen so that the 20 s limit below tells the bounds apart. In the first
    // case 30 s are allowed, so only the 1 s of ownSessionAnswerMs can bring the answer in time.
    // In the other two the whole sign-in has 3 s, while ten attempts of 3 s each would take 30 s.
    const struct {
        const char16_t* user;
        int32_t timeOutMs;
        bool told;
        const char16_t* password;
    } cases[] = {{u"ann@example.com", 30000, true, u"pw"},
                 {u"bob@example.com", 3000, false, u"pw"},
                 {u"ann@example.com", 3000, false, u"wrong"}};
    for (const auto& c : cases) {
        ResultCatcher away;
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(manager->UserSignIn(c.user, c.password, c.timeOutMs, away.Callback()), 1);
        const auto outcome = away.Wait();
        const auto took = std::chrono::steady_clock::now() - start;
        ASSERT_TRUE(outcome.has_value()) << "no answer within a minute";
        EXPECT_EQ(outcome->m_nSignInCode, OLM_CODE_NO_REPLY);
        EXPECT_EQ(outcome->m_strUserID, c.told ? u"u-77" : u"");
        // Ten attempts would take ten time-outs (30 s for the shorter one).
        EXPECT_LT(took, std::chrono::seconds(20));
        EXPECT_TRUE(manager->IsSignedIn());
    }
    server.Silent(false);
}

// A server that loses every packet gets no post from a user's sign-in: the look before it finds
// the server away and the sign-in ends, rather than holding back the automatic sign-in's look for
// the server's return for ten attempts of a minute.
TEST_F(LoginManagerTest, UserSignInToAServerThatTakesNoConnectionEndsAtTheLook)
{
    BlackHoleListener blackHole;
    ASSERT_NE(blackHole.Port(), 0);
    const std::u16string host = signin_test::LoopbackHost(blackHole.Port());
    LoginManagerSettings settings = Settings(host);
    std::atomic<int> looks{0};
    // The host is captured by value and the counter by reference. The manager keeps this function
    // in its settings and is declared after the counter, so it is gone before the counter is.
    settings.serverReachable = [&looks, host](uint32_t timeOutMs, CEvent* stop) {
        ++looks;
        return ServerTakesConnection(host, timeOutMs, stop);
    };
    auto manager = Manager(std::move(settings));
    ResultCatcher catcher;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(manager->UserSignIn(u"ann@example.com", u"pw", 30000, catcher.Callback()), 1);
    const auto result = catcher.Wait();
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(result.has_value()) << "no answer within a minute";
    EXPECT_EQ(result->m_nSignInCode, OLM_CODE_NO_REPLY);
    // A single look: the first one that fails ends the sign-in, with no further attempts.
    EXPECT_EQ(looks.load(), 1);
    EXPECT_LT(took, std::chrono::seconds(20)); // the look's bound, 5 s
    EXPECT_FALSE(manager->IsRunning());
    EXPECT_FALSE(manager->IsSignedIn());
}

TEST_F(LoginManagerTest, ServerWithAnUntrustedCertificateGetsNoPassword)
{
    LoopbackServer server({signin_test::Account("ann@example.com", "right horse")});
    ASSERT_TRUE(server.Started()) << server.Error();
    LoginManagerSettings settings = Settings(server.Host());
    // A CA that did not sign the server's certificate, so the TLS handshake fails before any
    // request is sent. The user name and password are correct, which leaves the certificate as the
    // only cause of the failure. The store is then checked from the server's side.
    settings.caFile = SharedCas().otherCa;
    auto manager = Manager(settings);
    ResultCatcher catcher;
    ASSERT_EQ(manager->UserSignIn(u"ann@example.com", u"right horse", 30000, catcher.Callback()),
              1);
    const auto result = catcher.Wait();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->m_nSignInCode, OLM_CODE_NO_REPLY);
    EXPECT_FALSE(manager->IsSignedIn());
    testserver::BackupStore& store = server.Server().Store();
    std::lock_guard<std::mutex> lock(store.Mutex());
    EXPECT_TRUE(store.MachinesOf("ann@example.com").empty()); // no sign-in reached it
}

TEST_F(LoginManagerTest, StopDuringASignInReportsCode4AndLeavesTheManagerIdle)
{
    RawListener listener(/*hold=*/true); // accepts, then never answers
    ASSERT_NE(listener.Port(), 0);
    auto manager = Manager(Settings(signin_test::LoopbackHost(listener.Port())));
    ResultCatcher catcher;
    ASSERT_EQ(manager->UserSignIn(u"ann@example.com", u"pw", 60000, catcher.Callback()), 1);
    // The second sign-in is turned away as busy and its callback is not used. Both calls name the
    // same catcher, so the count of 1 below covers that too.
    EXPECT_EQ(manager->UserSignIn(u"ann@example.com", u"pw", 60000, catcher.Callback()), 3);
    // Waits up to 5 s for the connection, so that the stop meets a sign-in already waiting on the
    // network and not one that has yet to begin.
    for (int i = 0; i < 1000 && listener.Accepted() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));

    // The sign-in is broken off, not given up on: it calls back (how soon:
    // bench/stop_wait_bench.cpp).
    manager->ShutDown();
    // A stopped sign-in still reports its end when its thread finishes within the stopper's bound.
    // The next test has the thread held beyond that bound, where no callback may come.
    const auto result = catcher.Wait();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->m_nSignInCode, OLM_CODE_STOPPED);
    EXPECT_EQ(catcher.Calls(), 1);
    EXPECT_FALSE(manager->IsRunning());
    // A new sign-in may start again.
    ResultCatcher next;
    EXPECT_EQ(manager->UserSignIn(u"ann@example.com", u"pw", 60000, next.Callback()), 1);
    // The catcher was declared after the manager and is destroyed before it. The stop makes sure
    // that no callback can reach it from then on.
    manager->ShutDown();
}

TEST_F(LoginManagerTest, SignInItsStopperGaveUpOnNeitherCallsBackNorOutlivesTheManager)
{
    LoopbackServer server({signin_test::Account("ann@example.com", "right horse")});
    ASSERT_TRUE(server.Started()) << server.Error();
    // File work that no stop can break off holds the thread past the stopper's bound.
    CEvent entered;
    CEvent release;
    std::atomic<bool> resetDone{false};
    LoginManagerLinks links;
    // Plays file work that goes on regardless of a stop. entered tells the test that the sign-in
    // thread is inside, and the wait for release has a limit so that a failing test still comes to
    // an end.
    links.resetLocalStores = [&] {
        entered.Set();
        release.WaitFor(60000);
        resetDone = true;
    };
    auto manager = std::make_unique<COnlineLoginManager>(Settings(server.Host()), links);
    manager->Start();
    // On the heap so that it can be destroyed while the sign-in thread is still held. A callback
    // made after that would write to freed memory.
    auto owner = std::make_unique<ResultCatcher>();
    ASSERT_EQ(manager->UserSignIn(u"ann@example.com", u"right horse", 30000, owner->Callback()), 1);
    ASSERT_TRUE(entered.WaitFor(60000));

    // Returns after kStopWaitMs, 3 s, with the thread still in the reset. The flag being false
    // right after shows that the stop gave up instead of waiting the work out.
    manager->ShutDown(); // gives up after its bound
    EXPECT_FALSE(resetDone.load());
    owner.reset(); // the callback's owner goes once the stop returned

    // A thread of its own has to release the reset, because the manager's destructor blocks this
    // one until the sign-in thread has left the object. The 300 ms let the destructor begin first.
    std::thread releaser([&release] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        release.Set();
    });
    manager.reset();
    EXPECT_TRUE(resetDone.load()); // the manager outlived its thread
    releaser.join();
}

TEST_F(LoginManagerTest, StopWaitsForAResultCallbackStillRunningAfterTheSignInEnded)
{
    LoopbackServer server({signin_test::Account("ann@example.com", "right horse")});
    ASSERT_TRUE(server.Started()) << server.Error();
    auto manager = Manager(Settings(server.Host()));
    CEvent entered;
    CEvent release;
    std::atomic<bool> callbackDone{false};
    ASSERT_EQ(manager->UserSignIn(u"ann@example.com", u"right horse", 30000,
                                  [&](const COLMResult&) {
                                      entered.Set();
                                      release.WaitFor(60000);
                                      callbackDone = true;
                                      return 0;
                                  }),
              1);
    ASSERT_TRUE(entered.WaitFor(60000)); // the sign-in is over, its callback runs
    // The sign-in no longer counts as running while its callback is still at work. A stop that
    // looked at the running state alone would therefore return too early.
    EXPECT_FALSE(manager->IsRunning());

    std::thread releaser([&release] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        release.Set();
    });
    manager->ShutDown(); // its caller may free what the callback uses once it returns
    // The callback is released only after about 300 ms, so a ShutDown that did not wait for it
    // would find the flag still false here.
    EXPECT_TRUE(callbackDone.load());
    releaser.join();
}

TEST_F(LoginManagerTest, AutoSignInWithoutAStoredIdentityAsksNobody)
{
    RawListener listener(/*hold=*/false);
    auto manager = Manager(Settings(signin_test::LoopbackHost(listener.Port())));
    EXPECT_EQ(manager->AutoSignIn(), 0);
    RegistryStore(registry.File("registry"))
        .WriteString("SOFTWARE\\Velmo\\SignIn", "LocalMachineGUID", "0000-1111");
    // The identity needs both values. With only the machine GUID stored the answer is still 0, and
    // no connection is made.
    EXPECT_EQ(manager->AutoSignIn(), 0); // still no user name
    EXPECT_EQ(listener.Accepted(), 0);
    EXPECT_FALSE(manager->IsRunning());
}

// The automatic sign-in tells the service why it did not sign in: a server not reached (worth
// trying again), a refusal of the stored account, a stop; it asks nothing once the service
// stops, and gives way to the user's sign-in instead of refusing it as busy.
TEST_F(LoginManagerTest, AutoSignInTellsItsEndAndGivesWayToTheUsersSignIn)
{
    RegistryStore(registry.File("registry"))
        .WriteString("SOFTWARE\\Velmo\\SignIn", "LocalMachineGUID", "0000-1111");
    RegistryStore(registry.File("registry"))
        .WriteString("SOFTWARE\\Velmo\\SignIn", "UserName", "ann@example.com");
    // Starts as success, the one value no call below may leave in it, so a code that was never
    // written would be noticed.
    int32_t code = OLM_CODE_SUCCESS;
    // Run with the default of ten attempts and with a single one. The listener must see exactly as
    // many connections as were asked for.
    for (const int32_t attempts : {COnlineLoginManager::kAttempts, 1}) {
        RawListener away(/*hold=*/false);
        auto manager = Manager(Settings(signin_test::LoopbackHost(away.Port())));
        EXPECT_EQ(manager->AutoSignIn(&code, attempts), 0);
        EXPECT_EQ(code, OLM_CODE_NO_REPLY);
        EXPECT_EQ(away.Accepted(), attempts);
    }
    {
        LoopbackServer server({signin_test::Account("ann@example.com", "right horse")});
        ASSERT_TRUE(server.Started()) << server.Error();
        auto manager = Manager(Settings(server.Host()));
        EXPECT_EQ(manager->AutoSignIn(&code), 0); // a machine the server does not know
        EXPECT_EQ(code, OLM_ERROR_CODE_NOGUID);
    }
    RawListener silent(/*hold=*/true);
    {
        CStopEvent serviceStop;
        // Set before the manager exists, so AutoSignIn has to notice it before making any attempt:
        // 3, no outcome, and no connection to the listener. The next part counts on that zero when
        // it waits for its first connection.
        serviceStop.Set();
        LoginManagerLinks links;
        links.serviceStop = &serviceStop;
        COnlineLoginManager manager(Settings(signin_test::LoopbackHost(silent.Port())), links);
        manager.Start();
        EXPECT_EQ(manager.AutoSignIn(&code), 3);
        EXPECT_EQ(code, OLM_CODE_NOT_READY);
        EXPECT_EQ(silent.Accepted(), 0);
    }
    auto manager = Manager(Settings(signin_test::LoopbackHost(silent.Port())));
    // AutoSignIn blocks until the sign-in has ended, so it gets a thread of its own while the test
    // plays the user.
    std::thread automatic([&] { EXPECT_EQ(manager->AutoSignIn(&code), 0); });
    for (int i = 0; i < 2000 && silent.Accepted() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ResultCatcher user;
    // 1 and not 3: the automatic sign-in is stopped to make room, while a second sign-in by the
    // user would have been refused as busy.
    EXPECT_EQ(manager->UserSignIn(u"ann@example.com", u"pw", 60000, user.Callback()), 1);
    // Joined before code is read, since the automatic sign-in's thread writes it.
    automatic.join();
    EXPECT_EQ(code, OLM_CODE_STOPPED);
    EXPECT_TRUE(manager->IsRunning()) << "the user's sign-in runs";
    manager->ShutDown();
    EXPECT_EQ(signedInTold.load(), 0) << "told of a sign-in that failed";
}

TEST_F(LoginManagerTest, UsedSpaceOfEachUploadIsServedAtOnceAndStoredInBatches)
{
    RawListener listener(/*hold=*/false);
    auto manager = Manager(Settings(signin_test::LoopbackHost(listener.Port())));
    const auto profile = [](int used) {
        return u"<profile><used-space>" + ToUtf16(std::to_string(used)) +
               u"</used-space><total-space>900</total-space></profile>";
    };
    struct stat st {
    };
    ASSERT_EQ(manager->Util_WriteProfileInt(profile(100), "used-space", u"Usedspace"), 1);
    ASSERT_EQ(manager->Util_WriteProfileInt(profile(100), "total-space", u"Totalspace"), 1);
    EXPECT_EQ(Registry(u"Usedspace", kSpaceKey), u"100");
    ASSERT_EQ(::stat(registry.File("registry").c_str(), &st), 0);
    // The inode serves as the sign of a rewrite: it changes when a write puts a new file in place
    // of the old one, so an unchanged inode means the store was left alone.
    const ino_t stored = st.st_ino;

    // A burst of finished uploads: no rewrite of the store each, the figure still current.
    for (int used = 101; used <= 150; ++used) {
        // The figure 100 was written at once and began the 3 s of kUsedSpaceStoreInterval. The
        // fifty figures that follow fall inside that time, so they stay in memory, and the total
        // is 900 each time and needs no write either.
        ASSERT_EQ(manager->Util_WriteProfileInt(profile(used), "used-space", u"Usedspace"), 1);
        ASSERT_EQ(manager->Util_WriteProfileInt(profile(used), "total-space", u"Totalspace"), 1);
    }
    ASSERT_EQ(::stat(registry.File("registry").c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, stored);
    std::u16string total, used;
    // Gives 150 while the file still says 100, so a reader gets the newest figure even when its
    // write is being held back.
    manager->GetSpaceInfo(total, used);
    EXPECT_EQ(total, u"900");
    EXPECT_EQ(used, u"150");

    // The last figure reaches the store by the shut-down at the latest.
    manager->ShutDown();
    EXPECT_EQ(Registry(u"Usedspace", kSpaceKey), u"150");
}

TEST(LoginManagerValuesTest, KernelReleaseGivesThreeNumbers)
{
    EXPECT_EQ(OSVersionOfRelease("6.1.0-18-amd64"), u"6.1.0");
    // A fourth number is dropped here. The next line lacks the third number and gets a 0 for it,
    // and a text without any number gives 0.0.0.
    EXPECT_EQ(OSVersionOfRelease("5.15.133.1-microsoft-standard-WSL2"), u"5.15.133");
    EXPECT_EQ(OSVersionOfRelease("6.7"), u"6.7.0");
    EXPECT_EQ(OSVersionOfRelease("weird"), u"0.0.0");
}

TEST(LoginManagerValuesTest, VolumeSerialIsDerivedFromTheMachineIdWithoutRevealingIt)
{
    TempFolder folder("signin-machine-id");
    const std::string path = folder.File("machine-id");
    // Golden value: HMAC-SHA256 keyed with the id's bytes over the application's id, first 16
    // bytes, version-4 bits set (Python's hmac and hashlib).
    const std::pair<std::string, std::u16string> cases[] = {
        {"0123456789abcdef0123456789abcdef\n", u"6feed9563ee54a10b698d2768ad16728"},
        {"0123456789ABCDEF0123456789ABCDEF\n", u"6feed9563ee54a10b698d2768ad16728"},
        {"0123456789abcdef\n", u""},                 // too short for a machine id
        {"0123456789abcdef0123456789abcdeg\n", u""}, // not hexadecimal
        {"", u""},
    };
    // The first two rows differ only in letter case and must give the same serial, so the digits
    // are read as bytes and not hashed as text. In that serial the 13th digit is the 4 of the
    // version, and the 17th, b, holds the variant bits.
    for (const auto& [content, serial] : cases) {
        SCOPED_TRACE(content);
        // The temporary stream is closed at the end of this statement, so the content is in the
        // file before the next line reads it.
        std::ofstream(path, std::ios::trunc) << content;
        EXPECT_EQ(Util_GetVolumeSerial(path), serial);
    }
    EXPECT_EQ(Util_GetVolumeSerial(folder.File("absent")), u"");
}

TEST(LoginManagerValuesTest, SignInCodesOfTheReplysActionResult)
{
    const std::pair<int32_t, int32_t> fixed[] = {{1, 0},  {2, 5},  {3, 8},   {4, 9},   {5, 10},
                                                 {6, 12}, {9, 15}, {12, 13}, {911, 14}};
    // 99 is none of the expected codes, so a result that was passed through from the reply instead
    // of taken from the table would show.
    for (auto [action, code] : fixed)
        EXPECT_EQ(SignInCodeOf(action, 99), code) << action;
    // 7 is not in the table. Two different error codes are tried with it, because with 7 alone a
    // function that merely returned the action result would pass as well.
    EXPECT_EQ(SignInCodeOf(7, 6), 6); // any other: the reply's own error code
    EXPECT_EQ(SignInCodeOf(7, 7), 7);
}

} // namespace
